// The copy back by blocks: the used blocks of a real xfs, written over a
// device full of other bytes, mount as the same tree; a byte that did not
// reach the disk is told by its offset; the superblock's label is changed
// with a checksum that xfs's own tools accept.
#include <cerrno>
#include <string>
#include <vector>

#include "containers.h"
#include "service/conversion/block_copy.h"
#include "service/conversion/copy_check.h"
#include "service/disk/mounts.h"

namespace {

TEST(BlockCopy, TheChecksumIsCrc32c) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
}

TEST(BlockCopy, ARelabelledSuperblockIsOneXfsAccepts) {
  const std::string image = "/tmp/t/label.img";
  run_or_fail("mkdir -p /tmp/t");
  make_xfs_image(image);
  run_or_fail("xfs_admin -L old " + image + " >/dev/null");
  std::string sector = read_device_start(image.c_str(), 4096);
  uint32_t bytes = xfs_superblock_sector_bytes(sector);
  ASSERT_GE(bytes, 512u);
  sector.resize(bytes);
  std::string uuid, label;
  ASSERT_TRUE(xfs_identity(sector, uuid, label));
  EXPECT_EQ(label, "old");
  EXPECT_EQ(shell_output("xfs_admin -u " + image), "UUID = " + uuid + "\n");

  struct row {
    const char* name;
    std::string label;
    int result;
  };
  const row rows[] = {{"the mark's label", "vessmark-dec", 0},
                      {"no label", "", 0},
                      {"twelve bytes", "abcdefghijkl", 0},
                      {"thirteen bytes", "abcdefghijklm", -EINVAL}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string changed = sector;
    ASSERT_EQ(relabel_xfs_superblock(changed, r.label), r.result);
    if (r.result != 0) continue;
    FILE* file = fopen(image.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(changed.data(), 1, changed.size(), file), changed.size());
    fclose(file);
    std::string padded = r.label;
    for (size_t n = r.label.size(); n < 12; ++n) padded += "\\000";
    // xfs_db checks the checksum as it reads the superblock.
    EXPECT_EQ(shell_output("xfs_db -r -c 'sb 0' -c 'print fname' " + image + " 2>&1"),
              "fname = \"" + padded + "\"\n");
    EXPECT_NE(shell_output("xfs_db -r -c 'sb 0' -c 'print crc' " + image).find("(correct)"),
              std::string::npos);
  }
  // A changed byte without a new checksum is told: the check above would
  // see one that is wrong.
  std::string broken = sector;
  broken[110] = static_cast<char>(broken[110] ^ 1);
  FILE* file = fopen(image.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(broken.data(), 1, broken.size(), file), broken.size());
  fclose(file);
  EXPECT_NE(shell_output("xfs_db -r -c 'sb 0' -c 'print crc' " + image + " 2>&1").find("(bad)"),
            std::string::npos);
}

TEST(BlockCopy, TheUsedBlocksMountAsTheSameTree) {
  run_or_fail("mkdir -p /tmp/t/source /tmp/t/target");
  const std::string source_image = "/tmp/t/source.img", target_image = "/tmp/t/target.img";
  make_xfs_image(source_image);
  // Whatever the device held before stays in the free space.
  run_or_fail("yes 'old bytes of the disk' | head -c 300M > " + target_image);
  loop_device source(source_image);
  ASSERT_FALSE(source.path.empty());
  run_or_fail("mount " + source.path + " /tmp/t/source && cd /tmp/t/source && mkdir -p etc usr/lib root/.ssh && "
              "for i in $(seq 1 400); do printf 'line %s\\n' $i > etc/f$i; ln -s f$i etc/l$i; done && "
              "head -c 5000000 /dev/urandom > usr/lib/big && truncate -s 40M sparse && "
              "printf tail | dd of=sparse bs=1 seek=30000000 conv=notrunc status=none && "
              "ln usr/lib/big usr/lib/big.link && mkfifo fifo && setfattr -n user.a -v b etc/f1 && "
              "cd / && mount -o remount,ro /tmp/t/source");
  std::vector<byte_range> used;
  std::string detail;
  ASSERT_EQ(used_extents("/tmp/t/source", used, detail), 0) << detail;
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used.front().offset, 0u) << "the superblock is used";
  for (size_t i = 1; i < used.size(); ++i) {
    EXPECT_GT(used[i].offset, used[i - 1].offset + used[i - 1].length) << "extents in order, apart";
  }
  // The data, the metadata and the log, not the free space.
  const uint64_t bytes = extent_bytes(used);
  EXPECT_GT(bytes, filesystem_usage("/tmp/t/source"));
  EXPECT_LT(bytes, uint64_t{200} << 20);

  std::vector<uint64_t> seen;
  ASSERT_EQ(write_extents(source.path.c_str(), target_image.c_str(), used,
                          [&](uint64_t done, uint64_t total) {
                            EXPECT_EQ(total, bytes);
                            seen.push_back(done);
                          },
                          detail),
            0)
      << detail;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), bytes);

  uint64_t differs_at = 1, compared = 0;
  EXPECT_EQ(compare_extents(source.path.c_str(), target_image.c_str(), used, differs_at, compared,
                            detail),
            0)
      << detail;
  EXPECT_EQ(compared, bytes);
  // One byte that did not reach the disk, in the last used block (and put
  // back: a mount, even a read-only one, writes the superblock again).
  const uint64_t lost = used.back().offset + used.back().length - 100;
  run_or_fail("printf x | dd of=" + target_image + " bs=1 seek=" + std::to_string(lost) +
              " conv=notrunc status=none");
  EXPECT_EQ(compare_extents(source.path.c_str(), target_image.c_str(), used, differs_at, compared,
                            detail),
            -EIO);
  EXPECT_EQ(differs_at, lost);
  run_or_fail("dd if=" + source_image + " of=" + target_image + " bs=1 skip=" + std::to_string(lost) +
              " seek=" + std::to_string(lost) + " count=1 conv=notrunc status=none");
  {
    loop_device target(target_image);
    ASSERT_FALSE(target.path.empty());
    // The same UUID as the source, which is mounted.
    run_or_fail("mount -o ro,nouuid " + target.path + " /tmp/t/target");
    tree_difference difference;
    tree_comparison counted;
    EXPECT_EQ(compare_trees("/tmp/t/source", "/tmp/t/target", difference, counted), 0)
        << difference.path << ": " << difference.what;
    EXPECT_EQ(shell_output("getfattr --only-values -n user.a /tmp/t/target/etc/f1"), "b");
    run_or_fail("umount /tmp/t/target");
  }

  run_or_fail("umount /tmp/t/source");
}

}  // namespace
