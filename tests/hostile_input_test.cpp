// Requests as an attacker with one SSH key, or any local process, would send
// them, against the real binary: control characters in keys, malformed
// escapes in URL parameters, bodies over the limit, form bodies, query
// strings, empty new passphrases, idle connections.
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/api_contract.h"
#include "containers.h"
#include "test_keys.h"

namespace {

const std::string store = "/root/.ssh/authorized_keys";
const std::string data = "/tmp/t/disk2";
const std::string prefix = "command=\"cd / && /usr/bin/vessmark-client\"";
const std::string good_key = key_a + " op";

std::string key_body(const std::string& key) {
  json_holder body(json_pack("{s:s%}", "ssh-key", key.data(), key.size()));
  return text_holder(json_dumps(body.get(), 0)).get();
}

std::string error_body(const std::string& message) { return R"({"error": ")" + message + R"("})"; }

void expect_json(const std::string& body, const std::string& expected) {
  json_holder got(json_loadb(body.data(), body.size(), 0, nullptr));
  EXPECT_TRUE(got && json_equal(got.get(), json_of(expected).get())) << body;
}

// A raw request with a JSON body and "Connection: close".
std::string raw_request(const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& type = "application/json") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The body of a raw answer.
std::string body_of(const raw_answer& a) {
  size_t end = a.data.find("\r\n\r\n");
  return end == std::string::npos ? "" : a.data.substr(end + 4);
}

class HostileInput : public ServiceCases {
 protected:
  void SetUp() override {
    ServiceCases::SetUp();
    umount("/root/.ssh");
    run_or_fail("rm -rf /root/.ssh && mkdir -m 0700 /root/.ssh");
  }
  // The service process itself (the namespace's first process is its shell).
  pid_t service_pid() const {
    pid_t first = service->namespace_pid();
    std::string children = read_text_file("/proc/" + std::to_string(first) + "/task/" +
                                          std::to_string(first) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
  }
  long rss_kib() const {
    std::string status = read_text_file("/proc/" + std::to_string(service_pid()) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
  }
  // Ends the service through its FIFO, so that a leak check at exit reports.
  void stop_through_fifo() {
    ASSERT_EQ(run_shell("printf stop > /tmp/vessmark-api-stop"), 0);
    std::optional<service_end> end = service->wait_for_end(30000);
    ASSERT_TRUE(end) << service->log();
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0) << service->log();
  }
};

TEST_F(HostileInput, AKeyWithAControlCharacterIsRefusedAndTheStoreIsUntouched) {
  const std::string before = "L1\n" + prefix + " ssh-ed25519 B two\n";
  write_text_file(store, before);
  start();
  const std::string hostile[] = {
      good_key + "\r" + "ssh-ed25519 AAAAmine",  // a second key line for the SSH server
      "ssh-ed25519 A x\r",
      "ssh-ed25519 A x\r\n",
      "ssh-ed25519 A\nssh-ed25519 B",  // a newline that is not the final one
      "ssh-ed25519 A x\n\n",
      "ssh-ed25519 A \x1b]0;title\a\x1b[2K\r",
      "ssh-ed25519\tA",
      "ssh-ed25519 A\x7f",
      "ssh-ed25519 A\x01",
      "ssh-ed25519 A\x0b",
      "ssh-ed25519 A\x0c",
      "ssh-ed25519 A\x1f",
      std::string("ssh-ed25519 A\0ssh-ed25519 B", 27),
      "\r" + prefix + " " + good_key,
  };
  for (const std::string& key : hostile) {
    for (const char* method : {"POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + testing::PrintToString(key));
      std::string path = std::string(method) == "POST" ? api("/ssh/keys") : api("/ssh/keys/1");
      http_answer a = http_request(method, path, key_body(key), true);
      EXPECT_EQ(a.status, 400);
      json_holder json = a.json();
      const char* error = json_string_value(json_object_get(json.get(), "error"));
      // An escaped NUL may already fail as JSON the reader refuses.
      EXPECT_TRUE(error != nullptr && (std::string(error) == "invalid ssh-key" ||
                                       (key.find('\0') != std::string::npos &&
                                        std::string(error) == "missing ssh-key")))
          << a.body;
      EXPECT_EQ(read_text_file(store), before);
    }
  }
  // One final newline is no control character: it is dropped.
  http_answer a = http_request("POST", api("/ssh/keys"), key_body(good_key + "\n"), true);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read_text_file(store), before + prefix + " " + good_key + "\n");
  a = http_request("PUT", api("/ssh/keys/1"), key_body(key_b + " \xc3\xa9t\xc3\xa9"), true);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(HostileInput, AMalformedEscapeNeverBecomesAKeyId) {
  const std::string before = "L1\nL2\nL3\nL4\n";
  write_text_file(store, before);
  start();
  // The framework's own map reads %zz as 3; a query argument must not stand in.
  const char* malformed[] = {"%zz", "%4", "%g1", "%", "1%", "%%31", "1%00", "%00", "%0d1",
                             "%zz?id=1", "abc?id=3", "%2", "3%z"};
  for (const char* id : malformed) {
    for (const char* method : {"DELETE", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + id);
      size_t logged = service->log().size();
      http_answer a = http_request(method, api("/ssh/keys/") + id, key_body("ssh-ed25519 K"),
                                   std::string(method) == "PUT");
      EXPECT_EQ(a.status, 400);
      expect_json(a.body, error_body("invalid url parameter `id`"));
      EXPECT_EQ(read_text_file(store), before);
      std::string raw = std::string(id).substr(0, std::string(id).find('?'));
      EXPECT_NE(service->log().find("WARNING: invalid url parameter `id`: " + raw + "\n", logged),
                std::string::npos)
          << service->log().substr(logged);
    }
  }
  // Raw bytes in the path reach the log only escaped.
  raw_answer raw = raw_http(raw_request("DELETE", api("/ssh/keys/1\x1b[2J\xff")));
  EXPECT_EQ(raw.status(), 400) << raw.data;
  EXPECT_EQ(read_text_file(store), before);
  EXPECT_NE(service->log().find("WARNING: invalid url parameter `id`: 1\\x1b[2J\\xff\n"),
            std::string::npos)
      << service->log();
  // Well-formed escapes still name their id; an encoded plus sign is a sign.
  EXPECT_EQ(http_request("DELETE", api("/ssh/keys/%2B1")).status, 200);
  EXPECT_EQ(http_request("DELETE", api("/ssh/keys/%33")).status, 200);
  EXPECT_EQ(http_request("DELETE", api("/ssh/keys/4?id=2")).status, 200);
  EXPECT_EQ(read_text_file(store), "\nL2\n\n\n");
}

TEST_F(HostileInput, AMalformedEscapeNeverBecomesASlot) {
  make_luks1(data, {{0, "pw0"}, {1, "pw1"}, {3, "pw3"}});
  start();
  for (const char* slot : {"%zz", "%3", "3%00", "%g3"}) {
    SCOPED_TRACE(slot);
    std::string written;
    http_answer a = request("DELETE", api("/encryption/keys/") + slot, written);
    EXPECT_EQ(a.status, 400);
    expect_json(a.body, error_body("invalid url parameter `slot`"));
    EXPECT_NE(written.find(std::string("invalid url parameter `slot`: ") + slot + "\n"),
              std::string::npos)
        << written;
    a = http_request("PUT", api("/encryption/keys/") + slot,
                     R"({"password": "pw3", "new-password": "taken"})", true);
    EXPECT_EQ(a.status, 400);
    expect_json(a.body, error_body("invalid url parameter `slot`"));
    EXPECT_EQ(enabled_slots(data), (std::vector<int>{0, 1, 3}));
    EXPECT_TRUE(passphrase_opens(data, 3, "pw3"));
  }
}

TEST_F(HostileInput, ABodyOverTheLimitIsRefusedWholeAndNothingIsDone) {
  write_text_file(store, "L1\n");
  make_luks1(data, {{0, "pw0"}});
  start();
  // Valid JSON within the first 1,024 bytes: cut there, it would still add a key.
  const std::string key = key_body(good_key);
  const std::string slot = R"({"password": "pw0", "new-password": "added"})";
  auto padded = [](const std::string& json, size_t size) { return json + std::string(size - json.size(), ' '); };
  struct row {
    const char* method;
    std::string path;
    std::string body;
  };
  const row rows[] = {
      {"POST", api("/ssh/keys"), padded(key, max_request_body + 1)},
      {"POST", api("/ssh/keys"), padded(key, 5037)},
      {"PUT", api("/ssh/keys/1"), padded(key, 5037)},
      {"POST", api("/encryption/keys"), padded(slot, max_request_body + 1)},
      {"PUT", api("/encryption/keys/0"), padded(slot, 64 * 1024)},
      {"POST", api("/nothing"), padded(slot, 4096)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + std::to_string(r.body.size()));
    http_answer a = http_request(r.method, r.path, r.body, true);
    EXPECT_EQ(a.status, 413);
    expect_json(a.body, error_body("request body too large"));
    EXPECT_EQ(read_text_file(store), "L1\n");
    EXPECT_EQ(enabled_slots(data), std::vector<int>{0});
    EXPECT_TRUE(passphrase_opens(data, 0, "pw0"));
  }
  // Sent in chunks, without a length: the same.
  std::string body = padded(key, 2000);
  std::string chunked = "POST " + api("/ssh/keys") +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 500) {
    std::string part = body.substr(at, 500);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  raw_answer raw = raw_http(chunked);
  EXPECT_EQ(raw.status(), 413) << raw.data;
  EXPECT_EQ(read_text_file(store), "L1\n");
  // The limit itself is still accepted.
  http_answer a = http_request("POST", api("/ssh/keys"), padded(key, max_request_body), true);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read_text_file(store), "L1\n" + prefix + " " + good_key + "\n");
}

TEST_F(HostileInput, FormBodiesAndQueryStringsGetAnAnswer) {
  write_text_file(store, "L1\n");
  start();
  const std::string boundary = "----b";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"ssh-key\"\r\n\r\nssh-ed25519 K\r\n--" +
                           boundary + "--\r\n";
  raw_answer a = raw_http(raw_request("POST", api("/ssh/keys"), form,
                                      "multipart/form-data; boundary=" + boundary));
  EXPECT_EQ(a.status(), 400) << a.data;
  expect_json(body_of(a), error_body("missing ssh-key"));
  // Without a boundary the framework's form parser could not even start.
  for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=",
                           "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    a = raw_http(raw_request("POST", api("/ssh/keys"), "ssh-key=ssh-ed25519+K&" + form, type));
    EXPECT_EQ(a.status(), 400) << a.data;
  }
  EXPECT_EQ(read_text_file(store), "L1\n");

  // No endpoint takes query arguments: they are ignored.
  std::string query;
  for (int i = 0; i < 1000; ++i) query += (i ? "&" : "?") + std::string("a=b");
  a = raw_http(raw_request("GET", api("/ssh/keys") + query));
  EXPECT_EQ(a.status(), 200) << a.data.substr(0, 200);
  expect_json(body_of(a), R"({"ssh-keys": {"1": "L1"}})");
}

TEST_F(HostileInput, ManyQueryArgumentsLeaveMemoryFlat) {
  write_text_file(store, "L1\n");
  start();
  std::string query, huge;
  for (int i = 0; i < 1000; ++i) query += (i ? "&" : "?") + std::string("a=b");
  // Beyond what a connection's memory holds: closed unanswered, nothing kept.
  for (int i = 0; i < 20000; ++i) huge += (i ? "&" : "?") + std::string("a=b");
  auto send_all = [&](const std::string& q, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      raw_answer a = raw_http(raw_request("GET", api("/ssh/keys") + q), 20000);
      EXPECT_TRUE(a.closed);
      if (a.status() == 200) ++answered;
    }
    return answered;
  };
  send_all(query, 50);  // the allocator's first growth
  send_all(huge, 50);
  long before = rss_kib();
  EXPECT_EQ(send_all(query, 2000), 2000);
  send_all(huge, 500);
  long after = rss_kib();
  printf("RSS of the service over 2,000 requests of 1,000 query arguments and 500 of 20,000: "
         "%ld KiB -> %ld KiB\n", before, after);
#if !defined(__SANITIZE_ADDRESS__)
  // Each lost request kept 5 to 80 KiB before; the allocator's noise is far less.
  EXPECT_LT(after - before, 4096);
#endif
  stop_through_fifo();  // under the sanitizers the leak check runs at this exit
}

TEST_F(HostileInput, AnEmptyNewPassphraseIsRefused) {
  make_luks1(data, {{0, "pw0"}});
  start();
  http_answer a = http_request("POST", api("/encryption/keys"),
                               R"({"password": "pw0", "new-password": ""})", true);
  EXPECT_EQ(a.status, 400);
  expect_json(a.body, error_body("empty new password"));
  a = http_request("PUT", api("/encryption/keys/0"), R"({"password": "pw0", "new-password": ""})",
                   true);
  EXPECT_EQ(a.status, 400);
  expect_json(a.body, error_body("empty new password"));
  EXPECT_EQ(enabled_slots(data), std::vector<int>{0});
  EXPECT_TRUE(passphrase_opens(data, 0, "pw0"));
  EXPECT_FALSE(passphrase_opens(data, 0, ""));
  a = http_request("POST", api("/encryption/init"), R"({"password": ""})", true);
  EXPECT_EQ(a.status, 400);
  expect_json(a.body, error_body("empty password"));
  // Unlocking with an empty passphrase is an ordinary wrong attempt (here,
  // without device-mapper, both fail the same way before any slot is tried).
  http_answer wrong = http_request("POST", api("/encryption/unlock"), R"({"password": "wrong"})", true);
  a = http_request("POST", api("/encryption/unlock"), R"({"password": ""})", true);
  EXPECT_NE(a.status, 400);
  EXPECT_EQ(a.status, wrong.status);
  EXPECT_EQ(a.body, wrong.body);
  EXPECT_FALSE(service->wait_for_end(200));
}

// This process holds one end of every connection too.
void raise_file_limit() {
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

using steady = std::chrono::steady_clock;

double seconds_between(steady::time_point from, steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The service's limits as the tests see them: connections kept, and the
// deadline for a whole request.
constexpr size_t connection_limit = 2000;
constexpr double request_deadline = 10.0;

// Connections that the test opened and watches until the service closes
// them: when each was opened and closed, and whether any byte came back.
struct watched_connection {
  unique_fd fd;
  steady::time_point opened;
  steady::time_point closed;
  bool is_closed = false;
  bool answered = false;
};

// Reads what is there on every open connection, waiting up to `timeout_ms`
// for the first; marks those the service closed. Returns how many it closed.
size_t collect_closed(std::vector<watched_connection>& connections, int timeout_ms) {
  std::vector<struct pollfd> polls;
  std::vector<size_t> which;
  for (size_t i = 0; i < connections.size(); ++i) {
    if (!connections[i].is_closed) {
      polls.push_back({connections[i].fd.get(), POLLIN, 0});
      which.push_back(i);
    }
  }
  if (polls.empty() || poll(polls.data(), polls.size(), timeout_ms) <= 0) return 0;
  const steady::time_point now = steady::now();
  size_t closed = 0;
  for (size_t j = 0; j < polls.size(); ++j) {
    if (polls[j].revents == 0) continue;
    watched_connection& c = connections[which[j]];
    char buffer[512];
    ssize_t got = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      c.answered = true;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    c.is_closed = true;
    c.closed = now;
    ++closed;
  }
  return closed;
}

// Those the service closed sooner than the deadline after their own
// opening: only to make room for newer ones (a loaded machine can only make
// the deadline's closing later, never earlier).
size_t closed_early(const std::vector<watched_connection>& connections) {
  size_t early = 0;
  for (const watched_connection& c : connections) {
    if (c.is_closed && seconds_between(c.opened, c.closed) < request_deadline) ++early;
  }
  return early;
}

// Idle connections far beyond the old select() limit and beyond the
// connection limit do not keep an operator out: past the limit the
// connection that has waited longest for its request makes room. Each idle
// connection is closed once its request is overdue, and a handler that works
// longer than every timeout without moving a byte still answers.
TEST_F(HostileInput, IdleConnectionsNeitherLockOutNorStayWhileABusyHandlerIsNotCut) {
  // A self-destruct whose overwrite takes 40 s (the idle timeout is 20 s).
  run_or_fail("mkdir -p /tmp/t/slow && printf '#!/bin/sh\\nsleep 40\\nexec /usr/bin/head \"$@\"\\n' "
              "> /tmp/t/slow/head && chmod +x /tmp/t/slow/head");
  write_text_file(store, "L1\n");
  make_luks1(data, {{0, "pw0"}});  // only an encrypted disk is self-destructed
  std::string path = getenv("PATH");
  setenv("PATH", ("/tmp/t/slow:" + path).c_str(), 1);
  running_service& s = start();
  setenv("PATH", path.c_str(), 1);
  const steady::time_point started = steady::now();
  std::future<http_answer> busy = std::async(std::launch::async, [] {
    return http_request("POST", api("/encryption/selfdestruct"), "", false, 120);
  });
  raise_file_limit();
  std::vector<watched_connection> idle;
  size_t operator_requests = 0;
  auto open_idle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      unique_fd fd = connect_to_service();
      ASSERT_TRUE(fd) << "connection " << idle.size();
      // Half of them stop in the middle of a request line.
      if (i % 2 == 0) {
        ASSERT_EQ(send(fd.get(), "GET /vess", 9, MSG_NOSIGNAL), 9);
      }
      idle.push_back({std::move(fd), steady::now(), {}, false, false});
    }
  };
  open_idle(1100);
  printf("RSS of the service with 1,100 idle connections: %ld KiB\n", rss_kib());
  steady::time_point asked = steady::now();
  http_answer a = http_request("GET", api("/ssh/keys"), "", false, 30);
  ++operator_requests;
  EXPECT_EQ(a.status, 200) << "no answer with 1,100 idle connections open";
  printf("answered beside 1,100 idle connections in %.2f s\n", seconds_between(asked, steady::now()));

  // Beyond the limit of 2,000 the operator is answered all the same.
  open_idle(1000);
  asked = steady::now();
  a = http_request("GET", api("/ssh/keys"), "", false, 30);
  ++operator_requests;
  EXPECT_EQ(a.status, 200) << "refused beyond the connection limit";
  printf("answered beside 2,100 idle connections in %.2f s\n", seconds_between(asked, steady::now()));

  // Every idle connection is closed by the service, unanswered, before the
  // busy handler is done (40 s): idle for the deadline, or to make room.
  size_t closed = 0;
  while (closed < idle.size() &&
         busy.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    closed += collect_closed(idle, 1000);
  }
  EXPECT_EQ(closed, idle.size()) << "idle connections left when the busy handler answered";
  double last_close = 0;
  for (const watched_connection& c : idle) {
    EXPECT_FALSE(c.answered);
    if (c.is_closed) last_close = std::max(last_close, seconds_between(started, c.closed));
  }
  // 1 busy + 2,100 idle + the operator's: at most one closed early for each
  // connection opened beyond the limit.
  const size_t early = closed_early(idle);
  EXPECT_LE(early, idle.size() + 1 + operator_requests - connection_limit);
  printf("%zu of %zu idle connections closed, %zu of them to make room, the last %.1f s after "
         "the start\n", closed, idle.size(), early, last_close);
  // Room again for an operator.
  EXPECT_EQ(http_request("GET", api("/ssh/keys"), "", false, 10).status, 200);

  http_answer finished = busy.get();
  double took = seconds_between(started, steady::now());
  EXPECT_EQ(finished.status, 200) << "the busy handler's answer was cut";
  EXPECT_GT(took, 35.0);
  printf("self-destruct answered %ld after %.1f s without a byte moving\n", finished.status, took);
  std::optional<service_end> end = s.wait_for_end(20000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGINT);  // powered off, as a self-destruct does
}

// 2,100 connections that each send one byte of a request every 5 s, and
// open a new connection at once whenever one is closed, keep every
// connection busy past the idle timeout and the connection limit full. The
// operator's requests are answered all the same, and each dripping
// connection is closed once its request is overdue.
TEST_F(HostileInput, SlowDripConnectionsNeverKeepOutAnOperator) {
  write_text_file(store, prefix + " " + good_key + "\n");
  start();
  raise_file_limit();
  // A request that would take far longer to drip than the test runs.
  const std::string request = "POST " + api("/ssh/keys") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(500, 's');
  constexpr size_t attackers = 2100;
  constexpr auto drip_interval = std::chrono::seconds(5);
  // Bounds of the attack loop, whatever happens.
  constexpr size_t max_reconnects = 200000;
  constexpr auto max_duration = std::chrono::seconds(120);

  std::mutex mutex;
  std::vector<watched_connection> dripping;  // every connection the attack made
  std::vector<size_t> sent;                  // bytes of `request` sent on each
  std::vector<steady::time_point> next_drip;
  std::vector<size_t> live;                  // indexes of those not yet closed
  auto open_one = [&]() -> bool {
    unique_fd fd = connect_to_service();
    if (!fd || send(fd.get(), request.data(), 1, MSG_NOSIGNAL) != 1) return false;
    const steady::time_point now = steady::now();
    dripping.push_back({std::move(fd), now, {}, false, false});
    sent.push_back(1);
    next_drip.push_back(now + drip_interval);
    live.push_back(dripping.size() - 1);
    return true;
  };
  for (size_t i = 0; i < attackers; ++i) ASSERT_TRUE(open_one()) << "connection " << i;
  const steady::time_point attack_start = steady::now();
  std::atomic<bool> stop{false};
  size_t reconnects = 0, failed_reconnects = 0;
  std::thread attack([&] {
    while (!stop && steady::now() - attack_start < max_duration) {
      std::lock_guard lock(mutex);
      std::vector<struct pollfd> polls;
      for (size_t index : live) polls.push_back({dripping[index].fd.get(), POLLIN, 0});
      poll(polls.data(), polls.size(), 50);
      const steady::time_point now = steady::now();
      std::vector<size_t> still;
      for (size_t j = 0; j < live.size(); ++j) {
        watched_connection& c = dripping[live[j]];
        if (polls[j].revents != 0) {
          char buffer[512];
          ssize_t got = recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) c.answered = true;
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            c.is_closed = true;
            c.closed = now;
            c.fd.reset();
            continue;
          }
        }
        size_t& n = sent[live[j]];
        if (now >= next_drip[live[j]] && n < request.size()) {
          if (send(c.fd.get(), request.data() + n, 1, MSG_NOSIGNAL) == 1) ++n;
          next_drip[live[j]] = now + drip_interval;
        }
        still.push_back(live[j]);
      }
      live = std::move(still);
      size_t to_open = attackers - live.size();
      // Paced (about 1,000 a second), so that the churn does not take the
      // whole machine.
      to_open = std::min<size_t>(to_open, 20);
      for (size_t k = 0; k < to_open && reconnects < max_reconnects; ++k) {
        ++reconnects;
        if (!open_one()) ++failed_reconnects;
      }
      if (to_open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The operator asks, again and again, while the attack runs past the
  // deadline of its first connections.
  std::vector<double> answer_seconds;
  int answered = 0;
  constexpr int operator_requests = 8;
  for (int i = 0; i < operator_requests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const steady::time_point asked = steady::now();
    http_answer a = http_request("GET", api("/ssh/keys"), "", false, 30);
    answer_seconds.push_back(seconds_between(asked, steady::now()));
    EXPECT_EQ(a.status, 200) << "request " << i << " refused or unanswered during the drip";
    if (a.status == 200) ++answered;
  }
  // Every one of the first connections is closed by the service, though
  // each kept sending: without the deadline, none would be.
  bool first_all_closed = false;
  while (!first_all_closed && steady::now() - attack_start < max_duration) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex);
    first_all_closed = true;
    for (size_t i = 0; i < attackers; ++i) first_all_closed = first_all_closed && dripping[i].is_closed;
  }
  stop = true;
  attack.join();
  EXPECT_TRUE(first_all_closed) << "dripping connections kept open";
  size_t closed = 0, answered_drips = 0;
  for (const watched_connection& c : dripping) {
    closed += c.is_closed ? 1 : 0;
    answered_drips += c.answered ? 1 : 0;
  }
  EXPECT_EQ(answered_drips, 0u) << "an incomplete request got an answer";
  EXPECT_LE(closed_early(dripping), dripping.size() + operator_requests - connection_limit);
  std::string times;
  for (double t : answer_seconds) times += (times.empty() ? "" : ", ") + std::to_string(t).substr(0, 5);
  printf("%d of %d operator requests answered beside %zu dripping connections (%s s); the "
         "attack opened %zu connections (%zu failed), the service closed %zu, %zu of them to make "
         "room\n",
         answered, operator_requests, attackers, times.c_str(), dripping.size() + failed_reconnects,
         failed_reconnects, closed, closed_early(dripping));
  dripping.clear();
  EXPECT_EQ(http_request("GET", api("/ssh/keys"), "", false, 10).status, 200);
  stop_through_fifo();  // under the sanitizers the leak check runs at this exit
}

// A request dripped one byte a second never lets the idle timeout end its
// connection; the deadline does, whatever the bytes say.
TEST_F(HostileInput, ARequestDrippedSlowerThanItsDeadlineIsCut) {
  write_text_file(store, prefix + " " + good_key + "\n");
  start();
  const std::string request =
      "GET " + api("/ssh/keys") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 's');
  std::vector<watched_connection> slow;
  for (int i = 0; i < 5; ++i) {
    unique_fd fd = connect_to_service();
    ASSERT_TRUE(fd);
    slow.push_back({std::move(fd), steady::now(), {}, false, false});
  }
  size_t sent = 0, closed = 0;
  // Bounded: a minute is six deadlines, and far less than dripping the
  // whole request would take.
  constexpr size_t most_bytes = 60;
  while (closed < slow.size() && sent < most_bytes) {
    for (watched_connection& c : slow) {
      if (!c.is_closed) send(c.fd.get(), request.data() + sent, 1, MSG_NOSIGNAL);
    }
    ++sent;
    const steady::time_point next = steady::now() + std::chrono::seconds(1);
    while (closed < slow.size() && steady::now() < next) {
      closed += collect_closed(slow, 200);
    }
  }
  EXPECT_EQ(closed, slow.size()) << "a dripped request kept its connection";
  EXPECT_LT(sent, most_bytes);
  for (const watched_connection& c : slow) {
    EXPECT_FALSE(c.answered);
    if (c.is_closed) {
      EXPECT_GE(seconds_between(c.opened, c.closed), request_deadline);
      printf("closed %.1f s after it was opened, %zu bytes dripped\n",
             seconds_between(c.opened, c.closed), sent);
    }
  }
  // The service says so; its line may come just after the closing, and on a
  // loaded machine the five may fall into two looks at the deadlines.
  const std::string said = " connections that sent no whole request within 10 s";
  auto cut_in_log = [&] {
    const std::string log = service->log();
    size_t total = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
      size_t number = log.rfind("closed ", at);
      if (number != std::string::npos) total += std::stoul(log.substr(number + 7, at - number - 7));
    }
    return total;
  };
  for (int i = 0; i < 100 && cut_in_log() < slow.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cut_in_log(), slow.size()) << service->log();
  EXPECT_EQ(http_request("GET", api("/ssh/keys"), "", false, 10).status, 200);
}

// Exactly as many connections as the limit allows are kept: the service
// is started with 200 descriptors, which allow 50, and only the 51st makes
// the one that has waited longest go.
TEST_F(HostileInput, TheConnectionLimitKeepsExactlyAsManyAsItSays) {
  service.emplace("prlimit", std::vector<std::string>{"--nofile=200:200", service_binary(),
                                                      "--root-device=/tmp/t/disk",
                                                      "--crypt-name=vault"},
                  "/tmp/t/service.log");
  ASSERT_TRUE(service->wait_until_listening()) << service->log();
  ASSERT_NE(service->log().find("connection limit 50,"), std::string::npos) << service->log();
  std::vector<watched_connection> idle;
  for (int i = 0; i < 50; ++i) {
    unique_fd fd = connect_to_service();
    ASSERT_TRUE(fd);
    idle.push_back({std::move(fd), steady::now(), {}, false, false});
  }
  // Far within the deadline: only a cut to make room would close one.
  size_t closed = 0;
  for (int i = 0; i < 4; ++i) closed += collect_closed(idle, 250);
  EXPECT_EQ(closed, 0u) << "a connection within the limit was closed";
  unique_fd one_more = connect_to_service();
  ASSERT_TRUE(one_more);
  for (int i = 0; i < 8 && closed == 0; ++i) closed += collect_closed(idle, 250);
  EXPECT_EQ(closed, 1u);
  EXPECT_TRUE(idle.front().is_closed) << "not the one that waited longest";
}

// A kept-alive connection's deadline counts from the end of its last
// answer: a second request 6 s after the first answer, 12 s after the
// connection opened, is answered.
TEST_F(HostileInput, AKeptAliveConnectionsNextRequestHasItsOwnDeadline) {
  write_text_file(store, "L1\n");
  start();
  unique_fd fd = connect_to_service();
  ASSERT_TRUE(fd);
  const std::string keep_alive =
      "GET /vessmark/v0/ssh/keys HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto ask = [&](const char* which) {
    ASSERT_EQ(send(fd.get(), keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(keep_alive.size())) << which;
    std::string got;
    const steady::time_point until = steady::now() + std::chrono::seconds(5);
    while (got.find("\r\n\r\n") == std::string::npos && steady::now() < until) {
      struct pollfd p = {fd.get(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[1024];
      ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << which << ": the connection was closed";
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << which << ": " << got;
  };
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ask("the first request");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ask("the second request");
}


}  // namespace
