// Real disks for the tests: LUKS1 images made with the cryptsetup tool (a
// forced low PBKDF count keeps them fast), xfs images and loop devices,
// and the log lines of the service's own functions called in-process.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service.h"

// A text as one word for the shell.
inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// What a shell command prints on standard output.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

inline void run_or_fail(const std::string& command) {
  ASSERT_EQ(run_shell(command), 0) << command;
}

// A LUKS1 container like the service's (aes-xts, 32-byte volume key, sha1),
// or with `cipher` as cryptsetup's options, with the passphrase of each
// listed slot.
inline void make_luks1(const std::string& path, const std::map<int, std::string>& slots,
                       const std::string& size = "4M",
                       const std::string& cipher = "--cipher aes-xts-plain64 --key-size 256") {
  ASSERT_FALSE(slots.empty());
  run_or_fail("rm -f " + shell_quote(path) + " && truncate -s " + size + " " + shell_quote(path));
  auto first = slots.begin();
  run_or_fail("printf %s " + shell_quote(first->second) +
              " | cryptsetup luksFormat --type luks1 " + cipher +
              " --hash sha1 --pbkdf-force-iterations 1000 --batch-mode --key-file=- --key-slot " +
              std::to_string(first->first) + " " + shell_quote(path));
  for (auto it = std::next(first); it != slots.end(); ++it) {
    std::string key_file = path + ".key";
    write_text_file(key_file, it->second);
    run_or_fail("printf %s " + shell_quote(first->second) +
                " | cryptsetup luksAddKey --pbkdf-force-iterations 1000 --key-file=- --new-key-slot " +
                std::to_string(it->first) + " " + shell_quote(path) + " " + shell_quote(key_file));
    unlink(key_file.c_str());
  }
}

inline void make_luks2(const std::string& path) {
  run_or_fail("rm -f " + shell_quote(path) + " && truncate -s 20M " + shell_quote(path) +
              " && printf x | cryptsetup luksFormat --type luks2 --pbkdf pbkdf2"
              " --pbkdf-force-iterations 1000 --batch-mode --key-file=- " + shell_quote(path));
}

// What vessmark.container takes for the container at `path`, told by
// other tools: its UUID, and the SHA-256 of its header's first 208 bytes
// (all but the key slots).
inline std::string container_pin(const std::string& path) {
  std::string uuid = shell_output("cryptsetup luksUUID " + shell_quote(path));
  std::string digest = shell_output("head -c 208 " + shell_quote(path) + " | sha256sum");
  if (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid + ":" + digest.substr(0, 64);
}

// Whether `passphrase` opens `slot` of the container at `path`.
inline bool passphrase_opens(const std::string& path, int slot, const std::string& passphrase) {
  return run_shell("printf %s " + shell_quote(passphrase) +
                   " | cryptsetup open --test-passphrase --key-file=- --key-slot " +
                   std::to_string(slot) + " " + shell_quote(path) + " 2>/dev/null") == 0;
}

// The slots that the header marks enabled.
inline std::vector<int> enabled_slots(const std::string& path) {
  std::vector<int> slots;
  std::string dump = shell_output("cryptsetup luksDump " + shell_quote(path) + " 2>/dev/null");
  for (int i = 0; i < 8; ++i) {
    if (dump.find("Key Slot " + std::to_string(i) + ": ENABLED") != std::string::npos) {
      slots.push_back(i);
    }
  }
  return slots;
}

// The PBKDF2 iterations of key slot `slot` of the container at `path`, as
// its header records them; 0 when it cannot be read.
inline uint32_t slot_iterations(const std::string& path, int slot) {
  std::string dump = shell_output("cryptsetup luksDump " + shell_quote(path) + " 2>/dev/null");
  size_t at = dump.find("Key Slot " + std::to_string(slot) + ": ENABLED");
  if (at == std::string::npos) return 0;
  at = dump.find("Iterations:", at);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(dump.substr(at + 11)));
}

// An xfs filesystem in an image file of `size` (sparse).
inline void make_xfs_image(const std::string& path, const std::string& size = "300M") {
  run_or_fail("rm -f " + shell_quote(path) + " && truncate -s " + size + " " + shell_quote(path) +
              " && mkfs.xfs -q " + shell_quote(path));
}

// An xfs filesystem smaller than mkfs.xfs makes outside xfsprogs' own
// test suite, which it tells by these three variables.
inline void make_small_xfs(const std::string& path, const std::string& size) {
  run_or_fail("rm -f " + shell_quote(path) + " && truncate -s " + size + " " + shell_quote(path) +
              " && TEST_DIR=/tmp TEST_DEV=" + shell_quote(path) + " QA_CHECK_FS=xfs mkfs.xfs -q " +
              shell_quote(path));
}

// An image attached to a free loop device, detached again on every path.
struct loop_device {
  std::string path;
  // `options`: more of losetup's, e.g. "-r" or "-o OFFSET --sizelimit SIZE".
  explicit loop_device(const std::string& image, const std::string& options = "") {
    path = shell_output("losetup -f --show " + options + " " + shell_quote(image));
    while (!path.empty() && path.back() == '\n') path.pop_back();
  }
  ~loop_device() {
    if (!path.empty()) run_shell("losetup -d " + path);
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
};

// A mount a test made at `at`, undone on every path. Detached lazily: a
// program started from below it (a shell that loads its libraries from an
// overlaid /usr/lib, a service still ending) keeps it busy, a plain
// unmount is then refused, and the next case's mount would stack on it
// until the kernel refuses to stack any more.
struct test_mount {
  std::string at;
  test_mount() = default;
  explicit test_mount(std::string point) : at(std::move(point)) {}
  ~test_mount() { release(); }
  test_mount(test_mount&& other) noexcept : at(std::exchange(other.at, {})) {}
  test_mount& operator=(test_mount&& other) noexcept {
    if (this != &other) {
      release();
      at = std::exchange(other.at, {});
    }
    return *this;
  }
  void release() {
    if (!at.empty()) {
      EXPECT_EQ(umount2(at.c_str(), MNT_DETACH), 0) << at << ": " << strerror(errno);
    }
    at.clear();
  }
};

// `command` (a shell line that mounts something at `at`), and the holder
// of that mount when it succeeded, an empty one otherwise.
inline test_mount mount_by(const std::string& command, const std::string& at) {
  return run_shell(command) == 0 ? test_mount(at) : test_mount();
}

// A block device node at `path` for the device `device` (a loop device):
// the root device under a name of the test's, whose partitions are then
// that name followed by 1 and 2. A link would be resolved to the loop
// device's own name.
inline void make_device_node(const std::string& device, const std::string& path) {
  run_or_fail("rm -f " + shell_quote(path) + " && mknod " + shell_quote(path) + " b $(stat -c '%Hr %Lr' " +
              shell_quote(device) + ")");
}

// Whether the mount table of process `pid` has something mounted at `point`.
inline bool mounted_at(pid_t pid, const std::string& point) {
  std::string mounts = read_text_file("/proc/" + std::to_string(pid) + "/mounts");
  // Every process has a root mount: an empty table means no such process.
  EXPECT_NE(mounts, "") << "no mount table for process " << pid;
  return mounts.find(" " + point + " ") != std::string::npos;
}

// The service's log lines, collected while the service's functions run in
// the test process.
struct log_line {
  unsigned long level;
  std::string text;
  bool operator==(const log_line&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const log_line& line) {
  const char* level = line.level == Y_LOG_LEVEL_ERROR     ? "ERROR"
                      : line.level == Y_LOG_LEVEL_WARNING ? "WARNING"
                      : line.level == Y_LOG_LEVEL_INFO    ? "INFO"
                                                          : "DEBUG";
  return out << level << ": " << line.text;
}

class captured_log {
 public:
  captured_log() {
    static std::once_flag opened;
    std::call_once(opened, [] {
      y_init_logs("vessmark-api", Y_LOG_MODE_CALLBACK, Y_LOG_LEVEL_DEBUG, nullptr, "tests");
      y_set_logs_callback(collect, nullptr, "tests");
    });
    std::lock_guard guard(mutex());
    current() = this;
  }
  ~captured_log() {
    std::lock_guard guard(mutex());
    current() = nullptr;
  }
  std::vector<log_line> lines() const {
    std::lock_guard guard(mutex());
    return lines_;
  }

 private:
  static void collect(void*, const char*, const time_t, const unsigned long level,
                      const char* message) {
    std::lock_guard guard(mutex());
    if (current() != nullptr) current()->lines_.push_back({level, message});
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static captured_log*& current() {
    static captured_log* c = nullptr;
    return c;
  }
  std::vector<log_line> lines_;
};

inline json_holder json_of(const std::string& text) {
  return json_holder(json_loads(text.c_str(), 0, nullptr));
}

// Cases against the real binary with its disk under /tmp/t: the root device
// "/tmp/t/disk" by default, so that the data partition is "/tmp/t/disk2".
class ServiceCases : public testing::Test {
 protected:
  void SetUp() override { run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t"); }
  void TearDown() override { stop(); }
  running_service& start(const std::string& root = "/tmp/t/disk") {
    stop();
    service.emplace(service_binary(),
                    std::vector<std::string>{"--root-device=" + root, "--crypt-name=vault",
                                             "--free-memory=" + std::to_string(free_memory)},
                    "/tmp/t/service.log");
    EXPECT_TRUE(service->wait_until_listening()) << service->log();
    return *service;
  }
  void stop() {
    if (service) {
      EXPECT_EQ(sanitizer_report(service->log()), "");
    }
    service.reset();
  }
  // A request, and what the service wrote while serving it.
  http_answer request(const std::string& method, const std::string& path, std::string& written,
                      const std::string& body = "", bool send_body = false) {
    size_t before = service->log().size();
    http_answer a = http_request(method, path, body, send_body);
    written = service->log().substr(before);
    return a;
  }
  std::optional<running_service> service;
  // The free memory the service counts on: the host's own figure moves with
  // whatever else runs there (its page cache above all), and the answers
  // that depend on it must not.
  uint64_t free_memory = uint64_t{8} << 30;
};
