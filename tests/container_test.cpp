// The mount, measure and command helpers and the LUKS1 container
// operations, called in-process on real images, loop devices and mounts.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "containers.h"
#include "service/conversion/memory_store.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"

namespace {

using lines = std::vector<log_line>;

// Expected log lines are built with their level, so comparing whole vectors checks level, text,
// order and count at once.
log_line debug(const std::string& text) { return {Y_LOG_LEVEL_DEBUG, text}; }
log_line error(const std::string& text) { return {Y_LOG_LEVEL_ERROR, text}; }

// Every test starts from an empty /tmp/t, and nothing is removed afterwards. The path is fixed, so
// two runs at once would delete each other's files. A test must unmount what it mounted there: rm
// -rf would otherwise empty the mounted filesystem and then fail on the busy mount point.
class Disk : public testing::Test {
 protected:
  void SetUp() override { run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t"); }
};

TEST_F(Disk, PathExistsFollowsLinks) {
  // The dangling link exists as a directory entry but its target does not, so it must count as
  // missing; the link to /dev/null shows that a target need not be a regular file or directory.
  run_or_fail("ln -s /tmp/t/nowhere /tmp/t/dangling && ln -s /dev/null /tmp/t/device-link"
              " && mkdir /tmp/t/dir && touch /tmp/t/file");
  const std::pair<const char*, bool> rows[] = {
      {"/tmp/t/missing", false}, {"/tmp/t/dangling", false}, {"/tmp/t/device-link", true},
      {"/tmp/t/dir", true},      {"/tmp/t/file", true},      {"", false},
  };
  for (const auto& [path, exists] : rows) EXPECT_EQ(path_exists(path), exists) << path;
}

TEST_F(Disk, TemporaryMountMakesItsMountPointAndMountsReadWrite) {
  make_xfs_image("/tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  struct row {
    std::string device, mount_path, type;
    bool make_directory;
    int result;
  };
  // One loop device serves several rows, so a row that mounts has to unmount before the next
  // begins. The failing rows each break one thing: a type that does not match the xfs image, a
  // regular file where a mount needs a block device, and a mount point whose parent is absent,
  // which the helper does not create.
  const row rows[] = {
      {loop.path, "/tmp/t/new-point", "xfs", false, 0},
      {loop.path, "/tmp/t/old-point", "xfs", true, 0},
      {loop.path, "/tmp/t/wrong-type", "ext4", false, -1},
      {"/tmp/t/root.img", "/tmp/t/not-a-block-device", "xfs", false, -1},
      {loop.path, "/tmp/t/no/parent", "xfs", false, -1},
  };
  for (const row& r : rows) {
    if (r.make_directory) mkdir(r.mount_path.c_str(), 0755);
    captured_log log;
    EXPECT_EQ(temporary_mount(r.device.c_str(), r.mount_path.c_str(), r.type.c_str()), r.result)
        << r.mount_path;
    // The helper logs nothing even when it fails; the result is its whole report.
    EXPECT_EQ(log.lines(), lines{});
    EXPECT_EQ(mounted_at(getpid(), r.mount_path), r.result == 0) << r.mount_path;
    struct stat st;
    if (r.mount_path != "/tmp/t/no/parent") {
      ASSERT_EQ(stat(r.mount_path.c_str(), &st), 0) << r.mount_path;
      if (!r.make_directory) {
        // After a successful mount, stat sees the root directory of the xfs filesystem, 0755.
        // After a failed one it sees the bare mount point, which the helper made with 0700 and
        // leaves in place. The mask keeps the permission, set-id and sticky bits and drops the
        // file type.
        EXPECT_EQ(st.st_mode & 07777, r.result == 0 ? 0755u : 0700u) << r.mount_path;
      }
    }
    if (r.result == 0) {
      std::string options = shell_output("findmnt -no OPTIONS " + r.mount_path);
      // rfind with position 0 can match only at the start, so this reads as "starts with rw,".
      EXPECT_EQ(options.rfind("rw,", 0), 0u) << options;
      for (const char* flag : {"nodev", "noexec", "noatime"}) {
        EXPECT_NE(options.find(flag), std::string::npos) << flag << " in " << options;
      }
      // The absence of nosuid is part of the contract: set-id programs on the mounted filesystem
      // keep their effect.
      EXPECT_EQ(options.find("nosuid"), std::string::npos) << options;
      EXPECT_EQ(umount(r.mount_path.c_str()), 0);
    }
  }
}

TEST_F(Disk, FilesystemUsageIsWhatTheFilesystemCountsAsUsed) {
  make_xfs_image("/tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_EQ(temporary_mount(loop.path.c_str(), "/tmp/t/m", "xfs"), 0);
  // A fresh xfs filesystem already counts its own metadata as used, so only the difference from
  // this baseline says anything about the file.
  uint64_t before = filesystem_usage("/tmp/t/m");
  // sync makes xfs allocate the delayed blocks before usage is read again.
  run_or_fail("head -c 8388608 /dev/urandom > /tmp/t/m/file && sync");
  uint64_t after = filesystem_usage("/tmp/t/m/file");  // any path inside works
  EXPECT_GE(after - before, 8388608u);
  // The 8 MiB file may cost up to 1 MiB more in metadata. The subtraction is unsigned, so usage
  // that shrank would wrap to a huge number and fail here.
  EXPECT_LT(after - before, 8388608u + 1048576u);
  EXPECT_EQ(umount("/tmp/t/m"), 0);

  // Unmeasurable: the largest value, which never fits.
  EXPECT_EQ(filesystem_usage("/tmp/t/missing"), std::numeric_limits<uint64_t>::max());
  captured_log log;
  EXPECT_FALSE(filesystem_fits_in_memory("/tmp/t/missing", memory_safety_margin));
  lines got = log.lines();
  // The fixed indexes below need exactly four lines, hence an assertion that stops the test.
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], debug("file system usage: 18446744073709551615 bytes"));
  EXPECT_EQ(got[1], debug("the copy in memory takes up to 18446744073709551615 bytes (the used "
                          "bytes, its filesystem's log and the device's own)"));
  // Free memory differs from run to run, so its line is parsed instead of compared; a result of 2
  // means both numbers were read. The projected usage depends on it too, so only that line's
  // prefix is checked.
  unsigned long bytes = 0, megabytes = 0;
  ASSERT_EQ(sscanf(got[2].text.c_str(), "Free memory: %lu B, %lu MB", &bytes, &megabytes), 2)
      << got[2];
  EXPECT_EQ(got[2].level, Y_LOG_LEVEL_DEBUG);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(megabytes, bytes >> 20);  // whole mebibytes, rounded down
  EXPECT_EQ(got[3].text.rfind("projected memory usage: ", 0), 0u) << got[3];
}

// The copy in memory (an xfs filesystem on a RAM device) takes the tree's
// used bytes, its log (64 MiB), the device's table (1/128 of the device)
// and 16 MiB besides; the device has room for the tree and a quarter more,
// and 256 MiB, and at least 512 MiB.
TEST_F(Disk, TheCopyInMemoryNeedsTheUsedBytesAndWhatItsFilesystemTakes) {
  constexpr uint64_t mib = uint64_t{1} << 20, gib = uint64_t{1} << 30;
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  struct row {
    uint64_t used, device, needs;
  };
  // With 204 MiB used, the device would be 204 + 51 + 256 = 511 MiB, so the 512 MiB minimum
  // applies, and the need is 204 + 64 + 16 + 512/128 = 288 MiB. With 206 MiB used the sum is 513.5
  // MiB, rounded up to 514. The last row must stay at the maximum: a sum that wrapped around would
  // turn an unmeasurable tree into a small one that fits.
  const row rows[] = {
      {0, 512 * mib, 84 * mib},
      {200 * mib, 512 * mib, 284 * mib},
      {204 * mib, 512 * mib, 288 * mib},  // still the least device
      {206 * mib, 514 * mib, 206 * mib + 80 * mib + 514 * mib / 128},
      {1 + 205 * mib, 513 * mib, 1 + 205 * mib + 80 * mib + 513 * mib / 128},  // whole MiB
      {3 * gib, 4 * gib, 3 * gib + 80 * mib + 32 * mib},
      {most, most, most},  // unmeasured: never fits
  };
  for (const row& r : rows) {
    EXPECT_EQ(memory_store_device_bytes(r.used), r.device) << r.used;
    EXPECT_EQ(memory_store_needs(r.used), r.needs) << r.used;
  }
}

TEST_F(Disk, FitIsAtMostTheMarginOfFreeMemory) {
  struct row {
    uint64_t size, memory;
    bool fits;
  };
  // The first two rows place the margin at 0.9: 900/1000 passes and 901/1000 does not. Dividing by
  // zero memory gives infinity for 1/0 and NaN for 0/0. Since NaN compares false with everything,
  // the check has to ask whether the ratio is within the margin, not whether it exceeds it. The
  // last row has ratio 1, above the margin.
  const row rows[] = {
      {900, 1000, true},  // the ratio equals the margin
      {901, 1000, false},
      {0, 1000, true},
      {1, 0, false},  // infinite
      {0, 0, false},  // not a number
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(fits_in_memory(r.size, r.memory, memory_safety_margin), r.fits)
        << r.size << " of " << r.memory;
  }
}

TEST_F(Disk, CommandStepLogsTheRawStatusOfTheShell) {
  struct row {
    // Holds the progress text, the failure text and an optional flag that also logs the command. A
    // null progress text logs nothing at the start.
    command_step_lines texts;
    std::string command;
    int status;
    lines logged;
  };
  // The status is the raw wait status, with the exit code in the high byte: exit 2 gives 2 * 256 =
  // 512, and exit 1 gives 256.
  const row rows[] = {
      {{"step one", "step one failed"}, "true", 0, {debug("step one")}},
      {{"step two", "step two failed"}, "exit 2", 512,
       {debug("step two"), error("step two failed: return code 512")}},
      {{nullptr, "no progress"}, "exit 1", 256, {error("no progress: return code 256")}},
      // A failure text is text, not a format.
      {{nullptr, "disk 100% full"}, "exit 1", 256, {error("disk 100% full: return code 256")}},
      // A shell line: redirections, ";" and wildcards work.
      {{"shell", "shell failed", true},
       "echo a > /tmp/t/f; test -s /tmp/t/[f]", 0,
       {debug("shell"), debug("command: echo a > /tmp/t/f; test -s /tmp/t/[f]")}},
  };
  for (const row& r : rows) {
    captured_log log;
    // The command goes through "%s" so that a percent sign in it would not be read as a
    // conversion.
    EXPECT_EQ(command_step(r.texts, "%s", r.command.c_str()), r.status) << r.command;
    EXPECT_EQ(log.lines(), r.logged) << r.command;
  }
  captured_log log;
  // Here the format does take an argument: the shell runs "exit 3", and 3 * 256 = 768.
  EXPECT_EQ(command_step({nullptr, "formatted"}, "exit %d", 3), 768);
  EXPECT_EQ(log.lines(), lines{error("formatted: return code 768")});
}

class Containers : public Disk {};

TEST_F(Containers, OpeningAcceptsLuks1Only) {
  make_luks1("/tmp/t/luks1", {{0, "pw"}});
  // A LUKS2 image carries a valid LUKS header, so its refusal shows that the loader asks for
  // version 1 specifically.
  make_luks2("/tmp/t/luks2");
  run_or_fail("truncate -s 4M /tmp/t/zeros && mkdir /tmp/t/dir");
  struct row {
    std::string path;
    int result;            // 2: any negative code
    std::string failure;   // what the caller is handed to log
    lines probe;           // what is_encrypted_device logs
  };
  const std::string missing = "device does not exist: /tmp/t/missing.";
  // For a missing device the same text travels two ways: container_initialise hands it back in the
  // failure, while is_encrypted_device logs it itself. The other refusals leave the probe silent,
  // since "not a container" is an ordinary answer for it.
  const row rows[] = {
      {"/tmp/t/missing", -ENOENT, missing, {error(missing)}},
      {"/tmp/t/zeros", 2, "crypt_load() failed on device /tmp/t/zeros.", {}},
      {"/tmp/t/luks2", 2, "crypt_load() failed on device /tmp/t/luks2.", {}},
      {"/tmp/t/dir", 2, "", {}},
      {"/tmp/t/luks1", 0, "", {}},
  };
  for (const row& r : rows) {
    {
      // This block ends the first log capture and releases the crypt context before the probe
      // opens the same path, so each call's lines are checked separately.
      captured_log log;
      crypt_holder cd;
      container_failure failure;
      int result = container_initialise(cd, r.path.c_str(), failure);
      if (r.result == 2) {
        EXPECT_LT(result, 0) << r.path;
      } else {
        EXPECT_EQ(result, r.result) << r.path;
      }
      // The holder is filled exactly when the call succeeds.
      EXPECT_EQ(cd != nullptr, result == 0) << r.path;
      if (r.path == "/tmp/t/dir") {
        // crypt_init or crypt_load refuses a directory; either says so.
        EXPECT_NE(failure.line, "") << r.path;
      } else {
        EXPECT_EQ(failure.line, r.failure) << r.path;
      }
      EXPECT_EQ(log.lines(), lines{}) << r.path;  // the caller logs
    }
    captured_log log;
    EXPECT_EQ(is_encrypted_device(r.path.c_str()), r.result == 0) << r.path;
    EXPECT_EQ(log.lines(), r.probe) << r.path;
  }
}

TEST_F(Containers, UnlockRefusesAMissingDeviceAndOneWithoutAContainer) {
  run_or_fail("truncate -s 4M /tmp/t/zeros");
  struct row {
    std::string path;
    int result;
    std::string failure;
  };
  // Both rows fail before any activation, so this test needs no device-mapper.
  const row rows[] = {
      {"/tmp/t/missing", -ENOENT, "device does not exist: /tmp/t/missing."},
      {"/tmp/t/zeros", -EINVAL, "crypt_load() failed on device /tmp/t/zeros."},
  };
  for (const row& r : rows) {
    captured_log log;
    container_failure failure;
    int result = encryption_unlock(r.path.c_str(), "vault", "first", failure);
    EXPECT_EQ(result, r.result) << r.path;
    // No passphrase has been tried yet, so the code must not read as a wrong one: another
    // passphrase could not help.
    EXPECT_FALSE(wrong_passphrase(result)) << r.path;
    EXPECT_EQ(failure.line, r.failure) << r.path;
    EXPECT_EQ(log.lines(), lines{}) << r.path;
  }
}

TEST_F(Containers, UnlockChecksThePassphraseOfEverySlot) {
  // Without device-mapper the library refuses every activation before it
  // tries a passphrase.
  if (read_text_file("/proc/misc").find(" device-mapper\n") == std::string::npos) {
    // The name is searched for with its leading space and trailing newline so that only a whole
    // entry in /proc/misc matches.
    GTEST_SKIP() << "no device-mapper in this kernel; which passphrase opens which key slot is "
                    "checked in the VM (vm_workflows_slots)";
  }
  // The used slots have gaps between them, and slot 5 holds an empty passphrase, which is a real
  // key here and not a sign that none was given.
  make_luks1("/tmp/t/disk2", {{0, "first"}, {3, "fourth"}, {5, ""}});
  // "firs" is a prefix of a valid passphrase and must fail, so the full length counts. "fourth"
  // opens slot 3 alone, so the unlock cannot stop at slot 0.
  const struct {
    std::string password;
    int result;
  } rows[] = {
      {"wrong", -EPERM},
      {"firs", -EPERM},
      {"first", 0},
      {"fourth", 0},  // a slot other than the first
      {"", 0},        // reaches the library with length 0
  };
  for (const auto& r : rows) {
    captured_log log;
    container_failure failure;
    int result = encryption_unlock("/tmp/t/disk2", "vault", r.password.c_str(), failure);
    EXPECT_EQ(result, r.result) << r.password;
    if (r.result != 0) {
      EXPECT_TRUE(wrong_passphrase(result)) << r.password;
      EXPECT_EQ(failure.line, "Device vault activation failed.") << r.password;
      EXPECT_EQ(log.lines(), lines{}) << r.password;
      // Nothing was activated, so there is nothing to lock.
      continue;
    }
    ASSERT_EQ(log.lines().size(), 4u) << r.password;
    EXPECT_EQ(log.lines()[0], debug("LUKS device /dev/mapper/vault is active."));
    EXPECT_EQ(log.lines()[1], debug("\tcipher used: aes"));
    EXPECT_EQ(log.lines()[2], debug("\tcipher mode: xts-plain64"));
    // The mapping has to be gone before the next row, which activates the same name; a name still
    // in use would be refused whatever the passphrase.
    EXPECT_EQ(encryption_lock("vault", failure), 0);
  }
}

TEST_F(Containers, LockRefusesANameThatIsNotActive) {
  captured_log log;
  container_failure failure;
  int result = encryption_lock("vessmark-test-none", failure);
  EXPECT_LT(result, 0);
  // -EPERM is -1 and reads as a wrong passphrase, so a bare -1 for an inactive name would mislead
  // the caller.
  EXPECT_FALSE(wrong_passphrase(result));
  EXPECT_EQ(failure.line, "crypt_init_by_name() failed for vessmark-test-none.");
  EXPECT_EQ(log.lines(), lines{});
}

// A container still in use cannot be deactivated: its own named result,
// never the one that reads as a wrong passphrase, though the log line shows
// the -1 it always has.
TEST_F(Containers, CreateFormatsTheServicesContainer) {
  // A block device too small for the header; a regular file would grow.
  run_or_fail("truncate -s 4M /tmp/t/disk2 && truncate -s 512K /tmp/t/small.img");
  loop_device small("/tmp/t/small.img");
  ASSERT_FALSE(small.path.empty());
  struct row {
    std::string path;
    bool created;
    std::string failure;
    lines logged;  // its DEBUG progress
  };
  // The rows stop at successive stages: the first fails at crypt_init and logs nothing, the second
  // attaches and then fails to format, and the third formats and adds its key slot. The log shows
  // how far each one got.
  const row rows[] = {
      {"/tmp/t/no/disk2", false, "crypt_init() failed for /tmp/t/no/disk2.", {}},
      {small.path, false, "crypt_format() failed on device " + small.path,
       {debug("Context is attached to block device " + small.path + ".")}},
      {"/tmp/t/disk2", true, "",
       {debug("Context is attached to block device /tmp/t/disk2."),
        debug("The first keyslot is initialized.")}},
  };
  for (const row& r : rows) {
    captured_log log;
    container_failure failure;
    int result = create_encrypted_device(r.path.c_str(), "the first one", failure);
    if (r.created) {
      EXPECT_EQ(result, 0);
    } else {
      // The exact code comes from the library, so only its sign is checked.
      EXPECT_LT(result, 0) << r.path;
    }
    EXPECT_EQ(failure.line, r.failure) << r.path;
    EXPECT_EQ(log.lines(), r.logged) << r.path;
  }
  // The LUKS1 header: magic, version, then the cipher, mode and hash
  // names (32 bytes each, NUL-padded), the payload offset and the key size.
  std::string header = read_text_file("/tmp/t/disk2").substr(0, 112);
  ASSERT_EQ(header.size(), 112u);
  // c_str() makes the new string end at the first NUL, which drops the padding.
  auto text_at = [&header](size_t at) { return std::string(header.c_str() + at); };
  // The explicit length keeps the NUL inside the literal; without it the string would end before
  // the version, a big-endian 1.
  EXPECT_EQ(header.substr(0, 8), std::string("LUKS\xba\xbe\0\1", 8));
  EXPECT_EQ(text_at(8), "aes");
  EXPECT_EQ(text_at(40), "xts-plain64");
  EXPECT_EQ(text_at(72), "sha1");
  EXPECT_EQ(header.substr(108, 4), std::string("\0\0\0\x20", 4));  // 32-byte volume key
  EXPECT_EQ(enabled_slots("/tmp/t/disk2"), std::vector<int>{0});
  EXPECT_TRUE(passphrase_opens("/tmp/t/disk2", 0, "the first one"));
  // One character short of the passphrase must not open the slot.
  EXPECT_FALSE(passphrase_opens("/tmp/t/disk2", 0, "the first on"));
  EXPECT_TRUE(is_encrypted_device("/tmp/t/disk2"));
  EXPECT_GE(slot_iterations("/tmp/t/disk2", 0), keyslot_least_iterations);
}

// A slow machine's benchmark does not make a cheap key slot.
TEST(KeySlotCost, TheIterationsAreTheBenchmarksButNeverBelowTheFloor) {
  // The floor itself is pinned, so lowering the constant fails here even if the function still
  // honours it.
  EXPECT_EQ(keyslot_least_iterations, 1000000u);
  EXPECT_GE(keyslot_iteration_ms, 1000u);
  // The result is the larger of benchmark and floor: 89406 is raised to 1000000, while 2766691
  // passes unchanged. 999999 and 1000000 sit on either side of the boundary.
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 1000000}, {89406, 1000000}, {999999, 1000000}, {1000000, 1000000}, {2766691, 2766691},
  };
  for (const auto& [benchmarked, used] : rows) {
    EXPECT_EQ(keyslot_iterations(benchmarked), used) << benchmarked;
  }
}

}  // namespace
