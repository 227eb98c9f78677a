/*
 * Starts the service binary as a child process under unshare and sh, follows it through waitpid
 * and its log file, and talks to it on port 8000 with libcurl or a plain socket. The constructor
 * sets the child's pid and the log path, and the waiting methods poll both. The first end that is
 * reaped is kept in end_, which also tells the destructor that nothing is left to kill. The
 * request functions know nothing of running_service: they reach whatever listens on the port, so a
 * service must be listening first.
 */
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "client/curl_holder.h"
#include "common/read_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The shell in between turns a service killed by a signal into an exit status of 128 plus its
// number, so a SIGSEGV (11) shows up as exited with 139. The signal field is set only when unshare
// itself died by one.
service_end decode(int status) {
  service_end end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

bool port_open() { return static_cast<bool>(connect_to_service()); }

// Serves both body and headers. Returning anything but the full byte count would make libcurl
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

running_service::running_service(const std::string& binary, const std::vector<std::string>& args,
                                 std::string log_path)
    : log_path_(std::move(log_path)) {
  // The shell stays the namespace's pid 1 and reports the service's status;
  // --kill-child ends the namespace when this test drops it.
  std::vector<std::string> words = {"unshare", "--pid",       "--fork", "--mount-proc",
                                    "--kill-child", "--", "sh", "-c", "\"$@\"; exit $?",
                                    "vessmark-pid1", binary};
  // The word before the binary becomes the shell's $0, so "$@" is the binary and these arguments,
  // passed on without another round of quoting.
  words.insert(words.end(), args.begin(), args.end());
  // Truncating matters: the start-up line of an earlier run in the same file would satisfy
  // wait_until_listening too early.
  unique_fd log(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600));
  if (!log) throw std::runtime_error("cannot open " + log_path_);
  // Made before the fork: a test may have threads, and the child of a
  // threaded process may not allocate before it execs.
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not change from here until the exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(log.get(), 1);
    dup2(log.get(), 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process; a failed exec
    // is then seen as exit status 127.
    _exit(127);
  }
}

running_service::~running_service() {
  // Once end_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !end_) {
    // Killing the namespace's first process ends every process in it, and
    // unshare returns only once they are all gone (the port is free again).
    pid_t first = namespace_pid();
    kill(first > 0 ? first : pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool running_service::wait_until_listening(int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (clock_type::now() < deadline) {
    // Listening, and main has logged that it waits on the stop FIFO.
    if (port_open() && log().find("Waiting for fifo signal to quit") != std::string::npos) return true;
    // A service that died at start-up ends the wait at once instead of using up the timeout.
    if (wait_for_end(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<service_end> running_service::wait_for_end(int timeout_ms) {
  // A child can be reaped only once, so later calls answer from the stored end.
  if (end_) return end_;
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  // The body runs before the deadline is checked, so a timeout of 0 still polls once.
  do {
    int status;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      end_ = decode(status);
      return end_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (clock_type::now() < deadline);
  return std::nullopt;
}

bool running_service::still_serving_after(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return !wait_for_end(0) && log().find("End framework") == std::string::npos &&
         http_request("GET", "/", "", false, 5).status != 0;
}

std::string running_service::log() const { return read_text_file(log_path_); }

pid_t running_service::namespace_pid() const {
  std::string children =
      read_text_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  // The file lists pids separated by spaces and stol stops after the first: "4321 " gives 4321.
  return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

std::string service_binary() { return VESSMARK_API_BINARY; }

std::string sanitizer_report(const std::string& log) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    size_t at = log.find(marker);
    if (at != std::string::npos) return log.substr(at, 2000);
  }
  return "";
}

json_holder http_answer::json() const {
  return json_holder(json_loadb(body.data(), body.size(), 0, nullptr));
}

http_answer http_request(const std::string& method, const std::string& path,
                         const std::string& body, bool send_body, long timeout_seconds) {
  http_answer answer;
  curl_holder curl(curl_easy_init());
  std::string url = "http://127.0.0.1:8000" + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
  curl_list_holder headers;
  if (send_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body with NUL bytes through whole. libcurl does not copy the body,
    // which outlives the transfer here.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method == "HEAD") {
    // Without this, libcurl would wait for the body that a HEAD answer's Content-Length announces
    // but never sends.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  }
  // A transfer that breaks off midway also leaves status at 0, though body and headers may hold
  // what had arrived.
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  return answer;
}

int run_shell(const std::string& command) {
  int status = system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_text_file(const std::string& path) {
  return read_file(path.c_str()).value_or("");
}

void write_text_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unique_fd connect_to_service() {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    return unique_fd();
  }
  return fd;
}

long raw_answer::status() const {
  // Interim answers (100 Continue) come before the final one.
  size_t at = 0;
  while (data.compare(at, 5, "HTTP/") == 0) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) return 0;
    long status = std::strtol(data.c_str() + space + 1, nullptr, 10);
    if (status < 100 || status >= 200) return status;
    size_t end = data.find("\r\n\r\n", at);
    if (end == std::string::npos) return 0;
    // For "HTTP/1.1 100 Continue", the blank line starts at 21, so the next answer is looked for
    // at 25.
    at = end + 4;
  }
  return 0;
}

raw_answer raw_http(const std::string& request, int timeout_ms) {
  raw_answer answer;
  unique_fd fd = connect_to_service();
  if (!fd) return answer;
  answer.connected = true;
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // process.
    ssize_t wrote = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the service may refuse early and close
    sent += static_cast<size_t>(wrote);
  }
  char buffer[4096];
  while (clock_type::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    struct pollfd p = {fd.get(), POLLIN, 0};
    // The cast rounds down, so the extra millisecond keeps a remainder of 0.4 ms from becoming a
    // poll that does not wait.
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    // Reading ends only on a close, a reset or the deadline, so a connection kept alive by the
    // service takes the full timeout.
    if (got <= 0) {
      answer.closed = true;
      break;
    }
    answer.data.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}
