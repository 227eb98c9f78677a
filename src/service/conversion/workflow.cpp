#include "service/conversion/workflow.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/c_holder.h"
#include "common/shared_constants.h"
#include "service/config.h"
#include "service/console_text.h"
#include "service/conversion/block_copy.h"
#include "service/conversion/mark.h"
#include "service/conversion/tree_copy.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/keys/authorized_keys.h"

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool on_path(const char* tool) {
  if (strchr(tool, '/') != nullptr) return is_executable_file(tool);
  const char* path = getenv("PATH");
  // What the shell searches when PATH is unset.
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    size_t end = directories.find(':');
    std::string_view directory = directories.substr(0, end);
    std::string candidate = directory.empty() ? std::string(".") : std::string(directory);
    if (is_executable_file(candidate + "/" + tool)) return true;
    if (end == std::string_view::npos) return false;
    directories.remove_prefix(end + 1);
  }
}

// "cp /etc/dropbear/* DIR/" copies only when the glob matches, and every
// match is a file (cp without -r fails on a directory).
bool dropbear_keys_copyable() {
  namespace fs = std::filesystem;
  std::error_code error;
  bool any = false;
  for (fs::directory_iterator it(dropbear_directory, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (it->path().filename().native()[0] == '.') continue;  // the glob leaves these out
    any = true;
    if (!it->is_regular_file(error)) return false;  // follows links, as cp does
  }
  return any && !error;
}

}  // namespace

namespace {

// The most lines of a step's detail that go to the log.
constexpr size_t most_logged_detail_lines = 40;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Undoes `steps[0, count)` that have an undo, last first, then
// `done_before`; what failed, for the answer, or empty.
std::string undo_steps(const std::vector<workflow_step>& steps, size_t count,
                       const workflow_step& done_before) {
  std::string failed;
  auto undo = [&failed](const workflow_step& step) {
    if (!step.undo) return;
    y_log_message(Y_LOG_LEVEL_DEBUG, "undoing: %s", step.undo_text.c_str());
    std::string detail;
    if (step.undo(detail) == 0) return;
    std::string text = step.undo_text + ": " + console_text(detail);
    y_log_message(Y_LOG_LEVEL_ERROR, "undoing failed: %s", text.c_str());
    failed += (failed.empty() ? "" : "; ") + text;
  };
  for (size_t i = count; i-- > 0;) undo(steps[i]);
  undo(done_before);
  return failed;
}

}  // namespace

workflow_end run_workflow(const std::vector<workflow_step>& steps, workflow_failure& failure,
                          const workflow_step& done_before) {
  // Between the new table and the first open of its partitions, a table
  // read anew would take the nodes away under the next step.
  unique_fd table = hold_partition_table(config.root_device.c_str());
  bool written = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const workflow_step& step = steps[i];
    if (!step.progress.empty()) y_log_message(Y_LOG_LEVEL_DEBUG, "%s", step.progress.c_str());
    written = written || step.writes_disk || step.rewrites_disk;
    if (step.rewrites_disk) conversion_only_copy_in_memory(true, config.tmp_data_location.c_str());
    // The steps without a progress line are the short checks of the root
    // filesystem before the copy.
    conversion_step(step.progress.empty() ? "checking the root filesystem" : step.progress,
                    step.copy.target != nullptr ? &step.copy : nullptr);
    if (step.detail) step.detail->clear();
    int result = step.action();
    if (result == 0) {
      conversion_step_succeeded();
      if (step.copy_durable) conversion_only_copy_in_memory(false);
      continue;
    }
    conversion_failed(step.error);
    std::vector<std::string> lines = lines_of(step.detail ? *step.detail : "");
    for (size_t n = 0; n < lines.size() && n < most_logged_detail_lines; ++n) {
      y_log_message(Y_LOG_LEVEL_ERROR, "%s: %s", step.error, console_text(lines[n]).c_str());
    }
    if (lines.size() > most_logged_detail_lines) {
      y_log_message(Y_LOG_LEVEL_ERROR, "%s: and %zu more lines", step.error,
                    lines.size() - most_logged_detail_lines);
    }
    if (step.failure != nullptr) {
      y_log_message(Y_LOG_LEVEL_ERROR, "%s: return code %d", step.failure, result);
    }
    std::string detail = lines.empty() ? "" : console_text(lines[0]);
    if (lines.size() > 1) detail += " (and " + std::to_string(lines.size() - 1) + " more in the log)";
    std::string undo_failed = written ? "" : undo_steps(steps, i, done_before);
    if (!undo_failed.empty()) {
      detail += (detail.empty() ? "" : "; ") + std::string("undoing it failed: ") + undo_failed;
    }
    failure = {.error = step.error, .detail = std::move(detail)};
    return written ? workflow_end::failed_after_writing : workflow_end::undone;
  }
  return workflow_end::succeeded;
}

workflow_step watched_copy(copy_watch copy, workflow_step step) {
  step.copy = copy;
  return step;
}

workflow_step rewriting_disk(workflow_step step) {
  step.rewrites_disk = true;
  return step;
}

workflow_step writing_disk(workflow_step step) {
  step.writes_disk = true;
  return step;
}

int release_mount(const char* mount_point, std::string& detail) {
  if (umount(mount_point) == 0 || errno == EINVAL || errno == ENOENT) return 0;
  int error = errno;
  if (error == EBUSY && umount2(mount_point, MNT_DETACH) == 0) return 0;
  detail = std::string("cannot unmount ") + mount_point + ": " + strerror(error);
  return -error;
}

workflow_step copy_durable(workflow_step step) {
  step.copy_durable = true;
  return step;
}

workflow_step mount_step(const char* device, const char* mount_point, workflow_step texts) {
  auto detail = std::make_shared<std::string>();
  texts.detail = detail;
  texts.action = [=] {
    int r = temporary_mount(device, mount_point, disk_filesystem_type);
    if (r != 0) *detail = std::string("cannot mount ") + device + " at " + mount_point + ": " + strerror(errno);
    return r;
  };
  texts.undo_text = std::string("unmounting ") + mount_point;
  texts.undo = [=](std::string& why) { return release_mount(mount_point, why); };
  return texts;
}

namespace {

// BLKROSET: a device the kernel holds read-only takes no write from a
// filesystem mounted on it. 0 or -errno.
int hold_read_only(const char* device, bool read_only) {
  unique_fd fd(open(device, O_RDONLY | O_CLOEXEC));
  int flag = read_only ? 1 : 0;
  if (!fd || ioctl(fd.get(), BLKROSET, &flag) != 0) return -errno;
  return 0;
}

}  // namespace

workflow_step source_mount_step(const char* device, const char* mount_point, workflow_step texts,
                                bool held) {
  workflow_step step = mount_step(device, mount_point, std::move(texts));
  auto detail = step.detail;
  step.action = [=] {
    // Read-only from the start: xfs replays a log left by an unclean end
    // on a read-only mount too. Even a clean one it writes at the unmount
    // (its log and superblock), unless the device is read-only: so a held
    // device stays so until writable_after's check passes or the undo, and only a
    // log that must be replayed (the mount then fails with EROFS) is
    // mounted on a writable device.
    if (mkdir(mount_point, 0700) != 0 && errno != EEXIST) {
      *detail = std::string("cannot make ") + mount_point + ": " + strerror(errno);
      return -1;
    }
    bool read_only = held && hold_read_only(device, true) == 0;
    int r = mount(device, mount_point, disk_filesystem_type, mount_flags | MS_RDONLY, "");
    if (r != 0 && read_only && errno == EROFS) {
      read_only = false;
      (void)hold_read_only(device, false);
      r = mount(device, mount_point, disk_filesystem_type, mount_flags | MS_RDONLY, "");
    }
    if (r != 0) {
      int error = errno;
      if (read_only) (void)hold_read_only(device, false);
      *detail = std::string("cannot mount ") + device + " at " + mount_point + ": " + strerror(error);
    }
    return r;
  };
  if (held) {
    step.undo = [=](std::string& why) {
      int r = release_mount(mount_point, why);
      (void)hold_read_only(device, false);
      return r;
    };
  }
  return step;
}

workflow_step writable_after(const char* device, workflow_step check) {
  std::function<int()> action = std::move(check.action);
  check.action = [=] {
    int r = action();
    if (r != 0) return r;
    if (hold_read_only(device, false) == 0) return 0;
    y_log_message(Y_LOG_LEVEL_ERROR, "cannot make %s writable again: %s", device, strerror(errno));
    return -1;
  };
  return check;
}

workflow_step unmount_step(const char* mount_point, workflow_step texts) {
  auto detail = std::make_shared<std::string>();
  texts.detail = detail;
  texts.action = [=] {
    // umount writes out what is left, but a write that fails there fails
    // nothing: the files would be lost without a word.
    unique_fd dir(open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir && syncfs(dir.get()) != 0) {
      int error = errno;
      *detail = std::string("cannot write ") + mount_point + " to its disk: " + strerror(error);
      return -error;
    }
    dir.reset();
    int r = umount(mount_point);
    if (r != 0) *detail = std::string("cannot unmount ") + mount_point + ": " + strerror(errno);
    return r;
  };
  return texts;
}

workflow_step memory_store_step(memory_store& store, const char* mount_point,
                                std::function<memory_store_shape()> shape) {
  return memory_store_step(store, [=] { return filesystem_usage(mount_point); }, std::move(shape));
}

memory_store_shape shape_of(const char* source_device, uint64_t device_bytes, const char* label) {
  memory_store_shape shape{.device_bytes = device_bytes};
  std::string found_label;
  std::string sector = read_device_start(source_device, block_copy_alignment);
  if (xfs_superblock_sector_bytes(sector) != 0) {
    (void)xfs_identity(sector, shape.uuid, found_label);
  }
  // A label the conversion's marks use is never carried over.
  if (found_label == encryption_mark_label || found_label == decryption_mark_label) found_label.clear();
  shape.label = label != nullptr ? label : found_label;
  return shape;
}

workflow_step memory_store_step(memory_store& store, std::function<uint64_t()> used_bytes,
                                std::function<memory_store_shape()> shape) {
  auto detail = std::make_shared<std::string>();
  return {.progress = "creating a filesystem in memory for the copy",
          .action =
              [=, &store] {
                return create_memory_store(store, used_bytes(), *detail,
                                           shape ? shape() : memory_store_shape{});
              },
          .failure = "creating the copy in memory failed",
          .error = "creating the copy in memory failed",
          .undo_text = "releasing the copy in memory at " + config.tmp_data_location,
          .undo = [&store](std::string& why) { return release_memory_store(store, why); },
          .detail = detail};
}

workflow_step copy_into_memory_step(const char* mount_point) {
  const char* memory_copy = config.tmp_data_location.c_str();
  auto detail = std::make_shared<std::string>();
  workflow_step step = watched_copy(
      {mount_point, memory_copy},
      {.progress = "copying existing root device contents to memory",
       .action =
           [=] {
             int r = copy_tree(mount_point, memory_copy, *detail);
             if (r != 0) return r;
             // Writes the store could not take (its memory limit, its
             // space) fail only here, where they are still harmless.
             unique_fd store(open(memory_copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             if (store && syncfs(store.get()) == 0) return 0;
             *detail = std::string("the copy in memory at ") + memory_copy + " could not be written: " +
                       strerror(errno);
             return -errno;
           },
       .failure = "copying root device contents into memory failed",
       .error = "copying root device contents into memory failed"});
  step.detail = detail;
  return step;
}

namespace {

// The store's primary superblock sector with `label` and its checksum made
// again, as the disk holds it while it is marked; `rest` (the store's used
// extents) then leaves that sector out.
int marked_superblock(const memory_store& store, const char* label, std::string& sector,
                      std::vector<byte_range>& rest, std::string& detail) {
  sector = read_device_start(store.device.c_str(), block_copy_alignment);
  uint32_t bytes = xfs_superblock_sector_bytes(sector);
  if (bytes == 0 || bytes % block_copy_alignment != 0 || rest.empty() || rest.front().offset != 0) {
    detail = "the copy in memory on " + store.device + " has no superblock to mark";
    return -EINVAL;
  }
  sector = read_device_start(store.device.c_str(), bytes);
  int r = relabel_xfs_superblock(sector, label);
  if (r != 0) return r;
  rest.front().offset += bytes;
  rest.front().length -= bytes;
  if (rest.front().length == 0) rest.erase(rest.begin());
  return 0;
}

}  // namespace

workflow_step used_blocks_step(memory_store& store, const char* device, const char* marked_label,
                               const char* failure) {
  auto detail = std::make_shared<std::string>();
  return {.progress = "copying root device contents from memory",
          .action =
              [=, &store] {
                if (store.used.empty()) {
                  if (int r = freeze_memory_store(store, *detail); r != 0) return r;
                }
                // Every block has its place on the device, or nothing is written.
                uint64_t room = device_size(device);
                const byte_range& last = store.used.back();
                if (room < store.device_bytes || room < last.offset + last.length) {
                  *detail = "the copy in memory (" + std::to_string(store.device_bytes) +
                            " bytes) is larger than " + device + " (" + std::to_string(room) + " bytes)";
                  return -ENOSPC;
                }
                std::vector<byte_range> used = store.used;
                if (marked_label != nullptr) {
                  // Marked from its first superblock on: the primary one goes
                  // first, with the mark's label, and is written again as it
                  // is in memory when the mark is cleared.
                  std::string sector;
                  int r = marked_superblock(store, marked_label, sector, used, *detail);
                  if (r == 0) r = write_device_bytes(device, 0, sector, *detail);
                  if (r != 0) return r;
                }
                return write_extents(store.device.c_str(), device, used, conversion_report_bytes,
                                     *detail);
              },
          .failure = failure,
          .error = "copying root device contents from memory failed",
          .detail = detail};
}

workflow_step first_sector_from_memory_step(memory_store& store, const char* device,
                                            workflow_step texts) {
  auto detail = std::make_shared<std::string>();
  texts.detail = detail;
  texts.action = [=, &store] {
    std::string sector = read_device_start(store.device.c_str(), block_copy_alignment);
    uint32_t bytes = xfs_superblock_sector_bytes(sector);
    if (bytes == 0) {
      *detail = "the copy in memory on " + store.device + " has no superblock";
      return -EINVAL;
    }
    sector = read_device_start(store.device.c_str(), bytes);
    return write_device_bytes(device, 0, sector, *detail);
  };
  return texts;
}

workflow_step check_blocks_step(memory_store& store, const char* device,
                                std::function<int()> not_whole, const char* marked_label) {
  return {.progress = "checking the copy on the disk against the copy in memory",
          .action =
              [=, &store] {
                auto start = std::chrono::steady_clock::now();
                uint64_t differs_at = 0, compared = 0;
                std::string detail;
                std::vector<byte_range> used = store.used;
                int r = 0;
                if (marked_label != nullptr) {
                  // Still marked: the primary superblock is the store's with
                  // the mark's label, the rest as in memory.
                  std::string sector;
                  r = marked_superblock(store, marked_label, sector, used, detail);
                  if (r == 0) {
                    std::string on_disk = read_device_start(device, sector.size());
                    if (on_disk.size() != sector.size()) {
                      detail = std::string("cannot read the superblock of ") + device;
                      r = -EIO;
                    } else if (on_disk != sector) {
                      differs_at = static_cast<uint64_t>(
                          std::mismatch(sector.begin(), sector.end(), on_disk.begin()).first -
                          sector.begin());
                      r = -EIO;
                    }
                    compared += sector.size();
                  }
                }
                if (r == 0) {
                  uint64_t rest = 0;
                  r = compare_extents(store.device.c_str(), device, used, differs_at, rest, detail);
                  compared += rest;
                }
                std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
                if (r == 0) {
                  y_log_message(Y_LOG_LEVEL_DEBUG,
                                "the copy on %s is whole: %lu bytes in %zu extents compared in "
                                "%.1f s",
                                device, static_cast<unsigned long>(compared), store.used.size(),
                                seconds.count());
                  return 0;
                }
                if (r == -EIO && detail.empty()) {
                  y_log_message(Y_LOG_LEVEL_ERROR,
                                "the copy on %s differs from the copy in memory at byte %lu",
                                device, static_cast<unsigned long>(differs_at));
                } else {
                  y_log_message(Y_LOG_LEVEL_ERROR, "the copy on %s cannot be checked: %s", device,
                                console_text(detail).c_str());
                }
                (void)not_whole();
                return r;
              },
          .failure = "checking the copy on the disk failed",
          .error = "the copy on the disk is not whole"};
}

int mark_step(conversion kind, const char* root) {
  bool undone = true;
  int r = mark_conversion(kind, root, undone);
  if (r != 0 && !undone) conversion_only_copy_in_memory(true, config.tmp_data_location.c_str());
  return r;
}

workflow_step overwrite_unused_space_step(const char* mapped, const char* root,
                                          overwrite_resume resume) {
  return {.progress = "overwriting the unused space of the container",
          .action =
              [=] {
                uint64_t recorded = 0;
                bool first = true;
                auto progress = [&](uint64_t done, uint64_t total) {
                  conversion_report_bytes(done, total);
                  if (!first && done != total && done - recorded < overwrite_record_bytes) return;
                  if (!first && done == recorded) return;
                  first = false;
                  recorded = done;
                  // A record that fails only costs a longer resume.
                  (void)record_overwrite_progress(root, done, total);
                };
                return overwrite_unused_container_space(mapped, progress, resume);
              },
          .failure = "overwriting the unused space of the container failed",
          .error = "overwriting the unused space of the container failed"};
}

workflow_step lock_container_step(const char* name, const char* error) {
  return {.progress = "locking encrypted device",
          .action =
              [=] {
                container_failure failure;
                return step_result(encryption_lock(name, failure), failure);
              },
          .failure = "locking encrypted container failed",
          .error = error};
}

const char* first_missing_tool(const std::vector<const char*>& tools) {
  for (const char* tool : tools) {
    if (!on_path(tool)) return tool;
  }
  return nullptr;
}

uint64_t encrypted_root_limit(uint64_t disk_bytes, uint64_t log_bytes) {
  constexpr uint64_t mib = uint64_t{1} << 20;
  // sgdisk ends the data partition on its 4 MiB alignment ("-a 8192")
  // before the backup GPT (33 sectors); it starts at the 48 MiB position.
  constexpr uint64_t alignment = 4 * mib, backup_gpt = 34 * 512, data_start = 48 * mib;
  // mkfs.xfs gives every filesystem from 300 MB to about 128 GB a 64 MiB
  // internal log; a root made by an older mkfs.xfs may have a smaller one.
  // Its allocation groups may leave up to a few blocks unused.
  constexpr uint64_t least_new_log = 64 * mib, group_rounding = mib;
  if (disk_bytes <= backup_gpt) return 0;
  uint64_t partition_end = (disk_bytes - backup_gpt) / alignment * alignment;
  uint64_t reserved =
      data_start + luks1_payload_offset + std::max(log_bytes, least_new_log) + group_rounding;
  if (partition_end <= reserved) return 0;
  uint64_t capacity = partition_end - reserved;
  // What xfs counts as used besides the data (per-AG btree reservations,
  // inode chunks, directory and attribute blocks) is about the same in the
  // old and the new filesystem, since both are xfs of nearly the same size.
  // The margin covers a new filesystem with more of it than the old one
  // (an old root made without reflink: up to 35 MB on small filesystems,
  // 0.7% on large ones) and the packing of a fresh copy: 32 MiB plus 2%.
  uint64_t margin = 32 * mib + capacity / 50;
  return capacity > margin ? capacity - margin : 0;
}

bool root_fits_encrypted_layout(const char* root_device, const char* mount_point,
                                fit_figures* figures) {
  uint64_t disk = device_size(root_device);
  uint64_t used = filesystem_usage(mount_point);
  const uint64_t used_without_reserve = used;
  struct statvfs st;
  uint64_t counted = 0;  // what statvfs counts: all but the internal log
  if (statvfs(mount_point, &st) == 0) {
    counted = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
    // xfs's reserve pool on a read-write mount: 5% of the blocks, at most
    // 8192 (the kernel counts the log's blocks in too, so this is at most a
    // few hundred KiB lower on filesystems under 640 MiB).
    if (used != UINT64_MAX) used += std::min<uint64_t>(st.f_blocks / 20, 8192) * st.f_bsize;
  }
  uint64_t limit = encrypted_root_limit(disk, disk > counted ? disk - counted : 0);
  y_log_message(Y_LOG_LEVEL_DEBUG,
                "root filesystem usage %lu bytes, at most %lu bytes fit into the encrypted data "
                "partition",
                static_cast<unsigned long>(used), static_cast<unsigned long>(limit));
  if (figures != nullptr) {
    *figures = {.used = used_without_reserve, .needed = used, .available = limit, .total = disk};
  }
  if (used <= limit) return true;
  y_log_message(Y_LOG_LEVEL_ERROR,
                "root filesystem does not fit into the encrypted data partition: %lu bytes used, "
                "at most %lu bytes fit (with the reserve pool of a read-write mount; %lu without it)",
                static_cast<unsigned long>(used), static_cast<unsigned long>(limit),
                static_cast<unsigned long>(used_without_reserve));
  return false;
}

const char* missing_login_material(std::string& where) {
  if (!path_exists(authorized_keys_path)) {
    where = std::string("authorized_keys not found in initrd at ") + authorized_keys_path;
    return "authorized_keys not found in initrd";
  }
  if (!dropbear_keys_copyable()) {
    where = std::string("no dropbear ssh host keys to copy in ") + dropbear_directory;
    return "dropbear ssh host keys not found in initrd";
  }
  return nullptr;
}

void conversion_restarts() {
  conversion_step("restarting the machine");
  conversion_succeeded();
}
