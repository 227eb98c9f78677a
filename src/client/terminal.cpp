#include "client/terminal.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

secret_text::~secret_text() { wipe(); }

void secret_text::wipe() {
  explicit_bzero(data, sizeof data);
  length = 0;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

// The terminal settings to put back when a signal ends the program while
// echo is off; otherwise the operator's shell would stay silent.
struct termios saved_settings;
volatile sig_atomic_t echo_is_off = 0;

void restore_echo_and_die(int signal_number) {
  if (echo_is_off) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  if (signal_number == SIGINT) {
    // Ctrl-C at a prompt: the operator's line ends, and so does the client.
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(130);
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While a prompt waits, the ending signals put the terminal back first.
struct prompt_signals {
  struct sigaction previous[std::size(ending_signals)];
  prompt_signals() {
    struct sigaction action{};
    action.sa_handler = restore_echo_and_die;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(ending_signals); ++i) {
      sigaction(ending_signals[i], &action, &previous[i]);
    }
  }
  ~prompt_signals() {
    for (size_t i = 0; i < std::size(ending_signals); ++i) {
      sigaction(ending_signals[i], &previous[i], nullptr);
    }
  }
  prompt_signals(const prompt_signals&) = delete;
  prompt_signals& operator=(const prompt_signals&) = delete;
};

// The text of the innermost interrupt_notice; read by the handler alone.
const char* volatile notice_text = nullptr;
volatile size_t notice_length = 0;

void tell_and_end(int) {
  // The line the progress display was redrawing ends first.
  ssize_t ignored = write(STDERR_FILENO, "\n", 1);
  ignored = write(STDERR_FILENO, notice_text, notice_length);
  (void)ignored;
  _exit(130);
}

void show_prompt(const char* prompt) {
  fputs(prompt, stderr);
  fflush(stderr);
}

// Reads up to a newline into data[0..capacity); the newline is dropped. A
// longer line is read to its end and reported as too long.
input_result read_line(char* data, size_t capacity, size_t& length) {
  length = 0;
  bool overflow = false;
  for (;;) {
    char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return input_result::failed;
    if (got == 0) {
      if (length == 0 && !overflow) return input_result::end_of_input;
      break;
    }
    if (c == '\n') break;
    if (length < capacity) {
      data[length++] = c;
    } else {
      overflow = true;
    }
    c = 0;
  }
  return overflow ? input_result::too_long : input_result::ok;
}

}  // namespace

input_result read_hidden_line(const char* prompt, secret_text& line) {
  line.wipe();
  struct termios quiet;
  if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) return input_result::failed;
  quiet = saved_settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  prompt_signals signals;
  echo_is_off = 1;
  // Echo goes off before the prompt shows, so nothing typed after it is
  // echoed; what was typed ahead while echo was on is dropped.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  show_prompt(prompt);
  input_result result = read_line(line.data, secret_text::capacity, line.length);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
  echo_is_off = 0;
  fputc('\n', stderr);  // the operator's Enter was not echoed
  if (result != input_result::ok) line.wipe();
  return result;
}

input_result read_all_input(secret_text& text) {
  text.wipe();
  bool overflow = false;
  for (;;) {
    char* at = text.data + text.length;
    size_t room = secret_text::capacity - text.length;
    if (room == 0) {
      // Keep reading, so that the writer is not left blocked, but keep nothing.
      char sink[256];
      ssize_t got = read(STDIN_FILENO, sink, sizeof sink);
      explicit_bzero(sink, sizeof sink);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      overflow = true;
      continue;
    }
    ssize_t got = read(STDIN_FILENO, at, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      text.wipe();
      return input_result::failed;
    }
    if (got == 0) break;
    text.length += static_cast<size_t>(got);
  }
  if (overflow) {
    text.wipe();
    return input_result::too_long;
  }
  if (text.length > 0 && text.data[text.length - 1] == '\n') {
    text.data[--text.length] = '\0';
  }
  return input_result::ok;
}

bool input_waiting_within(int milliseconds) {
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int ready = poll(&input, 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;  // an error is left for the read to report
  }
}

input_result read_visible_line(const char* prompt, std::string& line) {
  prompt_signals signals;
  show_prompt(prompt);
  char buffer[4096];
  size_t length = 0;
  input_result result = read_line(buffer, sizeof buffer, length);
  line.assign(buffer, length);
  return result;
}

interrupt_notice::interrupt_notice(std::string text)
    : text_(std::move(text)), previous_text_(notice_text), previous_length_(notice_length) {
  // The text is in place before the handler can run.
  notice_length = 0;
  notice_text = text_.c_str();
  notice_length = text_.size();
  struct sigaction action{};
  action.sa_handler = tell_and_end;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_action_);
}

interrupt_notice::~interrupt_notice() {
  sigaction(SIGINT, &previous_action_, nullptr);
  notice_length = 0;
  notice_text = previous_text_;
  notice_length = previous_length_;
}

std::string format_elapsed(long seconds) {
  char text[32];
  snprintf(text, sizeof text, "%02ld:%02ld", seconds / 60, seconds % 60);
  return text;
}

void show_elapsed_while(const std::function<void()>& work) {
  if (!stderr_is_terminal()) {
    work();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  work_while_showing(work, [&](const done_waiter& wait_until) {
    for (;;) {
      long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
      fprintf(stderr, "\relapsed %s", format_elapsed(seconds).c_str());
      fflush(stderr);
      if (wait_until(start + std::chrono::seconds(seconds + 1))) break;
    }
    fputc('\n', stderr);
  });
}

void work_while_showing(const std::function<void()>& work,
                        const std::function<void(const done_waiter& wait_until)>& show) {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  const done_waiter wait_until = [&](std::chrono::steady_clock::time_point time) {
    std::unique_lock lock(mutex);
    return wake.wait_until(lock, time, [&] { return done; });
  };
  std::thread display([&] { show(wait_until); });
  work();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  display.join();
}
