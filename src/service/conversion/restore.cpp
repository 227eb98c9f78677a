// The restore's step table and the unpacking of its archive (restore.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "service/disk/mounts.h"

namespace {

constexpr size_t read_chunk = 1 << 20;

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

workflow_step unpack_step(uint64_t archive_bytes) {
  auto detail = std::make_shared<std::string>();
  return {.progress = "checking the archive and unpacking it into memory",
          .action =
              [=] {
                const char* memory_copy = config.tmp_data_location.c_str();
                // What the empty store already uses is not the tree's.
                const uint64_t empty = filesystem_usage(memory_copy);
                int r = unpack_archive(memory_copy, archive_bytes, *detail, conversion_report_bytes);
                if (r != 0) return r;
                unique_fd store(open(memory_copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!store || syncfs(store.get()) != 0) {
                  *detail = std::string("the copy in memory at ") + memory_copy +
                            " could not be written: " + strerror(errno);
                  return -EIO;
                }
                const uint64_t used = filesystem_usage(memory_copy);
                conversion_tree_bytes(used >= empty && used != UINT64_MAX ? used - empty : used);
                return 0;
              },
          .failure = "unpacking the archive failed",
          .error = "the archive cannot be restored",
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
  for (size_t i = 2; i < tail.size(); ++i) steps.push_back(std::move(tail[i]));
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

int unpack_archive(const char* target, uint64_t archive_bytes, std::string& detail,
                   void (*report)(uint64_t done, uint64_t total)) {
  unique_fd archive(open(restore_archive_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!archive || fstat(archive.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = archive ? EINVAL : errno;
    detail = std::string("cannot read ") + restore_archive_path + " as a regular file: " + strerror(error);
    return -error;
  }
  tar_run tar;
  if (int r = start_archive_tar(false, target, tar, detail); r != 0) return r;
  archive_scan scan;
  std::vector<char> buffer(read_chunk);
  uint64_t done = 0;
  bool tar_reading = true;
  for (;;) {
    ssize_t got = read(archive.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      detail = std::string("cannot read ") + restore_archive_path + ": " + strerror(error);
      return -error;
    }
    if (got == 0) break;
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
    if (scan.phase == archive_phase::broken) break;
    // A tar that stopped reading has failed; its status says why.
    if (tar_reading && send_all(tar.stream.get(), buffer.data(), static_cast<size_t>(got)) != 0) {
      tar_reading = false;
    }
    done += static_cast<uint64_t>(got);
    report(done, archive_bytes);
  }
  if (!archive_finish(scan)) {
    stop_archive_tar(tar);
    detail = "the archive is not whole: " + scan.problem;
    return -EBADMSG;
  }
  std::string messages;
  int status = finish_archive_tar(tar, messages);
  if (status != 0) {
    detail = messages.empty() ? std::string(archive_program) + " failed" : messages;
    return status;
  }
  return apply_archive_attributes(target, scan.attributes, detail);
}

std::vector<workflow_step> restore_steps(restore_target target, const char* password,
                                         memory_store& store, prepared_layout& prepared,
                                         uint64_t archive_bytes, const restore_start& start) {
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
  steps.push_back(memory_store_step(store, [=] { return archive_bytes; }, [=] {
    const char* root = config.root_device.c_str();
    return memory_store_shape{.device_bytes = encrypted ? encrypted_filesystem_bytes(root)
                                                        : device_size(root)};
  }));
  // As in the encryption: the key slot's PBKDF2 runs while the archive is
  // unpacked, and the passphrase is checked against it before the disk is
  // written.
  if (encrypted) steps.push_back(prepare_layout_step(prepared, config.root_device.c_str(), password));
  steps.push_back(unpack_step(archive_bytes));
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
