// The copy back's direct writes of large files, onto a real xfs on a loop
// device: bytes and sizes around the block size, the chunk and the
// threshold; holes that stay holes; owner, set-id bits, a capability, ACLs,
// extended attributes and nanosecond times; what is left to cp; a
// filesystem without direct I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "containers.h"
#include "service/conversion/copy_check.h"
#include "service/conversion/direct_copy.h"
#include "service/conversion/tree_copy.h"

namespace {

// Both xfs on loop devices, as the copy in memory and the new root are:
// xfs lists an ACL twice, as system.posix_acl_* and as its own
// trusted.SGI_ACL_* form, which only another xfs shows alike.
const std::string source = "/tmp/t/source";
const std::string target = "/tmp/t/xfs";

// The data runs of a file, from SEEK_DATA and SEEK_HOLE.
std::vector<std::pair<off_t, off_t>> data_runs(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> runs;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return {{-1, -1}};
  for (off_t at = 0; at < st.st_size;) {
    off_t data = lseek(fd.get(), at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    runs.emplace_back(data, hole);
    at = hole;
  }
  return runs;
}

// Every block the copy holds as data is data in the original too (within
// the block the original's run starts or ends in).
void expect_no_hole_filled(const std::string& original, const std::string& copy) {
  auto from = data_runs(original);
  for (auto [start, end] : data_runs(copy)) {
    bool inside = false;
    for (auto [s, e] : from) {
      off_t block = static_cast<off_t>(direct_copy_alignment);
      if (start >= s / block * block && end <= (e + block - 1) / block * block) inside = true;
    }
    EXPECT_TRUE(inside) << copy << ": data at " << start << ".." << end << " is a hole in the original";
  }
}

void expect_same_bytes(const std::string& original, const std::string& copy) {
  EXPECT_EQ(run_shell("cmp " + shell_quote(original) + " " + shell_quote(copy)), 0) << copy;
  struct stat a, b;
  ASSERT_EQ(stat(original.c_str(), &a), 0);
  ASSERT_EQ(stat(copy.c_str(), &b), 0);
  EXPECT_EQ(a.st_size, b.st_size) << copy;
}

// What a file is besides its bytes: type, mode, owners, times with
// nanoseconds, and every extended attribute's value.
std::string attributes(const std::string& path) {
  return shell_output("stat -c '%f %u:%g %x %y' " + shell_quote(path) +
                      " && getfattr --absolute-names -d -m - -e hex " + shell_quote(path) +
                      " | tail -n +2");
}

class DirectCopy : public testing::Test {
 protected:
  void SetUp() override {
    run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t " + source + " " + target);
    for (const std::string& at : {source, target}) {
      make_xfs_image(at + ".img", "300M");
      loops.emplace_back(at + ".img");
      ASSERT_FALSE(loops.back().path.empty());
      run_or_fail("mount " + loops.back().path + " " + at);
      mounted.emplace_back(at);
    }
  }
  void TearDown() override {
    mounted.clear();
    loops.clear();
  }
  std::list<loop_device> loops;
  std::vector<test_mount> mounted;
};

TEST_F(DirectCopy, KeepsTheBytesAndTheHolesOfEverySize) {
  const long t = direct_copy_least_bytes, chunk = direct_copy_chunk_bytes;
  struct row {
    const char* name;
    std::string make;  // run in the source directory, on the file "f"
  };
  auto random = [](long bytes) { return "head -c " + std::to_string(bytes) + " /dev/urandom > f"; };
  auto write_at = [](long offset, long bytes) {
    return " && head -c " + std::to_string(bytes) + " /dev/urandom | dd of=f bs=64k seek=" +
           std::to_string(offset) + " oflag=seek_bytes conv=notrunc status=none iflag=fullblock";
  };
  const row rows[] = {
      {"empty", ": > f"},
      {"one byte", random(1)},
      {"a block less one", random(4095)},
      {"a block", random(4096)},
      {"a block and one", random(4097)},
      {"the threshold less one", random(t - 1)},
      {"the threshold", random(t)},
      {"a chunk and one", random(chunk + 1)},
      {"three chunks and an odd end", random(3 * chunk + 12345)},
      {"all hole", "truncate -s 10M f"},
      {"holes at the start, the middle and the end",
       "truncate -s " + std::to_string(5 * chunk) + " f" + write_at(3 * t, chunk + 7) +
           write_at(2 * chunk + 100, 5000) + write_at(3 * chunk, chunk / 2)},
      {"data, a hole of less than a block, data",
       random(8192) + " && truncate -s 8292 f" + write_at(8292, 3 * 4096)},
      {"a hole at the start, data to an odd end", "truncate -s 3M f" + write_at(3 * t, 4097)},
      {"zeroes written as data", "head -c 3M /dev/zero > f" + write_at(t, 10)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("cd " + source + " && rm -f f && " + r.make);
    run_shell("rm -f " + target + "/f");
    std::string detail;
    EXPECT_EQ(copy_file_direct(source + "/f", target + "/f", "/f", detail), 0) << detail;
    expect_same_bytes(source + "/f", target + "/f");
    expect_no_hole_filled(source + "/f", target + "/f");
  }
}

// The order that keeps them: the owner before the mode (a chown clears
// set-id bits) and before the capability (which a chown drops), the data
// before both (a write clears them too), the times last.
TEST_F(DirectCopy, KeepsOwnerSetIdBitsCapabilityAclsAttributesAndTimes) {
  run_or_fail("cd " + source + " && head -c 2097153 /dev/urandom > f && chown 1001:1002 f && "
              "chmod 6755 f && setcap cap_net_raw+ep f && setfacl -m u:1003:r,g:1004:rw f && "
              "setfattr -n user.crtime_usec -v 0x40e2a8c5a1f60500 f && "
              "setfattr -n trusted.overlay.opaque -v y f && "
              "setfattr -n security.selinux -v system_u:object_r:bin_t:s0 f && "
              "touch -a -d '2001-02-03 04:05:06.123456789' f && "
              "touch -m -d '1999-12-31 23:59:59.987654321' f");
  const std::string before = attributes(source + "/f");
  for (const char* field : {"6", "1001:1002", "security.capability=", "system.posix_acl_access=",
                            "user.crtime_usec=", "trusted.overlay.opaque=", "security.selinux=",
                            ".123456789", ".987654321"}) {
    EXPECT_NE(before.find(field), std::string::npos) << field << " in\n" << before;
  }
  std::string detail;
  EXPECT_EQ(copy_file_direct(source + "/f", target + "/f", "/f", detail), 0) << detail;
  EXPECT_EQ(attributes(target + "/f"), before);  // before cmp moves the access times
  expect_same_bytes(source + "/f", target + "/f");
}

// Only large files with one link: a hard-linked one is cp's, which keeps
// the links; the directories on the way are made for cp to finish.
TEST_F(DirectCopy, TakesLargeFilesWithOneLinkAndLeavesTheRestToCp) {
  const std::string t = std::to_string(direct_copy_least_bytes);
  run_or_fail("cd " + source + " && mkdir -p a b/c/d && head -c " + t + " /dev/urandom > a/linked && "
              "ln a/linked b/link && head -c " + t + " /dev/urandom > b/c/d/large && "
              "head -c $((" + t + " - 1)) /dev/urandom > b/small && head -c " + t +
              " /dev/urandom > top && ln -s top big-link && mkfifo b/fifo");
  std::string detail;
  ASSERT_EQ(copy_large_files(source.c_str(), target.c_str(), detail), 0) << detail;
  EXPECT_EQ(shell_output("cd " + target + " && find . | sort"),
            ".\n./b\n./b/c\n./b/c/d\n./b/c/d/large\n./top\n");
  expect_same_bytes(source + "/b/c/d/large", target + "/b/c/d/large");
  expect_same_bytes(source + "/top", target + "/top");
  run_or_fail("rm -rf " + target + "/*");

  // The whole copy: cp fills in the rest and gives the directories made
  // here their own attributes.
  run_or_fail("cd " + source + " && chown 1001:1002 b/c && chmod 2751 b/c && "
              "setfacl -d -m u:1003:rwx b/c && setfattr -n user.dir -v 1 b/c && "
              "touch -d '2005-06-07 08:09:10.111111111' b/c b/c/d b a .");
  test_mount lib = mount_by("mkdir -p /tmp/t/lib-upper/vessmark /tmp/t/lib-work && cp \"$(command -v cp)\" "
                            "/tmp/t/lib-upper/vessmark/cp && mount -t overlay overlay -o lowerdir=/usr/lib,"
                            "upperdir=/tmp/t/lib-upper,workdir=/tmp/t/lib-work /usr/lib",
                            "/usr/lib");
  ASSERT_FALSE(lib.at.empty()) << "cannot overlay /usr/lib";
  int r = copy_tree(source.c_str(), target.c_str(), detail);
  lib.release();
  ASSERT_EQ(r, 0) << detail;
  const std::string list = "cd %s && find . -printf '%%p %%y %%m %%U:%%G %%n %%s %%T@ %%l\\n' | sort";
  auto listing = [&](const std::string& at) {
    char command[512];
    snprintf(command, sizeof command, list.c_str(), at.c_str());
    return shell_output(command) + shell_output("cd " + at + " && getfattr -R -d -m - -e hex . 2>&1");
  };
  EXPECT_EQ(listing(target), listing(source));
  tree_difference difference;
  tree_comparison counted;
  EXPECT_EQ(compare_trees(source.c_str(), target.c_str(), difference, counted), 0)
      << difference.path << ": " << difference.what;
  struct stat a, b;
  ASSERT_EQ(stat((target + "/a/linked").c_str(), &a), 0);
  ASSERT_EQ(stat((target + "/b/link").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// A filesystem without direct I/O (ramfs) takes the same writes and reads
// through its cache; a target that exists already is refused with its name.
TEST_F(DirectCopy, FallsBackWithoutDirectIoAndNamesTheFileThatFailed) {
  test_mount ram = mount_by("mkdir -p /tmp/t/ram && mount -t ramfs ramfs /tmp/t/ram", "/tmp/t/ram");
  ASSERT_FALSE(ram.at.empty()) << "cannot mount a ramfs";
  unique_fd probe(open("/tmp/t/ram/probe", O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600));
  int refused = errno;
  EXPECT_FALSE(probe) << "ramfs takes O_DIRECT: the fallback is not tested";
  EXPECT_EQ(refused, EINVAL);
  run_or_fail("cd " + source + " && head -c 3000001 /dev/urandom > f && chmod 4711 f && "
              "touch -d '2001-02-03 04:05:06.123456789' f");
  std::string detail;
  EXPECT_EQ(copy_file_direct(source + "/f", "/tmp/t/ram/f", "/f", detail), 0) << detail;
  // Before cmp reads either file and moves its access time.
  EXPECT_EQ(attributes("/tmp/t/ram/f"), attributes(source + "/f"));
  expect_same_bytes(source + "/f", "/tmp/t/ram/f");
  // And read through it.
  EXPECT_EQ(copy_file_direct("/tmp/t/ram/f", target + "/from-ram", "/f", detail), 0) << detail;
  expect_same_bytes(source + "/f", target + "/from-ram");

  EXPECT_EQ(copy_file_direct(source + "/f", "/tmp/t/ram/f", "/usr/lib/f", detail), -EEXIST);
  EXPECT_EQ(detail, "cannot create /usr/lib/f: File exists");
  run_or_fail("mkdir -p " + source + "/usr/lib && cp " + source + "/f " + source + "/usr/lib/f");
  run_or_fail("mkdir -p " + target + "/usr/lib && touch " + target + "/usr/lib/f");
  EXPECT_EQ(copy_large_files(source.c_str(), target.c_str(), detail), -EEXIST);
  EXPECT_EQ(detail, "cannot create /usr/lib/f: File exists");
}

// A write the disk cannot take fails the copy with the file named, also
// when the other lane's write is the one that fails.
TEST_F(DirectCopy, AFullDiskFailsTheCopyWithTheFileNamed) {
  run_or_fail("head -c 12M /dev/urandom > " + source + "/big && fallocate -l $(( $(stat -f -c '%a * %S' " +
              target + ") - (8 << 20) )) " + target + "/filler");
  std::string detail;
  EXPECT_EQ(copy_file_direct(source + "/big", target + "/big", "/srv/big", detail), -ENOSPC);
  EXPECT_EQ(detail, "cannot copy /srv/big: cannot write it: No space left on device");
}

}  // namespace
