// The layout an encryption prepares before it first rewrites the disk:
// the partition table built on an image and written to a disk (files and
// loop devices of 512- and 4096-byte sectors), against sgdisk run on the
// disk itself; the LUKS1 header formatted into a file and written to a
// data partition, against what libcryptsetup and the stock cryptsetup make
// and read of it. Activation needs device-mapper: the VM tests run it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "containers.h"
#include "faults.h"
#include "service/conversion/prepared_layout.h"
#include "service/disk/block_device.h"
#include "service/disk/layout.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands outside the anonymous
// namespace below. With it, a failed comparison of ranges prints {offset, length} in decimal
// instead of a dump of raw bytes.
void PrintTo(const byte_range& r, std::ostream* out) {
  *out << "{" << r.offset << ", " << r.length << "}";
}

namespace {

// Held in 64 bits, so products such as 400 * mib are computed without overflow.
constexpr uint64_t mib = uint64_t{1} << 20;

// Each test starts from an empty /tmp/t, which lets the tests reuse fixed file names. Nothing is
// removed afterwards, so the files of the last test stay for inspection, and two runs at the same
// time would delete each other's files.
class PreparedLayout : public testing::Test {
 protected:
  void SetUp() override { run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t"); }
};

// `sgdisk -i N` of `disk` without the partition's unique GUID, which is new
// in every table.
std::string partition_info(const std::string& disk, int number) {
  // Type, first and last sector, size, attributes and name stay in the output, so two tables
  // compare equal when their partitions differ in nothing but the random GUID.
  return shell_output("sgdisk -i " + std::to_string(number) + " " + disk +
                      " | grep -v 'unique GUID'");
}

// The bytes of `path` in `ranges` are all there is: elsewhere only zeros.
bool zero_outside(const std::string& path, uint64_t size, const std::vector<byte_range>& ranges) {
  // The ranges are blanked in a copy, so the file under test stays as it was and can be checked
  // again. What remains of the copy must then equal a file of zeros.
  std::string copy = path + ".outside";
  run_or_fail("cp --sparse=always " + path + " " + copy);
  for (const byte_range& r : ranges) {
    // dd counts in sectors of 512 bytes, so offsets and lengths must be multiples of 512, or the
    // division drops the rest: {0, 17408} becomes seek=0 count=34. Without notrunc, dd would cut
    // the copy off after the range.
    run_or_fail("dd if=/dev/zero of=" + copy + " bs=512 seek=" + std::to_string(r.offset / 512) +
                " count=" + std::to_string(r.length / 512) + " conv=notrunc status=none");
  }
  std::string zeros = path + ".zeros";
  // The sparse file reads as zeros. cmp also fails when the lengths differ, so `size` must be the
  // exact length of `path`, not just an upper bound.
  run_or_fail("truncate -s " + std::to_string(size) + " " + zeros);
  return run_shell("cmp -s " + copy + " " + zeros) == 0;
}

// Two equal images take two routes: one gets the prepared table, the other is partitioned by
// sgdisk directly with the same options. A difference between them can then come only from
// preparing and writing the table, apart from the GUIDs, which partition_info leaves out.
TEST_F(PreparedLayout, TheTableIsWhatSgdiskMakesOnTheDiskItself) {
  for (const char* size : {"360M", "732M", "1500M"}) {
    SCOPED_TRACE(size);
    const std::string disk = "/tmp/t/disk.img", direct = "/tmp/t/direct.img";
    // Both files are removed first because truncate alone would keep the table of the previous
    // size and only move the end of the file.
    run_or_fail("rm -f " + disk + " " + direct + " && truncate -s " + size + " " + disk +
                " && truncate -s " + size + " " + direct);
    // What was on the disk before stays where the table does not go.
    run_or_fail("printf 'old bytes' | dd of=" + disk + " bs=1 seek=2097152 conv=notrunc status=none");
    prepared_table table;
    std::string detail;
    // The table travels in `table`, not in the image: the image is already gone when
    // write_partition_table runs, so everything the write needs must have been read out of it by
    // then.
    ASSERT_EQ(prepare_partition_table(disk.c_str(), "/tmp/t/table.img", table, detail), 0) << detail;
    EXPECT_EQ(access("/tmp/t/table.img", F_OK), -1) << "the image is left behind";
    ASSERT_EQ(write_partition_table(disk.c_str(), table, detail), 0) << detail;
    run_or_fail("sgdisk " + std::string(encryption_partitioning_options) + " " + direct + " >/dev/null");

    for (int number : {1, 2}) EXPECT_EQ(partition_info(disk, number), partition_info(direct, number));
    EXPECT_EQ(run_shell("sgdisk -v " + disk + " | grep -q 'No problems found'"), 0);
    uint64_t offset = 0, length = 0;
    // The expected ranges are read back from the table now on the disk, so the figures in `table`
    // are checked against what was really written: `data` is partition 2, `info` partition 1.
    ASSERT_TRUE(gpt_partition_bytes(disk, 2, offset, length));
    EXPECT_EQ(table.data, (byte_range{offset, length}));
    ASSERT_TRUE(gpt_partition_bytes(disk, 1, offset, length));
    EXPECT_EQ(table.info, (byte_range{offset, length}));
    uint64_t bytes = device_size(disk.c_str());
    // The protective MBR, the primary header and entries; the backup.
    ASSERT_EQ(table.writes.size(), 2u);
    // One sector of MBR, one of header and 32 of entries (128 entries of 128 bytes are 16384
    // bytes) make 34 sectors, or 17408 bytes. The backup has no MBR, so it takes 33 sectors,
    // ending at the last byte of the disk.
    EXPECT_EQ(table.writes[0].at, (byte_range{0, 34 * 512}));
    EXPECT_EQ(table.writes[1].at, (byte_range{bytes - 33 * 512, 33 * 512}));
    // The nine planted bytes at 2 MiB lie outside both written ranges, so zero_outside would
    // report them. They are cleared before the check that everything else is zero.
    run_or_fail("dd if=/dev/zero of=" + disk + " bs=1 seek=2097152 count=9 conv=notrunc status=none");
    EXPECT_TRUE(zero_outside(disk, bytes, {table.writes[0].at, table.writes[1].at}));
  }
}

// An image file has no sector size of its own, so a loop device made with -b 4096 stands in for
// such a disk. Both the prepared and the direct table go through one, since sgdisk lays out a
// table in the sectors the device reports.
TEST_F(PreparedLayout, ADiskOf4096ByteSectorsGetsATableOfItsSectors) {
  run_or_fail("truncate -s 400M /tmp/t/disk.img");
  loop_device disk("/tmp/t/disk.img", "-b 4096");
  ASSERT_FALSE(disk.path.empty());
  prepared_table table;
  std::string detail;
  ASSERT_EQ(prepare_partition_table(disk.path.c_str(), "/tmp/t/table.img", table, detail), 0) << detail;
  EXPECT_EQ(table.sector_bytes, 4096u);
  ASSERT_EQ(write_partition_table(disk.path.c_str(), table, detail), 0) << detail;
  run_or_fail("truncate -s 400M /tmp/t/direct.img");
  loop_device direct("/tmp/t/direct.img", "-b 4096");
  run_or_fail("sgdisk " + std::string(encryption_partitioning_options) + " " + direct.path +
              " >/dev/null 2>&1");
  for (int number : {1, 2}) {
    EXPECT_EQ(partition_info(disk.path, number), partition_info(direct.path, number));
  }
  const uint64_t bytes = uint64_t{400} * mib;
  ASSERT_EQ(table.writes.size(), 2u);
  // 128 entries of 128 bytes: four sectors after the MBR and the header.
  EXPECT_EQ(table.writes[0].at, (byte_range{0, 6 * 4096}));
  // The backup needs the same four sectors of entries and one of header, but no MBR: five sectors,
  // 20480 bytes, starting at 419430400 - 20480 = 419409920.
  EXPECT_EQ(table.writes[1].at, (byte_range{bytes - 5 * 4096, 5 * 4096}));
  uint64_t offset = 0, length = 0;
  ASSERT_TRUE(gpt_partition_bytes(disk.path, 2, offset, length));
  EXPECT_EQ(table.data, (byte_range{offset, length}));
}

// The backup copy belongs at the end of the disk, so a table prepared for 400 MiB would put it 1
// MiB too early on a disk of 401 MiB. The refusal has to come before the first write, which is why
// the other image must still be all zeros.
TEST_F(PreparedLayout, ATableIsWrittenOnlyToADiskOfItsSize) {
  run_or_fail("truncate -s 400M /tmp/t/disk.img && truncate -s 401M /tmp/t/other.img");
  prepared_table table;
  std::string detail;
  ASSERT_EQ(prepare_partition_table("/tmp/t/disk.img", "/tmp/t/table.img", table, detail), 0);
  EXPECT_EQ(write_partition_table("/tmp/t/other.img", table, detail), -EINVAL);
  EXPECT_NE(detail.find("another size"), std::string::npos) << detail;
  EXPECT_TRUE(zero_outside("/tmp/t/other.img", 401 * mib, {}));
  // A table that was never prepared has to be an error too. Success without a write would let a
  // caller go on as if the disk were partitioned.
  prepared_table none;
  EXPECT_EQ(write_partition_table("/tmp/t/disk.img", none, detail), -EINVAL);
}

// gpt_ranges gets the disk's size, its sector size and a function that reads it, so one real image
// can be presented with a wrong geometry or with damaged contents. Two ranges mean the table is
// accepted, an empty result that it is refused.
TEST_F(PreparedLayout, OnlyAGptWithBothCopiesWhereTheyBelongIsTaken) {
  run_or_fail("truncate -s 100M /tmp/t/disk.img && sgdisk -n 1:0:0 /tmp/t/disk.img >/dev/null");
  unique_fd fd(open("/tmp/t/disk.img", O_RDONLY));
  // Like a real disk read, this can return less than was asked for: a read across the end of the
  // image is cut short, and one past the end, or a failed one, gives an empty string.
  auto reader = [&fd](uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    ssize_t got = pread(fd.get(), bytes.data(), length, static_cast<off_t>(offset));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  };
  EXPECT_EQ(gpt_ranges(100 * mib, 512, reader).size(), 2u);
  // A disk of another size: the backup is not at its end.
  EXPECT_TRUE(gpt_ranges(200 * mib, 512, reader).empty());
  // With sectors of 4096 bytes the header would have to be at byte 4096, but on this image it is
  // at byte 512.
  EXPECT_TRUE(gpt_ranges(100 * mib, 4096, reader).empty());
  // 500 is not a power of two, and the 100 MiB are not a whole number of such sectors.
  EXPECT_TRUE(gpt_ranges(100 * mib, 500, reader).empty());
  // The backup header is the last sector, at 100 MiB - 512. Reads that start there return zeros
  // and earlier ones the true bytes, so the primary copy stays intact and the refusal is due to
  // the backup alone.
  auto without_backup = [&](uint64_t offset, size_t length) {
    return offset >= 100 * mib - 512 ? std::string(length, '\0') : reader(offset, length);
  };
  EXPECT_TRUE(gpt_ranges(100 * mib, 512, without_backup).empty());
  auto nothing = [](uint64_t, size_t length) { return std::string(length, '\0'); };
  EXPECT_TRUE(gpt_ranges(100 * mib, 512, nothing).empty());
}

// The kernel's partitions of it, which this host's loop devices do not
// show, go in the VM tests' decryptions.
TEST_F(PreparedLayout, TheDecryptionRemovesTheTableAndNothingElse) {
  run_or_fail("truncate -s 400M /tmp/t/disk.img && sgdisk " +
              std::string(encryption_partitioning_options) + " /tmp/t/disk.img >/dev/null" +
              " && printf 'mark' | dd of=/tmp/t/disk.img bs=1 seek=1048576 conv=notrunc status=none");
  loop_device disk("/tmp/t/disk.img");
  ASSERT_FALSE(disk.path.empty());
  // A copy of the partitioned disk from before the removal. The cmp calls below list each byte
  // that differs from it, which shows both where the removal wrote and what.
  run_or_fail("cp --sparse=always /tmp/t/disk.img /tmp/t/before.img");
  EXPECT_EQ(remove_partition_table(disk.path.c_str()), 0);
  EXPECT_EQ(shell_output("blkid -p -o export " + disk.path + " | grep PTTYPE"), "");
  // Nothing but the table: the mark at 1 MiB stays.
  EXPECT_EQ(shell_output("cmp -l /tmp/t/before.img " + disk.path +
                         " | awk '$1 > 17408 && $1 <= 419430400 - 16896' | wc -l"),
            "0\n");
  // cmp -l prints position, old byte and new byte, so the third column is what the disk holds now.
  // Each changed byte must have become zero.
  EXPECT_EQ(shell_output("cmp -l /tmp/t/before.img " + disk.path + " | awk '$3 != 0' | wc -l"), "0\n");
  EXPECT_EQ(shell_output("dd if=" + disk.path + " bs=1 skip=1048576 count=4 status=none"), "mark");
  // Both copies of the table and the protective MBR are zeros.
  for (const char* range : {"skip=0 count=34", "skip=819167 count=33"}) {
    // The disk has 419430400 / 512 = 819200 sectors, and the backup's 33 start at 819200 - 33 =
    // 819167. tr drops the zero bytes, so a count of 0 means the whole range is blank.
    EXPECT_EQ(shell_output("dd if=" + disk.path + " bs=512 " + range +
                           " status=none | tr -d '\\0' | wc -c"),
              "0\n")
        << range;
  }

  // No GPT: left to sgdisk, nothing written.
  run_or_fail("truncate -s 300M /tmp/t/plain.img && mkfs.xfs -q /tmp/t/plain.img"
              " && cp /tmp/t/plain.img /tmp/t/plain.before");
  // The result 1 is neither success (0) nor an error (negative): no GPT was recognised, and the
  // caller has to take the other way.
  EXPECT_EQ(remove_partition_table("/tmp/t/plain.img"), 1);
  EXPECT_EQ(run_shell("cmp -s /tmp/t/plain.img /tmp/t/plain.before"), 0);
}

// libcryptsetup's rule, for the topologies disks report.
TEST_F(PreparedLayout, ThePayloadOffsetFollowsTheDisksTopology) {
  // The start of the data partition in the rows. It is a multiple of 4096, so it adds no
  // misalignment of its own, and the one row that tests the partition's own misalignment adds 512
  // to it.
  const uint64_t start = 52 * mib;
  struct row {
    const char* name;
    io_topology topology;
    uint64_t partition_start, payload;
  };
  // The key slots end at byte 1052672, just past 1 MiB, so the usual alignment of 1 MiB gives 2
  // MiB, while an optimal size of 3 or 4 MiB gives one whole unit of that. In the row 512 bytes
  // past the alignment, 3584 more bytes are added because 512 + 3584 = 4096, which puts the
  // payload on a 4096-byte boundary of the disk again.
  const row rows[] = {
      {"unknown (a file)", {}, start, 2 * mib},
      {"512-byte sectors", {512, 0, 512, 0, true}, start, 2 * mib},
      {"4096-byte sectors", {4096, 0, 4096, 0, true}, start, 2 * mib},
      {"an optimal size that divides 1 MiB", {4096, 512 * 1024, 4096, 0, true}, start, 2 * mib},
      {"an optimal size of 4 MiB", {4096, 4 * mib, 4096, 0, true}, start, 4 * mib},
      {"an optimal size of 3 MiB", {4096, 3 * mib, 4096, 0, true}, start, 3 * mib},
      {"a bogus optimal size", {512, 33553920, 512, 0, true}, start, 2 * mib},
      {"an optimal size no multiple of the minimum", {4096, 6 * 4096 + 2048, 4096, 0, true}, start,
       2 * mib},
      {"a disk offset by 3584 bytes", {512, 0, 4096, 3584, true}, start, 2 * mib + 3584},
      {"a partition 512 bytes past the alignment", {512, 0, 4096, 0, true}, start + 512,
       2 * mib + 3584},
      {"a misaligned disk", {512, 0, 4096, -1, true}, start, 2 * mib},
  };
  for (const row& r : rows) {
    EXPECT_EQ(luks1_payload_bytes(r.topology, r.partition_start), r.payload) << r.name;
  }
}

// What the library itself chooses where no alignment is given.
TEST_F(PreparedLayout, ThePayloadOffsetIsTheOneTheLibraryChooses) {
  run_or_fail("truncate -s 64M /tmp/t/file.img && truncate -s 64M /tmp/t/loop.img");
  loop_device loop("/tmp/t/loop.img");
  ASSERT_FALSE(loop.path.empty());
  // The file reports no topology and the loop device does, so the library's choice is compared in
  // both cases. The low iteration count only saves time: it has no part in the payload offset.
  for (const std::string& device : {std::string("/tmp/t/file.img"), loop.path}) {
    SCOPED_TRACE(device);
    run_or_fail("printf x | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256"
                " --hash sha1 --pbkdf-force-iterations 1000 --batch-mode --key-file=- " + device);
    // luksDump gives the offset in sectors of 512 bytes, hence the factor below: 4096 sectors are
    // 2 MiB. The start passed is 0 because the container fills the whole device.
    std::string offset = shell_output("cryptsetup luksDump " + device +
                                      " | sed -n 's/^Payload offset:[[:space:]]*//p'");
    EXPECT_EQ(std::stoull(offset) * 512, luks1_payload_bytes(read_io_topology(device.c_str()), 0));
  }
  EXPECT_FALSE(read_io_topology("/tmp/t/file.img").known);
  EXPECT_TRUE(read_io_topology(loop.path.c_str()).known);
}

TEST_F(PreparedLayout, APreparedHeaderOpensWithThePassphraseOnceWritten) {
  const std::string data = "/tmp/t/data.img", header = "/tmp/t/header.img";
  // The random bytes cover the 2 MiB of the header area and the first 1 MiB of the payload. What
  // was there before can thus be told from zeros later, on both sides of the boundary.
  run_or_fail("truncate -s 100M " + data + " && dd if=/dev/urandom of=" + data +
              " bs=1M count=3 conv=notrunc status=none");
  prepared_container container;
  container_failure failure;
  ASSERT_EQ(format_prepared_container(container, header.c_str(), 100 * mib, 2 * mib, failure), 0)
      << failure.line;
  // The order matters: the header is formatted first, the key slot is started and then finished,
  // and the header is written once finish has returned 0. Written earlier, it could lack the slot
  // that the passphrase opens.
  start_prepared_key_slot(container, "the passphrase");
  ASSERT_EQ(finish_prepared_key_slot(container, failure), 0) << failure.line;
  // 32 bytes are the 256 bits that luksDump reports below. XTS splits them into two AES keys of
  // 128 bits.
  EXPECT_EQ(container.key.size, 32u);
  ASSERT_EQ(write_prepared_header(container, data.c_str(), failure), 0) << failure.line;

  std::string dump = shell_output("cryptsetup luksDump " + data);
  // The spaces and tabs are luksDump's own layout and have to match exactly. A payload offset of
  // 4096 sectors is the 2 MiB asked for above.
  for (const char* field : {"Version:       \t1", "Cipher name:   \taes", "Cipher mode:   \txts-plain64",
                            "Payload offset:\t4096", "MK bits:       \t256"}) {
    EXPECT_NE(dump.find(field), std::string::npos) << field << "\n" << dump;
  }
  EXPECT_NE(dump.find("UUID:          \t" + container.uuid), std::string::npos) << dump;
  EXPECT_EQ(shell_output("cryptsetup luksDump " + data + " | awk '/^Hash/ {print $NF}'"), "sha1\n");
  EXPECT_EQ(enabled_slots(data), std::vector<int>{0});
  EXPECT_GE(slot_iterations(data, 0), keyslot_least_iterations);
  EXPECT_TRUE(passphrase_opens(data, 0, "the passphrase"));
  EXPECT_FALSE(passphrase_opens(data, 0, "another passphrase"));
  // The key kept is the one the passphrase gives.
  write_text_file("/tmp/t/pass", "the passphrase");
  // luksDump spreads the key over several lines in groups. sed keeps everything from the label on
  // and removes the label, and tr joins the rest into 64 hex digits, the form built from the kept
  // key below.
  std::string dumped = shell_output("cryptsetup luksDump --dump-volume-key --batch-mode --key-file /tmp/t/pass " +
                                    data + " | sed -n '/MK dump:/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
  std::string kept;
  for (size_t i = 0; i < container.key.size; ++i) {
    // Two digits and the terminating NUL. Without the cast, a byte such as 0x80 would be
    // sign-extended where char is signed, printed as ffffff80 and cut to "ff".
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(container.key.bytes[i]));
    kept += hex;
  }
  EXPECT_EQ(dumped, kept);
  // The header area was written whole: after the key slots (the unused
  // ones hold random bytes) nothing of what was there before.
  EXPECT_EQ(shell_output("dd if=" + data + " bs=4096 skip=1052672 count=" +
                         std::to_string((2 * mib - 1052672) / 4096) +
                         " iflag=skip_bytes status=none | tr -d '\\0' | wc -c"),
            "0\n");
  // The third MiB is where the payload begins. It must still hold random bytes, so the write ended
  // at 2 MiB and did not run into the data.
  EXPECT_NE(shell_output("dd if=" + data + " bs=1M skip=2 count=1 status=none | tr -d '\\0' | wc -c"),
            "0\n");

  wipe_prepared_container(container);
  EXPECT_EQ(access(header.c_str(), F_OK), -1);
  EXPECT_EQ(container.key.size, 0u);
  // The whole buffer is checked, because a size of 0 alone would leave the key readable in memory.
  for (char byte : container.key.bytes) EXPECT_EQ(byte, 0);
}

// Three misfits: a payload that starts where the partition ends leaves no room for data, a payload
// at 512 KiB would overlap the key slots, which end at 1052672, and a partition can turn out
// smaller when the header is written than it was when the header was formatted.
TEST_F(PreparedLayout, AHeaderIsNotWrittenWhereItDoesNotFit) {
  prepared_container container;
  container_failure failure;
  EXPECT_EQ(format_prepared_container(container, "/tmp/t/header.img", 2 * mib, 2 * mib, failure),
            -EINVAL);
  EXPECT_EQ(format_prepared_container(container, "/tmp/t/header.img", 100 * mib, 512 * 1024, failure),
            -EINVAL);
  EXPECT_EQ(access("/tmp/t/header.img", F_OK), -1);
  ASSERT_EQ(format_prepared_container(container, "/tmp/t/header.img", 100 * mib, 2 * mib, failure), 0);
  start_prepared_key_slot(container, "p");
  ASSERT_EQ(finish_prepared_key_slot(container, failure), 0);
  run_or_fail("truncate -s 2M /tmp/t/small.img");
  // The container was formatted for 100 MiB and is complete, so the size of the target is the one
  // thing left to refuse. The check has to precede the write: the image stays all zeros.
  EXPECT_EQ(write_prepared_header(container, "/tmp/t/small.img", failure), -EINVAL);
  EXPECT_NE(failure.line.find("too small"), std::string::npos) << failure.line;
  EXPECT_TRUE(zero_outside("/tmp/t/small.img", 2 * mib, {}));
}

// What is written to the disk before its window is flushed, and a flush
// that fails is a failure: the table, the header, the decryption's removal
// of the table. The same calls succeed once the disk takes the flush.
TEST_F(PreparedLayout, AFlushThatFailsFailsTheWrite) {
  const std::string disk = "/tmp/t/disk.img", data = "/tmp/t/data.img";
  run_or_fail("truncate -s 400M " + disk + " && truncate -s 100M " + data);
  prepared_table table;
  std::string detail;
  ASSERT_EQ(prepare_partition_table(disk.c_str(), "/tmp/t/table.img", table, detail), 0) << detail;
  prepared_container container;
  container_failure failure;
  ASSERT_EQ(format_prepared_container(container, "/tmp/t/header.img", 100 * mib, 2 * mib, failure), 0)
      << failure.line;
  start_prepared_key_slot(container, "p");
  ASSERT_EQ(finish_prepared_key_slot(container, failure), 0) << failure.line;
  struct row {
    const char* name;
    std::string flushed;
    std::function<int(std::string& told)> write;
    std::string told;  // with the error's text
    bool needs_table = false;
  };
  // The functions capture the table, the container and the failure by reference, so each call
  // works on the same prepared objects. That also shows that a failed write leaves them fit for
  // another try.
  const row rows[] = {
      {"the partition table", disk,
       [&](std::string& told) { return write_partition_table(disk.c_str(), table, told); },
       "cannot flush " + disk + ": "},
      {"the container's header", data,
       [&](std::string& told) {
         // The failure object is shared by the calls, so the text of an earlier one is cleared
         // before it can be taken for this one's.
         failure.line.clear();
         int r = write_prepared_header(container, data.c_str(), failure);
         told = failure.line;
         return r;
       },
       "cannot write the container's header to " + data + ": "},
      {"the decryption's removal of the table", disk,
       [&](std::string& told) {
         // remove_partition_table has no parameter for an error text, so the text is taken from
         // the log. All lines are joined, which means that a second logged line would fail the
         // comparison too.
         captured_log log;
         int r = remove_partition_table(disk.c_str());
         for (const log_line& line : log.lines()) told += line.text;
         return r;
       },
       "flushing the overwrite of " + disk + " failed: ", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int error : {EIO, ENOSPC}) {
      std::string ignored;
      // The removal may have zeroed the table before its flush failed, and without a GPT it would
      // return 1 and write nothing. A table is therefore put back before each call, and before the
      // faults are set up, so that this write is not the one that fails.
      if (r.needs_table) {
        ASSERT_EQ(write_partition_table(disk.c_str(), table, ignored), 0);
      }
      // Made anew for each error and gone at the end of the round, so each count starts at 0 and
      // the calls after the loop run without faults.
      injected_faults faults;
      faults.fail_flushes(r.flushed, error);
      std::string told;
      EXPECT_EQ(r.write(told), -error);
      EXPECT_EQ(told, r.told + strerror(error));
      // Exactly one flush failed, so the error was reported at once and not hidden by a second
      // attempt.
      EXPECT_EQ(faults.failed_flushes(), 1);
    }
    std::string told;
    if (r.needs_table) {
      ASSERT_EQ(write_partition_table(disk.c_str(), table, told), 0);
    }
    EXPECT_EQ(r.write(told), 0) << told;
  }
  // The removal is the last row and its last call succeeded, so no table may be left on the disk.
  // The data image must open, since its header was written again after the failures.
  EXPECT_EQ(shell_output("blkid -p -s PTTYPE -o value " + disk), "");
  EXPECT_TRUE(passphrase_opens(data, 0, "p"));
  wipe_prepared_container(container);
}

}  // namespace
