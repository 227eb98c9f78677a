// The SSH key endpoints against the real service and the sandbox's
// /root/.ssh/authorized_keys.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "test_keys.h"

namespace {

// The tests write and read this file directly, beside the service, so each check compares the
// exact bytes on disk and not just the answer.
const std::string store = "/root/.ssh/authorized_keys";
// The text expected in front of a key that came in through the API. One space stands between it
// and the key, so callers write prefix + " " + key.
const std::string prefix = "command=\"cd / && /usr/bin/vessmark-client\"";

// The JSON encoder escapes what the key holds, so a key ending in a newline still makes a valid
// body. The result is copied into the returned string before the temporary holder goes away at the
// end of the statement.
std::string key_body(const std::string& key) {
  json_holder body(json_pack("{ss}", "ssh-key", key.c_str()));
  return text_holder(json_dumps(body.get(), 0)).get();
}

class SshKeys : public testing::Test {
 protected:
  // The unmount comes first because a tmpfs left on the directory by an interrupted run would keep
  // rm from removing it. With nothing mounted it fails, and that result is ignored on purpose. The
  // service is not started here, so that a test can put its store in place first.
  void SetUp() override {
    umount("/root/.ssh");
    run_shell("rm -rf /root/.ssh && mkdir -m 0700 /root/.ssh");
  }
  // The log is read while the service object still exists, and the service is ended before the
  // unmount, since a process with files open there would keep the mount busy.
  void TearDown() override {
    if (service) {
      EXPECT_EQ(sanitizer_report(service->log()), "");
    }
    service.reset();
    umount("/root/.ssh");
  }
  void start() {
    service.emplace(service_binary(),
                    std::vector<std::string>{"--root-device=/tmp/none", "--crypt-name=t"},
                    "/tmp/ssh-service.log");
    ASSERT_TRUE(service->wait_until_listening()) << service->log();
  }
  // The answer must be an object with this one member and no other. A member that is missing or
  // not a string yields a null value, which EXPECT_STREQ reports as a mismatch. The value points
  // into the parsed JSON, so it is compared while the holder is alive.
  static void expect_answer(const http_answer& a, long status, const char* member,
                            const char* text) {
    EXPECT_EQ(a.status, status) << a.body;
    json_holder json = a.json();
    ASSERT_TRUE(json) << a.body;
    EXPECT_EQ(json_object_size(json.get()), 1u) << a.body;
    const char* value = json_string_value(json_object_get(json.get(), member));
    EXPECT_STREQ(value, text) << a.body;
  }
  // Empty until start() is called; TearDown allows for a test that stopped before that.
  std::optional<running_service> service;
};

TEST_F(SshKeys, ListingShowsNonEmptyLinesByNumber) {
  write_text_file(store, "ssh-ed25519 A one\n\nssh-ed25519 B three\n");
  start();
  http_answer a = http_request("GET", api("/ssh/keys"));
  EXPECT_EQ(a.status, 200);
  json_holder expected(
      json_loads(R"({"ssh-keys": {"1": "ssh-ed25519 A one", "3": "ssh-ed25519 B three"}})", 0, nullptr));
  json_holder got = a.json();
  EXPECT_TRUE(json_equal(got.get(), expected.get())) << a.body;
}

TEST_F(SshKeys, WritesKeepIdsAndAddTheForcedCommand) {
  write_text_file(store, "L1\n\nL3");
  start();
  // send_body tells a request without a body from one whose body is merely empty or wrong.
  struct row {
    const char* method;
    std::string path;
    std::string body;
    bool send_body;
    long status;
    const char* member;
    const char* text;
    std::string store_after;
  };
  // The second POST sends this whole line as the key, and the store must then hold the prefix once
  // on that line, not twice.
  const std::string k = prefix + " " + key_a;
  const std::string xy = prefix + " " + key_b;
  // The rows run in order on one store, so each store_after builds on the row before; a row added
  // or moved changes the expectations below it. With five lines, ids 0, -1 and 9 are answered ok
  // and change nothing, while id 6, the one right after the last line, appends, here without a
  // closing newline. 4294967297 is 2^32 + 1 and would turn into id 1 if it were cut to 32 bits.
  const row rows[] = {
      // A last line without newline does not swallow the appended key.
      {"POST", api("/ssh/keys"), key_body(key_a), true, 200, "status", "ok",
       "L1\n\nL3\n" + k + "\n"},
      {"POST", api("/ssh/keys"), key_body(k), true, 200, "status", "ok",
       "L1\n\nL3\n" + k + "\n" + k + "\n"},
      {"PUT", api("/ssh/keys/2"), key_body(key_b + "\n"), true, 200, "status", "ok",
       "L1\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"DELETE", api("/ssh/keys/1"), "", false, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"DELETE", api("/ssh/keys/1"), "", false, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"PUT", api("/ssh/keys/0"), key_body(key_c), true, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"PUT", api("/ssh/keys/-1"), key_body(key_c), true, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"PUT", api("/ssh/keys/9"), key_body(key_c), true, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      // An empty key would be a line of the forced command alone.
      {"PUT", api("/ssh/keys/6"), key_body(""), true, 400, "error", "empty ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"POST", api("/ssh/keys"), key_body(""), true, 400, "error", "empty ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"POST", api("/ssh/keys"), key_body("  \n"), true, 400, "error", "empty ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n"},
      {"PUT", api("/ssh/keys/6"), key_body(key_c + " six"), true, 200, "status", "ok",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"POST", api("/ssh/keys"), "", false, 400, "error", "missing ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"POST", api("/ssh/keys"), R"({"ssh-key": 5})", true, 400, "error", "missing ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"PUT", api("/ssh/keys/2"), "[1]", true, 400, "error", "missing ssh-key",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"PUT", api("/ssh/keys/abc"), "", false, 400, "error", "invalid url parameter `id`",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"DELETE", api("/ssh/keys/4294967297"), "", false, 400, "error", "invalid url parameter `id`",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
      {"DELETE", api("/ssh/keys/+1x"), "", false, 400, "error", "invalid url parameter `id`",
       "\n" + xy + "\nL3\n" + k + "\n" + k + "\n" + prefix + " " + key_c + " six"},
  };
  for (const row& r : rows) {
    http_answer a = http_request(r.method, r.path, r.body, r.send_body);
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body);
    expect_answer(a, r.status, r.member, r.text);
    // Compared after refused requests too, which shows that a 400 leaves the file as it was.
    EXPECT_EQ(read_text_file(store), r.store_after);
  }
  EXPECT_NE(service->log().find("WARNING: invalid url parameter `id`: abc"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone after all
  // the rewrites.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SshKeys, MissingStoreAndMissingDirectory) {
  start();
  expect_answer(http_request("GET", api("/ssh/keys")), 500, "error", "error reading authorized_keys");
  expect_answer(http_request("PUT", api("/ssh/keys/1"), key_body(key_a), true), 500, "error",
                "error opening authorized_keys");
  expect_answer(http_request("DELETE", api("/ssh/keys/1")), 500, "error",
                "error opening authorized_keys");
  // The failed PUT and DELETE must not have created the file. This has to be checked before the
  // POST below, which does create it.
  EXPECT_NE(access(store.c_str(), F_OK), 0);
  // POST creates a missing store.
  expect_answer(http_request("POST", api("/ssh/keys"), key_body(key_a), true), 200, "status", "ok");
  EXPECT_EQ(read_text_file(store), prefix + " " + key_a + "\n");

  run_shell("rm -rf /root/.ssh");
  expect_answer(http_request("POST", api("/ssh/keys"), key_body(key_a), true), 500, "error",
                "error opening authorized_keys");
  // Even without a body the answer is the open error and not "missing ssh-key": with the directory
  // gone, the failure to open is what gets reported.
  expect_answer(http_request("POST", api("/ssh/keys")), 500, "error", "error opening authorized_keys");
  std::string log = service->log();
  // The newline in the pattern keeps this from matching the longer "for reading" and "for writing"
  // messages, which begin with the same words.
  EXPECT_NE(log.find("ERROR: Could not open authorized_keys file\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Could not open authorized_keys file for reading"), std::string::npos);
  EXPECT_NE(log.find("ERROR: Could not open authorized_keys file for writing"), std::string::npos);
}

// Deleting empties a line instead of removing it, so ids 1 to 10 keep their meaning in whatever
// order the requests are served. The result is 10 blank lines followed by 20 new keys in any
// order.
TEST_F(SshKeys, ParallelWritesLoseAndMixNothing) {
  std::string original;
  for (int i = 1; i <= 10; ++i) original += "old-" + std::to_string(i) + "\n";
  write_text_file(store, original);
  start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The counter is captured by value, as the loop goes on changing it while the thread runs.
    threads.emplace_back([i] {
      http_answer a = http_request("POST", api("/ssh/keys"), key_body(key_a + " new-" + std::to_string(i)), true);
      EXPECT_EQ(a.status, 200) << a.body;
    });
  }
  for (int id = 1; id <= 10; ++id) {
    threads.emplace_back([id] {
      http_answer a = http_request("DELETE", api("/ssh/keys/" + std::to_string(id)));
      EXPECT_EQ(a.status, 200) << a.body;
    });
  }
  for (std::thread& t : threads) t.join();

  std::string content = read_text_file(store);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::vector<std::string> lines;
  size_t start_at = 0, newline;
  // Collects the text before each newline. A tail without a newline would be left out, which is
  // why the last character is checked above.
  while ((newline = content.find('\n', start_at)) != std::string::npos) {
    lines.push_back(content.substr(start_at, newline - start_at));
    start_at = newline + 1;
  }
  // Fatal, because the indexing and the begin() + 10 below need the lines to be there.
  ASSERT_EQ(lines.size(), 30u) << content;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i], "") << content;
  std::set<std::string> added(lines.begin() + 10, lines.end());
  for (int i = 0; i < 20; ++i) {
    // Whole lines are looked up, so " new-1" is not mistaken for " new-10". Twenty different keys
    // found among twenty lines leave no room for a duplicate or a mixed line.
    EXPECT_EQ(added.count(prefix + " " + key_a + " new-" + std::to_string(i)), 1u) << content;
  }
}

// The store keeps at most 100 keys in 128 KiB: a write past either is
// refused with a clear error, and deleting makes room again.
TEST_F(SshKeys, AFullStoreRefusesNewKeysAndDeletingMakesRoom) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += prefix + " " + key_a + " " + std::to_string(i) + "\n";
  write_text_file(store, hundred);
  start();
  // This error carries a "detail" member as well, so expect_answer, which wants a single member,
  // does not fit.
  auto expect_full = [&](const http_answer& a, const std::string& unchanged) {
    EXPECT_EQ(a.status, 500) << a.body;
    json_holder json = a.json();
    EXPECT_STREQ(json_string_value(json_object_get(json.get(), "error")), "too many ssh keys");
    EXPECT_STREQ(json_string_value(json_object_get(json.get(), "detail")),
                 "the initrd's authorized_keys holds at most 100 keys in 128 KiB; delete a key "
                 "first (`ssh-keys delete ID`)");
    EXPECT_EQ(read_text_file(store), unchanged);
  };
  expect_full(http_request("POST", api("/ssh/keys"), key_body(key_b), true), hundred);
  // Id 101 is the line right after the last, where a PUT would add a key, so it meets the same
  // limit as a POST.
  expect_full(http_request("PUT", api("/ssh/keys/101"), key_body(key_b), true), hundred);
  // Replacing a key leaves the count at 100 and is allowed in a full store.
  expect_answer(http_request("PUT", api("/ssh/keys/7"), key_body(key_b), true), 200, "status", "ok");
  expect_answer(http_request("DELETE", api("/ssh/keys/1")), 200, "status", "ok");
  expect_answer(http_request("POST", api("/ssh/keys"), key_body(key_c), true), 200, "status", "ok");
  const std::string again = read_text_file(store);
  expect_full(http_request("POST", api("/ssh/keys"), key_body(key_c), true), again);

  // Bytes: a store grown past them outside the service.
  const std::string huge = std::string(130 * 1024, 'x') + "\n";
  // 130 KiB in one line is over the 128 KiB limit with a count far below 100, so the size alone
  // causes the refusal.
  write_text_file(store, huge);
  expect_full(http_request("POST", api("/ssh/keys"), key_body(key_b), true), huge);
  expect_answer(http_request("DELETE", api("/ssh/keys/1")), 200, "status", "ok");
  expect_answer(http_request("POST", api("/ssh/keys"), key_body(key_b), true), 200, "status", "ok");
  EXPECT_EQ(read_text_file(store), "\n" + prefix + " " + key_b + "\n");
}

TEST_F(SshKeys, AFullDiskIsAnErrorAndTheStoreStaysIntact) {
  // A small file system of its own can be filled without touching the rest of the sandbox;
  // TearDown unmounts it.
  ASSERT_EQ(mount("tmpfs", "/root/.ssh", "tmpfs", 0, "size=64k,mode=0700"), 0);
  std::string original;
  for (int i = 0; i < 50; ++i) original += prefix + " ssh-ed25519 AAAA" + std::to_string(i) + "\n";
  write_text_file(store, original);
  // Without a count dd writes until the file system is full, so it ends with an error that is
  // expected and discarded. The store is written before this, while there is still room.
  run_shell("dd if=/dev/zero of=/root/.ssh/filler bs=4k 2>/dev/null");
  start();
  const std::string big = key_body(key_a + " " + std::string(800, 'k'));
  for (const char* method : {"POST", "PUT"}) {
    std::string path = std::string(method) == "POST" ? api("/ssh/keys") : api("/ssh/keys/2");
    http_answer a = http_request(method, path, big, true);
    EXPECT_EQ(a.status, 500) << method << ' ' << a.body;
    EXPECT_EQ(read_text_file(store), original) << method;
    // A failed write must not leave its temporary file next to the store either.
    EXPECT_NE(access((store + ".tmp").c_str(), F_OK), 0);
  }
  // Space again: the same requests succeed.
  unlink("/root/.ssh/filler");
  expect_answer(http_request("POST", api("/ssh/keys"), big, true), 200, "status", "ok");
}

}  // namespace
