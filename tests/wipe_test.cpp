// The overwrite of what an encryption leaves of the old plaintext: the
// free-space map of a real xfs read with xfs_db, zeros written over image
// files and loop devices, and the partition gaps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_constants.h"
#include "containers.h"
#include "service/config.h"
#include "service/conversion/encryption.h"
#include "service/conversion/mark.h"
#include "service/conversion/wipe.h"
#include "service/conversion/workflow.h"
#include "service/disk/block_device.h"
#include "service/disk/mounts.h"

// Found by googletest next to the type.
void PrintTo(const byte_range& r, std::ostream* out) {
  *out << "{" << r.offset << ", " << r.length << "}";
}

namespace {

using ranges = std::vector<byte_range>;

struct progress_record {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  byte_progress callback() {
    return [this](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  }
};

class Wipe : public testing::Test {
 protected:
  void SetUp() override { run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t"); }
};

TEST_F(Wipe, RangesAreSortedAndMerged) {
  const std::pair<ranges, ranges> rows[] = {
      {{}, {}},
      {{{10, 0}}, {}},
      {{{30, 5}, {0, 10}}, {{0, 10}, {30, 5}}},
      {{{0, 10}, {10, 5}}, {{0, 15}}},
      {{{0, 10}, {4, 2}}, {{0, 10}}},
      {{{5, 10}, {0, 8}, {20, 1}}, {{0, 15}, {20, 1}}},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(merged_ranges(in), out);
}

// What xfs_db prints for the commands, shortened: two groups of 100
// blocks of 4096 bytes, 512-byte sectors.
std::string geometry_of(const std::string& agblocks, const std::string& agcount,
                        const std::string& blocksize, const std::string& sectsize,
                        const std::string& dblocks) {
  return "agblocks = " + agblocks + "\nagcount = " + agcount + "\nblocksize = " + blocksize +
         "\nsectsize = " + sectsize + "\ndblocks = " + dblocks + "\n";
}
const std::string geometry = geometry_of("100", "2", "4096", "512", "180");
const std::string header = "    agno    agbno      len\n";
const std::string extents = header +
                            "       0        6        1\n"
                            "       0       10       20\n"
                            "       1       50       30\n"
                            "   from      to extents  blocks    pct\n"
                            "      1       1       1       1   1.96\n"
                            "     16      31       2      50  98.04\n";

TEST_F(Wipe, TheUnusedSpaceOfAnXfsIsItsFreeExtentsHeaderSectorsAndTail) {
  const uint64_t b = 4096;
  std::optional<ranges> got = xfs_unused_ranges(geometry + extents, 180 * b + 8192);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ranges{{2048, 2048},                  // group 0: after its four header sectors
                          {6 * b, b},
                          {10 * b, 20 * b},
                          {100 * b + 2048, 2048},        // group 1
                          {150 * b, 30 * b + 8192}}));   // its last free extent and the tail
}

TEST_F(Wipe, AFreeSpaceMapThatIsNotXfsDbsOrDoesNotFitIsRefused) {
  const uint64_t device = 180 * 4096;
  const std::string huge = "4611686018427387904";
  const std::pair<const char*, std::string> rows[] = {
      {"empty", ""},
      {"no extent list", geometry},
      {"a field missing", "agblocks = 100\nagcount = 2\nblocksize = 4096\ndblocks = 180\n" + extents},
      {"a field twice", geometry + "agcount = 3\n" + extents},
      {"an unknown field", "foo = 1\n" + geometry + extents},
      {"a field that is not a number", geometry_of("100", "2", "4k", "512", "180") + extents},
      {"a negative number", geometry + header + "       0       -6        1\n"},
      {"a block size that is not a power of two", geometry_of("100", "2", "4000", "512", "180") + extents},
      {"sectors larger than blocks", geometry_of("100", "2", "4096", "8192", "180") + extents},
      {"more blocks than the groups hold", geometry_of("100", "2", "4096", "512", "201") + extents},
      {"an empty last group", geometry_of("100", "3", "4096", "512", "200") + extents},
      {"an extent past its group", geometry + header + "       0       90       11\n"},
      {"an extent past the filesystem", geometry + header + "       1       70       11\n"},
      {"a group that does not exist", geometry + header + "       2        0        1\n"},
      {"an empty extent", geometry + header + "       0        6        0\n"},
      {"a stray line", geometry + header + "       0        6        1\nxfs_db: error\n"},
      {"a number too large", geometry + header + "       0 99999999999999999999 1\n"},
      {"an overflowing size", geometry_of(huge, "2", "4096", "512", huge) + extents},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(xfs_unused_ranges(text, device).has_value());
  }
  EXPECT_FALSE(xfs_unused_ranges(geometry + extents, device - 1).has_value()) << "a device smaller than the filesystem";
}

// On a file and on a loop device (which takes O_DIRECT, but not for
// ranges off its 512-byte blocks).
TEST_F(Wipe, ZerosGoExactlyOverTheRangesWithProgressUpToTheTotal) {
  const std::string image = "/tmp/t/image";
  const size_t size = (9 << 20) + 1024;  // more than two write blocks
  // Aligned, unaligned, adjacent and overlapping.
  const ranges wiped = {{0, 512}, {4096, 6 << 20}, {(7 << 20) + 3, 100}, {(7 << 20) + 50, 100}, {size - 7, 7}};
  std::string expected(size, '\xaa');
  uint64_t total = 0;
  for (const byte_range& r : merged_ranges(wiped)) {
    expected.replace(r.offset, r.length, r.length, '\0');
    total += r.length;
  }
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "loop device" : "file");
    write_text_file(image, std::string(size, '\xaa'));
    std::optional<loop_device> loop;
    if (on_loop) loop.emplace(image);
    std::string target = on_loop ? loop->path : image;
    ASSERT_FALSE(target.empty());
    progress_record progress;
    ASSERT_EQ(overwrite_ranges(target.c_str(), wiped, progress.callback()), 0);
    loop.reset();
    EXPECT_TRUE(read_text_file(image) == expected);
    ASSERT_GE(progress.calls.size(), 3u);
    EXPECT_EQ(progress.calls.front(), std::make_pair(uint64_t{0}, total));
    EXPECT_EQ(progress.calls.back(), std::make_pair(total, total));
    for (size_t i = 1; i < progress.calls.size(); ++i) {
      EXPECT_GT(progress.calls[i].first, progress.calls[i - 1].first);
      EXPECT_EQ(progress.calls[i].second, total);
    }
  }
}

TEST_F(Wipe, RangesOutsideTheDeviceAreRefusedBeforeAnyWrite) {
  const std::string image = "/tmp/t/image";
  write_text_file(image, std::string(8192, '\xaa'));
  captured_log log;
  progress_record progress;
  EXPECT_EQ(overwrite_ranges(image.c_str(), {{0, 4096}, {4097, 4096}}, progress.callback()), -EINVAL);
  EXPECT_TRUE(read_text_file(image) == std::string(8192, '\xaa'));
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(overwrite_ranges(image.c_str(), {{UINT64_MAX, 2}}, progress.callback()), -EINVAL);
  EXPECT_EQ(overwrite_ranges("/tmp/t/missing", {{0, 1}}, progress.callback()), -ENOENT);
  EXPECT_EQ(log.lines().size(), 3u);
  if (!log.lines().empty()) {
    EXPECT_EQ(log.lines().front(),
              (log_line{Y_LOG_LEVEL_ERROR, "refusing to overwrite 4096 bytes at 4097 of /tmp/t/image: it holds 8192 bytes"}));
  }
}

// What failed, where, and its errno, once in the log: the open of a file
// on a read-only mount; a write to the loop device of a read-only
// attachment, which opens but takes no write; a write that fills a
// filesystem, after the bytes that fitted.
TEST_F(Wipe, AFailedWriteIsReported) {
  write_text_file("/tmp/t/image", std::string(1 << 20, '\xaa'));
  run_or_fail("mkdir -p /tmp/t/ro && cp /tmp/t/image /tmp/t/ro/image"
              " && mount --bind /tmp/t/ro /tmp/t/ro && mount -o remount,bind,ro /tmp/t/ro");
  loop_device read_only("/tmp/t/image", "-r");
  ASSERT_FALSE(read_only.path.empty());
  run_or_fail("mkdir -p /tmp/t/full && mount -t tmpfs -o size=64k none /tmp/t/full"
              " && truncate -s 1M /tmp/t/full/image");
  struct statvfs full{};
  ASSERT_EQ(statvfs("/tmp/t/full", &full), 0);
  const uint64_t fits = static_cast<uint64_t>(full.f_bavail) * full.f_bsize;
  struct row {
    const char* name;
    std::string path;
    int result;
    std::string line;
  };
  const row rows[] = {
      {"a read-only mount", "/tmp/t/ro/image", -EROFS,
       "cannot open /tmp/t/ro/image to overwrite it: Read-only file system"},
      {"a read-only loop device", read_only.path, -EPERM,
       "overwriting " + read_only.path + " at byte 8192 failed: Operation not permitted"},
      {"a full filesystem", "/tmp/t/full/image", -ENOSPC,
       "overwriting /tmp/t/full/image at byte " + std::to_string(8192 + fits) +
           " failed: No space left on device"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    captured_log log;
    EXPECT_EQ(overwrite_ranges(r.path.c_str(), {{8192, 512 << 10}}, [](uint64_t, uint64_t) {}),
              r.result);
    EXPECT_EQ(log.lines(), (std::vector<log_line>{{Y_LOG_LEVEL_ERROR, r.line}}));
  }
  run_shell("umount /tmp/t/full; umount /tmp/t/ro");
}

TEST_F(Wipe, TheGapsAreWhatNeitherTheGptNorAPartitionHolds) {
  const uint64_t mib = 1 << 20, disk = 700 * mib;
  struct row {
    const char* name;
    byte_range first, second;
    ranges gaps;
  };
  const row rows[] = {
      // What sgdisk -a 8192 -n 1:0:48M -N 2 makes of a 700 MiB disk.
      {"aligned", {mib, 47 * mib + 512}, {52 * mib, disk - 52 * mib - gpt_backup_bytes},
       {{gpt_primary_bytes, mib - gpt_primary_bytes}, {48 * mib + 512, 4 * mib - 512}}},
      {"a data partition that ends early", {mib, 47 * mib}, {48 * mib, 600 * mib},
       {{gpt_primary_bytes, mib - gpt_primary_bytes}, {648 * mib, disk - gpt_backup_bytes - 648 * mib}}},
      {"no gaps", {gpt_primary_bytes, mib}, {gpt_primary_bytes + mib, disk - gpt_backup_bytes - gpt_primary_bytes - mib}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gaps_between_partitions(disk, r.first, r.second), r.gaps);
    EXPECT_EQ(gaps_between_partitions(disk, r.second, r.first), r.gaps);
  }
}

// Partition `number` of `image` as sgdisk lists it, in bytes.
byte_range table_extent(const std::string& image, int number) {
  std::string info = shell_output("sgdisk -i " + std::to_string(number) + " " + image);
  auto sector = [&](const std::string& label) -> uint64_t {
    size_t at = info.find(label);
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + label.size()));
  };
  uint64_t first = sector("First sector: "), last = sector("Last sector: ");
  return {first * 512, (last + 1 - first) * 512};
}

// The offset of the first byte where `a` and `b` differ, or npos.
size_t first_difference(const std::string& a, const std::string& b) {
  auto [at, other] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at == a.end() && other == b.end()) return std::string::npos;
  return static_cast<size_t>(at - a.begin());
}

// The encryption's own repartition of a disk full of old bytes, its
// partitions loop devices at their offsets: afterwards the gaps, the whole
// info partition and the data partition's first 2 MiB read zeros, and the
// mark's 4 KiB at 1 MiB and every other byte (the GPT, the rest of the
// data partition) are as they were. Devices that are not the table's
// partitions get nothing.
TEST_F(Wipe, OutsideThePayloadEverythingButTheMarkIsZeroed) {
  const uint64_t mib = 1 << 20, disk = 100 * mib + 7 * 512;
  const std::string image = "/tmp/t/disk";
  struct row {
    const char* name;
    uint64_t data_shortfall;  // the data partition's device this much smaller than its entry
    int result;
    uint64_t header = 2 * mib;  // the data partition's header area
    bool encryption_step = false;  // run as the encryption's table builds the call
  };
  const row rows[] = {{"the table's partitions", 0, 0},
                      {"a data device of another size", 512, -1},
                      {"no header area (the header is written whole)", 0, 0, 0},
                      {"the encryption's own step", 0, 0, 0, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_text_file(image, std::string(disk, '\xaa'));
    run_or_fail("sgdisk -a 8192 -n 1:0:48M -N 2 " + image + " >/dev/null");
    const byte_range info = table_extent(image, 1), data = table_extent(image, 2);
    ASSERT_EQ(info.offset, 4 * mib);
    ASSERT_EQ(data.offset, 52 * mib);
    const std::string before = read_text_file(image);
    std::string expected = before;
    auto zero = [&](uint64_t from, uint64_t to) {
      expected.replace(from, to - from, to - from, '\0');
    };
    if (r.result == 0) {
      zero(34 * 512, mib);  // the gap before partition 1, but for the mark
      zero(mib + 4096, info.offset);
      zero(info.offset, info.offset + info.length);
      zero(info.offset + info.length, data.offset);
      zero(data.offset, data.offset + r.header);
      zero(data.offset + data.length, disk - 33 * 512);  // none: -N 2 takes the rest
    }
    {
      loop_device root(image);
      loop_device first(image, "-o " + std::to_string(info.offset) + " --sizelimit " +
                                   std::to_string(info.length));
      loop_device second(image, "-o " + std::to_string(data.offset) + " --sizelimit " +
                                    std::to_string(data.length - r.data_shortfall));
      ASSERT_FALSE(root.path.empty() || first.path.empty() || second.path.empty());
      captured_log log;
      if (r.encryption_step) {
        const runtime_config saved = config;
        config.root_device = root.path;
        config.info_partition_device = first.path;
        config.data_partition_device = second.path;
        // The table's actions read the names where config holds them.
        const std::vector<workflow_step> steps = info_partition_steps();
        auto step = std::find_if(steps.begin(), steps.end(), [](const workflow_step& s) {
          return s.progress == "overwriting the disk outside the container's payload";
        });
        EXPECT_NE(step, steps.end());
        if (step != steps.end()) {
          EXPECT_EQ(step->action(), r.result);
        }
        config = saved;
      } else {
        EXPECT_EQ(zero_outside_payload(root.path.c_str(), first.path.c_str(), second.path.c_str(),
                                       r.header, {conversion_mark_offset, conversion_mark_bytes}),
                  r.result);
      }
      EXPECT_EQ(log.lines().empty(), r.result == 0);
    }
    const std::string after = read_text_file(image);
    ASSERT_EQ(after.size(), expected.size());
    size_t at = first_difference(after, expected);
    EXPECT_EQ(at, std::string::npos) << "byte " << at << " is " << int(after[at]) << ", not "
                                     << int(expected[at]);
  }
}

// The conversion's mark stays while the gaps around it are zeroed.
TEST_F(Wipe, AHoleIsLeftOutOfTheRanges) {
  struct row {
    const char* name;
    ranges in;
    byte_range hole;
    ranges out;
  };
  const row rows[] = {
      {"inside one range", {{0, 100}}, {40, 10}, {{0, 40}, {50, 50}}},
      {"at a range's start", {{40, 60}}, {40, 10}, {{50, 50}}},
      {"at a range's end", {{0, 50}}, {40, 10}, {{0, 40}}},
      {"over a whole range", {{0, 10}, {40, 10}, {60, 10}}, {35, 20}, {{0, 10}, {60, 10}}},
      {"across two ranges", {{0, 45}, {48, 20}}, {40, 10}, {{0, 40}, {50, 18}}},
      {"outside every range", {{0, 10}}, {40, 10}, {{0, 10}}},
      {"empty", {{0, 10}}, {5, 0}, {{0, 10}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ranges_without(r.in, r.hole), r.out);
  }
}

TEST_F(Wipe, PartitionNodesAreWaitedForBoundedly) {
  write_text_file("/tmp/t/file", "x");
  std::string loop = shell_output("losetup -f --show /tmp/t/file");
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  ASSERT_FALSE(loop.empty());
  EXPECT_TRUE(wait_for_block_devices({loop.c_str()}, std::chrono::milliseconds(0)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_block_devices({loop.c_str(), "/tmp/t/file"}, std::chrono::milliseconds(100)));
  EXPECT_FALSE(wait_for_block_devices({"/dev/null"}, std::chrono::milliseconds(0)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  run_shell("losetup -d " + loop);
}

// A node that udev takes away and makes again is opened once it is back;
// one that stays missing fails with its errno after the wait, and any other
// error at once.
TEST_F(Wipe, APartitionIsOpenedOnceItsNodeIsBack) {
  const std::string node = "/tmp/t/node";
  std::thread udev([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_text_file(node, "x");
  });
  unique_fd back = open_partition(node.c_str(), O_RDONLY, std::chrono::seconds(5));
  udev.join();
  EXPECT_TRUE(back);

  auto start = std::chrono::steady_clock::now();
  unique_fd missing = open_partition("/tmp/t/missing", O_RDONLY, std::chrono::milliseconds(100));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(missing);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  start = std::chrono::steady_clock::now();
  unique_fd refused = open_partition("/tmp/t/node/below", O_RDONLY, std::chrono::seconds(5));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// While the table is held, what udev does before it reads a table again
// (an exclusive lock, not waited for) fails; its workers' shared lock does
// not. Given back, the disk can be locked alone again.
TEST_F(Wipe, AHeldTableKeepsOutOnlyAnExclusiveLock) {
  write_text_file("/tmp/t/disk", "x");
  unique_fd udev(open("/tmp/t/disk", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(udev);
  {
    unique_fd held = hold_partition_table("/tmp/t/disk");
    ASSERT_TRUE(held);
    EXPECT_NE(flock(udev.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(flock(udev.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flock(udev.get(), LOCK_UN), 0);
  }
  EXPECT_EQ(flock(udev.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(hold_partition_table("/tmp/t/missing"));
}

// The whole road on a real filesystem: an image full of old plaintext gets
// a new xfs with files in it; after the overwrite of what it does not hold
// no old byte is left, and the filesystem and its files are intact.
TEST_F(Wipe, NoOldByteSurvivesInARealXfsAndItStaysIntact) {
  const std::string image = "/tmp/t/container";
  std::string old_block;
  while (old_block.size() < 4096) old_block += "old plaintext...";
  {
    std::ofstream file(image, std::ios::binary);
    for (int i = 0; i < (96 << 20) / 4096; ++i) file << old_block;
  }
  // Small filesystems, as xfsprogs' own tests make them; one that ends
  // before the device does.
  run_or_fail("TEST_DIR=/tmp TEST_DEV=" + image + " QA_CHECK_FS=xfs mkfs.xfs -q -f -d size=95m " + image);
  {
    loop_device loop(image);
    ASSERT_FALSE(loop.path.empty());
    run_or_fail("mkdir -p /tmp/t/mnt && mount " + loop.path + " /tmp/t/mnt"
                " && cp -a /usr/share/doc/coreutils /tmp/t/mnt/ && head -c 3000000 /dev/urandom > /tmp/t/mnt/random"
                " && truncate -s 50M /tmp/t/mnt/sparse && echo tail >> /tmp/t/mnt/sparse"
                " && (cd /tmp/t/mnt && sha256sum random sparse > /tmp/t/sums) && umount /tmp/t/mnt");
  }
  ASSERT_NE(read_text_file(image).find(old_block), std::string::npos);

  progress_record progress;
  captured_log log;
  ASSERT_EQ(overwrite_unused_container_space(image.c_str(), progress.callback()), 0);
  EXPECT_EQ(read_text_file(image).find("old plaintext"), std::string::npos);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().first, progress.calls.back().second);
  bool logged = false;
  for (const log_line& line : log.lines()) {
    logged = logged || line.text.starts_with("overwrote " + std::to_string(progress.calls.back().second) + " unused bytes of ");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(path_exists("/tmp/vessmark-free-space"));

  run_or_fail("xfs_repair -n " + image + " > /dev/null 2>&1");
  loop_device loop(image);
  run_or_fail("mount -o ro " + loop.path + " /tmp/t/mnt && (cd /tmp/t/mnt && sha256sum -c --quiet /tmp/t/sums)"
              " && test -f /tmp/t/mnt/coreutils/copyright; r=$?; umount /tmp/t/mnt; exit $r");
}

TEST_F(Wipe, AContainerWithoutAnXfsIsNotOverwritten) {
  const std::string image = "/tmp/t/container";
  write_text_file(image, std::string(1 << 20, '\xaa'));
  captured_log log;
  EXPECT_NE(overwrite_unused_container_space(image.c_str(), [](uint64_t, uint64_t) {}), 0);
  EXPECT_TRUE(read_text_file(image) == std::string(1 << 20, '\xaa'));
  EXPECT_FALSE(log.lines().empty());
}

}  // namespace
