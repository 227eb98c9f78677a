// Requests as an attacker with one SSH key, or any local process, would send
// them, against the real binary: control characters in keys, malformed
// escapes in URL parameters, bodies over the limit, form bodies, query
// strings, empty new passphrases, idle connections.
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "auxiliary/request_limits.h"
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

// Idle connections far beyond the old select() limit do not keep an
// operator out and are closed by the idle timeout; connections beyond the
// limit are refused at once; and a handler that works longer than the
// timeout without moving a byte still answers.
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
  auto started = std::chrono::steady_clock::now();
  auto seconds_since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  std::future<http_answer> busy = std::async(std::launch::async, [] {
    return http_request("POST", api("/encryption/selfdestruct"), "", false, 120);
  });

  // This process holds one end of every connection too.
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<unique_fd> idle;
  auto open_idle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      unique_fd fd = connect_to_service();
      ASSERT_TRUE(fd) << "connection " << idle.size();
      // Half of them stop in the middle of a request line.
      if (i % 2 == 0) {
        ASSERT_EQ(send(fd.get(), "GET /vess", 9, MSG_NOSIGNAL), 9);
      }
      idle.push_back(std::move(fd));
    }
  };
  open_idle(1100);
  auto opened = std::chrono::steady_clock::now();
  printf("RSS of the service with 1,100 idle connections: %ld KiB\n", rss_kib());
  http_answer a = http_request("GET", api("/ssh/keys"), "", false, 10);
  EXPECT_EQ(a.status, 200) << "no answer with 1,100 idle connections open";
  printf("answered beside 1,100 idle connections in %.2f s\n", seconds_since(opened));

  // Beyond the limit of 2,000 a connection is closed at once: refused, not kept waiting.
  open_idle(1000);
  auto full = std::chrono::steady_clock::now();
  a = http_request("GET", api("/ssh/keys"), "", false, 10);
  EXPECT_EQ(a.status, 0) << "answered beyond the connection limit";
  EXPECT_LT(seconds_since(full), 3.0) << "kept waiting beyond the connection limit";

  // Every idle connection is closed by the service within the timeout and a little.
  size_t closed = 0, at_once = 0;
  double last_close = 0;
  std::vector<bool> done(idle.size(), false);
  while (closed < idle.size() && seconds_since(opened) < 35) {
    std::vector<struct pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < idle.size(); ++i) {
      if (!done[i]) {
        polls.push_back({idle[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (size_t j = 0; j < polls.size(); ++j) {
      if (polls[j].revents == 0) continue;
      char byte;
      if (recv(polls[j].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        done[which[j]] = true;
        ++closed;
        last_close = seconds_since(opened);
        // Those beyond the limit are closed already when this loop starts,
        // however long opening them took on a loaded machine.
        if (seconds_since(full) < 3) ++at_once;
      }
    }
  }
  EXPECT_EQ(closed, idle.size());
  // 1 busy + 2,100 idle: the 101 beyond the limit at once, the rest by the timeout.
  EXPECT_GE(at_once, 95u);
  EXPECT_LE(at_once, 110u);
  EXPECT_GE(last_close, 15.0) << "closed before they were idle for the timeout";
  // Well before the service ends after the self-destruct, which closes them all.
  EXPECT_LT(last_close, 30.0);
  printf("%zu of %zu idle connections closed, %zu of them at once, the last %.1f s after they "
         "were opened\n", closed, idle.size(), at_once, last_close);
  // Room again for an operator.
  EXPECT_EQ(http_request("GET", api("/ssh/keys"), "", false, 10).status, 200);

  http_answer finished = busy.get();
  double took = seconds_since(started);
  EXPECT_EQ(finished.status, 200) << "the busy handler's answer was cut";
  EXPECT_GT(took, 35.0);
  printf("self-destruct answered %ld after %.1f s without a byte moving\n", finished.status, took);
  std::optional<service_end> end = s.wait_for_end(20000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGINT);  // powered off, as a self-destruct does
}

}  // namespace
