// Runs the built vessmark-client as a real program (through pipes, or on a
// pseudo-terminal), and a small stand-in for vessmark-api on loopback that
// records what it was sent and answers canned replies, for the answers the
// real service cannot give on this machine.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <ulfius.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/c_holder.h"
#include "service.h"

inline const std::string client_binary = VESSMARK_CLIENT_BINARY;

struct client_run {
  int exit_code = -1;  // -1: killed or did not end
  std::string out;
  std::string err;
};

namespace client_harness_detail {

// What exec needs, made before the fork. The test process has threads (the
// stand-in service's), and a child of a threaded process may call only
// async-signal-safe functions until it execs: a malloc or setenv there
// hangs for good when another thread held the allocator's lock at the fork.
class prepared_exec {
 public:
  prepared_exec(const std::vector<std::string>& args, const char* ssh_command) {
    words_ = {client_binary};
    words_.insert(words_.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "SSH_ORIGINAL_COMMAND=", 21) != 0) environment_.emplace_back(*e);
    }
    if (ssh_command != nullptr) {
      environment_.push_back(std::string("SSH_ORIGINAL_COMMAND=") + ssh_command);
    }
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  prepared_exec(const prepared_exec&) = delete;
  prepared_exec& operator=(const prepared_exec&) = delete;

  // In the child: execve and nothing else.
  [[noreturn]] void run() const {
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> words_, environment_;
  std::vector<char*> argv_, envp_;
};

inline int decode_exit(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace client_harness_detail

// Runs the client with `args`, `input` on a pipe as standard input, and
// SSH_ORIGINAL_COMMAND set to `ssh_command` (unset when null); killed when
// it has not ended after `seconds`.
inline client_run run_client(const std::vector<std::string>& args, const std::string& input = "",
                             const char* ssh_command = nullptr, int seconds = 60) {
  const client_harness_detail::prepared_exec client(args, ssh_command);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    client.run();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  unique_fd to_child(in[1]), from_out(out[0]), from_err(err[0]);
  signal(SIGPIPE, SIG_IGN);  // the client may end without reading its input
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(to_child.get(), input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  to_child.reset();

  client_run run;
  struct pollfd fds[2] = {{from_out.get(), POLLIN, 0}, {from_err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  if (open_count > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = client_harness_detail::decode_exit(status);
  return run;
}

// The client on a pseudo-terminal: standard input, output and error are
// the terminal, as in an interactive SSH login.
class pty_session {
 public:
  explicit pty_session(const std::vector<std::string>& args) {
    const client_harness_detail::prepared_exec client(args, nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) client.run();
  }
  ~pty_session() {
    if (pid_ > 0 && exit_code_ == -2) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
  }
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  // Reads until `text` shows after what earlier waits consumed; false
  // when the program ended or 20 seconds passed first.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t at = transcript_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !read_some(200)) {
        if (ended_) return transcript_.find(text, consumed_) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
      }
    }
  }
  void type(const std::string& text) {
    ssize_t ignored = write(master_, text.data(), text.size());
    (void)ignored;
  }
  // Reads to the end and returns the exit code.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended_ && std::chrono::steady_clock::now() < deadline) read_some(200);
    int status = 0;
    if (!ended_) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exit_code_ = client_harness_detail::decode_exit(status);
    return exit_code_;
  }
  const std::string& transcript() const { return transcript_; }
  // The terminal's settings as the program left them.
  bool echo_is_on() const {
    struct termios settings;
    return tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  // False when nothing came within `timeout_ms` or the terminal closed.
  bool read_some(int timeout_ms) {
    if (ended_) return false;
    struct pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;  // EIO once the program has closed the terminal
      return false;
    }
    transcript_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int exit_code_ = -2;
  bool ended_ = false;
  std::string transcript_;
  size_t consumed_ = 0;
};

struct recorded_request {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
};

struct canned_reply {
  long status = 200;
  std::string body;
  int delay_ms = 0;
  std::string later_body = "";  // when set, the answer to every request after the first
  long later_status = 0;        // when set, the status of every request after the first
  // When set, the bodies of the requests after the first, in turn; the
  // last one stays.
  std::vector<std::string> later = {};
};

// Keyed by "METHOD /path"; anything else gets 404 "Unknown endpoint", as
// from the real service.
using reply_table = std::map<std::string, canned_reply>;

// The same table with each "METHOD /path" put under the API's prefix.
inline reply_table under_api(const reply_table& replies) {
  reply_table prefixed;
  for (const auto& [key, reply] : replies) {
    size_t space = key.find(' ');
    prefixed[key.substr(0, space + 1) + api(key.substr(space + 1))] = reply;
  }
  return prefixed;
}

inline constexpr unsigned int fake_port = 18000;
inline const std::string fake_url = "http://127.0.0.1:18000/vessmark/v0";

class fake_service {
 public:
  explicit fake_service(reply_table replies) : replies_(std::move(replies)) {
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fake_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ulfius_init_instance(&instance_, fake_port, &address, nullptr) != U_OK) {
      throw std::runtime_error("ulfius_init_instance");
    }
    // The framework starts only with at least one endpoint; everything
    // goes to the default one.
    ulfius_add_endpoint_by_val(&instance_, "GET", "/fake-service-unused", nullptr, 0, answer, this);
    ulfius_set_default_endpoint(&instance_, answer, this);
    if (ulfius_start_framework(&instance_) != U_OK) {
      ulfius_clean_instance(&instance_);
      throw std::runtime_error("ulfius_start_framework");
    }
  }
  ~fake_service() {
    ulfius_stop_framework(&instance_);
    ulfius_clean_instance(&instance_);
  }
  fake_service(const fake_service&) = delete;
  fake_service& operator=(const fake_service&) = delete;

  std::vector<recorded_request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static int answer(const struct _u_request* request, struct _u_response* response, void* self) {
    auto* service = static_cast<fake_service*>(self);
    recorded_request got;
    got.method = request->http_verb;
    got.path = request->url_path;
    if (request->binary_body != nullptr) {
      got.body.assign(static_cast<const char*>(request->binary_body), request->binary_body_length);
    }
    const char* type = u_map_get_case(request->map_header, "Content-Type");
    got.content_type = type != nullptr ? type : "";
    canned_reply reply{404, "Unknown endpoint", 0};
    {
      std::lock_guard lock(service->mutex_);
      service->requests_.push_back(got);
      const std::string key = got.method + " " + got.path;
      auto found = service->replies_.find(key);
      if (found != service->replies_.end()) {
        reply = found->second;
        size_t turn = service->answered_[key]++;
        if (turn > 0) {
          if (!reply.later_body.empty()) reply.body = reply.later_body;
          if (reply.later_status != 0) reply.status = reply.later_status;
          if (!reply.later.empty()) reply.body = reply.later[std::min(turn, reply.later.size()) - 1];
        }
      }
    }
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    ulfius_set_binary_body_response(response, static_cast<unsigned int>(reply.status),
                                    reply.body.data(), reply.body.size());
    u_map_put(response->map_header, "Content-Type", "application/json");
    return U_CALLBACK_COMPLETE;
  }

  struct _u_instance instance_;
  std::mutex mutex_;
  reply_table replies_;
  std::map<std::string, size_t> answered_;
  std::vector<recorded_request> requests_;
};
