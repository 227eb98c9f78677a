// The check of a copy back against the copy in memory: what writeback can
// lose without a word (a file left empty or short, a block of other bytes,
// an entry gone) is told, with the first path where it differs; a whole
// copy, holes and links included, passes.
#include <cerrno>
#include <string>

#include "containers.h"
#include "faults.h"
#include "service/conversion/copy_check.h"

namespace {

const std::string memory = "/tmp/t/memory";
const std::string on_disk = "/tmp/t/disk";

// A small root-like tree: files, a hard link, a sparse file, a symlink, a
// FIFO, an empty directory.
const std::string make_tree =
    "mkdir -p T/etc T/root/.ssh T/empty && printf 'key\\n' > T/root/.ssh/authorized_keys && "
    "head -c 3000000 /dev/urandom > T/etc/big && ln T/etc/big T/etc/big.link && "
    "truncate -s 50M T/sparse && printf 'tail' | dd of=T/sparse bs=1 seek=20000000 "
    "conv=notrunc status=none && ln -s ../etc/big T/root/link && mkfifo T/fifo";

void make(const std::string& root) {
  std::string command = make_tree;
  for (size_t at = 0; (at = command.find("T/", at)) != std::string::npos; at += root.size() + 1) {
    command.replace(at, 1, root);
  }
  run_or_fail(command);
}

TEST(CopyCheck, TellsWhatWritebackCanLose) {
  struct row {
    const char* name;
    std::string damage;  // shell command on the copy "on the disk"
    std::string path;    // where the first difference is told
    std::string what;    // its start
  };
  const row rows[] = {
      {"whole", "true", "", ""},
      {"a whole copy made by cp", "", "", ""},
      {"a file left empty", "truncate -s 0 D/etc/big", "etc/big", "its size differs (0 bytes"},
      {"a file cut short", "truncate -s 0 D/root/.ssh/authorized_keys", "root/.ssh/authorized_keys",
       "its size differs (0 bytes, not 4)"},
      {"a block of other bytes",
       "printf x | dd of=D/etc/big bs=1 seek=2000000 conv=notrunc status=none", "etc/big",
       "its contents differ at byte 2000000"},
      {"bytes where the copy in memory has a hole",
       "printf x | dd of=D/sparse bs=1 seek=40000000 conv=notrunc status=none", "sparse",
       "its contents differ at byte 40000000"},
      {"an entry missing", "rm D/fifo", "fifo", "it is missing on the disk"},
      {"a hard link lost", "rm D/etc/big.link && cp D/etc/big D/etc/big.link", "etc/big",
       "its number of hard links differs"},
      {"another link target", "ln -sfn ../etc/bag D/root/link", "root/link",
       "its link target differs"},
      {"another mode", "chmod 0700 D/etc", "etc", "its type or mode differs"},
      {"another owner", "chown 1234 D/root/.ssh/authorized_keys", "root/.ssh/authorized_keys",
       "its owner differs"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
    make(memory);
    if (r.damage.empty()) {
      run_or_fail("cp -a --sparse=always " + memory + " " + on_disk);
    } else {
      run_or_fail("cp -a " + memory + " " + on_disk);
      std::string damage = r.damage;
      for (size_t at = 0; (at = damage.find("D/", at)) != std::string::npos;
           at += on_disk.size() + 1) {
        damage.replace(at, 1, on_disk);
      }
      run_or_fail(damage);
    }
    tree_difference difference;
    tree_comparison counted;
    int result = compare_trees(memory.c_str(), on_disk.c_str(), difference, counted);
    if (r.what.empty()) {
      EXPECT_EQ(result, 0) << difference.path << ": " << difference.what;
      EXPECT_EQ(counted.entries, 11u);
      // The data once, not the holes nor a hard link again: 3 MB and a
      // few bytes, not 50 MB.
      EXPECT_LT(counted.bytes, 4000000u);
      continue;
    }
    EXPECT_EQ(result, -EIO);
    // Either name of a hard link may come first.
    EXPECT_EQ(difference.path.rfind(r.path, 0), 0u) << difference.path;
    EXPECT_EQ(difference.what.rfind(r.what, 0), 0u) << difference.what;
  }
}

TEST(CopyCheck, ACopyInMemoryThatCannotBeReadIsADifference) {
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t/disk");
  tree_difference difference;
  tree_comparison counted;
  EXPECT_EQ(compare_trees("/tmp/t/none", "/tmp/t/disk", difference, counted), -EIO);
  EXPECT_EQ(difference.what.rfind("the copy in memory cannot be read", 0), 0u) << difference.what;
}

// A directory of either tree that cannot be read ends the check as a
// failure: the rest of the tree would never be compared.
TEST(CopyCheck, ADirectoryThatCannotBeReadFailsTheCheck) {
  struct row {
    const char* name;
    std::string unreadable;
    int error;
  };
  const row rows[] = {
      {"in memory, the top", memory, EIO},
      {"in memory, below", memory + "/root/.ssh", EIO},
      {"in memory, out of memory", memory + "/etc", ENOMEM},
      // The walk is the copy in memory's; the disk's entries are opened by name.
      {"a file on the disk", on_disk + "/root/.ssh/authorized_keys", EIO},
  };
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
  make(memory);
  run_or_fail("cp -a " + memory + " " + on_disk);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    injected_faults faults;
    faults.fail_opens(r.unreadable, r.error);
    tree_difference difference;
    tree_comparison counted;
    EXPECT_NE(compare_trees(memory.c_str(), on_disk.c_str(), difference, counted), 0);
  }
  tree_difference difference;
  tree_comparison counted;
  EXPECT_EQ(compare_trees(memory.c_str(), on_disk.c_str(), difference, counted), 0)
      << difference.path << ": " << difference.what;
}

}  // namespace
