// What the root disk holds, named from its own bytes: a disk that is
// neither plain nor encrypted is refused by status, init and remove with the
// same detail, byte for byte untouched; and the boot scripts' question
// (vessmark-api --layout) gets the same answer.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "containers.h"

namespace {

const std::string disk = "/tmp/t/disk";
const std::string needs =
    "; vessmark needs one xfs filesystem over the whole disk, or its own encrypted layout";
const std::string disguise =
    "the disk holds an xfs filesystem at its start and a LUKS1 header at 52 MiB, where vessmark's "
    "encrypted layout has its container: an encrypted disk whose start was overwritten is not "
    "taken for a plain one";

// The disk's bytes, and those of whatever goes by its partitions' names.
std::string digest() {
  return shell_output("cat " + disk + " " + disk + "1 " + disk + "2 2>/dev/null | sha256sum");
}

// Byte offset of partition `number` of the image, as its table says.
std::string partition_offset(int number) {
  std::string start = shell_output("sgdisk -i " + std::to_string(number) + " " + disk +
                                   " | awk '/^First sector/ {print $3}'");
  return std::to_string(std::stoull(start) * 512);
}

// Partition `number` of the image as the kernel shows it on a machine: a
// block device over its bytes, under the name the service looks for.
std::unique_ptr<loop_device> partition_node(int number) {
  std::string last = shell_output("sgdisk -i " + std::to_string(number) + " " + disk +
                                  " | awk '/^Last sector/ {print $3}'");
  std::string offset = partition_offset(number);
  std::string size = std::to_string((std::stoull(last) + 1) * 512 - std::stoull(offset));
  auto node = std::make_unique<loop_device>(disk, "-o " + offset + " --sizelimit " + size);
  EXPECT_FALSE(node->path.empty());
  run_or_fail("ln -s " + node->path + " " + disk + std::to_string(number));
  return node;
}

// vessmark's own layout, as encryption leaves it: partition 1 to the 48 MiB
// position holding an xfs filesystem, partition 2 behind it; or with
// `partitions` as sgdisk's options instead.
void make_vessmark_partitions(const std::string& partitions = "-n 1:0:48M -N 2") {
  run_or_fail("truncate -s 100M " + disk + " && sgdisk -a 8192 " + partitions + " " + disk +
              " >/dev/null");
  make_small_xfs("/tmp/t/info.img", "40M");
  run_or_fail("dd if=/tmp/t/info.img of=" + disk + " bs=1M seek=" + partition_offset(1) +
              " oflag=seek_bytes conv=notrunc status=none");
}

struct layout_row {
  const char* name;
  std::string make;  // shell command, or "" when a function below makes it
  std::string detail;
  bool partition_2_node = false;  // as on a machine, where /dev/vda2 exists
  // Passes for vessmark's layout or hides it: the boot stops, whatever
  // root= says, and the unlock refuses before it tries a passphrase.
  bool suspect = false;
};

const std::string forged_table =
    "partition 2 holds a LUKS1 container, but the partition table is not the one vessmark makes (";
const std::string nothing_used = "): nothing on the disk is used";
std::string foreign_cipher(const std::string& cipher) {
  return "partition 2 holds a LUKS1 container with " + cipher +
         ", not aes-xts-plain64 with a 32-byte key as vessmark makes it: it is not unlocked";
}

// The little-endian CRC-32 of the GPT's headers and entries.
uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xffffffff;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc >> 1 ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Moves the last sector of partition 1 in the disk's primary GPT to `last`
// and mends its checksums: a table that sgdisk would not write.
void set_partition_1_end(uint64_t last) {
  std::string image = read_text_file(disk);
  auto put = [&](size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) image[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
  };
  const size_t header = 512, entries = 1024, entries_bytes = 128 * 128;
  put(entries + 40, last, 8);
  put(header + 88, crc32_of(image.substr(entries, entries_bytes)), 4);
  put(header + 16, 0, 4);
  put(header + 16, crc32_of(image.substr(header, 92)), 4);
  write_text_file(disk, image);
}

std::vector<layout_row> other_layouts() {
  return {
      {"a stock install: GPT, three partitions",
       "truncate -s 64M " + disk + " && sgdisk -n 1:0:+8M -n 2:0:+8M -n 3:0:0 " + disk + " >/dev/null" +
           " && mkfs.ext4 -q -F -E offset=$(( $(sgdisk -i 2 " + disk +
           " | awk '/^First sector/ {print $3}') * 512 )) " + disk + " 8M",
       "the disk has a GPT partition table with 3 partitions" + needs, true},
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
       "the passphrases of this disk were destroyed: its encrypted data can no longer be read", true},
      {"after a self-destruct, its data partition's name another device's", "",
       "the passphrases of this disk were destroyed: its encrypted data can no longer be read"},
      // What a self-destruct leaves, but for a third partition: someone
      // else's disk, whose partition 2 is not vessmark's to overwrite.
      {"three partitions: an xfs in 1, zeroes at the start of 2", "",
       "the disk has a GPT partition table with 3 partitions" + needs, true},
      {"vessmark's layout, its data partition not where it is looked for", "",
       "partition 2 holds a LUKS1 container, but /tmp/t/disk2 is not it (not there, or not "
       "partition 2 of this disk)"},
      // Disguises of an encrypted disk as a plain one, which would boot a
      // root of someone else's, and init would encrypt over the container.
      {"an encrypted disk whose first 40 MiB a whole-disk xfs covers", "", disguise, false, true},
      {"an xfs over the whole disk, and a LUKS1 header at 52 MiB", "", disguise, false, true},
      // Tables made to pass for vessmark's around a container: what makes
      // or mounts the info partition would write over the container.
      {"vessmark's layout, partition 1 laid over the container", "",
       forged_table + "partition 1 reaches byte 61865984, into partition 2" + nothing_used, true,
       true},
      {"vessmark's layout, partition 2 moved to 56 MiB", "",
       forged_table + "partition 2 starts at byte 58720256, not at 52 MiB" + nothing_used, true,
       true},
      {"vessmark's layout and a third partition", "",
       forged_table + "the GPT has 3 partitions, not partitions 1 and 2 alone" + nothing_used,
       true, true},
      {"vessmark's layout in an MBR table", "",
       forged_table + "the disk has an MBR (dos) partition table, not a GPT" + nothing_used, true,
       true},
      // Containers vessmark does not make, which an operator's passphrase
      // must never open (with cipher_null, every passphrase would).
      {"vessmark's layout, its container aes-cbc-essiv", "",
       foreign_cipher("aes-cbc-essiv:sha256 with a 32-byte key"), true, true},
      {"vessmark's layout, its container with a 64-byte key", "",
       foreign_cipher("aes-xts-plain64 with a 64-byte key"), true, true},
      {"a small xfs at the start of a larger disk",
       "truncate -s 100M " + disk + " && dd if=/tmp/t/small.img of=" + disk + " conv=notrunc status=none",
       "the disk holds an xfs filesystem of 40 MiB at the start of 100 MiB; a plain disk's filesystem "
       "fills the disk, so this one is not taken for it (after enlarging the disk, grow the "
       "filesystem with xfs_growfs)"},
  };
}

// Whether a self-destruct goes ahead on the row's disk: only where what it
// writes is there already.
bool destroyed_again(const layout_row& r) { return std::string(r.name) == "after a self-destruct"; }

// vessmark's LUKS1 container in partition 2 of its layout.
void put_luks1_in_partition_2() {
  make_luks1("/tmp/t/luks1.img", {{0, "pw"}});
  run_or_fail("dd if=/tmp/t/luks1.img of=" + disk + " bs=1M seek=" + partition_offset(2) +
              " oflag=seek_bytes conv=notrunc status=none");
}

std::unique_ptr<loop_device> make_layout(const layout_row& r) {
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
  make_small_xfs("/tmp/t/small.img", "40M");
  std::string name = r.name;
  if (!r.make.empty()) {
    run_or_fail(r.make);
  } else if (name == "LUKS2 over the whole disk") {
    make_luks2(disk);
  } else if (name.starts_with("after a self-destruct")) {
    make_vessmark_partitions();  // zeroes where the header was, as after the overwrite
    if (!r.partition_2_node) run_or_fail("head -c 2097152 /dev/urandom > " + disk + "2");
  } else if (name.starts_with("three partitions")) {
    make_vessmark_partitions("-n 1:0:48M -n 2:0:+20M -N 3");
  } else if (name == "vessmark's layout, partition 1 laid over the container") {
    make_vessmark_partitions();
    put_luks1_in_partition_2();
    set_partition_1_end(120831);  // 59 MiB
  } else if (name == "vessmark's layout, partition 2 moved to 56 MiB") {
    make_vessmark_partitions("-n 1:0:48M -n 2:56M:0");
    put_luks1_in_partition_2();
  } else if (name == "vessmark's layout and a third partition") {
    make_vessmark_partitions("-n 1:0:48M -n 2:0:+20M -N 3");
    put_luks1_in_partition_2();
  } else if (name == "vessmark's layout in an MBR table") {
    run_or_fail("truncate -s 100M " + disk + " && parted -s " + disk +
                " mklabel msdos mkpart primary 4MiB 48MiB mkpart primary 52MiB 100%");
    make_luks1("/tmp/t/luks1.img", {{0, "pw"}});
    run_or_fail("dd if=/tmp/t/luks1.img of=" + disk +
                " bs=1M seek=52 conv=notrunc status=none");
  } else if (name.starts_with("vessmark's layout, its container")) {
    make_vessmark_partitions();
    make_luks1("/tmp/t/luks1.img", {{0, "pw"}}, "4M",
               name.ends_with("essiv") ? "--cipher aes-cbc-essiv:sha256 --key-size 256"
                                       : "--cipher aes-xts-plain64 --key-size 512");
    run_or_fail("dd if=/tmp/t/luks1.img of=" + disk + " bs=1M seek=" + partition_offset(2) +
                " oflag=seek_bytes conv=notrunc status=none");
  } else if (name.starts_with("vessmark's layout")) {
    make_vessmark_partitions();
    put_luks1_in_partition_2();
  } else if (name.starts_with("an encrypted disk whose first 40 MiB")) {
    make_vessmark_partitions();
    put_luks1_in_partition_2();
    run_or_fail("dd if=/tmp/t/small.img of=" + disk + " conv=notrunc status=none");
  } else if (name.starts_with("an xfs over the whole disk, and a LUKS1 header")) {
    make_small_xfs(disk, "100M");
    make_luks1("/tmp/t/luks1.img", {{0, "pw"}});
    run_or_fail("dd if=/tmp/t/luks1.img of=" + disk + " bs=1M seek=52 count=1 conv=notrunc status=none");
  }
  return r.partition_2_node ? partition_node(2) : nullptr;
}

class Layouts : public ServiceCases {};

TEST_F(Layouts, ADiskNeitherPlainNorEncryptedIsNamedAndLeftAlone) {
  for (const layout_row& r : other_layouts()) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<loop_device> partition_2 = make_layout(r);
    std::string before = digest();
    running_service& s = start();
    struct ask {
      const char* method;
      const char* path;
      long status;
      const char* error;
    };
    std::vector<ask> asks = {
        {"GET", "/encryption", 500, "mounting root device failed"},
        {"POST", "/encryption/init", 500, "mounting root device failed"},
        {"POST", "/encryption/remove", 400, "not encrypted"},
    };
    // Not a passphrase tried on a container of someone else's.
    if (r.suspect) asks.push_back({"POST", "/encryption/unlock", 500, "error during unlocking"});
    // Last: where it goes ahead it powers off.
    asks.push_back({"POST", "/encryption/selfdestruct", 500, "overwriting data device failed"});
    bool ended = false;
    for (const ask& q : asks) {
      SCOPED_TRACE(q.path);
      std::string written;
      http_answer a = request(q.method, api(q.path), written, R"({"password": "pw"})",
                              std::string(q.method) == "POST");
      if (std::string(q.path) == "/encryption/selfdestruct" && destroyed_again(r)) {
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"status": "ok"})").get())) << a.body;
        std::optional<service_end> end = s.wait_for_end();
        ASSERT_TRUE(end) << s.log();
        EXPECT_EQ(end->signal, SIGINT);
        ended = true;
        continue;
      }
      EXPECT_EQ(a.status, q.status) << a.body;
      json_holder expected(json_object());
      json_object_set_new(expected.get(), "error", json_string(q.error));
      json_object_set_new(expected.get(), "detail", json_string(r.detail.c_str()));
      EXPECT_TRUE(json_equal(a.json().get(), expected.get())) << a.body;
      // The console says it in the same words, and nothing was tried.
      EXPECT_NE(written.find(std::string("ERROR: ") + q.error + ": " + r.detail), std::string::npos)
          << written;
      EXPECT_EQ(written.find("unlocking encrypted"), std::string::npos) << written;
      EXPECT_EQ(written.find("activation"), std::string::npos) << written;
      if (std::string(q.path) != "/encryption/unlock") {
        EXPECT_EQ(written.find("unlocking"), std::string::npos) << written;
      }
      EXPECT_EQ(written.find("Overwriting"), std::string::npos) << written;
      EXPECT_FALSE(mounted_at(s.namespace_pid(), "/tmp/mnt-plain"));
    }
    if (!ended) {
      EXPECT_FALSE(s.wait_for_end(0));
    }
    stop();
    // After a self-destruct its zeroes were written again: the same bytes.
    EXPECT_EQ(digest(), before);
    EXPECT_EQ(run_shell("test -e /tmp/vault"), 1);  // nothing copied into memory
  }
}

// The two layouts the service manages: a self-destruct zeroes the start of
// partition 2 of vessmark's layout and not one byte more, and leaves a plain
// disk as it is, making no partition 2 either.
TEST_F(Layouts, SelfDestructOverwritesOnlyTheHeaderOfTheEncryptedLayout) {
  const size_t wiped = 1052672;
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
    std::unique_ptr<loop_device> partition_2;
    if (encrypted) {
      make_vessmark_partitions();
      make_luks1("/tmp/t/luks1.img", {{0, "pw"}, {5, "pw 5"}});
      // Behind the header, bytes that must survive.
      run_or_fail("head -c 3145728 /dev/urandom | dd of=/tmp/t/luks1.img bs=1M seek=1"
                  " conv=notrunc status=none");
      run_or_fail("dd if=/tmp/t/luks1.img of=" + disk + " bs=1M seek=" + partition_offset(2) +
                  " oflag=seek_bytes conv=notrunc status=none");
      partition_2 = partition_node(2);
    } else {
      make_small_xfs(disk, "40M");
    }
    std::string before = read_text_file(disk);
    running_service& s = start();
    std::string written;
    http_answer a = request("POST", api("/encryption/selfdestruct"), written);
    if (encrypted) {
      EXPECT_EQ(a.status, 200) << a.body;
      std::optional<service_end> end = s.wait_for_end();
      ASSERT_TRUE(end) << s.log();
      EXPECT_EQ(end->signal, SIGINT);
    } else {
      const std::string detail =
          "one xfs filesystem over the whole disk: it is not encrypted, there is nothing to destroy";
      EXPECT_EQ(a.status, 500);
      EXPECT_TRUE(json_equal(a.json().get(),
                             json_of(R"({"error": "overwriting data device failed", "detail": ")" +
                                     detail + R"("})").get()))
          << a.body;
      EXPECT_NE(written.find("ERROR: overwriting data device failed: " + detail),
                std::string::npos)
          << written;
      EXPECT_EQ(written.find("Overwriting"), std::string::npos) << written;
      EXPECT_FALSE(s.wait_for_end(0));
    }
    stop();
    partition_2.reset();
    std::string expected = before;
    if (encrypted) expected.replace(std::stoull(partition_offset(2)), wiped, wiped, '\0');
    EXPECT_TRUE(read_text_file(disk) == expected) << "other bytes changed";
    EXPECT_EQ(run_shell("test -e /tmp/t/disk2"), encrypted ? 0 : 1);
  }
}

std::string layout_lines(const std::string& root, const std::string& pin = "") {
  return shell_output(shell_quote(service_binary()) + " --layout --root-device=" +
                      shell_quote(root) + " --crypt-name=vault" +
                      (pin.empty() ? "" : " --container=" + shell_quote(pin)) +
                      " 2>&1; echo \"exit $?\"");
}

// What the boot scripts read, line by line, for every kind of disk.
TEST_F(Layouts, TheBootScriptsAskTheSameQuestion) {
  for (const layout_row& r : other_layouts()) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<loop_device> partition_2 = make_layout(r);
    EXPECT_EQ(layout_lines(disk),
              std::string("layout other\nsuspect ") + (r.suspect ? "yes" : "no") +
                  "\nroot_device /tmp/t/disk\ninfo_partition_device /tmp/t/disk1\n"
                  "data_partition_device /tmp/t/disk2\ndetail " + r.detail + "\nexit 0\n");
  }
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t/dev /tmp/t/by-id");
  make_xfs_image("/tmp/t/dev/nvme0n1");
  run_or_fail("ln -s ../dev/nvme0n1 /tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1");
  EXPECT_EQ(layout_lines("/tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1"),
            "layout plain\nsuspect no\nroot_device /tmp/t/dev/nvme0n1\n"
            "info_partition_device /tmp/t/dev/nvme0n1p1\n"
            "data_partition_device /tmp/t/dev/nvme0n1p2\n"
            "detail one xfs filesystem over the whole disk\nexit 0\n");
  // A disk enlarged by less than its filesystem is still plain.
  make_small_xfs("/tmp/t/grown", "60M");
  run_or_fail("truncate -s 100M /tmp/t/grown");
  EXPECT_NE(layout_lines("/tmp/t/grown").find("layout plain\n"), std::string::npos);
  make_luks1("/tmp/t/dev/nvme0n1p2", {{0, "pw"}});
  EXPECT_EQ(layout_lines("/tmp/t/by-id/nvme-QEMU_NVMe_Ctrl_1"),
            "layout encrypted\nsuspect no\nroot_device /tmp/t/dev/nvme0n1\n"
            "info_partition_device /tmp/t/dev/nvme0n1p1\n"
            "data_partition_device /tmp/t/dev/nvme0n1p2\n"
            "detail an info partition, and a LUKS1 container in partition 2\nexit 0\n");
  // A name with a line break cannot forge a line of its own.
  run_or_fail("ln -s /nowhere '/tmp/t/x\nlayout plain'");
  EXPECT_EQ(layout_lines("/tmp/t/x\nlayout plain"),
            "layout other\nsuspect no\nroot_device /tmp/t/x?layout plain\n"
            "info_partition_device /tmp/t/x?layout plain1\n"
            "data_partition_device /tmp/t/x?layout plain2\n"
            "detail the disk /tmp/t/x?layout plain does not exist\nexit 0\n");
}

// An encryption cut before its info partition was made leaves the unlock
// to make it; over a partition 1 laid across the container, that would
// write over the container. The unlock refuses before anything is written.
TEST_F(Layouts, TheUnlockMakesNoInfoPartitionInATableNotVessmarks) {
  const std::vector<layout_row> rows = other_layouts();
  auto overlap = std::find_if(rows.begin(), rows.end(), [](const layout_row& r) {
    return std::string(r.name) == "vessmark's layout, partition 1 laid over the container";
  });
  ASSERT_NE(overlap, rows.end());
  std::unique_ptr<loop_device> partition_2 = make_layout(*overlap);
  run_or_fail("printf 'vessmark conversion in progress\\nencryption info partition\\n' | dd of=" +
              disk + " bs=1M seek=1 conv=notrunc status=none");
  const std::string before = digest();
  running_service& s = start();
  std::string written;
  http_answer a =
      request("POST", api("/encryption/unlock"), written, R"({"password": "pw"})", true);
  EXPECT_EQ(a.status, 500);
  json_holder expected(json_object());
  json_object_set_new(expected.get(), "error", json_string("error during unlocking"));
  json_object_set_new(expected.get(), "detail", json_string(overlap->detail.c_str()));
  EXPECT_TRUE(json_equal(a.json().get(), expected.get())) << a.body;
  EXPECT_EQ(written.find("info partition"), std::string::npos) << written;
  EXPECT_EQ(written.find("activation"), std::string::npos) << written;
  EXPECT_FALSE(s.wait_for_end(0));
  stop();
  EXPECT_EQ(digest(), before);
}

// The platform's pin holds the service to one container: the service's
// own passphrase changes keep it; another container in its place, or any
// other disk, is suspect, and no passphrase is tried on it.
TEST_F(Layouts, APinHoldsTheServiceToOneContainer) {
  make_vessmark_partitions();
  put_luks1_in_partition_2();
  std::unique_ptr<loop_device> partition_2 = partition_node(2);
  const std::string pin = container_pin(disk + "2");
  const std::string encrypted =
      "layout encrypted\nsuspect no\nroot_device /tmp/t/disk\ninfo_partition_device "
      "/tmp/t/disk1\ndata_partition_device /tmp/t/disk2\ndetail an info partition, and a LUKS1 "
      "container in partition 2\nexit 0\n";
  EXPECT_EQ(layout_lines(disk, pin), encrypted);

  service.emplace(service_binary(),
                  std::vector<std::string>{"--root-device=" + disk, "--crypt-name=vault",
                                           "--container=" + pin},
                  "/tmp/t/service.log");
  ASSERT_TRUE(service->wait_until_listening()) << service->log();
  std::string written;
  http_answer a = request("GET", api("/encryption/container"), written);
  EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"container": ")" + pin + R"("})").get()))
      << a.body;
  // Added, changed, deleted: the key slots change, the pin stays.
  a = request("POST", api("/encryption/keys"), written,
              R"({"password": "pw", "new-password": "second"})", true);
  EXPECT_EQ(a.status, 200) << a.body;
  a = request("PUT", api("/encryption/keys/0"), written,
              R"({"password": "pw", "new-password": "changed"})", true);
  EXPECT_EQ(a.status, 200) << a.body;
  a = request("DELETE", api("/encryption/keys/0"), written, R"({"password": "second"})", true);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(passphrase_opens(disk + "2", 1, "second"));
  EXPECT_EQ(container_pin(disk + "2"), pin);
  a = request("GET", api("/encryption/container"), written);
  EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"container": ")" + pin + R"("})").get()))
      << a.body;
  EXPECT_EQ(layout_lines(disk, pin), encrypted);
  stop();

  // Someone else's container in its place, with their passphrase.
  make_luks1("/tmp/t/theirs.img", {{0, "theirs"}});
  run_or_fail("dd if=/tmp/t/theirs.img of=" + disk + "2 bs=1M conv=notrunc status=none");
  const std::string theirs = container_pin(disk + "2");
  ASSERT_NE(theirs, pin);
  const std::string replaced = "partition 2 holds a LUKS1 container, but not the one "
                               "vessmark.container (--container) pins: its pin is " + theirs +
                               "; the disk may have been replaced (after a new encryption, its "
                               "pin goes on the kernel command line)";
  EXPECT_EQ(layout_lines(disk, pin),
            "layout other\nsuspect yes\nroot_device /tmp/t/disk\ninfo_partition_device "
            "/tmp/t/disk1\ndata_partition_device /tmp/t/disk2\ndetail " + replaced + "\nexit 0\n");
  // Without the pin it is taken for vessmark's: what the pin is for.
  EXPECT_NE(layout_lines(disk).find("layout encrypted\n"), std::string::npos);
  service.emplace(service_binary(),
                  std::vector<std::string>{"--root-device=" + disk, "--crypt-name=vault",
                                           "--container=" + pin},
                  "/tmp/t/service.log");
  ASSERT_TRUE(service->wait_until_listening()) << service->log();
  a = request("POST", api("/encryption/unlock"), written, R"({"password": "theirs"})", true);
  EXPECT_EQ(a.status, 500);
  json_holder expected(json_object());
  json_object_set_new(expected.get(), "error", json_string("error during unlocking"));
  json_object_set_new(expected.get(), "detail", json_string(replaced.c_str()));
  EXPECT_TRUE(json_equal(a.json().get(), expected.get())) << a.body;
  EXPECT_EQ(written.find("activation"), std::string::npos) << written;
  EXPECT_FALSE(service->wait_for_end(0));
  // Nor a pin of it, which would put it on the command line.
  a = request("GET", api("/encryption/container"), written);
  EXPECT_EQ(a.status, 400);
  json_object_set_new(expected.get(), "error", json_string("not encrypted"));
  EXPECT_TRUE(json_equal(a.json().get(), expected.get())) << a.body;
  stop();

  // A plain disk where the pinned container was.
  partition_2.reset();
  run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t");
  make_small_xfs(disk, "100M");
  EXPECT_EQ(layout_lines(disk, pin),
            "layout other\nsuspect yes\nroot_device /tmp/t/disk\ninfo_partition_device "
            "/tmp/t/disk1\ndata_partition_device /tmp/t/disk2\ndetail vessmark.container "
            "(--container) pins an encrypted disk, but this one is not: one xfs filesystem over "
            "the whole disk\nexit 0\n");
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
