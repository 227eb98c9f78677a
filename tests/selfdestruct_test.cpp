// POST /encryption/selfdestruct against the real binary in its own pid
// namespace, where the power-off it asks for ends the namespace (SIGINT)
// instead of the machine.
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "containers.h"

namespace {

constexpr size_t wiped = 1052672;
const std::string data = "/tmp/t/disk2";

// The offset of the first byte that is not zero, or npos.
size_t first_non_zero(const std::string& bytes) { return bytes.find_first_not_of('\0'); }

class SelfDestruct : public ServiceCases {};

// Powered off: the namespace's init was ended by SIGINT.
void expect_power_off(running_service& s) {
  std::optional<service_end> end = s.wait_for_end();
  ASSERT_TRUE(end) << s.log();
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGINT);
  std::string log = s.log();
  EXPECT_NE(log.find("INFO: Stopping vessmark-api server..."), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: shutting down..."), std::string::npos) << log;
  EXPECT_EQ(log.find("rebooting..."), std::string::npos) << log;
}

TEST_F(SelfDestruct, DestroysEverySlotZeroesTheHeaderAndPowersOff) {
  struct row {
    const char* name;
    std::set<int> active;
    std::string body;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"three slots", {0, 3, 7}, "",
       {"DEBUG: keyslot 0 destroyed succesfully", "DEBUG: keyslot 3 destroyed succesfully",
        "DEBUG: keyslot 7 destroyed succesfully"}},
      {"any body is ignored", {1}, R"({"password": "passphrase 1"})",
       {"DEBUG: keyslot 1 destroyed succesfully"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The data partition is a block device, as on a machine: a loop device
    // over an image whose bytes behind the header must stay as they are.
    const std::string image = "/tmp/t/data.img";
    run_or_fail("rm -f " + data + " " + image);
    std::map<int, std::string> slots;
    for (int slot : r.active) slots[slot] = "passphrase " + std::to_string(slot);
    make_luks1(image, slots);
    run_or_fail("head -c 2097152 /dev/urandom | dd of=" + image +
                " bs=1M seek=2 conv=notrunc status=none");
    std::string before = read_text_file(image);
    std::optional<loop_device> loop(std::in_place, image);
    ASSERT_FALSE(loop->path.empty());
    run_or_fail("ln -s " + loop->path + " " + data);

    running_service& s = start();
    http_answer a = http_request("POST", api("/encryption/selfdestruct"), r.body, !r.body.empty());
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"status": "ok"})").get())) << a.body;
    expect_power_off(s);

    std::string log = s.log();
    for (const std::string& line : r.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    size_t overwriting = log.find("DEBUG: Overwriting start of data partition with zeroes");
    EXPECT_NE(overwriting, std::string::npos) << log;
    EXPECT_LT(log.find(r.lines.back()), overwriting);
    EXPECT_EQ(log.find("failed to destroy"), std::string::npos) << log;
    stop();

    loop.reset();
    std::string after = read_text_file(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(first_non_zero(after.substr(0, wiped)), std::string::npos);
    EXPECT_TRUE(after.substr(wiped) == before.substr(wiped)) << "the rest was changed";
    EXPECT_EQ(enabled_slots(image), std::vector<int>{});
  }
}

// A disk that refuses the overwrite: a read-only block device, which
// refuses every write at once, and one whose writes fail only when they
// reach it (a loop device over a file with a hole in the overwritten bytes
// on a full tmpfs), which only a flush of that device tells.
TEST_F(SelfDestruct, AFailedOverwriteIsAnsweredAndTheServiceGoesOn) {
  struct row {
    const char* name;
    std::string image;
    std::string loop_options;
    std::string make;  // a shell command run after the container is made
    std::vector<std::string> lines;
    // The key slots' answer afterwards: where the zeroes were written,
    // though not to the disk, what is read is zeroes.
    long keys_status;
  };
  const std::string full = "/tmp/t/full";
  // Key slot 7's key material, which no passphrase uses here.
  const std::string hole = "fallocate --punch-hole -o 921600 -l 126976 " + full + "/data.img";
  const row rows[] = {
      {"read-only", "/tmp/t/data.img", "-r", "",
       {"ERROR: failed to destroy keyslot 0", "ERROR: overwriting data device failed: return code 256"},
       200},
      {"its writes lost on the way", full + "/data.img", "",
       hole + " && (dd if=/dev/zero of=" + full + "/filler bs=4k status=none 2>/dev/null; true)",
       {"DEBUG: keyslot 2 destroyed succesfully",
        "ERROR: overwriting data device failed: return code 256"},
       500},
  };
  run_or_fail("mkdir -p " + full + " && mount -t tmpfs -o size=8M none " + full);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + data + " " + full + "/*");
    make_luks1(r.image, {{0, "passphrase 0"}, {2, "passphrase 2"}});
    if (!r.make.empty()) run_or_fail(r.make);
    std::string before = read_text_file(r.image);
    std::optional<loop_device> loop(std::in_place, r.image, r.loop_options);
    ASSERT_FALSE(loop->path.empty());
    run_or_fail("ln -s " + loop->path + " " + data);
    running_service& s = start();
    http_answer a = http_request("POST", api("/encryption/selfdestruct"));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(json_equal(a.json().get(),
                           json_of(R"({"error": "overwriting data device failed"})").get()))
        << a.body;
    std::string log = s.log();
    for (const std::string& line : r.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Still serving, and the disk was given back.
    http_answer keys = http_request("GET", api("/encryption/keys"));
    EXPECT_EQ(keys.status, r.keys_status) << keys.body;
    EXPECT_EQ(keys.body.find("another operation is in progress"), std::string::npos) << keys.body;
    EXPECT_FALSE(s.wait_for_end(0));
    EXPECT_EQ(s.log().find("Stopping vessmark-api server..."), std::string::npos);
    stop();
    loop.reset();
    if (!r.loop_options.empty()) {
      EXPECT_TRUE(read_text_file(r.image) == before);
    }
  }
  run_shell("umount " + full);
}

// The overwrite is held at a gate in front of the real head, so that the
// test decides how long the self-destruct holds the disk.
TEST_F(SelfDestruct, WhileItRunsEveryOtherDiskRequestIsRefusedAtOnce) {
  run_or_fail("mkdir -p /tmp/t/gate && touch /tmp/t/gate/closed");
  write_text_file("/tmp/t/gate/head",
                  "#!/bin/sh\n"
                  "touch /tmp/t/gate/waiting\n"
                  "while [ -e /tmp/t/gate/closed ]; do sleep 0.05; done\n"
                  "exec /usr/bin/head \"$@\"\n");
  run_or_fail("chmod 0755 /tmp/t/gate/head");
  make_luks1(data, {{0, "passphrase 0"}, {1, "passphrase 1"}});
  std::string path = getenv("PATH");
  setenv("PATH", ("/tmp/t/gate:" + path).c_str(), 1);
  running_service& s = start();
  setenv("PATH", path.c_str(), 1);

  auto destruct = std::async(std::launch::async, [] {
    return http_request("POST", api("/encryption/selfdestruct"));
  });
  for (int i = 0; i < 1000 && run_shell("test -e /tmp/t/gate/waiting") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(run_shell("test -e /tmp/t/gate/waiting"), 0) << s.log();

  const std::string body = R"({"password": "passphrase 0", "new-password": "x"})";
  struct row {
    std::string method, path;
    bool send_body;
    long status;
    std::string error;
  };
  const std::string busy = "another operation is in progress";
  const row rows[] = {
      {"GET", "/encryption", false, 500, busy},
      {"GET", "/encryption/keys", false, 500, busy},
      {"POST", "/encryption/keys", true, 500, busy},
      {"PUT", "/encryption/keys/0", true, 500, busy},
      {"DELETE", "/encryption/keys/1", true, 500, busy},
      {"POST", "/encryption/selfdestruct", false, 500, busy},
      // What needs no disk is answered as ever.
      {"DELETE", "/encryption/keys/abc", false, 400, "invalid url parameter `slot`"},
      {"POST", "/encryption/keys", false, 400, "missing password"},
      {"DELETE", "/encryption/keys/1", false, 400, "missing password"},
  };
  for (const row& r : rows) {
    http_answer a = http_request(r.method, api(r.path), r.send_body ? body : "", r.send_body);
    EXPECT_EQ(a.status, r.status) << r.method << ' ' << r.path;
    EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"error": ")" + r.error + R"("})").get()))
        << r.method << ' ' << r.path << ": " << a.body;
  }
  EXPECT_EQ(destruct.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  run_or_fail("rm /tmp/t/gate/closed");
  http_answer a = destruct.get();
  EXPECT_EQ(a.status, 200) << s.log();
  // Until the power-off nothing touches the disk again.
  // The framework serves for a second after the answer, so this is answered.
  http_answer late = http_request("GET", api("/encryption/keys"));
  EXPECT_EQ(late.status, 500) << s.log();
  EXPECT_TRUE(json_equal(late.json().get(), json_of(R"({"error": ")" + busy + R"("})").get()))
      << late.body;
  expect_power_off(s);
  EXPECT_EQ(first_non_zero(read_text_file(data).substr(0, wiped)), std::string::npos);
}

}  // namespace
