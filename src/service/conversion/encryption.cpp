// In-place encryption of the root device: copy the root filesystem into
// memory while the new partition table and the LUKS1 container's header are
// prepared, repartition into an info and a data partition, write the
// container's header, write the used blocks of the copy (which is the new
// filesystem, block_copy.h) into it,
// then put the initrd's login material on the info partition and overwrite
// what is left of the old plaintext. The handler restarts the machine
// after it.
#include "service/conversion/encryption.h"

#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/shared_constants.h"
#include "service/config.h"
#include "service/conversion/mark.h"
#include "service/conversion/prepared_layout.h"
#include "service/conversion/wipe.h"
#include "service/disk/disk_files.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/keys/authorized_keys.h"

// mkfs and mkfs.xfs: the shell runs "mkfs -t xfs", which runs mkfs.xfs.
const std::vector<const char*> encryption_tools = {tree_copy_program, "sgdisk", "partprobe",
                                                   "mkfs", "mkfs.xfs", "mkdir", "cp", "xfs_db"};

namespace {

// Where a filesystem of the old root, or a file of it, would pass for the
// info partition's filesystem: its superblock comes first.
constexpr uint64_t info_partition_start_bytes = uint64_t{1} << 20;

}  // namespace

std::vector<workflow_step> info_partition_steps() {
  const char* root = config.root_device.c_str();
  const char* info = config.info_partition_device.c_str();
  const char* data = config.data_partition_device.c_str();
  return {
      // What the new layout does not overwrite itself is zeroed before
      // anything goes into the info partition: the gaps and the info
      // partition (the data partition's header area went with the header).
      {.progress = "overwriting the disk outside the container's payload",
       .action =
           [=] {
             return zero_outside_payload(root, info, data, 0,
                                         {conversion_mark_offset, conversion_mark_bytes});
           },
       .failure = "overwriting the disk outside the container failed",
       .error = "overwriting the disk outside the container failed"},
      // mkfs.xfs from 5.19 on refuses filesystems under 300 MB, but accepts
      // them, as every version does, under xfsprogs' own test suite, which it
      // tells by these three variables; --unsupported would fail before 5.19.
      {.progress = "creating filesystem on info partition",
       .action =
           [=] {
             return command_step({.show_command = true},
                                 "TEST_DIR=%s TEST_DEV=%s QA_CHECK_FS=%s mkfs -t %s -f %s",
                                 info_mount_point, info, disk_filesystem_type,
                                 disk_filesystem_type, info);
           },
       .failure = "creating filesystem failed",
       .error = "creating filesystem inside encrypted container failed"},
      mount_step(info, info_mount_point,
                 {.progress = "mounting info partition",
                  .failure = "mounting encrypted device failed",
                  .error = "mounting encrypted root device failed"}),
      {.progress = "creating directories in info partition",
       .action =
           [] {
             return command_step({}, "mkdir -p %s%s %s%s", info_mount_point, "/root/.ssh",
                                 info_mount_point, info_dropbear_directory);
           },
       .failure = "creating directories failed",
       .error = "creating directories in info partition failed"},
      {.progress = "copying authorized_keys to info partition",
       .action =
           [] {
             return command_step({}, "cp %s %s%s", authorized_keys_path, info_mount_point,
                                 authorized_keys_path);
           },
       .failure = "copying authorized_keys failed",
       .error = "copying authorized_keys failed"},
      config.host_keys_on_disk
          ? workflow_step{.progress = "copying dropbear ssh host keys",
                          .action =
                              [] {
                                return command_step({}, "cp %s/* %s%s/", dropbear_directory,
                                                    info_mount_point, info_dropbear_directory);
                              },
                          .failure = "copying dropbear ssh host keys failed",
                          .error = "copying dropbear ssh host keys failed"}
          // The boot takes none from the disk then either: whoever reads
          // the disk gets no key to pose as the initrd with.
          : workflow_step{.progress = "the dropbear ssh host keys stay in the initrd: none are "
                                      "copied to the info partition",
                          .action = [] { return 0; },
                          .error = "copying dropbear ssh host keys failed"},
      unmount_step(info_mount_point,
                   {.progress = std::string("unmounting info partition at ") + info_mount_point,
                    .failure = "unmounting failed",
                    .error = "unmounting configuration partition failed"}),
      {.progress = "marking the disk: the info partition is made",
       .action = [=] { return mark_info_partition_made(root); },
       .error = "marking the disk failed"},
  };
}

std::vector<workflow_step> encryption_steps(const char* password, memory_store& store,
                                            prepared_layout& prepared) {
  const char* root = config.root_device.c_str();
  const char* info = config.info_partition_device.c_str();
  const char* data = config.data_partition_device.c_str();
  const char* name = config.mapped_device_name.c_str();
  const char* mapped = config.mapped_device_path.c_str();
  const char* memory_copy = config.tmp_data_location.c_str();
  std::vector<workflow_step> steps = {
      source_mount_step(root, plain_mount_point,
                        {.failure = "mounting root device failed",
                         .error = "mounting root device failed"},
                        true),
      {.action =
           [=] {
             return filesystem_fits_in_memory(plain_mount_point, memory_safety_margin,
                                              device_size(root))
                        ? 0
                        : 1;
           },
       .error = "device too large"},
      // The last check before the disk is rewritten: the copy must fit back.
      writable_after(
          root,
          {.action = [=] { return root_fits_encrypted_layout(root, plain_mount_point) ? 0 : 1; },
           .error = "root filesystem does not fit into the encrypted data partition"}),
      // The copy in memory is the container's new filesystem, with the old
      // root's UUID and label.
      memory_store_step(store, plain_mount_point,
                        [=] { return shape_of(root, encrypted_filesystem_bytes(root), nullptr); }),
      // The key slot's PBKDF2 runs while the root is copied into memory.
      prepare_layout_step(prepared, root, password),
      copy_into_memory_step(plain_mount_point),
      unmount_step(plain_mount_point,
                   {.progress = std::string("unmounting unencrypted device at ") +
                                plain_mount_point,
                    .failure = "unmounting unencrypted device failed",
                    .error = "unmounting unencrypted device failed"}),
      // As the encrypted system will see it: a link there is resolved inside
      // the copy, never in the initrd.
      {.action =
           [=] {
             if (regular_file_in_tree(memory_copy, authorized_keys_path)) return 0;
             std::string path = std::string(memory_copy) + authorized_keys_path;
             y_log_message(Y_LOG_LEVEL_ERROR, "authorized_keys not found on root device at %s",
                           path.c_str());
             return -1;
           },
       .error = "authorized_keys not found on root device"},
      prepared_key_slot_step(prepared),
      // The payload foreseen for the store is the one prepared, or smaller.
      {.action =
           [&store, &prepared] {
             const uint64_t payload = prepared.table.data.length - prepared.container.payload_bytes;
             if (store.device_bytes <= payload) return 0;
             y_log_message(Y_LOG_LEVEL_ERROR,
                           "the copy in memory (%lu bytes) is larger than the new container's "
                           "payload (%lu bytes)",
                           static_cast<unsigned long>(store.device_bytes),
                           static_cast<unsigned long>(payload));
             return -1;
           },
       .error = "creating encryption container failed"},
      // From here on the in-memory copy is the only complete copy. The
      // mark's block lies in the old filesystem's space: a failure from the
      // mark on is not undone.
      writing_disk({.progress = "marking the disk: an encryption is in progress",
                    .action = [=] { return mark_step(conversion::encryption, root); },
                    .error = "marking the disk failed"}),
      // The mark has zeroed the old superblock's first block; the table's
      // first sectors hold no boot code.
      rewriting_disk(write_partition_table_step(prepared.table, root)),
      // Only the root device: a busy partition on another disk must not fail
      // the conversion with the data in memory.
      {.progress = "running partprobe",
       .action = [=] { return command_step({}, "partprobe %s", root); },
       .failure = "partprobe failed",
       .error = "partprobe failed"},
      {.progress = "waiting for the partition devices",
       .action = [=] { return wait_for_block_devices({info, data}, partition_node_wait) ? 0 : -1; },
       .failure = "partition devices did not appear",
       .error = "partition devices did not appear"},
      // The boot mounts the info partition of an encrypted disk: before
      // the disk looks encrypted, nothing of the old root may mount there.
      // The rest of it is made after the copy back.
      {.progress = "overwriting the start of the info partition",
       .action =
           [=] {
             return overwrite_ranges(info, {{0, info_partition_start_bytes}},
                                     [](uint64_t, uint64_t) {});
           },
       .failure = "overwriting the start of the info partition failed",
       .error = "overwriting the disk outside the container failed"},
      write_prepared_header_step(prepared.container, data),
      activate_prepared_container_step(prepared.container, data, name),
      used_blocks_step(store, mapped, nullptr, "copying from memory to encrypted device failed"),
      // The copy is durable: from here on the disk is whole and unlocks.
      {.progress = "marking the disk: the copy in the container is whole",
       .action = [=] { return mark_encryption_copy_whole(root); },
       .error = "marking the disk failed"},
      copy_durable(check_blocks_step(store, mapped, [=] {
        return mark_copy_incomplete(conversion::encryption, root);
      })),
  };
  // After the copy is on the disk, so that they do not lengthen the time in
  // which memory holds the only copy: none depends on the data.
  for (workflow_step& step : info_partition_steps()) steps.push_back(std::move(step));
  steps.push_back(overwrite_unused_space_step(mapped, root));
  for (workflow_step& step : std::vector<workflow_step>{
      lock_container_step(name, "locking container failed"),
      // The last write: nothing of the old plaintext is left.
      {.progress = "clearing the conversion mark",
       .action = [=] { return clear_conversion_mark(conversion::encryption, root); },
       .error = "clearing the conversion mark failed"},
  }) {
    steps.push_back(std::move(step));
  }
  return steps;
}
