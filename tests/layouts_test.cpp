// What the root disk holds, named from its own bytes: a disk that is
// neither plain nor encrypted is refused by status, init and remove with the
// same detail, byte for byte untouched; and the boot scripts' question
// (vessmark-api --layout) gets the same answer.
#include <string>
#include <vector>

#include "containers.h"

namespace {

const std::string disk = "/tmp/t/disk";
const std::string needs =
    "; vessmark needs one xfs filesystem over the whole disk, or its own encrypted layout";

std::string digest(const std::string& path) { return shell_output("sha256sum < " + path); }

// Byte offset of partition `number` of the image, as its table says.
std::string partition_offset(int number) {
  std::string start = shell_output("sgdisk -i " + std::to_string(number) + " " + disk +
                                   " | awk '/^First sector/ {print $3}'");
  return std::to_string(std::stoull(start) * 512);
}

// vessmark's own layout, as encryption leaves it: partition 1 to the 48 MiB
// position holding an xfs filesystem, partition 2 behind it.
void make_vessmark_partitions() {
  run_or_fail("truncate -s 100M " + disk + " && sgdisk -a 8192 -n 1:0:48M -N 2 " + disk + " >/dev/null");
  make_small_xfs("/tmp/t/info.img", "40M");
  run_or_fail("dd if=/tmp/t/info.img of=" + disk + " bs=1M seek=" + partition_offset(1) +
              " oflag=seek_bytes conv=notrunc status=none");
}

struct layout_row {
  const char* name;
  std::string make;  // shell command, or "" when a function below makes it
  std::string detail;
};

std::vector<layout_row> other_layouts() {
  return {
      {"a stock install: GPT, three partitions",
       "truncate -s 64M " + disk + " && sgdisk -n 1:0:+8M -n 2:0:+8M -n 3:0:0 " + disk + " >/dev/null" +
           " && mkfs.ext4 -q -F -E offset=$(( $(sgdisk -i 2 " + disk +
           " | awk '/^First sector/ {print $3}') * 512 )) " + disk + " 8M",
       "the disk has a GPT partition table with 3 partitions" + needs},
      {"an MBR table with one partition",
       "truncate -s 64M " + disk + " && parted -s " + disk + " mklabel msdos mkpart primary 1MiB 100%",
       "the disk has an MBR (dos) partition table with 1 partition" + needs},
      {"an empty GPT", "truncate -s 64M " + disk + " && sgdisk -o " + disk + " >/dev/null",
       "the disk has a GPT partition table with no partitions" + needs},
      {"ext4 over the whole disk", "truncate -s 64M " + disk + " && mkfs.ext4 -q -F " + disk,
       "the disk holds an ext4 filesystem over the whole disk" + needs},
      {"LUKS2 over the whole disk", "", "the disk holds a LUKS2 container over the whole disk" + needs},
      {"nothing: zeroes", "truncate -s 64M " + disk,
       "the disk holds no partition table and no filesystem" + needs},
      {"no disk", "", "the disk /tmp/t/disk does not exist"},
      {"a directory", "mkdir " + disk, "/tmp/t/disk is not a disk"},
      {"after a self-destruct", "",
       "the passphrases of this disk were destroyed: its encrypted data can no longer be read"},
      {"vessmark's layout, its data partition not where it is looked for", "",
       "partition 2 holds a LUKS1 container, but /tmp/t/disk2 is not it (not there, or not "
       "partition 2 of this disk)"},
  };
}

void make_layout(const layout_row& r) {
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
  std::string name = r.name;
  if (!r.make.empty()) {
    run_or_fail(r.make);
  } else if (name == "LUKS2 over the whole disk") {
    make_luks2(disk);
  } else if (name == "after a self-destruct") {
    make_vessmark_partitions();  // zeroes where the header was, as after the overwrite
  } else if (name.starts_with("vessmark's layout")) {
    make_vessmark_partitions();
    make_luks1("/tmp/t/luks1.img", {{0, "pw"}});
    run_or_fail("dd if=/tmp/t/luks1.img of=" + disk + " bs=1M seek=" + partition_offset(2) +
                " oflag=seek_bytes conv=notrunc status=none");
  }
}

class Layouts : public ServiceCases {};

TEST_F(Layouts, ADiskNeitherPlainNorEncryptedIsNamedAndLeftAlone) {
  for (const layout_row& r : other_layouts()) {
    SCOPED_TRACE(r.name);
    make_layout(r);
    std::string before = digest(disk);
    running_service& s = start();
    struct ask {
      const char* method;
      const char* path;
      long status;
      const char* error;
    };
    const ask asks[] = {
        {"GET", "/encryption", 500, "mounting root device failed"},
        {"POST", "/encryption/init", 500, "mounting root device failed"},
        {"POST", "/encryption/remove", 400, "not encrypted"},
    };
    for (const ask& q : asks) {
      SCOPED_TRACE(q.path);
      std::string written;
      http_answer a = request(q.method, api(q.path), written, R"({"password": "pw"})",
                              std::string(q.method) == "POST");
      EXPECT_EQ(a.status, q.status) << a.body;
      json_holder expected(json_object());
      json_object_set_new(expected.get(), "error", json_string(q.error));
      json_object_set_new(expected.get(), "detail", json_string(r.detail.c_str()));
      EXPECT_TRUE(json_equal(a.json().get(), expected.get())) << a.body;
      // The console says it in the same words, and nothing was tried.
      EXPECT_NE(written.find(std::string("ERROR: ") + q.error + ": " + r.detail), std::string::npos)
          << written;
      EXPECT_EQ(written.find("unlocking"), std::string::npos) << written;
      EXPECT_FALSE(mounted_at(s.namespace_pid(), "/tmp/mnt-plain"));
    }
    EXPECT_FALSE(s.wait_for_end(0));
    stop();
    EXPECT_EQ(digest(disk), before);
    EXPECT_EQ(run_shell("test -e /tmp/vault"), 1);  // nothing copied into memory
  }
}

std::string layout_lines(const std::string& root) {
  return shell_output(shell_quote(service_binary()) + " --layout --root-device=" +
                      shell_quote(root) + " --crypt-name=vault 2>&1; echo \"exit $?\"");
}

// What the boot scripts read, line by line, for every kind of disk.
TEST_F(Layouts, TheBootScriptsAskTheSameQuestion) {
  for (const layout_row& r : other_layouts()) {
    SCOPED_TRACE(r.name);
    make_layout(r);
    EXPECT_EQ(layout_lines(disk),
              "layout other\nroot_device /tmp/t/disk\ninfo_partition_device /tmp/t/disk1\n"
              "data_partition_device /tmp/t/disk2\ndetail " + r.detail + "\nexit 0\n");
  }
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t/dev /tmp/t/by-id");
  make_xfs_image("/tmp/t/dev/nvme0n1");
  run_or_fail("ln -s ../dev/nvme0n1 /tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1");
  EXPECT_EQ(layout_lines("/tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1"),
            "layout plain\nroot_device /tmp/t/dev/nvme0n1\n"
            "info_partition_device /tmp/t/dev/nvme0n1p1\n"
            "data_partition_device /tmp/t/dev/nvme0n1p2\n"
            "detail one xfs filesystem over the whole disk\nexit 0\n");
  make_luks1("/tmp/t/dev/nvme0n1p2", {{0, "pw"}});
  EXPECT_EQ(layout_lines("/tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1"),
            "layout encrypted\nroot_device /tmp/t/dev/nvme0n1\n"
            "info_partition_device /tmp/t/dev/nvme0n1p1\n"
            "data_partition_device /tmp/t/dev/nvme0n1p2\n"
            "detail an info partition, and a LUKS1 container in partition 2\nexit 0\n");
  // A name with a line break cannot forge a line of its own.
  run_or_fail("ln -s /nowhere '/tmp/t/x\nlayout plain'");
  EXPECT_EQ(layout_lines("/tmp/t/x\nlayout plain"),
            "layout other\nroot_device /tmp/t/x?layout plain\n"
            "info_partition_device /tmp/t/x?layout plain1\n"
            "data_partition_device /tmp/t/x?layout plain2\n"
            "detail the disk /tmp/t/x?layout plain does not exist\nexit 0\n");
}

// A partition named as the root disk, e.g. vessmark.root=/dev/vda1 on a
// stock install whose root is there: never taken for a whole disk.
TEST_F(Layouts, APartitionIsNotAWholeDisk) {
  run_or_fail("truncate -s 400M /tmp/t/parted.img && sgdisk -n 1:0:0 /tmp/t/parted.img >/dev/null");
  std::string loop = shell_output("losetup -f --show -P /tmp/t/parted.img");
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  ASSERT_FALSE(loop.empty());
  bool node = run_shell("for i in $(seq 50); do [ -b " + loop + "p1 ] && exit 0; sleep 0.1; done;"
                        " exit 1") == 0;
  if (node) run_or_fail("mkfs.xfs -q -f " + loop + "p1");
  std::string lines = node ? layout_lines(loop + "p1") : "";
  run_shell("losetup -d " + loop);
  if (!node) GTEST_SKIP() << "no partition nodes for loop devices on this machine";
  EXPECT_NE(lines.find("layout other\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("detail " + loop + "p1 is a partition of /dev/" + loop.substr(5) +
                       ", not a whole disk; vessmark.root (--root-device) names the whole disk\n"),
            std::string::npos)
      << lines;
}

}  // namespace
