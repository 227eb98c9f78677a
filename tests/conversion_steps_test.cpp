// The order of the conversions' own tables, read without running them: the
// mark on the disk before the first step that rewrites it, that step
// showing the copy in memory as the only one, the mark cleared last, and
// the overwrite of the container's unused space only once its filesystem
// is unmounted; the copy in memory made after the measuring, and undone
// by every failure before the mark, none after it. A run in the VM shows
// the same, minutes later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/backup_archive.h"
#include "service/config.h"
#include "service/conversion/decryption.h"
#include "service/conversion/encryption.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/restore.h"

namespace {

struct table_row {
  const char* name;
  std::vector<workflow_step> (*build)();
  std::string mark;             // the step that marks the disk
  std::string first_rewrite;    // flagged as the first that rewrites the disk, right after the mark
  std::vector<std::string> in_order;  // progress texts that come in this order
};

// The tables' copy in memory and new layout; never made, since no step runs.
memory_store store;
prepared_layout prepared;

std::vector<workflow_step> encryption() { return encryption_steps("passphrase", store, prepared); }
std::vector<workflow_step> decryption() { return decryption_steps(store); }

// The encryption of --host-keys=initrd.
std::vector<workflow_step> encryption_keeping_host_keys() {
  config.host_keys_on_disk = false;
  std::vector<workflow_step> steps = encryption_steps("passphrase", store, prepared);
  config.host_keys_on_disk = true;
  return steps;
}

// The position of the step whose progress is `text`, or -1.
long position(const std::vector<workflow_step>& steps, const std::string& text) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].progress == text) return static_cast<long>(i);
  }
  return -1;
}

class ConversionSteps : public testing::Test {
 protected:
  void SetUp() override {
    config.root_device = "/dev/vda";
    config.info_partition_device = "/dev/vda1";
    config.data_partition_device = "/dev/vda2";
    config.mapped_device_name = "vault";
    config.mapped_device_path = "/dev/mapper/vault";
    config.tmp_data_location = "/tmp/vault";
  }
};

TEST_F(ConversionSteps, TheMarkCoversEveryRewriteAndTheOverwriteFollowsTheUnmount) {
  const table_row rows[] = {
      {"encryption", encryption, "marking the disk: an encryption is in progress",
       "repartitioning device /dev/vda",
       {"preparing the new partition table and the container's header",
        "copying existing root device contents to memory",
        "unmounting unencrypted device at /tmp/mnt-plain",
        "checking the passphrase against the new container's key slot",
        "marking the disk: an encryption is in progress", "repartitioning device /dev/vda",
        "overwriting the start of the info partition",
        "creating encrypted container at /dev/vda2", "copying root device contents from memory",
        "marking the disk: the copy in the container is whole",
        "checking the copy on the disk against the copy in memory",
        "overwriting the disk outside the container's payload",
        "creating filesystem on info partition", "copying authorized_keys to info partition",
        "unmounting info partition at /tmp/mnt-info",
        "marking the disk: the info partition is made",
        "overwriting the unused space of the container", "locking encrypted device",
        "clearing the conversion mark"}},
      {"decryption", decryption, "marking the disk: a decryption is in progress",
       "destroying the header of the container on /dev/vda2",
       {"copying existing root device contents to memory", "locking encrypted device",
        "unmounting info partition at /conf/persistent",
        "marking the disk: a decryption is in progress",
        "destroying the header of the container on /dev/vda2",
        "removing partitions from device /dev/vda", "copying root device contents from memory",
        "clearing the conversion mark",
        "checking the copy on the disk against the copy in memory"}},
  };
  for (const table_row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<workflow_step> steps = r.build();
    ASSERT_FALSE(steps.empty());
    long previous = -1;
    for (const std::string& text : r.in_order) {
      long at = position(steps, text);
      EXPECT_NE(at, -1) << "no step \"" << text << "\"";
      EXPECT_GT(at, previous) << "\"" << text << "\" comes too early";
      previous = at;
    }
    // The mark goes once the copy is on the disk: after the copy back
    // (which makes its blocks durable), and for the encryption after the
    // overwrite and the lock as well. What may follow only reads the disk
    // (the check, which marks it again when the copy is not whole).
    long cleared = position(steps, "clearing the conversion mark");
    long flushed = position(steps, "copying root device contents from memory");
    EXPECT_GT(cleared, flushed) << "the mark is cleared before the copy is flushed";
    for (size_t i = static_cast<size_t>(cleared) + 1; i < steps.size(); ++i) {
      EXPECT_TRUE(steps[i].progress.starts_with("unmounting") ||
                  steps[i].progress.starts_with("checking the copy"))
          << "\"" << steps[i].progress << "\" writes after the mark is cleared";
    }

    long mark = position(steps, r.mark);
    long first_flagged = -1;
    for (size_t i = 0; i < steps.size() && first_flagged == -1; ++i) {
      if (steps[i].rewrites_disk) first_flagged = static_cast<long>(i);
    }
    ASSERT_NE(first_flagged, -1) << "no step shows the copy in memory as the only one";
    EXPECT_EQ(steps[static_cast<size_t>(first_flagged)].progress, r.first_rewrite);
    EXPECT_EQ(first_flagged, mark + 1) << "the first rewrite does not follow the mark";
    // The mark is the first write: a failure from it on undoes nothing, a
    // failure before it undoes the copy in memory and the mounts.
    ASSERT_NE(mark, -1);
    EXPECT_TRUE(steps[static_cast<size_t>(mark)].writes_disk);
    long store = position(steps, "creating a filesystem in memory for the copy");
    ASSERT_NE(store, -1);
    EXPECT_LT(store, position(steps, "copying existing root device contents to memory"));
    EXPECT_TRUE(steps[static_cast<size_t>(store)].undo);
    EXPECT_TRUE(steps.front().undo) << "the mount of the tree to copy is not undone";
    for (long i = 0; i < mark; ++i) {
      EXPECT_FALSE(steps[static_cast<size_t>(i)].writes_disk || steps[static_cast<size_t>(i)].rewrites_disk)
          << "\"" << steps[static_cast<size_t>(i)].progress << "\" writes before the mark";
    }
    // The copy back is what makes the disk whole again; it ends the window.
    long copy_back = position(steps, "copying root device contents from memory");
    ASSERT_NE(copy_back, -1);
    EXPECT_GT(copy_back, first_flagged);
  }
}

// A failed step answers with its row's text: a row without one would
// answer 500 with no "error" at all.
TEST_F(ConversionSteps, EveryStepHasAnActionAndAnErrorText) {
  using builder = std::vector<workflow_step> (*)();
  const std::pair<const char*, builder> tables[] = {
      {"encryption", encryption},
      {"encryption, the host keys kept in the initrd", encryption_keeping_host_keys},
      {"decryption", decryption}};
  for (const auto& [name, build] : tables) {
    const std::vector<workflow_step> steps = build();
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::string(name) + " step " + std::to_string(i + 1) + " \"" +
                   steps[i].progress + "\"");
      EXPECT_TRUE(steps[i].action);
      ASSERT_NE(steps[i].error, nullptr);
      EXPECT_STRNE(steps[i].error, "");
    }
  }
}

// The host keys go to the info partition, or, with --host-keys=initrd,
// nowhere: the same step count either way, so the progress counts alike.
TEST_F(ConversionSteps, TheHostKeysAreCopiedUnlessTheyStayInTheInitrd) {
  const std::vector<workflow_step> copied = encryption(), kept = encryption_keeping_host_keys();
  const std::string copying = "copying dropbear ssh host keys";
  const std::string staying =
      "the dropbear ssh host keys stay in the initrd: none are copied to the info partition";
  EXPECT_NE(position(copied, copying), -1);
  EXPECT_EQ(position(copied, staying), -1);
  EXPECT_EQ(position(kept, copying), -1);
  ASSERT_NE(position(kept, staying), -1);
  EXPECT_EQ(position(kept, staying), position(copied, copying));
  EXPECT_EQ(kept.size(), copied.size());
  EXPECT_EQ(kept[static_cast<size_t>(position(kept, staying))].action(), 0);
}

// A restore's table from each state a disk may be in: the archive checked
// and unpacked before anything writes to the disk, the disk marked before
// its first rewrite (or already marked, and left so), the mark cleared only
// after the copy is flushed; to an encrypted disk, the new layout prepared
// as the encryption prepares it.
TEST_F(ConversionSteps, ARestoreChecksTheArchiveBeforeItWritesAndKeepsTheDiskMarked) {
  struct restore_row {
    const char* name;
    restore_target target;
    restore_start start;
    std::vector<std::string> writes;  // the progress of the steps up to the first rewrite
  };
  const std::string restoring = "marking the disk: a restore is in progress";
  const restore_row rows[] = {
      {"a whole root, plain", restore_target::plain, {.whole_plain = true},
       {restoring, "marking the disk: a decryption is in progress",
        "overwriting the first sectors of the disk"}},
      {"an interrupted encryption, plain", restore_target::plain,
       {.marked = conversion::encryption, .luks_on_data = true},
       {"destroying the header of the container on /dev/vda2"}},
      {"an interrupted decryption, plain", restore_target::plain,
       {.marked = conversion::decryption},
       {"marking the disk: a decryption is in progress", "overwriting the first sectors of the disk"}},
      {"a whole root, encrypted", restore_target::encrypted, {.whole_plain = true},
       {"marking the disk: an encryption is in progress", "repartitioning device /dev/vda"}},
      {"an interrupted encryption, encrypted", restore_target::encrypted,
       {.marked = conversion::encryption, .luks_on_data = true, .info_mounted = true},
       {restoring, "repartitioning device /dev/vda"}},
      {"an interrupted decryption, encrypted", restore_target::encrypted,
       {.marked = conversion::decryption}, {restoring, "repartitioning device /dev/vda"}},
  };
  const restore_archive archive{.bytes = 1 << 20};
  for (const restore_row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<workflow_step> steps =
        restore_steps(r.target, "passphrase", store, prepared, archive, r.start);
    const long unpack = position(steps, "checking the archive and unpacking it into memory");
    const long made = position(steps, "creating a filesystem in memory for the copy");
    ASSERT_NE(unpack, -1);
    ASSERT_NE(made, -1);
    EXPECT_LT(made, unpack);
    EXPECT_TRUE(steps[static_cast<size_t>(made)].undo);
    if (r.start.info_mounted) {
      EXPECT_EQ(steps.front().progress, "unmounting info partition at /conf/persistent");
      EXPECT_TRUE(steps.front().undo);
    }
    size_t first_write = 0;
    while (first_write < steps.size() && !steps[first_write].writes_disk && !steps[first_write].rewrites_disk) {
      ++first_write;
    }
    ASSERT_LT(first_write, steps.size());
    EXPECT_GT(static_cast<long>(first_write), unpack);
    // The unpacked tree is measured against the disk before the mark.
    const long fit = position(steps, "checking that the unpacked tree fits the disk");
    EXPECT_EQ(fit, unpack + 1);
    EXPECT_LT(fit, static_cast<long>(first_write));
    // The new layout is prepared while the archive is unpacked, and the
    // passphrase checked against its key slot before the disk is written.
    const long prepare = position(steps, "preparing the new partition table and the container's header");
    const long slot = position(steps, "checking the passphrase against the new container's key slot");
    if (r.target == restore_target::encrypted) {
      EXPECT_GT(prepare, made);
      EXPECT_EQ(prepare + 1, unpack);
      EXPECT_TRUE(prepare != -1 && steps[static_cast<size_t>(prepare)].undo);
      EXPECT_EQ(slot, fit + 1);
      EXPECT_LT(slot, static_cast<long>(first_write));
    } else {
      EXPECT_EQ(prepare, -1);
      EXPECT_EQ(slot, -1);
    }
    EXPECT_EQ(position(steps, "copying existing root device contents to memory"), -1);
    std::vector<std::string> writes;
    for (size_t i = first_write; i < steps.size(); ++i) {
      writes.push_back(steps[i].progress);
      EXPECT_TRUE(steps[i].writes_disk || steps[i].rewrites_disk) << steps[i].progress;
      if (steps[i].rewrites_disk) break;
    }
    EXPECT_EQ(writes, r.writes);
    // The mark goes only after the copy on the disk was found whole.
    const long check = position(steps, "checking the copy on the disk against the copy in memory");
    const long clear = position(steps, "clearing the conversion mark");
    EXPECT_NE(check, -1);
    EXPECT_GT(clear, check);
    const long cleared = position(steps, "clearing the conversion mark");
    const long copied = position(steps, "copying root device contents from memory");
    ASSERT_NE(cleared, -1);
    EXPECT_GT(copied, static_cast<long>(first_write));
    EXPECT_GT(cleared, copied);
    for (const workflow_step& step : steps) {
      EXPECT_TRUE(step.action) << step.progress;
      ASSERT_NE(step.error, nullptr) << step.progress;
    }
  }
}

// The largest archive a restore takes: it and the copy in memory unpacked
// from it together within 0.9 of the free memory, one record more beyond it.
TEST(RestoreLimits, TheArchiveAndItsCopyInMemoryFitTogether) {
  constexpr uint64_t mib = uint64_t{1} << 20;
  for (uint64_t free_bytes : {200 * mib, 1024 * mib, 4096 * mib, 23 * 1024 * mib}) {
    SCOPED_TRACE(free_bytes);
    const uint64_t limit = restore_archive_limit(free_bytes);
    const double allowed = 0.9 * static_cast<double>(free_bytes);
    EXPECT_EQ(limit % tar_record_bytes, 0u);
    EXPECT_LE(static_cast<double>(limit + memory_store_needs(limit)), allowed);
    if (limit == 0) continue;
    const uint64_t more = limit + tar_record_bytes;
    EXPECT_GT(static_cast<double>(more + memory_store_needs(more)), allowed);
  }
  EXPECT_EQ(restore_archive_limit(50 * mib), 0u);  // not even the store's own
}

// What the restore's new filesystem holds: less in a container than over
// the whole disk, and no more inodes than xfs gives (a quarter of its space
// under 1 TB, 512 bytes each).
TEST(RestoreLimits, TheUnpackedTreeIsMeasuredInBytesAndInodes) {
  constexpr uint64_t mib = uint64_t{1} << 20, gib = uint64_t{1} << 30;
  struct fit_case {
    const char* name;
    restore_target target;
    uint64_t disk, bytes, inodes;
    bool fits;
  };
  const fit_case cases[] = {
      {"a small tree", restore_target::plain, gib, 100 * mib, 1000, true},
      {"over the whole disk", restore_target::plain, gib, 880 * mib, 1000, true},
      {"in a container", restore_target::encrypted, gib, 880 * mib, 1000, false},
      {"in a container, less", restore_target::encrypted, gib, 800 * mib, 1000, true},
      {"more than the disk", restore_target::plain, gib, 950 * mib, 1000, false},
      {"more files than inodes", restore_target::plain, gib, 100 * mib, 600000, false},
      {"a disk smaller than the log", restore_target::plain, 10 * mib, 1, 1, false},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(restored_tree_fits(c.target, c.disk, c.bytes, c.inodes, detail), c.fits) << detail;
    EXPECT_EQ(detail.empty(), c.fits) << detail;
  }
}

}  // namespace

// One step of each kind: the mark is the only step flagged as the first
// write, the one after it the only first rewrite, and one step, after the
// copy back, makes the copy durable. A second flag would move the point
// from which nothing is undone, or show the copy in memory as safe to
// drop too early.
TEST_F(ConversionSteps, EachWindowFlagStandsOnOneStep) {
  const table_row rows[] = {
      {"encryption", encryption, "marking the disk: an encryption is in progress", "", {}},
      {"decryption", decryption, "marking the disk: a decryption is in progress", "", {}},
  };
  for (const table_row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<workflow_step> steps = r.build();
    std::vector<long> writes, rewrites, durable;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].writes_disk) writes.push_back(static_cast<long>(i));
      if (steps[i].rewrites_disk) rewrites.push_back(static_cast<long>(i));
      if (steps[i].copy_durable) durable.push_back(static_cast<long>(i));
    }
    long mark = position(steps, r.mark);
    EXPECT_EQ(writes, std::vector<long>{mark});
    EXPECT_EQ(rewrites, std::vector<long>{mark + 1});
    ASSERT_EQ(durable.size(), 1u);
    EXPECT_GT(durable[0], position(steps, "copying root device contents from memory"));
  }
}

// What the decryption did before its table, opening the container, is
// undone by closing it: a failure before the disk is rewritten leaves no
// container open.
TEST_F(ConversionSteps, TheOpenedContainerIsClosedByTheUndo) {
  const workflow_step opened = container_opened();
  EXPECT_FALSE(opened.action);
  EXPECT_TRUE(opened.undo);
  EXPECT_EQ(opened.undo_text, "locking encrypted device");
  EXPECT_FALSE(opened.writes_disk || opened.rewrites_disk);
}
