// What vessmark-client reads from the operator and shows while it waits:
// passphrases (hidden on a terminal, or all of standard input), typed
// words, and the elapsed time of a long operation.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// A fixed buffer for passphrases and the request bodies that carry them.
// It never reallocates, so no copy is left behind in freed memory, and it is
// wiped when it goes.
struct secret_text {
  static constexpr size_t capacity = 2048;
  char data[capacity];
  size_t length = 0;

  secret_text() = default;
  ~secret_text();
  secret_text(const secret_text&) = delete;
  secret_text& operator=(const secret_text&) = delete;

  std::string_view view() const { return {data, length}; }
  void wipe();
};

bool stdin_is_terminal();
bool stderr_is_terminal();

enum class input_result { ok, end_of_input, too_long, failed };

// Shows `prompt` on standard error and reads one line from the terminal on
// standard input with echo switched off; the newline is not kept. Ctrl-C at
// any prompt puts the terminal back, ends the line and exits with 130.
input_result read_hidden_line(const char* prompt, secret_text& line);

// True when standard input has something to read (or has ended) within
// `milliseconds`.
bool input_waiting_within(int milliseconds);

// All of standard input, less exactly one trailing newline if there is one.
input_result read_all_input(secret_text& text);

// Shows `prompt` on standard error and reads one line from standard input,
// echoed; the newline is not kept.
input_result read_visible_line(const char* prompt, std::string& line);

// While it lives, Ctrl-C (SIGINT) ends the client with 130 after `text` on
// standard error. For a request that the service carries out whatever
// becomes of the client: the text says that it goes on and how to follow
// it, where the default end would leave only a bare ^C.
class interrupt_notice {
 public:
  explicit interrupt_notice(std::string text);
  ~interrupt_notice();
  interrupt_notice(const interrupt_notice&) = delete;
  interrupt_notice& operator=(const interrupt_notice&) = delete;

 private:
  std::string text_;
  const char* previous_text_;
  size_t previous_length_;
  struct sigaction previous_action_;
};

// Runs `work` while a terminal on standard error shows "elapsed mm:ss",
// refreshed every second. Without a terminal it just runs `work`.
void show_elapsed_while(const std::function<void()>& work);

// Waits until `time` or until the work is done, whichever comes first;
// true once the work is done.
using done_waiter = std::function<bool(std::chrono::steady_clock::time_point time)>;

// Runs `work` on this thread while `show` runs on a second one, which it
// joins before returning. `show` waits through its waiter, and ends once
// the waiter says that the work is done.
void work_while_showing(const std::function<void()>& work,
                        const std::function<void(const done_waiter& wait_until)>& show);

// "mm:ss" (minutes keep counting past 59).
std::string format_elapsed(long seconds);
