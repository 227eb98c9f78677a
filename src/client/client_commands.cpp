/*
 * Turns the client's commands into HTTP requests to the service, and the answers into words for
 * people, JSON for scripts and an exit code. A command mostly checks its operands and the state it
 * depends on first, refuses what cannot work, and sends the changing request last. Helpers that
 * return an exit code have told the reason by the time they return a failure, so callers just pass
 * it up. Encrypting, decrypting and destroying share run_finishing_operation;
 * send_finishing_request does the same without its questions. With --json standard output is kept
 * for the service's answer.
 */
#include "client/client_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "client/client_progress.h"
#include "common/ssh_public_key.h"
#include "c_holder.h"
#include "json_holder.h"
#include "shared_constants.h"  // the forced command every stored key carries

// Writes to standard error, so that complaints do not mix with the JSON or the archive on standard
// output. Text from outside belongs in an argument, not in `format`, where a % sign would be read
// as a conversion.
void complain(const char* format, ...) {
  fputs("vessmark-client: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

// With --json standard output is kept for the service's answer, so what people read moves to
// standard error. Flushed at once because output to a pipe or a file is otherwise held back until
// the buffer fills or the program ends.
void tell(const client_options& options, const char* format, ...) {
  FILE* out = options.json ? stderr : stdout;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fflush(out);
}

namespace {

// Does nothing unless --json was given and an answer came. A newline is added where the body lacks
// one, so the printed answer ends its line. Meant to be called for one answer in a run: the last
// one, or the one that led to a refusal.
void print_body_for_scripts(const client_options& options, const http_reply& reply) {
  if (!options.json || !reply.answered) return;
  fwrite(reply.body.data(), 1, reply.body.size(), stdout);
  if (reply.body.empty() || reply.body.back() != '\n') fputc('\n', stdout);
  fflush(stdout);
}

http_reply request(const client_options& options, const char* method, const std::string& path,
                   const secret_text* body = nullptr,
                   long timeout_seconds = normal_timeout_seconds) {
  return http_send(options.url, method, path, body, timeout_seconds);
}

// Gives an empty holder for text that is no JSON. Callers can go on without a test, since
// Jansson's getters take a null pointer and return null, 0 or false.
json_holder parse_json(const std::string& text) {
  return json_holder(json_loadb(text.data(), text.size(), 0, nullptr));
}

// The service's "error" text, or what else there is to show of the answer.
std::string error_text_of(const http_reply& reply) {
  // Tried in order: the JSON "error" with its "detail", the error alone, a body under 200 bytes as
  // it stands, and last the HTTP status. Text from the body is escaped here, before it can reach
  // the terminal.
  json_holder answer = parse_json(reply.body);
  const char* text = json_string_value(json_object_get(answer.get(), "error"));
  // What the service found, when it says more than the error itself.
  const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
  if (text != nullptr && detail != nullptr) {
    return escaped_for_terminal(std::string(text) + ": " + detail);
  }
  if (text != nullptr) return escaped_for_terminal(text);
  if (!reply.body.empty() && reply.body.size() < 200) return escaped_for_terminal(reply.body);
  return "HTTP status " + std::to_string(reply.status);
}

int report_unanswered(const client_options& options, const http_reply& reply) {
  const std::string where = escaped_for_terminal(host_and_port(options.url));
  const std::string failure = escaped_for_terminal(reply.failure);
  if (reply.not_listening) {
    complain("vessmark-api is not running on %s (%s). It serves only inside the initrd, "
             "until the boot goes on.",
             where.c_str(), failure.c_str());
  } else if (reply.timed_out) {
    complain("vessmark-api on %s did not answer in time (%s).", where.c_str(), failure.c_str());
  } else {
    complain("no answer from vessmark-api on %s (%s).", where.c_str(), failure.c_str());
  }
  return exit_unreachable;
}

int unexpected_answer(const http_reply& reply) {
  complain("vessmark-api gave an answer this client does not understand: %s",
           escaped_for_terminal(reply.body.substr(0, 200)).c_str());
  return exit_failure;
}

// Prints the answer for scripts, then either hands the parsed body of a 200
// to `show` (people's mode only) or tells the failure.
int finish(const client_options& options, const http_reply& reply,
           const std::function<int(json_t*)>& show) {
  // The body is printed for scripts before the status is judged, so they get the service's error
  // answers too. With --json a 200 is enough for success: the body is not parsed and `show` does
  // not run, so a `show` must hold nothing a script depends on.
  print_body_for_scripts(options, reply);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  if (options.json) return exit_success;
  json_holder answer = parse_json(reply.body);
  if (!answer) return unexpected_answer(reply);
  return show(answer.get());
}

int finish_with_text(const client_options& options, const http_reply& reply, const char* text) {
  return finish(options, reply, [&](json_t*) {
    tell(options, "%s", text);
    return exit_success;
  });
}

// Slots and ids go into the URL; the service would take any int (and do
// nothing for most), so only the meaningful ones are sent.
bool parse_number(const std::string& text, long low, long high, long& value) {
  // Digits only, so signs and blanks are refused, and at most six of them: the largest value is
  // 999999, which strtol takes without overflow. "07" gives 7; "8" for a range of 0 to 7 sets
  // `value` but returns false, so `value` counts just on true.
  if (text.empty() || text.size() > 6) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  value = strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

constexpr long last_key_slot = 7;  // LUKS1 has eight key slots

bool take_slot(const operand_list& operands, long& slot) {
  if (parse_number(operands.at(0), 0, last_key_slot, slot)) return true;
  complain("SLOT must be a key slot number from 0 to %ld, not \"%s\".", last_key_slot,
           escaped_for_terminal(operands.at(0)).c_str());
  return false;
}

bool take_ssh_key_id(const operand_list& operands, long& id) {
  if (parse_number(operands.at(0), 1, 999999, id)) return true;
  complain("ID must be an SSH key id as `ssh-keys list` shows it (1, 2, ...), not \"%s\".",
           escaped_for_terminal(operands.at(0)).c_str());
  return false;
}

// --- input -----------------------------------------------------------------

int input_problem(input_result result, const char* what) {
  // Must run right after the read, because in the `failed` case errno still has to belong to it.
  // Each result but `ok` ends as exit_usage.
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

// On a terminal a passphrase may be typed this many times: a wrong one, an
// empty one, or two new ones that differ.
constexpr int passphrase_tries = 3;

constexpr const char* no_terminal_hint =
    "Log in with `ssh -t root@HOST COMMAND` to type it hidden, or pipe it in: "
    "echo -n 'passphrase' | ssh root@HOST COMMAND";

// All of standard input when it is no terminal. Someone typing at `ssh`
// without -t sees the text in clear and Enter does not end it, so when
// nothing comes at once they are told.
int read_piped(secret_text& text, const char* what, const char* hint = no_terminal_hint) {
  // The hint goes out before the read, which then blocks until the end of input; nothing is given
  // up, and slow input is still taken.
  if (!input_waiting_within(1500)) {
    complain("waiting for the %s on standard input, which is not a terminal: what is typed "
             "here shows in clear, and Enter does not end it. Press Ctrl-C. %s",
             what, hint);
  }
  return input_problem(read_all_input(text), what);
}

int empty_piped_passphrase() {
  complain("standard input holds no passphrase. %s", no_terminal_hint);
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
  // The loop leaves through its returns: on a failed read, on a non-empty passphrase, or after the
  // third empty one. Whether the passphrase is right is not known here; that shows later, when the
  // service answers 403.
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
  // A NUL byte or bad UTF-8 is caught later, when build_body makes the request.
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
  // One try covers both entries. An empty first entry and two that differ each use it up, and the
  // text is wiped before the next prompt; after the third the command ends with nothing changed.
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

// Precondition: `from` fits the capacity of `to` and does not point into it, since `to` is wiped
// first. read_passphrase_pair meets both by passing pieces of a third secret_text.
void copy_secret(std::string_view from, secret_text& to) {
  to.wipe();
  memcpy(to.data, from.data(), from.size());
  to.length = from.size();
}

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
  // read_piped has dropped one final newline, so "old\nnew\n" arrives as "old\nnew": `split` is 3,
  // no second newline follows, and the parts are "old" and "new". A third line is refused instead
  // of becoming part of the new passphrase.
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

// `what` names the input in words the operator knows. The limit told is that of the whole request,
// so the longest text accepted is somewhat shorter: JSON's braces, names and escapes count too.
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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
  // With --yes nothing is read, so standard input stays whole for a passphrase. The word must
  // match exactly, case included: "encrypt" does not pass for ENCRYPT. An end of input counts as a
  // no.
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
  // A pipe that carries the passphrase cannot also carry the word, so without a terminal --yes is
  // the one way through.
  if (options.yes || stdin_is_terminal()) return exit_success;
  complain("%s asks for the word %s on a terminal; without a terminal give --yes.", command, word);
  return exit_usage;
}

// Filled by slots_of from "in-use" and "last-used". A default one reads as free, which is what
// operator[] on key_slots gives for a slot that was not listed.
struct key_slot {
  bool in_use = false;
  bool only_one = false;  // the last passphrase: never deleted
};
using key_slots = std::map<long, key_slot>;

// The slots as GET /encryption/keys lists them; false for another answer.
bool slots_of(const http_reply& reply, key_slots& slots) {
  // Strict, because later decisions rest on it: one name that is no number from 0 to 7 rejects the
  // whole listing. `slots` may then be partly filled and must not be used. A missing or
  // non-boolean flag reads as false.
  slots.clear();
  if (!reply.answered || reply.status != 200) return false;
  json_holder answer = parse_json(reply.body);
  json_t* object = json_object_get(answer.get(), "encryption-keys");
  if (!json_is_object(object)) return false;
  const char* name;
  json_t* value;
  json_object_foreach(object, name, value) {
    long number;
    if (!parse_number(name, 0, last_key_slot, number)) return false;
    slots[number] = {json_is_true(json_object_get(value, "in-use")),
                     json_is_true(json_object_get(value, "last-used"))};
  }
  return true;
}

// --- long operations ---------------------------------------------------------

// {"password": ...} from the current passphrase, or from a new one.
int passphrase_body(bool new_passphrase, secret_text& body) {
  secret_text passphrase;
  int code = new_passphrase ? read_new_passphrase(passphrase)
                            : read_passphrase("Passphrase: ", passphrase);
  if (code != exit_success) return code;
  return body_problem(build_body({{"password", passphrase.view()}}, body), "passphrase");
}

// The state that a finishing command needs, fetched first: `encrypted`
// says which one. Returns 0 to go on, or the exit code after telling why not.
int require_disk_state(const client_options& options, bool encrypted, const char* refusal) {
  // For encryption the disk must be plain and the service must also say that it can be encrypted;
  // otherwise it suffices that the disk is encrypted. On success nothing is printed for scripts,
  // so that the answer to the request that follows is the one JSON they get.
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  if (code == exit_success && state.encrypted == encrypted && (encrypted || state.can_encrypt)) {
    return exit_success;
  }
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  // The order matters: an encrypted disk where a plain one was needed comes first, then a plain
  // one where an encrypted one was needed. What is left is a plain disk that cannot be encrypted,
  // told with the service's reasons.
  std::string why = state.encrypted ? "the disk is already encrypted."
                    : encrypted     ? "the disk is not encrypted."
                                    : describe_disk_state(state);
  complain("%s %s", refusal, why.c_str());
  return exit_refused;
}

// `current` has to match the disk and can be wrong, so it is checked first and may be typed again;
// `fresh` is a new one that nothing can contradict; `none` sends no body.
enum class passphrase_need { none, current, fresh };

// init, remove and selfdestruct: a state check, a confirmation word, then
// one long request after which the service ends and the machine restarts
// or powers off.
struct finishing_operation {
  const char* command;
  const char* word;  // typed to confirm
  bool needs_encrypted;
  const char* refusal;
  const char* explanation;
  passphrase_need passphrase;
  const char* path;
  const char* doing;
  const char* outcome;
};

void warn_do_not_power_off(const finishing_operation& operation) {
  fprintf(stderr,
          "%s. Do not power off or restart the machine until it is done;\n"
          "closing this session does not stop it.\n",
          operation.doing);
  fflush(stderr);
}

// Whether a status answer shows the conversion past its first step, which
// is where the service checks the passphrase; nothing on the disk has
// changed before then. `shown` tells whether it shows a conversion at all.
bool past_passphrase_check(const http_reply& reply, bool& shown) {
  // Where the answer holds no conversion object, both results are false, because Jansson's lookups
  // on null give null and 0. Step 1 is the passphrase check itself, so a step number of 2 or more
  // means that it has passed.
  json_holder answer = parse_json(reply.answered && reply.status == 200 ? reply.body : "");
  json_t* conversion = json_object_get(answer.get(), "conversion");
  shown = json_is_object(conversion);
  return json_integer_value(json_object_get(conversion, "step-number")) >= 2;
}

// Sends the request of `remove`, whose passphrase the service checks before
// it touches the disk, and warns only once that check is behind it: a wrong
// passphrase is told without a warning before it. A service that does not
// show its conversion in the status gets the warning once the check must be
// over: it tries each passphrase slot in use, about 2 seconds each.
http_reply send_after_passphrase_check(const client_options& options,
                                       const finishing_operation& operation,
                                       const secret_text& body, conversion_progress& last_seen) {
  // The slots in use set how long the check can take. If the listing fails, in_use stays 0 and
  // counts as one slot below.
  key_slots slots;
  long in_use = 0;
  if (slots_of(request(options, "GET", "/encryption/keys"), slots)) {
    in_use = std::count_if(slots.begin(), slots.end(),
                           [](const auto& slot) { return slot.second.in_use; });
  }
  // 2.5 seconds for each slot in use, rounded up, plus 2: one slot gives 2 + 6 / 2 = 5, three give
  // 2 + 16 / 2 = 10, eight give 2 + 41 / 2 = 22.
  const long unseen_limit = 2 + (5 * std::max(in_use, 1L) + 1) / 2;
  fputs("Checking the passphrase...\n", stderr);
  fflush(stderr);
  // `done` and `reply` are written by the worker under this mutex; the main thread reads `done`
  // under it, and `reply` after joining the worker.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  http_reply reply;
  // The long request runs in its own thread so that this one can watch the status meanwhile. It
  // uses `body`, `operation` and `reply` by reference, so both branches at the end join it before
  // the function returns.
  std::thread worker([&] {
    http_reply got = request(options, "POST", operation.path, &body, conversion_timeout_seconds);
    std::lock_guard lock(mutex);
    reply = std::move(got);
    done = true;
    answered.notify_one();
  });
  // Counts rounds, not seconds: one for each status answer that shows no conversion. A round takes
  // a second of waiting plus its status request, which may itself last up to 5 seconds.
  long unseen = 0;
  bool shown_once = false;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // An answer that comes this early, such as a 403 for a wrong passphrase, ends the loop
      // before the warning is printed.
      if (answered.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) break;
    }
    bool shown = false;
    bool past = past_passphrase_check(request(options, "GET", "/encryption", nullptr, 5), shown);
    shown_once = shown_once || shown;
    if (!shown) ++unseen;
    // Either the status proves the check is over, or so many rounds showed nothing that it must
    // be. A conversion shown at step 1 does not count as unseen, so the warning then waits for
    // step 2.
    if (past || unseen >= unseen_limit) {
      warn_do_not_power_off(operation);
      break;
    }
  }
  // The progress comes from the status only where the status shows it.
  if (shown_once) {
    show_progress_while(options, [&] { worker.join(); }, last_seen);
  } else {
    show_elapsed_while([&] { worker.join(); });
  }
  return reply;
}

int run_finishing_operation(const client_options& options, const finishing_operation& operation) {
  // What can refuse comes before the first question: the terminal or --yes, then the disk's state.
  // The explanation, the word and the passphrase follow, and the request goes last.
  int code = need_confirmation_channel(options, operation.command, operation.word);
  if (code == exit_success) {
    code = require_disk_state(options, operation.needs_encrypted, operation.refusal);
  }
  if (code != exit_success) return code;
  tell(options, "%s", operation.explanation);
  code = confirm(options, operation.word);
  if (code != exit_success) return code;
  const bool has_body = operation.passphrase != passphrase_need::none;
  const bool checked_first = operation.passphrase == passphrase_need::current;
  // Retries are for a current passphrase typed on a terminal. A pipe has been read to its end, and
  // a new passphrase cannot be wrong.
  const int tries = checked_first && stdin_is_terminal() ? passphrase_tries : 1;
  http_reply reply;
  conversion_progress last_seen;
  for (int attempt = 1;; ++attempt) {
    secret_text body;
    if (has_body) {
      code = passphrase_body(operation.passphrase == passphrase_need::fresh, body);
      if (code != exit_success) return code;
    }
    if (checked_first) {
      reply = send_after_passphrase_check(options, operation, body, last_seen);
    } else {
      warn_do_not_power_off(operation);
      show_progress_while(options, [&] {
        reply = request(options, "POST", operation.path, has_body ? &body : nullptr,
                        conversion_timeout_seconds);
      }, last_seen);
    }
    // Leaves on any outcome but a 403 with tries left. With 3 tries the first 403 says "2 more
    // tries", the second "1 more try", and the third goes to finish_with_text below as the final
    // answer.
    if (!(reply.answered && reply.status == 403 && attempt < tries)) break;
    complain("wrong passphrase; nothing was changed. %d more %s.", tries - attempt,
             tries - attempt == 1 ? "try" : "tries");
  }
  // The request may have arrived although no answer came back, so the disk may have been converted
  // all the same. Where nothing listened, no request arrived, and the usual failure report is
  // right.
  if (!reply.answered && !reply.not_listening) {
    return report_lost_conversion(options, reply, operation.outcome, last_seen);
  }
  code = finish_with_text(options, reply, operation.outcome);
  // A refusal can come after the disk was already being rewritten, when the copy in memory is the
  // one that counts; the operator must learn that before restarting.
  if (code == exit_refused) warn_if_only_copy_in_memory(options);
  return code;
}

// --- listings ------------------------------------------------------------------

// `ssh-keys list` shows a key's type, fingerprint and comment, and any
// options besides the forced command that every key carries; nothing of a
// stored line reaches the terminal unescaped.
std::string shown_ssh_key(const std::string& line) {
  ssh_public_key key;
  // A stored line that cannot be split is still listed, marked as such, so that it can be replaced
  // or deleted by its id.
  if (!split_key_line(line, key)) return "(not a key line) " + escaped_for_terminal(line);
  std::string shown = escaped_for_terminal(key.type) + "  " + sha256_fingerprint(key.blob);
  if (!key.comment.empty()) shown += "  " + escaped_for_terminal(key.comment);
  if (!key.options.empty() && key.options != forced_command_prefix) {
    shown += "  [options: " + escaped_for_terminal(key.options) + "]";
  }
  return shown;
}

struct numbered_text {
  long number;
  std::string text;
};

// The members of an object keyed by decimal numbers, in numeric order.
bool numbered_members(json_t* object, std::vector<numbered_text>& members) {
  // Each name must be a number to its last character, or the whole object is refused; members read
  // before that stay in the list.
  if (!json_is_object(object)) return false;
  const char* key;
  json_t* value;
  json_object_foreach(object, key, value) {
    char* end;
    long number = strtol(key, &end, 10);
    if (*end != '\0') return false;
    const char* text = json_string_value(value);
    members.push_back({number, text != nullptr ? text : ""});
  }
  // Sorted as numbers: by text, id 10 would come before id 2.
  std::sort(members.begin(), members.end(),
            [](const numbered_text& a, const numbered_text& b) { return a.number < b.number; });
  return true;
}

// Fetches the SSH key listing into `keys`; 0 or the exit code after telling.
int fetch_ssh_keys(const client_options& options, std::vector<numbered_text>& keys,
                   http_reply& reply) {
  reply = request(options, "GET", "/ssh/keys");
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer = parse_json(reply.body);
  if (!numbered_members(json_object_get(answer.get(), "ssh-keys"), keys)) {
    return unexpected_answer(reply);
  }
  return exit_success;
}

bool has_ssh_key(const std::vector<numbered_text>& keys, long id) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const numbered_text& key) { return key.number == id; });
}

// On success `keys` holds the listing for the caller's further checks and nothing has been
// printed; on failure the answer is printed for scripts along with the complaint.
int check_ssh_key_exists(const client_options& options, long id,
                         std::vector<numbered_text>& keys) {
  http_reply reply;
  int code = fetch_ssh_keys(options, keys, reply);
  if (code == exit_success && has_ssh_key(keys, id)) return exit_success;
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  complain("there is no SSH key with id %ld; `ssh-keys list` shows the ids.", id);
  return exit_refused;
}

// Commands on passphrases first make sure that there are any: on a plain
// disk the service can only say that it cannot open a container.
int require_encrypted(const client_options& options, const char* plain_disk) {
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  if (code == exit_success && state.encrypted) return exit_success;
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  complain("%s", plain_disk);
  return exit_refused;
}

constexpr const char* no_passphrases_yet =
    "the disk is not encrypted: it has no passphrases yet (`init` encrypts it and sets the "
    "first one).";

// The state check and the slots; 0 or the exit code after telling.
int fetch_key_slots(const client_options& options, key_slots& slots, http_reply& reply) {
  // Two requests: the state first, since a plain disk has no slots to list, then the listing. On
  // success the listing is in `reply`, not yet printed.
  int code = require_encrypted(options, no_passphrases_yet);
  if (code != exit_success) return code;
  reply = request(options, "GET", "/encryption/keys");
  if (slots_of(reply, slots)) return exit_success;
  print_body_for_scripts(options, reply);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  return unexpected_answer(reply);
}

// keys add and keys change: the current and a new passphrase in one request.
http_reply send_passphrase_change(const client_options& options, const char* prompt,
                                  const char* method, const std::string& path, int& code) {
  secret_text body;
  {
    // These live just in this block, so both have gone out of scope before the request waits for
    // its answer; `body` alone carries the passphrases then.
    secret_text current, fresh;
    code = read_passphrase_pair(prompt, current, fresh);
    if (code == exit_success) {
      code = body_problem(
          build_body({{"password", current.view()}, {"new-password", fresh.view()}}, body),
          "passphrases");
    }
    // The empty reply returned here means nothing: callers must look at `code` first.
    if (code != exit_success) return {};
  }
  return request(options, method, path, &body);
}

// The id under which the store already holds this key (type and data; the
// comment does not count), or 0.
long stored_id_of(const std::vector<numbered_text>& keys, const ssh_public_key& key) {
  // Lines that do not split as a key are passed over, and with duplicates in the store the lowest
  // id wins, since the list is sorted.
  for (const numbered_text& stored : keys) {
    ssh_public_key other;
    if (split_key_line(stored.text, other) && other.type == key.type && other.blob == key.blob) {
      return stored.number;
    }
  }
  return 0;
}

int send_ssh_key(const client_options& options, const secret_text& body, const char* method,
                 const std::string& path, const char* done) {
  http_reply reply = request(options, method, path, &body);
  return finish_with_text(options, reply, done);
}

}  // namespace

// --- shared ----------------------------------------------------------------------

// The service's own words for what concerns passphrases, in the words that
// the operator reads everywhere else.
std::string in_operator_words(const std::string& text) {
  // Matches the whole text. An error that carries a detail arrives as "error: detail" and passes
  // through unchanged, as does any text not listed.
  static const std::pair<const char*, const char*> words[] = {
      {"missing password", "no passphrase was sent"},
      {"missing new password", "no new passphrase was sent"},
      {"error changing password", "the passphrase could not be changed"},
      {"error deleting encryption password", "the passphrase could not be deleted"},
      {"not deleting only active keyslot", "it is the only passphrase, so it is not deleted"},
      {"initialising encrypted container failed", "the encrypted container cannot be opened"},
      {"error during unlocking", "the disk could not be unlocked"},
  };
  for (const auto& [service, operator_text] : words) {
    if (text == service) return operator_text;
  }
  return text;
}

int report_failure(const client_options& options, const http_reply& reply) {
  // Maps a failure to one complaint and one exit code: no answer is unreachable, 403 a wrong
  // passphrase, 400 and 500 a refusal, 413 bad usage, and other statuses a general failure.
  // Callers test for a 200 before they come here.
  if (!reply.answered) return report_unanswered(options, reply);
  const std::string text = in_operator_words(error_text_of(reply));
  switch (reply.status) {
    case 403:
      complain("wrong passphrase.");
      return exit_wrong_passphrase;
    case 400:
    case 500:
      complain("vessmark-api refused or failed: %s", text.c_str());
      return exit_refused;
    case 413:
      complain("vessmark-api refused the request as too large: it takes request bodies of at "
               "most %zu bytes (%s). Nothing was changed.",
               max_request_body, text.c_str());
      return exit_usage;
    case 404:
      complain("vessmark-api does not know this request (%s); is it an older version?",
               text.c_str());
      return exit_failure;
    default:
      complain("unexpected answer from vessmark-api, HTTP status %ld: %s", reply.status,
               text.c_str());
      return exit_failure;
  }
}

// Gets the service's view of the disk, which commands test before acting. "encrypted" must be a
// boolean; "can-encrypt" may also be null and then reads as no. "messages" may be missing, as
// looping over a null array does nothing. `reply` stays with the caller, for printing and for the
// conversion figures.
int fetch_disk_state(const client_options& options, disk_state& state, http_reply& reply) {
  reply = request(options, "GET", "/encryption");
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer = parse_json(reply.body);
  json_t* encrypted = json_object_get(answer.get(), "encrypted");
  json_t* can_encrypt = json_object_get(answer.get(), "can-encrypt");
  json_t* messages = json_object_get(answer.get(), "messages");
  if (!json_is_boolean(encrypted) || !(json_is_boolean(can_encrypt) || json_is_null(can_encrypt))) {
    return unexpected_answer(reply);
  }
  state.encrypted = json_is_true(encrypted);
  state.can_encrypt = json_is_true(can_encrypt);
  size_t index;
  json_t* message;
  json_array_foreach(messages, index, message) {
    if (json_is_string(message)) state.messages.emplace_back(json_string_value(message));
  }
  return exit_success;
}

namespace {

// `text`, then the service's messages after a colon, and a full stop.
std::string with_messages(std::string text, const std::vector<std::string>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    text += (i == 0 ? ": " : "; ") + escaped_for_terminal(messages[i]);
  }
  return text + ".";
}

}  // namespace

int ask_new_passphrase(secret_text& passphrase) { return read_new_passphrase(passphrase); }

int ask_confirmation(const client_options& options, const char* word) {
  return confirm(options, word);
}

// For callers that have already asked and confirmed what they need: no state check, no questions
// and no second try. Of the operation just `doing` is read, for the warning; path and outcome are
// used directly. The tail mirrors run_finishing_operation: a lost answer is reported as a lost
// conversion, and a refusal leads to the check for an only copy in memory.
int send_finishing_request(const client_options& options, const char* path,
                           const secret_text& body, const char* doing, const char* outcome) {
  const finishing_operation operation = {.command = nullptr, .word = nullptr,
                                         .needs_encrypted = false, .refusal = nullptr,
                                         .explanation = nullptr, .passphrase = passphrase_need::none,
                                         .path = path, .doing = doing, .outcome = outcome};
  warn_do_not_power_off(operation);
  http_reply reply;
  conversion_progress last_seen;
  show_progress_while(options, [&] {
    reply = request(options, "POST", path, &body, conversion_timeout_seconds);
  }, last_seen);
  if (!reply.answered && !reply.not_listening) {
    return report_lost_conversion(options, reply, outcome, last_seen);
  }
  int code = finish_with_text(options, reply, outcome);
  if (code == exit_refused) warn_if_only_copy_in_memory(options);
  return code;
}

std::string describe_disk_state(const disk_state& state) {
  // An encrypted disk has messages too when its last conversion was cut.
  if (state.encrypted) return with_messages("The disk is encrypted", state.messages);
  if (state.can_encrypt) return "The disk is not encrypted; it can be encrypted.";
  return with_messages("The disk is not encrypted; it cannot be encrypted", state.messages);
}

// --- commands ----------------------------------------------------------------------

int command_status(const client_options& options, const operand_list&) {
  if (options.watch) return watch_status(options);
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  conversion_progress conversion;
  if (read_conversion(reply.body, conversion)) return tell_conversion_status(options, conversion);
  if (!options.json) tell(options, "%s", describe_disk_state(state).c_str());
  for (const std::string& message : state.messages) {
    // Looks for the service's wording, so the phrase must stay the same on both sides. The hint is
    // given once, however many messages match.
    if (options.json || message.find("must come from the backup") == std::string::npos) continue;
    tell(options, "To write the backup back: ssh root@HOST restore < root.ARCHIVE, then "
                  "ssh -t root@HOST restore (plain or encrypted).");
    break;
  }
  return exit_success;
}

// A wrong passphrase on a terminal can be typed again, up to three tries in all; a pipe gets one.
// Just the final answer is printed, so scripts do not see the 403s that were retried.
int command_unlock(const client_options& options, const operand_list&) {
  int code = require_encrypted(options,
                               "the disk is not encrypted: there is nothing to unlock. The boot "
                               "goes on by itself after its wait, or at once with `boot`.");
  if (code != exit_success) return code;
  const int tries = stdin_is_terminal() ? passphrase_tries : 1;
  for (int attempt = 1;; ++attempt) {
    secret_text body;
    code = passphrase_body(false, body);
    if (code != exit_success) return code;
    if (stderr_is_terminal()) fputs("Unlocking the disk...\n", stderr);
    http_reply reply = request(options, "POST", "/encryption/unlock", &body);
    if (reply.answered && reply.status == 403 && attempt < tries) {
      complain("wrong passphrase; %d more %s.", tries - attempt,
               tries - attempt == 1 ? "try" : "tries");
      continue;
    }
    return finish_with_text(options, reply,
                            "The disk is unlocked. The boot goes on, and this session ends.");
  }
}

// Positional values in the order of finishing_operation's members. `false` asks for a plain disk,
// which must also be one that can be encrypted, and `fresh` has the passphrase typed twice on a
// terminal, since a typing mistake would lock the operator out.
int command_init(const client_options& options, const operand_list&) {
  return run_finishing_operation(
      options,
      {"init", "ENCRYPT", false, "cannot encrypt:",
       "Encrypting copies everything on the root disk into memory, divides the disk\n"
       "into a small info partition and an encrypted data partition, and copies\n"
       "everything back. It takes minutes. Then the machine restarts, and from then on\n"
       "every boot waits until the disk is unlocked with its passphrase.\n"
       "Make a backup first: a power cut while the copy is in memory loses the disk.\n"
       "From your workstation: ssh root@HOST backup > root.ARCHIVE",
       passphrase_need::fresh, "/encryption/init", "Encrypting the disk",
       "The disk is encrypted. The machine restarts now; when it boots again, unlock it "
       "with `unlock`."});
}

// `current` sends this through send_after_passphrase_check: a wrong passphrase comes back as a
// 403, can be typed again on a terminal, and leaves the disk as it was.
int command_remove(const client_options& options, const operand_list&) {
  return run_finishing_operation(
      options,
      {"remove", "DECRYPT", true, "cannot decrypt:",
       "Decrypting copies everything in the encrypted partition into memory, makes the\n"
       "whole disk one plain filesystem again, and copies everything back. It takes\n"
       "minutes. Then the machine restarts, and its boot no longer waits for a passphrase.\n"
       "Make a backup first: a power cut while the copy is in memory loses the disk.\n"
       "From your workstation, the passphrase in a file:\n"
       "  ssh root@HOST backup < passphrase-file > root.ARCHIVE",
       passphrase_need::current, "/encryption/remove", "Decrypting the disk",
       "The encryption is removed. The machine restarts now."});
}

// No passphrase is asked for, so the typed word or --yes is the last thing between the operator
// and the loss of the data. The request goes without a body.
int command_selfdestruct(const client_options& options, const operand_list&) {
  return run_finishing_operation(
      options,
      {"selfdestruct", "DESTROY", true, "nothing to destroy:",
       "Self-destruct destroys every passphrase and the start of the encrypted partition:\n"
       "what the disk holds can never be read again, by anyone. Then the machine powers\n"
       "off.",
       passphrase_need::none, "/encryption/selfdestruct", "Destroying the keys",
       "The keys are destroyed. The machine powers off now."});
}

int command_keys_list(const client_options& options, const operand_list&) {
  key_slots slots;
  http_reply reply;
  int code = fetch_key_slots(options, slots, reply);
  if (code != exit_success) return code;
  print_body_for_scripts(options, reply);
  if (options.json) return exit_success;
  tell(options, "Passphrase slots:");
  for (const auto& [number, slot] : slots) {
    tell(options, "  %ld  %s", number,
         !slot.in_use     ? "free"
         : slot.only_one ? "in use (the only one: it cannot be deleted)"
                         : "in use");
  }
  return exit_success;
}

// Looks for a free slot first, so that a full set is told before a passphrase is typed. The answer
// to the request is not used to learn the new slot: the listing from before is compared with one
// fetched afterwards.
int command_keys_add(const client_options& options, const operand_list&) {
  key_slots before;
  http_reply reply;
  int code = fetch_key_slots(options, before, reply);
  if (code != exit_success) return code;
  if (std::all_of(before.begin(), before.end(), [](const auto& s) { return s.second.in_use; })) {
    print_body_for_scripts(options, reply);
    complain("all %zu passphrase slots are in use: delete one first (`keys delete SLOT`).",
             before.size());
    return exit_refused;
  }
  reply = send_passphrase_change(options, "Current passphrase (of any slot): ", "POST",
                                 "/encryption/keys", code);
  if (code != exit_success) return code;
  return finish(options, reply, [&](json_t*) {
    // The slot that was free before and is in use now.
    key_slots after;
    if (slots_of(request(options, "GET", "/encryption/keys"), after)) {
      for (const auto& [number, slot] : after) {
        if (slot.in_use && !before[number].in_use) {
          tell(options, "The new passphrase is added in slot %ld.", number);
          return exit_success;
        }
      }
    }
    tell(options, "The new passphrase is added in a free slot; `keys list` shows the slots.");
    return exit_success;
  });
}

int command_keys_change(const client_options& options, const operand_list& operands) {
  long slot;
  if (!take_slot(operands, slot)) return exit_usage;
  key_slots slots;
  http_reply reply;
  int code = fetch_key_slots(options, slots, reply);
  if (code != exit_success) return code;
  // operator[] gives a free slot for a number the service did not list, so that case is refused
  // here too.
  if (!slots[slot].in_use) {
    print_body_for_scripts(options, reply);
    complain("slot %ld is free: it holds no passphrase to change. `keys add` puts a new "
             "passphrase in a free slot; `keys list` shows the slots.",
             slot);
    return exit_refused;
  }
  const std::string number = std::to_string(slot);
  reply = send_passphrase_change(options, ("Current passphrase of slot " + number + ": ").c_str(),
                                 "PUT", "/encryption/keys/" + number, code);
  if (code != exit_success) return code;
  // The general text for a 403 would mislead: a passphrase can be right for the disk and still not
  // open this slot.
  if (reply.answered && reply.status == 403) {
    print_body_for_scripts(options, reply);
    complain("wrong passphrase: `keys change %ld` needs the passphrase of slot %ld itself, not "
             "that of another slot.",
             slot, slot);
    return exit_wrong_passphrase;
  }
  return finish_with_text(options, reply,
                          ("The passphrase of slot " + number + " is changed.").c_str());
}

int command_keys_delete(const client_options& options, const operand_list& operands) {
  long slot;
  if (!take_slot(operands, slot)) return exit_usage;
  key_slots slots;
  http_reply reply;
  int code = fetch_key_slots(options, slots, reply);
  if (code != exit_success) return code;
  const key_slot& target = slots[slot];
  // Deleting the last passphrase is refused outright; --yes does not lift it, as no passphrase
  // could open the disk afterwards. `ssh-keys delete` does let --yes through.
  if (!target.in_use || target.only_one) {
    print_body_for_scripts(options, reply);
    if (!target.in_use) {
      complain("slot %ld is free: there is no passphrase to delete.", slot);
    } else {
      complain("slot %ld holds the only passphrase: without it the disk could never be "
               "unlocked again. Add another one first (`keys add`).",
               slot);
    }
    return exit_refused;
  }
  reply = request(options, "DELETE", "/encryption/keys/" + std::to_string(slot));
  std::string done = "The passphrase of slot " + std::to_string(slot) + " is deleted.";
  return finish_with_text(options, reply, done.c_str());
}

int command_ssh_keys_list(const client_options& options, const operand_list&) {
  std::vector<numbered_text> keys;
  http_reply reply;
  int code = fetch_ssh_keys(options, keys, reply);
  print_body_for_scripts(options, reply);
  if (code != exit_success || options.json) return code;
  if (keys.empty()) tell(options, "No SSH keys.");
  for (const numbered_text& key : keys) {
    tell(options, "%3ld  %s", key.number, shown_ssh_key(key.text).c_str());
  }
  return exit_success;
}

// The key is checked before the first request, so a bad one costs no connection. One that is
// already stored counts as success, which lets a script run the command again; for scripts the
// listing is then the answer printed.
int command_ssh_keys_add(const client_options& options, const operand_list&) {
  ssh_public_key key;
  secret_text body;
  int code = read_ssh_key(key, body);
  if (code != exit_success) return code;
  std::vector<numbered_text> keys;
  http_reply reply;
  code = fetch_ssh_keys(options, keys, reply);
  if (code != exit_success) {
    print_body_for_scripts(options, reply);
    return code;
  }
  if (long id = stored_id_of(keys, key); id != 0) {
    print_body_for_scripts(options, reply);
    tell(options, "This SSH key is already stored, as id %ld (%s); nothing was added.", id,
         sha256_fingerprint(key.blob).c_str());
    return exit_success;
  }
  return send_ssh_key(options, body, "POST", "/ssh/keys",
                      "The SSH key is added; logins with it run this client only.");
}

int command_ssh_keys_replace(const client_options& options, const operand_list& operands) {
  long id;
  if (!take_ssh_key_id(operands, id)) return exit_usage;
  ssh_public_key key;
  secret_text body;
  int code = read_ssh_key(key, body);
  if (code != exit_success) return code;
  std::vector<numbered_text> keys;
  code = check_ssh_key_exists(options, id, keys);
  if (code != exit_success) return code;
  // Finding the key under the same id is no obstacle: its comment may differ, and the line is then
  // replaced in place. Under another id the key would end up stored twice.
  if (long other = stored_id_of(keys, key); other != 0 && other != id) {
    complain("this SSH key is already stored, as id %ld; nothing was replaced.", other);
    return exit_refused;
  }
  const std::string number = std::to_string(id);
  return send_ssh_key(options, body, "PUT", "/ssh/keys/" + number,
                      ("SSH key " + number + " is replaced.").c_str());
}

int command_ssh_keys_delete(const client_options& options, const operand_list& operands) {
  long id;
  if (!take_ssh_key_id(operands, id)) return exit_usage;
  std::vector<numbered_text> keys;
  int code = check_ssh_key_exists(options, id, keys);
  if (code != exit_success) return code;
  // check_ssh_key_exists has found `id` in the list, so a list of one holds just this key.
  if (keys.size() == 1 && !options.yes) {
    complain("SSH key %ld is the only one: without it nobody can log in to this initrd any "
             "more. Give --yes to delete it all the same.",
             id);
    return exit_refused;
  }
  http_reply reply = request(options, "DELETE", "/ssh/keys/" + std::to_string(id));
  std::string done = "SSH key " + std::to_string(id) + " is deleted.";
  return finish_with_text(options, reply, done.c_str());
}

// Stops the service by writing to its FIFO instead of sending an HTTP request. The status request
// before it serves to refuse: during an operation, or on an encrypted disk without --yes. The test
// for an encrypted disk needs a 200; without one it is passed over, and the FIFO shows whether the
// service waits.
int command_boot(const client_options& options, const operand_list&) {
  // Going on past an encrypted disk that is still locked leaves the boot
  // without its root filesystem.
  http_reply reply = request(options, "GET", "/encryption");
  if (int refused = refuse_boot_during_operation(reply); refused != exit_success) return refused;
  json_holder answer = parse_json(reply.body);
  if (reply.answered && reply.status == 200 &&
      json_is_true(json_object_get(answer.get(), "encrypted")) && !options.yes) {
    complain("the disk is encrypted and still locked: use `unlock` to go on booting, or give "
             "--yes to go on without it.");
    return exit_refused;
  }
  // Non-blocking: with nobody reading the FIFO the open fails at once
  // instead of waiting for a service that is not there.
  unique_fd fifo(open(stop_fifo_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) {
    int error = errno;
    // ENXIO: the FIFO exists but has no reader. ENOENT: there is no FIFO at all. Either way nobody
    // waits for the stop.
    if (error == ENXIO || error == ENOENT) {
      complain("vessmark-api is not waiting on %s (%s): it is not running, or the boot has "
               "already gone on.",
               stop_fifo_path, strerror(error));
      return exit_unreachable;
    }
    complain("cannot open %s: %s.", stop_fifo_path, strerror(error));
    return exit_failure;
  }
  struct stat st;
  // Opening for writing succeeds on a plain file too; the text would then vanish into it while the
  // operator is told of a success.
  if (fstat(fifo.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    complain("%s is not a FIFO; nothing was written.", stop_fifo_path);
    return exit_failure;
  }
  // Five bytes: "stop" with its terminating NUL. So small a write to a FIFO is atomic: it goes in
  // whole or fails.
  if (write(fifo.get(), "stop", 5) != 5) {
    complain("cannot write to %s: %s.", stop_fifo_path, strerror(errno));
    return exit_failure;
  }
  if (!options.json) {
    tell(options, "vessmark-api is told to stop: the boot goes on now, and this session ends.");
  }
  return exit_success;
}
