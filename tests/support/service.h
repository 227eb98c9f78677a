// The real vessmark-api binary, started in a pid namespace of its own (its
// restart or power-off ends that namespace, never the machine), with its
// console output captured to a file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/c_holder.h"
#include "common/json_holder.h"

// How the service ended: an exit status, or the signal that ended its pid
// namespace (SIGHUP for a restart, SIGINT for a power-off).
struct service_end {
  bool exited = false;
  int status = -1;
  int signal = 0;
};

// Longer than the second the service waits between a stop request and the
// end of serving: a wait on the stop FIFO that returned at once shows by then.
constexpr int past_stop_delay_ms = 2500;

class running_service {
 public:
  // Starts `binary` with `args`; console output goes to `log_path`.
  running_service(const std::string& binary, const std::vector<std::string>& args,
                  std::string log_path);
  ~running_service();
  running_service(const running_service&) = delete;
  running_service& operator=(const running_service&) = delete;

  // True once 127.0.0.1:8000 accepts connections and the service waits on
  // its stop FIFO; false when it ended first or the time ran out.
  bool wait_until_listening(int timeout_ms = 10000);
  // The end, once it came within the time; empty otherwise.
  std::optional<service_end> wait_for_end(int timeout_ms = 10000);
  // True when, `ms` from now, the service has not ended, has not begun to
  // stop, and still answers a request.
  bool still_serving_after(int ms);
  // The console output so far.
  std::string log() const;
  // The namespace's first process, as the host sees it (for /proc/PID/...).
  pid_t namespace_pid() const;

 private:
  pid_t pid_ = -1;
  std::optional<service_end> end_;
  std::string log_path_;
};

// The service binary built with the tests.
std::string service_binary();

// The first sanitizer report in a console output, or empty.
std::string sanitizer_report(const std::string& log);

struct http_answer {
  long status = 0;  // 0: no answer (connection failed)
  std::string body;
  std::string headers;
  json_holder json() const;
};

// A request to http://127.0.0.1:8000 + `path`; `body` empty and
// `send_body` false sends none.
http_answer http_request(const std::string& method, const std::string& path,
                         const std::string& body = "", bool send_body = false,
                         long timeout_seconds = 120);

// A request sent byte for byte over a new connection to 127.0.0.1:8000.
struct raw_answer {
  bool connected = false;
  bool closed = false;  // the service closed the connection within the time
  std::string data;     // everything read
  long status() const;  // the status of the first answer line, or 0
};
raw_answer raw_http(const std::string& request, int timeout_ms = 10000);

// A connection to 127.0.0.1:8000, or an empty holder.
unique_fd connect_to_service();

// Shorthand for the API prefix.
inline std::string api(const std::string& path) { return "/vessmark/v0" + path; }

// Runs a shell command and returns its exit status (-1 when it could not run).
int run_shell(const std::string& command);
// Reads a whole file, or empty when it cannot be read.
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& content);
