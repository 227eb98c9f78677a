#include "client/input.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>

#include "common/shared_constants.h"  // max_request_body

namespace {

int input_problem(input_result result, const char* what) {
  switch (result) {
    case input_result::ok:
      return exit_success;
    case input_result::end_of_input:
      complain("no %s given.", what);
      break;
    case input_result::too_long:
      complain("the %s is too long.", what);
      break;
    case input_result::failed:
      complain("cannot read the %s: %s.", what, strerror(errno));
      break;
  }
  return exit_usage;
}

constexpr const char* no_terminal_hint =
    "Log in with `ssh -t root@HOST COMMAND` to type it hidden, or pipe it in: "
    "echo -n 'passphrase' | ssh root@HOST COMMAND";

// All of standard input when it is no terminal. Someone typing at `ssh`
// without -t sees the text in clear and Enter does not end it, so when
// nothing comes at once they are told.
int read_piped(secret_text& text, const char* what, const char* hint = no_terminal_hint) {
  if (!input_waiting_within(1500)) {
    complain("waiting for the %s on standard input, which is not a terminal: what is typed "
             "here shows in clear, and Enter does not end it. Press Ctrl-C. %s",
             what, hint);
  }
  return input_problem(read_all_input(text), what);
}

int empty_piped_passphrase(const char* hint = no_terminal_hint) {
  complain("standard input holds no passphrase. %s", hint);
  return exit_usage;
}

// The current passphrase: a hidden prompt on a terminal (asked again when
// left empty), otherwise all of standard input less one trailing newline.
int read_passphrase(const char* prompt, secret_text& passphrase) {
  if (!stdin_is_terminal()) {
    int code = read_piped(passphrase, "passphrase");
    if (code == exit_success && passphrase.length == 0) return empty_piped_passphrase();
    return code;
  }
  for (int attempt = 1;; ++attempt) {
    int code = input_problem(read_hidden_line(prompt, passphrase), "passphrase");
    if (code != exit_success || passphrase.length > 0) return code;
    if (attempt == passphrase_tries) {
      complain("no passphrase typed; nothing was sent.");
      return exit_usage;
    }
    complain("the passphrase is empty; type it, or press Ctrl-C to stop.");
  }
}

// A passphrase must be one that can be typed again at the unlock prompt.
int check_new_passphrase(const secret_text& passphrase) {
  if (passphrase.length == 0) {
    complain("the new passphrase is empty.");
    return exit_usage;
  }
  if (passphrase.view().find('\n') != std::string_view::npos) {
    complain("the new passphrase holds a line break, so it could never be typed at a prompt.");
    return exit_usage;
  }
  return exit_success;
}

// A new passphrase, typed twice on a terminal, and asked again when it is
// empty or the two differ; from standard input once.
int read_new_passphrase(secret_text& passphrase) {
  if (!stdin_is_terminal()) {
    int code = read_piped(passphrase, "new passphrase");
    return code != exit_success ? code : check_new_passphrase(passphrase);
  }
  for (int attempt = 1;; ++attempt) {
    int code = input_problem(read_hidden_line("New passphrase: ", passphrase), "new passphrase");
    if (code != exit_success) return code;
    code = check_new_passphrase(passphrase);
    if (code == exit_success) {
      secret_text again;
      code = input_problem(read_hidden_line("New passphrase again: ", again), "new passphrase");
      if (code != exit_success) return code;
      if (again.view() == passphrase.view()) return exit_success;
      complain("the two new passphrases differ.");
    }
    passphrase.wipe();
    if (attempt == passphrase_tries) {
      complain("no new passphrase after %d tries; nothing was changed.", passphrase_tries);
      return exit_usage;
    }
    complain("type the new passphrase again, or press Ctrl-C to stop.");
  }
}

void copy_secret(std::string_view from, secret_text& to) {
  to.wipe();
  memcpy(to.data, from.data(), from.size());
  to.length = from.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int ask_new_passphrase(secret_text& passphrase) { return read_new_passphrase(passphrase); }

// The current and a new passphrase. Without a terminal, standard input holds
// two lines: the current passphrase, then the new one.
int read_passphrase_pair(const char* current_prompt, secret_text& current, secret_text& fresh) {
  if (stdin_is_terminal()) {
    int code = read_passphrase(current_prompt, current);
    return code != exit_success ? code : read_new_passphrase(fresh);
  }
  secret_text both;
  int code = read_piped(both, "passphrases");
  if (code != exit_success) return code;
  if (both.length == 0) return empty_piped_passphrase();
  std::string_view text = both.view();
  size_t split = text.find('\n');
  if (split == std::string_view::npos || text.find('\n', split + 1) != std::string_view::npos) {
    complain("standard input must hold two lines: the current passphrase, then the new one.");
    return exit_usage;
  }
  if (split == 0) {
    complain("the first line of standard input, the current passphrase, is empty.");
    return exit_usage;
  }
  copy_secret(text.substr(0, split), current);
  copy_secret(text.substr(split + 1), fresh);
  return check_new_passphrase(fresh);
}

int body_problem(body_result result, const char* what) {
  switch (result) {
    case body_result::ok:
      return exit_success;
    case body_result::not_utf8:
      complain("the %s is not valid UTF-8 text.", what);
      break;
    case body_result::has_nul:
      complain("the %s holds a NUL byte.", what);
      break;
    case body_result::too_long:
      complain("the %s is too long: a request to vessmark-api holds at most %zu bytes.", what,
               max_request_body);
      break;
  }
  return exit_usage;
}

// One SSH public key line: prompted for on a terminal, else all of standard
// input. Surrounding blanks are dropped; what is left must be a key that the
// initrd's SSH server would take, or nothing is sent.
int read_ssh_key(ssh_public_key& key, secret_text& body) {
  std::string text;
  if (stdin_is_terminal()) {
    int code = input_problem(read_visible_line("SSH public key (one line): ", text), "SSH key");
    if (code != exit_success) return code;
  } else {
    secret_text input;
    int code = read_piped(input, "SSH key",
                          "Log in with `ssh -t root@HOST ssh-keys add` to paste it, or give the "
                          "file: ssh root@HOST ssh-keys add < key.pub");
    if (code != exit_success) return code;
    text.assign(input.data, input.length);
  }
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  text = text.substr(start, end - start);
  if (text.empty()) {
    complain("no SSH key given.");
    return exit_usage;
  }
  std::string reason = check_public_key(text, key);
  if (!reason.empty()) {
    complain("this is not an SSH public key that can be stored: %s. Nothing was sent.",
             escaped_for_terminal(reason).c_str());
    return exit_usage;
  }
  body_result built = build_body({{"ssh-key", key_line_of(key)}}, body);
  if (built == body_result::too_long) {
    complain("this %s key is too long for vessmark-api, which takes requests of at most %zu "
             "bytes (an RSA key of 8192 bits is one case). Use an ssh-ed25519 key, or RSA of "
             "at most 4096 bits. Nothing was sent.",
             key.type.c_str(), max_request_body);
    return exit_usage;
  }
  return body_problem(built, "SSH key");
}

// Unless --yes, the operator types `word` on the terminal to go on.
int confirm(const client_options& options, const char* word) {
  if (options.yes) return exit_success;
  std::string typed;
  std::string prompt = std::string("Type ") + word + " to go on, anything else to stop: ";
  input_result result = read_visible_line(prompt.c_str(), typed);
  if (result == input_result::ok && typed == word) return exit_success;
  complain("not confirmed; nothing was changed.");
  return exit_failure;
}

// Checked before any request, so that a script that forgot --yes changes
// nothing and learns why.
int need_confirmation_channel(const client_options& options, const char* command,
                              const char* word) {
  if (options.yes || stdin_is_terminal()) return exit_success;
  complain("%s asks for the word %s on a terminal; without a terminal give --yes.", command, word);
  return exit_usage;
}


// {"password": ...} from the current passphrase, or from a new one.
int passphrase_body(bool new_passphrase, secret_text& body, const char* prompt) {
  secret_text passphrase;
  int code = new_passphrase ? read_new_passphrase(passphrase) : read_passphrase(prompt, passphrase);
  if (code != exit_success) return code;
  return body_problem(build_body({{"password", passphrase.view()}}, body), "passphrase");
}

int piped_passphrase_body(secret_text& body, const char* hint) {
  secret_text passphrase;
  int code = read_piped(passphrase, "passphrase", hint);
  if (code != exit_success) return code;
  if (passphrase.length == 0) return empty_piped_passphrase(hint);
  return body_problem(build_body({{"password", passphrase.view()}}, body), "passphrase");
}

int with_passphrase_tries(int tries, const char* wrong,
                          const std::function<int(http_reply& reply)>& attempt, http_reply& reply) {
  for (int done = 1;; ++done) {
    int code = attempt(reply);
    if (code != exit_success) return code;
    if (!(reply.answered && reply.status == 403 && done < tries)) return exit_success;
    complain("%s %d more %s.", wrong, tries - done, tries - done == 1 ? "try" : "tries");
  }
}
