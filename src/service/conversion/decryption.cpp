// In-place decryption of the root device: open the container, copy its
// filesystem into memory, close it, wipe the partition table, make one
// plain filesystem over the whole device: the copy in memory is that
// filesystem, and its used blocks are written back (block_copy.h). The handler
// opens the container before it and restarts the machine after it.
#include "service/conversion/decryption.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_constants.h"
#include "service/config.h"
#include "service/conversion/mark.h"
#include "service/conversion/prepared_layout.h"
#include "service/conversion/wipe.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"

namespace {

// What one write puts on any disk whole: the header's magic is in it.
constexpr uint64_t first_sector = 512;

}  // namespace

int remount_info_partition(std::string& detail) {
  const char* device = config.info_partition_device.c_str();
  const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (mount(device, persistent_mount_point, disk_filesystem_type, flags | MS_NOSYMFOLLOW, "") == 0 ||
      (errno == EINVAL &&
       mount(device, persistent_mount_point, disk_filesystem_type, flags, "") == 0)) {
    return 0;
  }
  int error = errno;
  detail = "cannot mount " + config.info_partition_device + ": " + strerror(error);
  return -error;
}

namespace {

// The opened container closed again; 0 once it is no longer active.
int close_container(std::string& detail) {
  container_failure failure;
  int r = encryption_lock(config.mapped_device_name.c_str(), failure);
  if (!path_exists(config.mapped_device_path.c_str())) return 0;
  detail = failure.line.empty() ? config.mapped_device_path + " is still active" : failure.line;
  return r != 0 ? r : -EBUSY;
}

}  // namespace

const std::vector<const char*> decryption_tools = {tree_copy_program, "sgdisk", "mkfs", "mkfs.xfs"};

workflow_step container_opened() {
  return {.undo_text = "locking encrypted device",
          .undo = [](std::string& detail) { return close_container(detail); }};
}

// The steps after the container has been opened.
std::vector<workflow_step> decryption_steps(memory_store& store) {
  const char* root = config.root_device.c_str();
  const char* name = config.mapped_device_name.c_str();
  const char* mapped = config.mapped_device_path.c_str();
  const char* data = config.data_partition_device.c_str();
  return {
      source_mount_step(mapped, data_mount_point,
                        {.failure = "mounting root device failed",
                         .error = "mounting root device failed"},
                        true),
      writable_after(mapped, {.action =
                                  [=] {
                                    return filesystem_fits_in_memory(data_mount_point,
                                                                     memory_safety_margin,
                                                                     device_size(root))
                                               ? 0
                                               : 1;
                                  },
                              .error = "device too large"}),
      // The copy in memory is the new filesystem over the whole device, with
      // the UUID and label of the one in the container.
      memory_store_step(store, data_mount_point,
                        [=] { return shape_of(mapped, device_size(root), nullptr); }),
      copy_into_memory_step(data_mount_point),
      unmount_step(data_mount_point,
                   {.progress = std::string("unmounting encrypted device at ") + data_mount_point,
                    .failure = "unmounting encrypted device failed",
                    .error = "unmounting encrypted device failed"}),
      lock_container_step(name, "locking encrypted container failed"),
      // Where the boot scripts mounted it, put back by an undo.
      unmount_step(persistent_mount_point,
                   {.progress = std::string("unmounting info partition at ") +
                                persistent_mount_point,
                    .failure = "unmounting info partition failed",
                    .error = "unmounting info partition failed",
                    .undo_text = std::string("mounting the info partition at ") + persistent_mount_point,
                    .undo = [](std::string& detail) { return remount_info_partition(detail); }}),
      // The mark does not count while the container's header stands: a
      // cut before the next step leaves the disk encrypted and whole. A
      // failure from the mark on is not undone.
      writing_disk({.progress = "marking the disk: a decryption is in progress",
                    .action = [=] { return mark_step(conversion::decryption, root); },
                    .error = "marking the disk failed"}),
      // From here on the in-memory copy is the only complete copy. The old
      // container's header and key slots go first: with them an old
      // passphrase would read what the new filesystem leaves of the
      // ciphertext, and the plain disk would look like a disguised one. Its
      // first sector goes alone and first: a cut leaves the container either
      // whole or without its magic.
      rewriting_disk({.progress = std::string("destroying the header of the container on ") + data,
                      .action =
                          [=] {
                            int r = overwrite_ranges(data, {{0, first_sector}},
                                                     [](uint64_t, uint64_t) {});
                            if (r != 0) return r;
                            return overwrite_ranges(data,
                                                    {{first_sector, luks1_payload_offset -
                                                                        first_sector}},
                                                    [](uint64_t, uint64_t) {});
                          },
                      .failure = "destroying the header of the container failed",
                      .error = "destroying the header of the container failed"}),
      // sgdisk only where the table is not the one the encryption wrote: it
      // waits a second for the kernel.
      {.progress = std::string("removing partitions from device ") + root,
       .action =
           [=] {
             int r = remove_partition_table(root);
             return r == 1 ? command_step({}, "sgdisk -Z %s", root) : r;
           },
       .failure = "removing partitions failed",
       .error = "removing partitions failed"},
      // Marked from its first superblock on.
      used_blocks_step(store, root, decryption_mark_label,
                       "copying from memory to unencrypted device failed"),
      // The copy is durable: the disk holds the whole root filesystem again,
      // once its superblock is the one in memory.
      first_sector_from_memory_step(store, root,
                                    {.progress = "clearing the conversion mark",
                                     .error = "clearing the conversion mark failed"}),
      copy_durable(check_blocks_step(store, root, [=] {
        return mark_copy_incomplete(conversion::decryption, root);
      })),
  };
}
