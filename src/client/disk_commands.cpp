// status, unlock and boot: the disk's state, opening it, and going on
// with the boot.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/commands.h"
#include "client/input.h"
#include "client/progress.h"
#include "common/api_contract.h"
#include "common/c_holder.h"
#include "common/json_holder.h"
#include "common/shared_constants.h"  // the service's stop FIFO


// Fetches the disk state once and turns it into text; with --watch the whole job goes to
// watch_status instead. A conversion found in the reply takes over the rest of the output and the
// exit code.
int command_status(const client_options& options, const operand_list&) {
  if (options.watch) return watch_status(options);
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  // Comes before the check of the code, so a reply from a failed fetch is passed on as well.
  print_body_for_scripts(options, reply);
  if (code != exit_success) return code;
  conversion_progress conversion;
  if (read_conversion(reply.body, conversion)) return tell_conversion_status(options, conversion);
  if (!options.json) tell(options, "%s", describe_disk_state(state).c_str());
  if (!options.json && state.encrypted && state.messages.empty()) {
    tell(options, "The boot waits until it is unlocked: ssh -t root@HOST unlock.");
  }
  for (const std::string& message : state.messages) {
    // The hint hangs on the wording of the service's message: if that phrase changes there, it
    // must change here too. The break below gives the hint once, however many messages match.
    if (options.json || message.find("must come from the backup") == std::string::npos) continue;
    tell(options, "To write the backup back: ssh root@HOST restore < root.ARCHIVE, then "
                  "ssh -t root@HOST restore (plain or encrypted).");
    break;
  }
  return exit_success;
}

// Sends the passphrase for an encrypted disk. The state is checked first, so nobody is asked for a
// passphrase that has no use.
int command_unlock(const client_options& options, const operand_list&) {
  int code = require_encrypted(options,
                               "the disk is not encrypted: there is nothing to unlock. The boot "
                               "goes on by itself after its wait, or at once with `boot`.");
  if (code != exit_success) return code;
  // Piped input is read to its end by the first attempt, so a second one would find nothing left;
  // only a terminal gets more tries.
  const int tries = stdin_is_terminal() ? passphrase_tries : 1;
  http_reply reply;
  // A 403 with tries left runs the lambda again. A 403 on the last try still gives exit_success
  // here, and the reply with that status goes on to finish_with_text.
  code = with_passphrase_tries(tries, "wrong passphrase;", [&](http_reply& sent) {
    secret_text body;
    int read = passphrase_body(false, body);
    if (read != exit_success) return read;
    if (stderr_is_terminal()) fputs("Unlocking the disk...\n", stderr);
    // Set up only after the passphrase has been read: the text says that the unlock was sent,
    // which would be untrue while the prompt is still open.
    interrupt_notice notice(
        "vessmark-client: interrupted; the unlock was sent and goes on in vessmark-api. With the "
        "right passphrase the disk is unlocked and the boot goes on by itself; with a wrong one "
        "nothing changes: run `unlock` again.\n");
    sent = request(options, "POST", unlock_endpoint, &body);
    return exit_success;
  }, reply);
  if (code != exit_success) return code;
  return finish_with_text(options, reply,
                          "The disk is unlocked. The boot goes on, and this session ends.");
}

// Fetches the container's pin and prints it as a kernel parameter, after checking its form. An
// answer that fails the check goes to unexpected_answer and the pin is not printed.
int command_pin(const client_options& options, const operand_list&) {
  int code = require_encrypted(options, "the disk is not encrypted: there is no container to pin.");
  if (code != exit_success) return code;
  http_reply reply = request(options, "GET", container_endpoint);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer = parse_json(reply.body);
  // Printed for the kernel command line as it is: nothing but a pin's
  // characters, whatever the service sent.
  const char* pin = json_string_value(json_object_get(answer.get(), "container"));
  constexpr size_t pin_length = 101;
  // The null test comes first because a missing or non-string member gives null. strspn counts the
  // leading characters from the set, so one space at index 40 gives 40 instead of 101 and the pin
  // is refused; so is an uppercase hex digit.
  if (pin == nullptr || strlen(pin) != pin_length ||
      strspn(pin, "0123456789abcdef-:") != pin_length) {
    return unexpected_answer(reply);
  }
  print_body_for_scripts(options, reply);
  tell(options, "vessmark.container=%s", pin);
  tell(options, "With this on the kernel command line, the boot takes no disk but this container "
                "(as vessmark.require=encrypted, and more): passphrase changes keep it, a new "
                "encryption needs the new one.");
  return exit_success;
}

// Asks over HTTP whether going on is allowed, then gives the order itself through the service's
// FIFO.
int command_boot(const client_options& options, const operand_list&) {
  // Going on past an encrypted disk that is still locked leaves the boot
  // without its root filesystem.
  http_reply reply = request(options, "GET", status_endpoint);
  // Tested before the encryption check and without looking at the options, so --yes does not get
  // past a running operation.
  if (int refused = refuse_boot_during_operation(reply); refused != exit_success) return refused;
  json_holder answer = parse_json(reply.body);
  // Refuses only on a 200 answer that says encrypted. Without such an answer the command goes on
  // to the FIFO, where the open shows whether a reader is there.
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
    // Saved at once, since later calls may change errno. ENXIO means the FIFO exists but has no
    // reader, ENOENT that the path does not exist.
    int error = errno;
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
  // The open also succeeds on a regular file that may be written. The check uses the open
  // descriptor, not the path, so what is checked is what gets written to.
  if (fstat(fifo.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    complain("%s is not a FIFO; nothing was written.", stop_fifo_path);
    return exit_failure;
  }
  // Five bytes: the four letters and the terminating NUL. A pipe takes so short a write whole or
  // not at all.
  if (write(fifo.get(), "stop", 5) != 5) {
    complain("cannot write to %s: %s.", stop_fifo_path, strerror(errno));
    return exit_failure;
  }
  if (!options.json) {
    tell(options, "vessmark-api is told to stop: the boot goes on now, and this session ends.");
  }
  return exit_success;
}
