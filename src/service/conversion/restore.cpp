// The restore's step table and the unpacking of its archive (restore.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/backup_archive.h"
#include "common/shared_constants.h"
#include "service/config.h"
#include "service/conversion/archive_attributes.h"
#include "service/conversion/archive_tar.h"
#include "service/conversion/decryption.h"
#include "service/conversion/encryption.h"
#include "service/conversion/mark.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/prepared_layout.h"
#include "service/conversion/progress.h"
#include "service/conversion/restore.h"
#include "service/conversion/wipe.h"
#include "service/conversion/workflow.h"
#include "service/disk/block_device.h"
#include "service/disk/mounts.h"

namespace {

constexpr size_t read_chunk = 1 << 20;
constexpr const char* clearing_mark = "clearing the conversion mark";
constexpr const char* checking_copy = "checking the copy on the disk against the copy in memory";

// The steps of `table` from its first that writes to the disk (its mark).
std::vector<workflow_step> from_first_write(std::vector<workflow_step> table) {
  auto first = std::find_if(table.begin(), table.end(), [](const workflow_step& step) {
    return step.writes_disk || step.rewrites_disk;
  });
  return {std::make_move_iterator(first), std::make_move_iterator(table.end())};
}

int send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -errno;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return 0;
}

constexpr uint64_t mib = uint64_t{1} << 20;
// What a member may take in xfs beyond its bytes in the archive: its data
// rounded up to a 4 KiB block (tar rounds to 512 bytes) and its inode.
constexpr uint64_t member_bytes = 4096;
constexpr uint64_t xfs_inode_bytes = 512;

// Whether what `scan` read is the archive the client checked.
bool is_the_clients(const archive_scan& scan, const restore_archive& archive, std::string& detail) {
  const std::string digest = archive_digest_hex(scan.digest);
  if (scan.offset == archive.bytes && digest == archive.sha256) return true;
  detail = "the archive in memory is not the one the client checked: it has " +
           std::to_string(scan.offset) + " bytes, SHA-256 " + digest + "; the client checked " +
           std::to_string(archive.bytes) + " bytes, SHA-256 " + archive.sha256;
  return false;
}

// The next bytes of the archive at `offset`: their count, 0 at its end, or
// -errno with `detail` set.
ssize_t read_archive_at(int fd, uint64_t offset, std::vector<char>& buffer, std::string& detail) {
  for (;;) {
    ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    int error = errno;
    detail = std::string("cannot read ") + restore_archive_path + ": " + strerror(error);
    return -error;
  }
}

// How much of the copy in memory is used: blocks and inodes.
struct store_usage {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};

bool measure_store(const char* path, store_usage& usage) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return false;
  usage.bytes = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize;
  usage.inodes = static_cast<uint64_t>(st.f_files) - st.f_ffree;
  return true;
}

// The tree unpacked: what it adds to the empty store.
using tree_usage = std::shared_ptr<store_usage>;

workflow_step unpack_step(const restore_archive& archive, tree_usage tree) {
  auto detail = std::make_shared<std::string>();
  return {.progress = "checking the archive and unpacking it into memory",
          .action =
              [=, &archive] {
                const char* memory_copy = config.tmp_data_location.c_str();
                // What the empty store already uses is not the tree's.
                store_usage empty, used;
                if (!measure_store(memory_copy, empty)) {
                  *detail = std::string("cannot measure the copy in memory at ") + memory_copy;
                  return -EIO;
                }
                int r = unpack_archive(archive, memory_copy, *detail, conversion_report_bytes);
                if (r != 0) return r;
                unique_fd store(open(memory_copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!store || syncfs(store.get()) != 0) {
                  *detail = std::string("the copy in memory at ") + memory_copy +
                            " could not be written: " + strerror(errno);
                  return -EIO;
                }
                if (!measure_store(memory_copy, used)) {
                  *detail = std::string("cannot measure the copy in memory at ") + memory_copy;
                  return -EIO;
                }
                tree->bytes = used.bytes >= empty.bytes ? used.bytes - empty.bytes : used.bytes;
                tree->inodes = used.inodes >= empty.inodes ? used.inodes - empty.inodes : used.inodes;
                conversion_tree_bytes(tree->bytes);
                return 0;
              },
          .failure = "unpacking the archive failed",
          .error = "the archive cannot be restored",
          .detail = detail};
}

// Before the mark: a tree that the new filesystem cannot hold would fail
// the copy back with the old root already gone.
workflow_step fit_step(restore_target target, tree_usage tree) {
  auto detail = std::make_shared<std::string>();
  return {.progress = "checking that the unpacked tree fits the disk",
          .action =
              [=] {
                const uint64_t disk = device_size(config.root_device.c_str());
                y_log_message(Y_LOG_LEVEL_DEBUG, "the unpacked tree: %llu bytes, %llu inodes; "
                              "the disk: %llu bytes",
                              static_cast<unsigned long long>(tree->bytes),
                              static_cast<unsigned long long>(tree->inodes),
                              static_cast<unsigned long long>(disk));
                return restored_tree_fits(target, disk, tree->bytes, tree->inodes, *detail) ? 0
                                                                                           : -ENOSPC;
              },
          .failure = "the unpacked tree does not fit the disk",
          .error = "the archive does not fit the disk",
          .detail = detail};
}

// The mark of a restore to an encrypted disk. A whole plain root is marked
// as the encryption marks it; a disk that holds an interrupted
// conversion's incomplete copy stays marked throughout: the encryption's
// block counts once the repartition has overwritten the first sectors, and
// a decryption's label until then.
workflow_step mark_for_encrypted(workflow_step encryption_mark, const restore_start& start) {
  if (start.whole_plain) return encryption_mark;
  const char* root = config.root_device.c_str();
  return writing_disk({.progress = "marking the disk: a restore is in progress",
                       .action = [=] { return mark_copy_incomplete(conversion::encryption, root); },
                       .error = "marking the disk failed"});
}

// The tail of the decryption for a restore to a plain disk: the disk marked
// before its first rewrite, the container's header destroyed where one is
// left (an interrupted encryption's), otherwise the first sectors.
std::vector<workflow_step> plain_tail(memory_store& store, const restore_start& start) {
  const char* root = config.root_device.c_str();
  std::vector<workflow_step> tail = from_first_write(decryption_steps(store));
  // tail[0] marks (the decryption's block), tail[1] destroys the header.
  std::vector<workflow_step> steps;
  if (start.whole_plain) {
    // The label first: until the superblock goes, the old root is whole,
    // and the block lies in its file space.
    steps.push_back(writing_disk(
        {.progress = "marking the disk: a restore is in progress",
         .action = [=] { return mark_copy_incomplete(conversion::decryption, root); },
         .error = "marking the disk failed"}));
  }
  // An encryption's block counts on any disk without a plain xfs, also
  // beside a container's header: it stays.
  if (start.marked != conversion::encryption) steps.push_back(writing_disk(std::move(tail[0])));
  if (start.luks_on_data) {
    steps.push_back(std::move(tail[1]));
  } else {
    steps.push_back(rewriting_disk(
        {.progress = "overwriting the first sectors of the disk",
         .action = [=] { return overwrite_ranges(root, {{0, gpt_primary_bytes}}, [](uint64_t, uint64_t) {}); },
         .failure = "overwriting the first sectors failed",
         .error = "overwriting the first sectors of the disk failed"}));
  }
  // The mark is cleared only once the copy on the disk is known whole: the
  // check goes first, against the store's superblock as the mark labels it.
  std::optional<workflow_step> clear;
  for (size_t i = 2; i < tail.size(); ++i) {
    if (tail[i].progress == clearing_mark) {
      clear = std::move(tail[i]);
    } else if (tail[i].progress == checking_copy) {
      steps.push_back(copy_durable(check_blocks_step(
          store, root, [=] { return mark_copy_incomplete(conversion::decryption, root); },
          decryption_mark_label)));
    } else {
      steps.push_back(std::move(tail[i]));
    }
  }
  if (clear) steps.push_back(std::move(*clear));
  return steps;
}

}  // namespace

uint64_t restore_archive_limit(uint64_t free_bytes) {
  auto fits = [free_bytes](uint64_t archive) {
    uint64_t needs = memory_store_needs(archive);
    return needs != UINT64_MAX && needs <= UINT64_MAX - archive &&
           fits_in_memory(archive + needs, free_bytes, memory_safety_margin);
  };
  uint64_t low = 0, high = free_bytes;
  if (!fits(0)) return 0;
  while (low < high) {
    uint64_t middle = low + (high - low + 1) / 2;
    if (fits(middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low / tar_record_bytes * tar_record_bytes;
}

archive_check check_restore_archive(restore_archive& archive, std::string& detail) {
  archive_scan scan;
  std::vector<char> buffer(read_chunk);
  for (;;) {
    ssize_t got = read_archive_at(archive.fd, scan.offset, buffer, detail);
    if (got < 0) return archive_check::unreadable;
    if (got == 0) break;
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
    if (scan.phase == archive_phase::broken) break;
  }
  if (!archive_finish(scan)) {
    detail = "the archive is not whole: " + scan.problem;
    return archive_check::not_whole;
  }
  if (!is_the_clients(scan, archive, detail)) return archive_check::not_the_clients;
  archive.members = scan.entries;
  return archive_check::whole;
}

uint64_t restore_tree_bytes(const restore_archive& archive) {
  return archive.bytes + archive.members * member_bytes;
}

bool restored_tree_fits(restore_target target, uint64_t disk_bytes, uint64_t used_bytes,
                        uint64_t inodes, std::string& detail) {
  // The new filesystem: in the container, as the encryption makes it, or
  // over the whole disk, with the same log and margin (its allocation
  // groups, what xfs counts as used besides the data).
  uint64_t capacity, limit;
  if (target == restore_target::encrypted) {
    limit = encrypted_root_limit(disk_bytes, 0);
    capacity = limit;
  } else {
    constexpr uint64_t least_new_log = 64 * mib, group_rounding = mib;
    capacity = disk_bytes > least_new_log + group_rounding ? disk_bytes - least_new_log - group_rounding
                                                           : 0;
    const uint64_t margin = 32 * mib + capacity / 50;
    limit = capacity > margin ? capacity - margin : 0;
  }
  // xfs gives inodes at most imaxpct of its space: 25% under 1 TB, 5%
  // under 50 TB, 1% above (mkfs.xfs(8)).
  constexpr uint64_t tb = uint64_t{1} << 40;
  const uint64_t percent = capacity < tb ? 25 : capacity < 50 * tb ? 5 : 1;
  const uint64_t most_inodes = capacity / 100 * percent / xfs_inode_bytes;
  if (used_bytes > limit) {
    detail = "the unpacked tree uses " + std::to_string(used_bytes) + " bytes; at most " +
             std::to_string(limit) + " fit the " +
             (target == restore_target::encrypted ? "encrypted data partition" : "disk") + " of " +
             std::to_string(disk_bytes) + " bytes";
    return false;
  }
  if (inodes > most_inodes) {
    detail = "the unpacked tree has " + std::to_string(inodes) + " files; at most " +
             std::to_string(most_inodes) + " fit the " +
             (target == restore_target::encrypted ? "encrypted data partition" : "disk") + " of " +
             std::to_string(disk_bytes) + " bytes";
    return false;
  }
  return true;
}

int unpack_archive(const restore_archive& archive, const char* target, std::string& detail,
                   void (*report)(uint64_t done, uint64_t total)) {
  tar_run tar;
  if (int r = start_archive_tar(false, target, tar, detail); r != 0) return r;
  archive_scan scan;
  std::vector<char> buffer(read_chunk);
  uint64_t done = 0;
  bool tar_reading = true;
  for (;;) {
    ssize_t got = read_archive_at(archive.fd, done, buffer, detail);
    if (got < 0) return static_cast<int>(got);
    if (got == 0) break;
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
    if (scan.phase == archive_phase::broken) break;
    // A tar that stopped reading has failed; its status says why.
    if (tar_reading && send_all(tar.stream.get(), buffer.data(), static_cast<size_t>(got)) != 0) {
      tar_reading = false;
    }
    done += static_cast<uint64_t>(got);
    report(done, archive.bytes);
  }
  if (!archive_finish(scan)) {
    stop_archive_tar(tar);
    detail = "the archive is not whole: " + scan.problem;
    return -EBADMSG;
  }
  // What tar was given is what the client checked, whatever the file
  // holds by now.
  if (!is_the_clients(scan, archive, detail)) {
    stop_archive_tar(tar);
    return -EBADMSG;
  }
  std::string messages;
  int status = finish_archive_tar(tar, messages);
  if (status != 0) {
    detail = messages.empty() ? std::string(archive_program) + " failed" : messages;
    return status;
  }
  // tar only warns of what it could not put back (an attribute the kernel
  // refuses) and exits 0: the copy would lack it.
  if (!messages.empty()) {
    detail = messages;
    return -EIO;
  }
  return apply_archive_attributes(target, scan.attributes, detail);
}

std::vector<workflow_step> restore_steps(restore_target target, const char* password,
                                         memory_store& store, prepared_layout& prepared,
                                         const restore_archive& archive, const restore_start& start) {
  const bool encrypted = target == restore_target::encrypted;
  std::vector<workflow_step> steps;
  if (start.info_mounted) {
    steps.push_back(unmount_step(
        persistent_mount_point,
        {.progress = std::string("unmounting info partition at ") + persistent_mount_point,
         .failure = "unmounting info partition failed",
         .error = "unmounting info partition failed",
         .undo_text = std::string("mounting the info partition at ") + persistent_mount_point,
         .undo = [](std::string& detail) { return remount_info_partition(detail); }}));
  }
  // The copy in memory is the new filesystem, the size of the device it
  // goes to (block_copy.h).
  steps.push_back(memory_store_step(store, [&archive] { return restore_tree_bytes(archive); }, [=] {
    const char* root = config.root_device.c_str();
    return memory_store_shape{.device_bytes = encrypted ? encrypted_filesystem_bytes(root)
                                                        : device_size(root)};
  }));
  // As in the encryption: the key slot's PBKDF2 runs while the archive is
  // unpacked, and the passphrase is checked against it before the disk is
  // written.
  if (encrypted) steps.push_back(prepare_layout_step(prepared, config.root_device.c_str(), password));
  auto tree = std::make_shared<store_usage>();
  steps.push_back(unpack_step(archive, tree));
  steps.push_back(fit_step(target, tree));
  std::vector<workflow_step> tail;
  if (encrypted) {
    steps.push_back(prepared_key_slot_step(prepared));
    // An interrupted encryption's partition table needs no removal first:
    // the repartition writes the new table whole, the protective MBR and
    // both GPT copies, where the old one's lie on this disk.
    tail = from_first_write(encryption_steps(password, store, prepared));
    tail[0] = mark_for_encrypted(std::move(tail[0]), start);
  } else {
    tail = plain_tail(store, start);
  }
  for (workflow_step& step : tail) steps.push_back(std::move(step));
  return steps;
}
