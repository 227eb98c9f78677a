#include "client/progress.h"
#include "common/api_contract.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/api_contract.h"  // disk_busy_message, status_endpoint
#include "common/json_holder.h"
#include "common/ssh_public_key.h"  // escaped_for_terminal

namespace {

using steady = std::chrono::steady_clock;

// A status request while something else may run: short, so that a service
// that hangs does not hold the display.
constexpr long poll_timeout_seconds = 10;
// Must stay above the 0.9 seconds that rate_meter asks for: tell_conversion_status takes two
// samples this far apart, and a shorter gap would leave it without a rate.
constexpr auto poll_interval = std::chrono::seconds(1);
// Without a terminal a line at each new step, and this often within one.
constexpr auto plain_line_interval = std::chrono::seconds(10);
// The first look at the status comes a little after the request was sent:
// its first seconds are checks.
constexpr auto first_poll_after = std::chrono::seconds(2);
// Limits the byte figures only. progress_line leaves them out when the heading has used up the
// width, but prints the heading whole.
constexpr size_t plain_width = 200;

// Asks about standard error because the display is drawn there. progress_display calls this at
// each redraw, so a resized window is followed. A failed call or a width of 20 or less counts as
// 80 columns.
size_t terminal_width() {
  struct winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

// A missing member, one that is not an integer, and a negative number all become 0, so the cast
// cannot turn -1 into a huge count. Readers take a total of 0 as "no byte figures".
uint64_t unsigned_member(json_t* object, const char* name) {
  json_int_t value = json_integer_value(json_object_get(object, name));
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Copies the text, because jansson's pointer is only valid while the parsed answer lives. A
// missing or non-string member gives an empty string.
std::string text_member(json_t* object, const char* name) {
  const char* text = json_string_value(json_object_get(object, name));
  return text != nullptr ? text : "";
}

// A text of the answer as the terminal may show it.
std::string shown_member(json_t* object, const char* name) {
  return escaped_for_terminal(text_member(object, name));
}

// Anything but "decrypt" reads as an encryption, an empty operation included.
const char* noun(const conversion_progress& progress) {
  return progress.operation == "decrypt" ? "decryption" : "encryption";
}

const char* with_article(const conversion_progress& progress) {
  return progress.operation == "decrypt" ? "a decryption" : "an encryption";
}

// The result is `cells` + 2 characters wide. For 3 of 4 bytes and 10 cells, 0.75 * 10 = 7.5 is cut
// to 7: seven '#' and three '.'. The cap on `full` matters when `copied` exceeds `total`: without
// it `cells - full` would wrap around to an enormous length.
std::string bar(uint64_t copied, uint64_t total, size_t cells) {
  size_t full = total > 0 ? static_cast<size_t>(static_cast<double>(copied) / total * cells) : 0;
  if (full > cells) full = cells;
  return "[" + std::string(full, '#') + std::string(cells - full, '.') + "]";
}

// Rounds down, so 999 of 1000 is 99. Working in double keeps `copied * 100` from overflowing 64
// bits.
int percent(uint64_t copied, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(static_cast<double>(copied) * 100 / static_cast<double>(total));
}

// The rate of a copy from the samples of one step, over the last ten
// seconds or so.
struct rate_meter {
  // No step read from an answer is negative, so -1 makes the first sample start a window.
  long step = -1;
  steady::time_point since;
  uint64_t from = 0;
  double rate = 0;

  double update(const conversion_progress& progress, steady::time_point now) {
    // A new step, a step without a total, or a count that went back starts a new window with rate
    // 0. The last test also protects the unsigned subtraction below, which would wrap around.
    if (progress.step_number != step || progress.total == 0 || progress.copied < from) {
      step = progress.step_number;
      since = now;
      from = progress.copied;
      rate = 0;
      return rate;
    }
    double seconds = std::chrono::duration<double>(now - since).count();
    // Samples closer together than 0.9 seconds keep the previous rate, since a tiny divisor would
    // make it jump. The limit is a little under the polling second because samples can arrive
    // slightly early. Going from 100 MiB to 400 MiB in 3 seconds gives 100 MiB/s.
    if (seconds >= 0.9) rate = static_cast<double>(progress.copied - from) / seconds;
    // The window moves only after the rate was taken from it, so this call still returns the
    // average over the full window and the next one measures from here.
    if (seconds >= 10) {
      since = now;
      from = progress.copied;
    }
    return rate;
  }
};

// One status request; `has` tells whether it showed a conversion.
http_reply sample(const client_options& options, conversion_progress& progress, bool& has) {
  http_reply reply = http_send(options.url, "GET", status_endpoint, nullptr, poll_timeout_seconds);
  // read_conversion leaves its argument alone when there is no conversion, so without this reset
  // the caller's old figures would pass for new ones.
  progress = conversion_progress{};
  has = reply.answered && reply.status == 200 && read_conversion(reply.body, progress);
  return reply;
}

// Where a line of progress goes: redrawn in place on a terminal, one
// line each otherwise.
struct progress_display {
  bool terminal = stderr_is_terminal();
  bool drawn = false;  // a line on the terminal waits for its end
  long last_step = -1;
  steady::time_point last_plain;

  void show(const conversion_progress* progress, double rate, long local_elapsed,
            steady::time_point now) {
    std::string line;
    if (terminal) {
      // The step's name, whole, on a line that is never redrawn (a line
      // wider than the terminal would break the redraw), and below it the
      // figures, as many as fit.
      if (progress != nullptr && progress->step_number != last_step) {
        // Overwrites the old figures line with the heading and moves down, so the figures are
        // drawn again below it.
        fprintf(stderr, "\r%s\033[K\n", step_heading(*progress).c_str());
        last_step = progress->step_number;
      }
      // One column stays free, because a line that fills the terminal may wrap, and "\r" would
      // then return to the wrong row.
      line = progress != nullptr ? progress_figures(*progress, rate, terminal_width() - 1)
                                 : "elapsed " + format_elapsed(local_elapsed);
      fprintf(stderr, "\r%s\033[K", line.c_str());
      drawn = true;
    } else {
      line = progress != nullptr ? progress_line(*progress, rate, plain_width)
                                 : "elapsed " + format_elapsed(local_elapsed);
      long step = progress != nullptr ? progress->step_number : -1;
      // A change from step 4 to step 5 is printed at once; further samples of step 5 wait until
      // ten seconds have passed since the last line.
      if (step == last_step && now - last_plain < plain_line_interval) return;
      fprintf(stderr, "%s\n", line.c_str());
      last_step = step;
      last_plain = now;
    }
    fflush(stderr);
  }
  void end() {
    // `drawn` is set on a terminal only, so this does nothing in a log, and a second call adds no
    // second newline. Call it before printing anything else, or the text lands on the figures
    // line.
    if (!drawn) return;
    fputc('\n', stderr);
    fflush(stderr);
    drawn = false;
  }
};

std::string finished_text(const conversion_progress& progress) {
  return "The " + std::string(noun(progress)) + " is finished; the machine restarts now.";
}

// What runs, how far it is, and what must not be done.
int tell_conversion(const client_options& options, const conversion_progress& progress,
                    double rate) {
  // With JSON no text is written here; the exit code alone carries the result.
  if (options.json) return progress.failed ? exit_refused : exit_success;
  const std::string name = noun(progress);
  if (progress.failed) {
    tell(options, "The %s FAILED after the disk was rewritten: %s.", name.c_str(),
        progress.failure.c_str());
    tell(options,
        "The only complete copy of the disk's files is in memory at %s.\n"
        "Do not restart or power off the machine: that would lose them.",
        progress.copy_in_memory.c_str());
    tell(options, "It stopped at step %ld of %ld (%s), after %s.", progress.step_number,
        progress.steps, progress.step.c_str(), format_elapsed(progress.elapsed).c_str());
    return exit_refused;
  }
  if (progress.finished()) {
    tell(options, "%s", finished_text(progress).c_str());
    return exit_success;
  }
  std::string what = with_article(progress);
  // Both phrases start with "a", so replacing the first letter gives "A decryption" or "An
  // encryption".
  what[0] = 'A';
  tell(options, "%s of the disk is running: step %ld of %ld, %s.", what.c_str(),
      progress.step_number, progress.steps, progress.step.c_str());
  if (progress.total > 0) {
    std::string line = "  " + bar(progress.copied, progress.total, 40) + " " +
                       std::to_string(percent(progress.copied, progress.total)) + "%, " +
                       format_bytes(progress.copied) + " of " + format_bytes(progress.total);
    if (rate > 0) line += ", " + format_bytes(static_cast<uint64_t>(rate)) + "/s";
    tell(options, "%s", line.c_str());
  }
  tell(options, "  elapsed %s", format_elapsed(progress.elapsed).c_str());
  tell(options, "Do not restart or power off the machine until it is done; `status --watch` "
               "follows it.");
  return exit_success;
}

// Follows the conversion from the status until it ends. `seen` and `last`:
// what was seen of it before. `outcome`: the text for its success, or
// empty for the default one.
// `lost`: its request lost its connection, and a conversion that still
// runs is said to be followed.
int follow_conversion(const client_options& options, bool seen, conversion_progress last,
                      const std::string& outcome, bool lost = false) {
  progress_display display;
  rate_meter meter;
  const steady::time_point start = steady::now();
  for (bool first = true;; first = false) {
    conversion_progress progress;
    bool has = false;
    http_reply reply = sample(options, progress, has);
    // Taken after the request, so that the rate is measured up to the answer's arrival and not to
    // the moment of asking.
    const steady::time_point now = steady::now();
    if (first && lost && has && !progress.failed && !progress.finished()) {
      tell(options, "The %s still runs; following it.", noun(progress));
    }
    // `status --watch --json`: every answer, one a line.
    if (options.json && !lost && reply.answered) {
      // Written by size, as received, and flushed each time so that a reader on a pipe gets every
      // answer without delay.
      fwrite(reply.body.data(), 1, reply.body.size(), stdout);
      fputc('\n', stdout);
      fflush(stdout);
    }
    if (!reply.answered) {
      display.end();
      // The last step is the restart, so silence after it is the expected end and counts as
      // success. Silence after an earlier step, or with nothing seen, is reported as unreachable.
      if (seen && last.finished()) {
        tell(options, "%s", outcome.empty() ? finished_text(last).c_str() : outcome.c_str());
        return exit_success;
      }
      complain("vessmark-api no longer answers on %s (%s). If a conversion ran, the machine may "
               "be restarting: do not power it off. Log in again in a few minutes and run "
               "`status`.",
               escaped_for_terminal(host_and_port(options.url)).c_str(),
               escaped_for_terminal(reply.failure).c_str());
      return exit_unreachable;
    }
    if (reply.status != 200) {
      display.end();
      return report_failure(options, reply);
    }
    if (!has) {
      display.end();
      disk_state state;
      http_reply again;
      int code = fetch_disk_state(options, state, again);
      if (code != exit_success) return code;
      // Nothing seen and no lost request means a plain `status --watch` with no conversion to
      // follow: the state is told and that is a success. Otherwise a conversion has vanished
      // before its last step, which is reported as refused.
      if (!seen && !lost) {
        if (!options.json) tell(options, "%s", describe_disk_state(state).c_str());
        return exit_success;
      }
      complain("the %s no longer runs, and it did not finish; the disk still holds all its "
               "files. %s",
               seen ? noun(last) : "operation", describe_disk_state(state).c_str());
      return exit_refused;
    }
    // Set only once a conversion was really read, because the branches above judge silence or
    // absence by what the earlier rounds saw.
    seen = true;
    last = progress;
    if (progress.failed) {
      display.end();
      return tell_conversion(options, progress, 0);
    }
    double rate = meter.update(progress, now);
    long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    display.show(&progress, rate, elapsed, now);
    // Stops at the first sight of the last step, without waiting for the restart to cut the
    // connection.
    if (progress.finished()) {
      display.end();
      tell(options, "%s", outcome.empty() ? finished_text(progress).c_str() : outcome.c_str());
      return exit_success;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace

bool read_conversion(const std::string& body, conversion_progress& progress) {
  json_holder answer = parse_json(body);
  json_t* c = json_object_get(answer.get(), "conversion");
  // jansson's getters accept null, so a body that is no JSON ends here too, with `progress`
  // untouched. `c` belongs to `answer` and must not outlive it.
  if (!json_is_object(c)) return false;
  // Kept as it came: here it is only compared or tested for being empty, and what gets printed are
  // noun's fixed words. Code that prints it must escape it first.
  progress.operation = text_member(c, "operation");
  progress.step = shown_member(c, "step");
  progress.step_number = static_cast<long>(unsigned_member(c, "step-number"));
  progress.steps = static_cast<long>(unsigned_member(c, "steps"));
  progress.copied = unsigned_member(c, "copied-bytes");
  progress.total = unsigned_member(c, "total-bytes");
  progress.elapsed = static_cast<long>(unsigned_member(c, "elapsed-seconds"));
  // The presence of a string marks the failure, even an empty one; null or no member means it has
  // not failed.
  progress.failed = json_is_string(json_object_get(c, "failed"));
  progress.failure = shown_member(c, "failed");
  progress.copy_in_memory = shown_member(c, "copy-in-memory");
  return true;
}

// There is no unit below KiB: 500 bytes show as "0 KiB". 1610612736 bytes show as "1.50 GiB".
std::string format_bytes(uint64_t bytes) {
  char text[32];
  constexpr double kib = 1024, mib = kib * 1024, gib = mib * 1024;
  double value = static_cast<double>(bytes);
  if (value >= gib) {
    snprintf(text, sizeof text, "%.2f GiB", value / gib);
  } else if (value >= mib) {
    snprintf(text, sizeof text, "%.1f MiB", value / mib);
  } else {
    snprintf(text, sizeof text, "%.0f KiB", value / kib);
  }
  return text;
}

namespace {

// The byte figures of a step that has them, as wide as fits into `room`:
// the bar, its percentage, the figures and the rate; a shorter bar without
// the figures; the percentage and the rate alone. Empty for a step without.
std::string byte_figures(const conversion_progress& progress, double rate, size_t room) {
  if (progress.total == 0) return "";
  char share[16];
  // Padding the number to three places keeps the line from shifting as it grows from 7% to 100%.
  snprintf(share, sizeof share, " %3d%%", percent(progress.copied, progress.total));
  std::string speed = rate > 0 ? ", " + format_bytes(static_cast<uint64_t>(rate)) + "/s" : "";
  const std::string forms[] = {
      "  " + bar(progress.copied, progress.total, 20) + share + " " +
          format_bytes(progress.copied) + " of " + format_bytes(progress.total) + speed,
      "  " + bar(progress.copied, progress.total, 10) + share + speed,
      std::string(share) + speed,
  };
  // The forms run from widest to narrowest, so the first that fits shows the most. At 12.0 MiB/s
  // the second form takes 31 columns and the third 17, so a room of 30 gets the third. All
  // characters are ASCII, so size() equals the columns.
  for (const std::string& form : forms) {
    if (form.size() <= room) return form;
  }
  return "";
}

}  // namespace

std::string step_heading(const conversion_progress& progress) {
  return "step " + std::to_string(progress.step_number) + "/" + std::to_string(progress.steps) +
         ": " + progress.step;
}

std::string progress_line(const conversion_progress& progress, double rate, size_t width) {
  std::string head = "elapsed " + format_elapsed(progress.elapsed) + "  " + step_heading(progress);
  // The comparison comes before the subtraction because size_t would wrap around for a long
  // heading and let the widest form through. A room of 0 yields no figures.
  return head + byte_figures(progress, rate, width > head.size() ? width - head.size() : 0);
}

std::string progress_figures(const conversion_progress& progress, double rate, size_t width) {
  std::string head = "  elapsed " + format_elapsed(progress.elapsed);
  // On a narrow terminal the label goes first: "  elapsed 01:05" needs 15 columns, "01:05" only 5.
  if (head.size() > width) head = format_elapsed(progress.elapsed);
  return head + byte_figures(progress, rate, width > head.size() ? width - head.size() : 0);
}

int tell_conversion_status(const client_options& options, const conversion_progress& progress) {
  // In these cases a rate has no use, so the answer comes without the second's wait.
  if (options.json || progress.failed || progress.total == 0 || progress.copied >= progress.total) {
    return tell_conversion(options, progress, 0);
  }
  rate_meter meter;
  // This first update only sets the starting point; its result is 0. The second one, a second
  // later, gives the rate.
  meter.update(progress, steady::now());
  std::this_thread::sleep_for(poll_interval);
  conversion_progress later;
  bool has = false;
  sample(options, later, has);
  // Bytes of different steps cannot be compared, so when the step has changed or the second look
  // shows no conversion, the first sample is told without a rate.
  if (!has || later.step_number != progress.step_number) {
    return tell_conversion(options, progress, 0);
  }
  return tell_conversion(options, later, meter.update(later, steady::now()));
}

int watch_status(const client_options& options) {
  return follow_conversion(options, false, {}, "");
}

void show_progress_while(const client_options& options, const std::function<void()>& work,
                         conversion_progress& last_seen) {
  const steady::time_point start = steady::now();
  // `work` runs on the calling thread and this lambda on a second one, which writes `last_seen`.
  // work_while_showing joins that thread before it returns, so the caller may read `last_seen`
  // afterwards but `work` must not touch it.
  work_while_showing(work, [&](const done_waiter& wait_until) {
    progress_display display;
    rate_meter meter;
    conversion_progress seen;
    bool has_seen = false;
    // A status without a conversion (a self-destruct, or a service that
    // does not show one) is not asked again: the elapsed time is shown.
    bool polling = true;
    for (;;) {
      const steady::time_point now = steady::now();
      if (polling && now - start >= first_poll_after) {
        conversion_progress progress;
        bool has = false;
        sample(options, progress, has);
        // A time long past makes the wait return at once with whether the work is done. The status
        // request may have taken seconds, and without this check a stale line could be drawn after
        // the end.
        if (wait_until(steady::time_point::min())) break;  // done meanwhile
        if (has) {
          seen = progress;
          has_seen = true;
          last_seen = progress;
        } else {
          polling = false;
        }
      }
      long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      double rate = has_seen ? meter.update(seen, now) : 0;
      // In a log, work that ends within its first second leaves no line.
      if (display.terminal || has_seen || elapsed > 0) {
        display.show(has_seen ? &seen : nullptr, rate, elapsed, now);
      }
      // The next whole second, even when the status took longer than one.
      const long seconds_now =
          std::chrono::duration_cast<std::chrono::seconds>(steady::now() - start).count();
      // Counting from `start` keeps delays from adding up: when a status answer arrives at 4.3
      // seconds, the next round begins at 5, not at 5.3.
      if (wait_until(start + poll_interval * (seconds_now + 1))) break;
    }
    display.end();
  });
}

int report_lost_conversion(const client_options& options, const http_reply& reply,
                           const char* outcome, const conversion_progress& last_seen) {
  complain("the connection to vessmark-api ended before it answered (%s); asking it how the "
           "operation stands. Do not power off the machine.",
           escaped_for_terminal(reply.failure).c_str());
  // `last_seen` keeps an empty operation if the display never saw a conversion. follow_conversion
  // needs the difference: silence is a success only after the last step was seen.
  bool seen = !last_seen.operation.empty();
  return follow_conversion(options, seen, last_seen, outcome, true);
}

void warn_if_only_copy_in_memory(const client_options& options, bool conversion) {
  conversion_progress progress;
  bool has = false;
  http_reply status = sample(options, progress, has);
  if (!has && conversion && status.answered && status.status == 200) {
    complain("nothing on the disk was changed: it stopped before the disk was rewritten, and "
             "the copy in memory, if one was made, is freed.");
    return;
  }
  if (!has || !progress.failed) return;
  complain("the only complete copy of the disk's files is in memory at %s. Do not restart or "
           "power off the machine: that would lose them.",
           progress.copy_in_memory.c_str());
}

int refuse_during_conversion(const client_options& options, const http_reply& status) {
  conversion_progress progress;
  if (!status.answered || status.status != 200 || !read_conversion(status.body, progress)) {
    return exit_success;
  }
  print_body_for_scripts(options, status);
  if (progress.failed) {
    complain("%s failed after the disk was rewritten, and the only complete copy of the disk's "
             "files is in memory at %s; nothing else can start. Nothing was done; `status` "
             "tells what to do.",
             with_article(progress), progress.copy_in_memory.c_str());
  } else if (progress.finished()) {
    complain("%s has just finished, and the machine restarts by itself. Nothing was done.",
             with_article(progress));
  } else {
    complain("%s of the disk is already running (step %ld of %ld: %s), started by this or "
             "another session; no other can start. Nothing was done; `status --watch` follows it.",
             with_article(progress), progress.step_number, progress.steps, progress.step.c_str());
  }
  return exit_refused;
}

bool is_disk_busy(const http_reply& reply) {
  if (!reply.answered || reply.status != 500) return false;
  json_holder answer = parse_json(reply.body);
  return text_member(answer.get(), "error") == disk_busy_message;
}

int report_disk_taken(const client_options& options) {
  conversion_progress progress;
  bool has = false;
  http_reply status = sample(options, progress, has);
  if (has && !progress.failed && !progress.finished()) {
    complain("another session started %s of the disk a moment earlier, and it runs now (step "
             "%ld of %ld: %s). It is that session's, with the passphrase given there, not the one "
             "given here. Nothing was done by this session; `status --watch` follows it.",
             with_article(progress), progress.step_number, progress.steps, progress.step.c_str());
    return exit_refused;
  }
  if (has) return refuse_during_conversion(options, status);
  complain("another operation on the disk is in progress (%s: a backup, a restore, a passphrase "
           "change, or another session's); nothing was done. Try again when it is over.",
           disk_busy_message);
  return exit_refused;
}

int refuse_boot_during_operation(const http_reply& status) {
  // Only positive evidence of a running operation refuses the boot; a service that does not answer
  // does not hold it up.
  if (!status.answered) return exit_success;
  if (status.status == 200) {
    conversion_progress progress;
    if (!read_conversion(status.body, progress)) return exit_success;
    if (progress.failed) {
      complain("the %s failed after the disk was rewritten, and the only complete copy of the "
               "disk's files is in memory at %s: going on booting would lose them. Nothing was "
               "done.",
               noun(progress), progress.copy_in_memory.c_str());
    } else if (progress.finished()) {
      complain("the %s has finished and the machine restarts by itself; nothing was done.",
               noun(progress));
    } else {
      complain("%s of the disk is running (step %ld of %ld: %s); going on booting now would "
               "cut it short. Nothing was done; `status --watch` follows it.",
               with_article(progress), progress.step_number, progress.steps,
               progress.step.c_str());
    }
    return exit_refused;
  }
  json_holder answer = parse_json(status.body);
  // The busy state is recognised by the exact error text together with status 500, so the service
  // and this client must share disk_busy_message. Any other error lets the boot go on.
  if (status.status == 500 && text_member(answer.get(), "error") == disk_busy_message) {
    complain("vessmark-api is busy with another operation on the disk (%s); going on booting "
             "now would cut it short. Nothing was done; try again when it is over.",
             disk_busy_message);
    return exit_refused;
  }
  return exit_success;
}
