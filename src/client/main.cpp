// vessmark-client: the operator's side of vessmark-api. Every SSH key of the
// initrd runs it as its forced command, so what the operator typed after
// `ssh root@HOST` arrives in SSH_ORIGINAL_COMMAND; run locally it takes the
// same words as arguments.
//
// Exit codes (also in the help text):
//   0  success
//   1  other failure: an answer not understood, an unknown endpoint, a
//      confirmation that was not given
//   2  usage error, or unusable input
//   3  wrong passphrase (HTTP 403)
//   4  refused by the machine's state, or the operation failed (HTTP 400 or
//      500, or a state seen by the client that does not fit the command)
//   5  vessmark-api not reachable (nothing listening, no answer in time,
//      connection lost, nobody reading the stop FIFO)
//   130  Ctrl-C (what was sent goes on in the service)
#include <curl/curl.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/menu.h"
#include "client/terminal.h"
#include "common/shared_constants.h"  // default_base_url
#include "common/ssh_public_key.h"  // escaped_for_terminal

namespace {

// One form of a command. run() picks the first row whose `name` and, where set, `sub` match the
// words, and print_help lists the same rows, so a new command needs just a row here.
struct command_row {
  const char* name;
  const char* sub;      // second word, or null
  const char* operand;  // name of the one operand, or null
  command_handler handler;
  const char* summary;
};

const command_row commands[] = {
    {"status", nullptr, nullptr, command_status,
     "whether the disk is encrypted, or can be; a conversion's progress"},
    {"unlock", nullptr, nullptr, command_unlock, "unlock the encrypted disk; the boot goes on"},
    {"pin", nullptr, nullptr, command_pin,
     "print the vessmark.container= setting that holds the boot to this container"},
    {"init", nullptr, nullptr, command_init, "encrypt the disk in place; the machine restarts"},
    {"remove", nullptr, nullptr, command_remove, "decrypt the disk in place; the machine restarts"},
    {"backup", nullptr, nullptr, command_backup,
     "the root filesystem as one archive on standard output"},
    {"restore", "plain", nullptr, command_restore_plain,
     "an archive from standard input back onto the disk, plain; the machine restarts"},
    {"restore", "encrypted", nullptr, command_restore_encrypted,
     "the same into a new encrypted container"},
    {"restore", nullptr, nullptr, command_restore,
     "an archive from standard input into memory; on a terminal, onto the disk"},
    {"selfdestruct", nullptr, nullptr, command_selfdestruct,
     "destroy every passphrase for good; the machine powers off"},
    {"keys", "list", nullptr, command_keys_list, "list the passphrase slots"},
    {"keys", "add", nullptr, command_keys_add, "add a passphrase in a free slot"},
    {"keys", "change", "SLOT", command_keys_change,
     "change slot SLOT's passphrase, given that slot's own"},
    {"keys", "delete", "SLOT", command_keys_delete,
     "delete the passphrase of slot SLOT (never the only one)"},
    {"ssh-keys", "list", nullptr, command_ssh_keys_list,
     "list the SSH keys: id, type, SHA256 fingerprint, comment"},
    {"ssh-keys", "add", nullptr, command_ssh_keys_add, "add an SSH public key (once)"},
    {"ssh-keys", "replace", "ID", command_ssh_keys_replace, "replace SSH key ID"},
    {"ssh-keys", "delete", "ID", command_ssh_keys_delete, "delete SSH key ID"},
    {"boot", nullptr, nullptr, command_boot,
     "let a machine that is not encrypted go on booting now"},
};

void print_help(FILE* out) {
  fputs("Usage: ssh root@HOST [COMMAND] [OPTIONS]\n"
        "       vessmark-client [COMMAND] [OPTIONS]\n"
        "With no command and a terminal: a menu of what fits the disk's state.\n\n"
        "Commands:\n",
        out);
  for (const command_row& row : commands) {
    std::string words = row.name;
    if (row.sub != nullptr) words += std::string(" ") + row.sub;
    if (row.operand != nullptr) words += std::string(" ") + row.operand;
    fprintf(out, "  %-22s %s\n", words.c_str(), row.summary);
  }
  fputs("  help                   this text\n\n"
        "Options, before or after the command:\n"
        "  --json      print the service's answer exactly as it came, and a newline, on\n"
        "              standard output\n"
        "  --yes       ask for no confirmation word (init, remove, restore, selfdestruct),\n"
        "              and allow deleting the last SSH key and booting past a locked disk\n"
        "  --watch     status: follow a running encryption or decryption until it ends\n"
        "  --replace   restore: send an archive in place of the one that waits in memory\n",
        out);
  fprintf(out, "  --url BASE  the service's address, default %s\n", default_base_url);
  fputs("              (not accepted from SSH)\n\n"
        "Passphrases: on a terminal they are asked for without echo, a new one twice;\n"
        "a wrong one is asked again (3 tries), and Ctrl-C stops (exit 130).\n"
        "Otherwise standard input is read to its end, and exactly one trailing newline\n"
        "is dropped; every other byte counts:\n"
        "  echo -n 'passphrase' | ssh root@HOST unlock\n"
        "For keys add and keys change, standard input holds two lines: the current\n"
        "passphrase, then the new one. init, remove and selfdestruct ask for a typed word\n"
        "(ENCRYPT, DECRYPT, DESTROY) on the terminal; without one, give --yes.\n"
        "backup writes the archive (GNU tar, POSIX format, with a checksum trailer) to\n"
        "standard output; an encrypted disk's passphrase comes on standard input:\n"
        "  ssh root@HOST backup > root.ARCHIVE\n"
        "  ssh root@HOST backup < passphrase-file > root.ARCHIVE\n"
        "restore takes the archive on standard input and keeps it in memory once it\n"
        "came whole; then, on a terminal, it asks plain or encrypted, the word RESTORE\n"
        "and a new passphrase, and writes it onto the disk:\n"
        "  ssh root@HOST restore < root.ARCHIVE && ssh -t root@HOST restore\n"
        "One archive waits at a time: another is refused, or with --replace takes its\n"
        "place, which the restore on the terminal then tells.\n"
        "From a script in one go (encrypted: the new passphrase is the first line):\n"
        "  ssh root@HOST restore plain --yes < root.ARCHIVE\n"
        "  (echo \"$NEW\"; cat root.ARCHIVE) | ssh root@HOST restore encrypted --yes\n"
        "SSH keys for ssh-keys add and replace: one line TYPE BASE64 [COMMENT] on\n"
        "standard input, or typed; types: ssh-ed25519, ecdsa-sha2-nistp256/384/521,\n"
        "ssh-rsa (1024 to 4096 bits), sk-ssh-ed25519@openssh.com and\n"
        "sk-ecdsa-sha2-nistp256@openssh.com. No options: every key gets the forced command.\n"
        "Over SSH the command is split at white space; quotes mean nothing.\n\n"
        "Exit codes:\n"
        "  0  success\n"
        "  1  other failure (an answer not understood, a confirmation not given)\n"
        "  2  usage error, or unusable input\n"
        "  3  wrong passphrase\n"
        "  4  refused by the machine's state, or the operation failed\n"
        "  5  vessmark-api not reachable\n"
        "  130  interrupted with Ctrl-C; an operation already sent goes on in the\n"
        "       service (`status --watch` follows a conversion)\n"
        "  255  ssh's own: the connection failed or was cut\n",
        out);
}

// `word` comes from the command line, which an SSH login types.
int usage_error(const char* format, const std::string& word) {
  fputs("vessmark-client: ", stderr);
  // `format` must be a literal with exactly one %s, as it is in each call from run(). The typed
  // word is passed as an argument and escaped, so a percent sign or a control character in it is
  // not interpreted.
  fprintf(stderr, format, escaped_for_terminal(word).c_str());
  fputs("\nvessmark-client: `help` lists the commands.\n", stderr);
  return exit_usage;
}

// A word and where it came from. The origin has to travel with each word because run() sees both
// sources in one list and refuses --url when it was typed over SSH.
struct word {
  std::string text;
  bool from_ssh;
};

// Words split at white space; SSH_ORIGINAL_COMMAND never reaches a shell.
void split_into(const char* text, bool from_ssh, std::vector<word>& words) {
  const char* blanks = " \t\n\r\f\v";
  std::string all = text;
  size_t at = all.find_first_not_of(blanks);
  // `at` stands on the first character of a word, or at npos when none is left. "keys  delete 3"
  // gives keys, delete and 3, since a run of blanks counts as one break; text made of blanks alone
  // adds nothing.
  while (at != std::string::npos) {
    size_t end = all.find_first_of(blanks, at);
    words.push_back({all.substr(at, end == std::string::npos ? end : end - at), from_ssh});
    at = end == std::string::npos ? end : all.find_first_not_of(blanks, end);
  }
}

int run(const std::vector<word>& words) {
  client_options options;
  std::vector<std::string> positional;
  bool help = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& text = words[i].text;
    if (text == "--json") {
      options.json = true;
    } else if (text == "--yes") {
      options.yes = true;
    } else if (text == "--watch") {
      options.watch = true;
    } else if (text == "--replace") {
      options.replace = true;
    } else if (text == "--help" || text == "-h") {
      help = true;
    } else if (text == "--url" || text.starts_with("--url=")) {
      // Over SSH it would let a login send requests anywhere from the initrd.
      if (words[i].from_ssh) return usage_error("%s is not accepted from SSH.", "--url");
      if (text == "--url") {
        if (i + 1 == words.size()) return usage_error("%s needs a value.", "--url");
        options.url = words[++i].text;
      } else {
        options.url = text.substr(6);
      }
    } else if (text.starts_with("-")) {
      return usage_error("unknown option %s.", text);
    } else {
      positional.push_back(text);
    }
  }
  if (help || (!positional.empty() && positional[0] == "help")) {
    print_help(stdout);
    return exit_success;
  }
  if (positional.empty()) {
    if (stdin_is_terminal()) return run_menu(options);
    return usage_error("%s", "no command given, and no terminal for the menu.");
  }
  bool known_name = false;
  for (const command_row& row : commands) {
    if (positional[0] != row.name) continue;
    known_name = true;
    size_t taken = 1;
    if (row.sub != nullptr) {
      if (positional.size() < 2 || positional[1] != row.sub) continue;
      taken = 2;
    }
    const size_t operand_count = row.operand != nullptr ? 1 : 0;
    if (positional.size() != taken + operand_count) {
      if (row.operand != nullptr) {
        return usage_error("%s needs exactly one operand.", std::string(row.name) + " " +
                                                                (row.sub ? row.sub : "") + " " +
                                                                row.operand);
      }
      return usage_error("unexpected word \"%s\".", positional[taken]);
    }
    operand_list operands(positional.begin() + static_cast<long>(taken), positional.end());
    return row.handler(options, operands);
  }
  if (known_name) {
    return usage_error("%s needs one of the words that `help` lists after it.", positional[0]);
  }
  return usage_error("unknown command \"%s\".", positional[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Passphrases pass through this process: no core dump, no ptrace by peers.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<word> words;
  // The process's own arguments come first and are marked as local, even when it runs as a forced
  // command; the words of the login follow. An option such as --url is thus accepted in the forced
  // command's arguments and refused when typed over SSH.
  for (int i = 1; i < argc; ++i) words.push_back({argv[i], false});
  // The variable is unset when the login gave no command. No words are added then, and run() can
  // go on to the menu if there is a terminal.
  if (const char* typed = getenv("SSH_ORIGINAL_COMMAND")) split_into(typed, true, words);

  // libcurl's global setup has to precede the requests that the handlers make. The exit code is
  // held in `code` so that the cleanup follows whichever way run() returns.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int code = run(words);
  curl_global_cleanup();
  fflush(stdout);
  return code;
}
