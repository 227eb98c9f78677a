// init, remove and selfdestruct: the requests that end the service, and
// what the client shows while they run.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/commands.h"
#include "client/input.h"
#include "client/progress.h"
#include "common/api_contract.h"
#include "common/json_holder.h"

namespace {

// The state that a finishing command needs, fetched first: `encrypted`
// says which one. Returns 0 to go on, or the exit code after telling why not.
int require_disk_state(const client_options& options, bool encrypted, const char* refusal) {
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  // What runs, rather than the state it started from.
  if (code == exit_success) {
    if (int refused = refuse_during_conversion(options, reply); refused != exit_success) {
      return refused;
    }
  }
  std::string why = state.encrypted ? "the disk is already encrypted."
                    : encrypted     ? "the disk is not encrypted."
                                    : describe_disk_state(state);
  return refuse_unless(options, code, reply,
                       state.encrypted == encrypted && (encrypted || state.can_encrypt),
                       std::string(refusal) + " " + why);
}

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

// What Ctrl-C tells once the request is sent: the service goes on.
std::string goes_on_notice(const char* doing) {
  std::string what = doing;
  if (!what.empty()) what[0] = static_cast<char>(tolower(static_cast<unsigned char>(what[0])));
  return "vessmark-client: interrupted; " + what +
         " goes on in vessmark-api. Do not power off or restart the machine until it is done; "
         "`status --watch` follows it.\n";
}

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
  key_slots slots;
  long in_use = 0;
  if (slots_of(request(options, "GET", key_slots_endpoint), slots)) {
    in_use = std::count_if(slots.begin(), slots.end(),
                           [](const auto& slot) { return slot.second.in_use; });
  }
  const long unseen_limit = 2 + (5 * std::max(in_use, 1L) + 1) / 2;
  fputs("Checking the passphrase...\n", stderr);
  fflush(stderr);
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  http_reply reply;
  std::thread worker([&] {
    http_reply got = request(options, "POST", operation.path, &body, conversion_timeout_seconds);
    std::lock_guard lock(mutex);
    reply = std::move(got);
    done = true;
    answered.notify_one();
  });
  long unseen = 0;
  bool shown_once = false;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (answered.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) break;
    }
    bool shown = false;
    bool past = past_passphrase_check(request(options, "GET", status_endpoint, nullptr, 5), shown);
    shown_once = shown_once || shown;
    if (!shown) ++unseen;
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
  const int tries = checked_first && stdin_is_terminal() ? passphrase_tries : 1;
  http_reply reply;
  conversion_progress last_seen;
  code = with_passphrase_tries(tries, "wrong passphrase; nothing was changed.", [&](http_reply& sent) {
    secret_text body;
    if (has_body) {
      int read = passphrase_body(operation.passphrase == passphrase_need::fresh, body);
      if (read != exit_success) return read;
    }
    interrupt_notice notice(goes_on_notice(operation.doing));
    if (checked_first) {
      sent = send_after_passphrase_check(options, operation, body, last_seen);
    } else {
      warn_do_not_power_off(operation);
      show_progress_while(options, [&] {
        sent = request(options, "POST", operation.path, has_body ? &body : nullptr,
                       conversion_timeout_seconds);
      }, last_seen);
    }
    return exit_success;
  }, reply);
  if (code != exit_success) return code;
  if (!reply.answered && !reply.not_listening) {
    return report_lost_conversion(options, reply, operation.outcome, last_seen);
  }
  if (is_disk_busy(reply)) {
    print_body_for_scripts(options, reply);
    return report_disk_taken(options);
  }
  code = finish_with_text(options, reply, operation.outcome);
  if (code == exit_refused) {
    warn_if_only_copy_in_memory(options, operation.path != std::string(selfdestruct_endpoint));
  }
  return code;
}

}  // namespace

int send_finishing_request(const client_options& options, const char* path,
                           const secret_text& body, const char* doing, const char* outcome) {
  const finishing_operation operation = {.command = nullptr, .word = nullptr,
                                         .needs_encrypted = false, .refusal = nullptr,
                                         .explanation = nullptr, .passphrase = passphrase_need::none,
                                         .path = path, .doing = doing, .outcome = outcome};
  warn_do_not_power_off(operation);
  http_reply reply;
  conversion_progress last_seen;
  interrupt_notice notice(goes_on_notice(doing));
  show_progress_while(options, [&] {
    reply = request(options, "POST", path, &body, conversion_timeout_seconds);
  }, last_seen);
  if (!reply.answered && !reply.not_listening) {
    return report_lost_conversion(options, reply, outcome, last_seen);
  }
  if (is_disk_busy(reply)) {
    print_body_for_scripts(options, reply);
    return report_disk_taken(options);
  }
  int code = finish_with_text(options, reply, outcome);
  if (code == exit_refused) warn_if_only_copy_in_memory(options, true);
  return code;
}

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
       passphrase_need::fresh, init_endpoint, "Encrypting the disk",
       "The disk is encrypted. The machine restarts now; when it boots again, unlock it "
       "with `unlock`. `pin` then prints the new container's vessmark.container= setting "
       "(one on the kernel command line from before names the old container, and stops "
       "the boot)."});
}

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
       passphrase_need::current, remove_endpoint, "Decrypting the disk",
       "The encryption is removed. The machine restarts now."});
}

int command_selfdestruct(const client_options& options, const operand_list&) {
  return run_finishing_operation(
      options,
      {"selfdestruct", "DESTROY", true, "nothing to destroy:",
       "Self-destruct destroys every passphrase and the start of the encrypted partition:\n"
       "what the disk holds can never be read again, by anyone. Then the machine powers\n"
       "off.",
       passphrase_need::none, selfdestruct_endpoint, "Destroying the keys",
       "The keys are destroyed. The machine powers off now."});
}
