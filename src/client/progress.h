// A conversion (encryption or decryption in place) as the status answer
// shows it: read, told to people, followed while it runs, and the checks
// that keep other commands from cutting it short.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/context.h"

// Its texts are escaped for the terminal.
struct conversion_progress {
  std::string operation;  // "encrypt" or "decrypt"
  std::string step;
  long step_number = 0;
  long steps = 0;
  uint64_t copied = 0;
  uint64_t total = 0;
  long elapsed = 0;
  bool failed = false;
  std::string failure;
  std::string copy_in_memory;

  // The last step, the restart, has begun: the conversion succeeded.
  bool finished() const { return !failed && steps > 0 && step_number == steps; }
};

// The "conversion" member of a status answer's body; false when there is
// none (or the body is no status answer).
bool read_conversion(const std::string& body, conversion_progress& progress);

// "123.4 MiB" and the like.
std::string format_bytes(uint64_t bytes);

// "step K/N: TEXT", the step's text whole.
std::string step_heading(const conversion_progress& progress);

// One line of progress for a log: "elapsed mm:ss  step K/N: TEXT", and for
// a step with byte figures a bar, the percentage, the figures and `rate`
// (bytes per second, shown when above 0), as many of them as keep the line
// within `width` columns. The step's text is never cut.
std::string progress_line(const conversion_progress& progress, double rate, size_t width);

// The line redrawn on a terminal below the step's heading: "  elapsed
// mm:ss" and the byte figures as above, at most `width` columns.
std::string progress_figures(const conversion_progress& progress, double rate, size_t width);

// `status` while a conversion is shown: what runs, how far it is (a copy
// is looked at again a second later for its rate), and what must not be
// done. Returns the exit code: 0, or 4 for a failure.
int tell_conversion_status(const client_options& options, const conversion_progress& progress);

// `status --watch`: follows a conversion until it ends; without one, the
// state as `status` tells it.
int watch_status(const client_options& options);

// Runs `work` (a conversion request) while standard error shows the
// conversion's progress: on a terminal each step's heading as it begins and
// below it its figures, redrawn every second; otherwise a line at each new
// step and every 10 seconds. `last_seen` keeps the last conversion the
// status showed.
void show_progress_while(const client_options& options, const std::function<void()>& work,
                         conversion_progress& last_seen);

// The conversion request ended without an answer: the status tells what
// became of the conversion before anything is reported (it finished and
// the machine restarts, it failed, it still runs and is followed, or the
// service is gone). Returns the exit code.
int report_lost_conversion(const client_options& options, const http_reply& reply,
                           const char* outcome, const conversion_progress& last_seen);

// After a failed conversion request: when the status shows that the
// in-memory copy is now the only one, says so plainly. For a `conversion`
// (not a self-destruct) whose status shows none running or failed, says
// that the disk is as it was: such a failure is undone before the disk is
// rewritten.
void warn_if_only_copy_in_memory(const client_options& options, bool conversion);

// A conversion shown by the status answer `status` keeps a finishing
// command from starting: tells what runs (or failed, or restarts the
// machine) and how to follow it, and returns exit_refused; exit_success
// when it shows none.
int refuse_during_conversion(const client_options& options, const http_reply& status);

// A finishing request answered that the disk is busy: tells who holds it,
// from the status (another session's conversion that started first, and
// that this session's passphrase plays no part in; or another operation).
// Returns exit_refused.
int report_disk_taken(const client_options& options);

// Whether `reply` is the service's answer that the disk is busy.
bool is_disk_busy(const http_reply& reply);

// `boot` must not end the service while a conversion runs, has failed with
// the only copy in memory, or restarts the machine, nor while another long
// operation holds the disk. Given the status reply, tells why and returns
// exit_refused, or returns exit_success.
int refuse_boot_during_operation(const http_reply& status);
