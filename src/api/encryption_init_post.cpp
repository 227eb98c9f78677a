// In-place encryption of the root device: copy the root filesystem into
// memory, repartition into an info and a data partition, put the initrd's
// login material on the info partition, make a LUKS1 container with a new
// filesystem on the data partition, copy everything back, overwrite what is
// left of the old plaintext, restart.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "auxiliary/authorized_keys.h"
#include "auxiliary/conversion_mark.h"
#include "auxiliary/disk.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/layout.h"
#include "auxiliary/progress.h"
#include "auxiliary/responses.h"
#include "auxiliary/wipe.h"
#include "auxiliary/workflow.h"
#include "encryption_functions.h"
#include "runtime-config.h"
#include "shared_constants.h"

namespace {

// mkfs and mkfs.xfs: the shell runs "mkfs -t xfs", which runs mkfs.xfs.
const std::vector<const char*> encryption_tools = {tree_copy_program, "sgdisk", "partprobe",
                                                   "mkfs", "mkfs.xfs", "mkdir", "cp", "xfs_db"};

// The kernel makes the partition nodes within milliseconds of partprobe;
// a disk whose nodes do not come is not written to.
constexpr std::chrono::seconds partition_wait{10};

std::vector<workflow_step> encryption_steps(const char* password) {
  const char* root = config.root_device.c_str();
  const char* info = config.info_partition_device.c_str();
  const char* data = config.data_partition_device.c_str();
  const char* name = config.mapped_device_name.c_str();
  const char* mapped = config.mapped_device_path.c_str();
  const char* memory_copy = config.tmp_data_location.c_str();
  return {
      mount_step("", root, plain_mount_point, "mounting root device failed: return code %d",
                 "mounting root device failed"),
      {"", [] { return filesystem_fits_in_memory(plain_mount_point, memory_safety_margin) ? 0 : 1; },
       nullptr, "device too large"},
      // The last check before the disk is rewritten: the copy must fit back.
      {"", [=] { return root_fits_encrypted_layout(root, plain_mount_point) ? 0 : 1; }, nullptr,
       "root filesystem does not fit into the encrypted data partition"},
      watched_copy({plain_mount_point, memory_copy},
                   {"copying existing root device contents to memory",
                    [=] {
                      return command_step({}, copy_tree_format, plain_mount_point, memory_copy);
                    },
                    "copying root device contents into memory failed: return code %d",
                    "copying root device contents into memory failed"}),
      unmount_step(std::string("unmounting unencrypted device at ") + plain_mount_point,
                   plain_mount_point, "unmounting unencrypted device failed: return code %d",
                   "unmounting unencrypted device failed"),
      {"",
       [=] {
         std::string path = std::string(memory_copy) + authorized_keys_path;
         struct stat st;
         if (stat(path.c_str(), &st) == 0) return 0;
         y_log_message(Y_LOG_LEVEL_ERROR, "authorized_keys not found on root device at %s",
                       path.c_str());
         return -1;
       },
       nullptr, "authorized_keys not found on root device"},
      // From here on the in-memory copy is the only complete copy.
      {"marking the disk: an encryption is in progress",
       [=] { return mark_conversion(conversion::encryption, root); }, nullptr,
       "marking the disk failed"},
      // The old superblock goes first: sgdisk keeps what it finds in the
      // first sector's boot code area.
      rewriting_disk({"overwriting the first sectors of the disk",
                      [=] {
                        return overwrite_ranges(root, {{0, gpt_primary_bytes}},
                                                [](uint64_t, uint64_t) {});
                      },
                      "overwriting the first sectors failed: return code %d",
                      "overwriting the first sectors of the disk failed"}),
      {std::string("repartitioning device ") + root,
       [=] { return command_step({}, "sgdisk -a 8192 -n 1:0:48M -N 2 %s", root); },
       "partitioning root device failed: return code %d", "partitioning root device failed"},
      // Only the root device: a busy partition on another disk must not fail
      // the conversion with the data in memory.
      {"running partprobe", [=] { return command_step({}, "partprobe %s", root); },
       "partprobe failed: return code %d", "partprobe failed"},
      {"waiting for the partition devices",
       [=] { return wait_for_block_devices({info, data}, partition_wait) ? 0 : -1; },
       "partition devices did not appear: return code %d", "partition devices did not appear"},
      // What the new layout does not overwrite itself is zeroed before
      // anything goes into it: the gaps, the info partition, the header area.
      {"overwriting the disk outside the container's payload",
       [=] {
         return zero_outside_payload(root, info, data, luks1_payload_offset,
                                     {conversion_mark_offset, conversion_mark_bytes});
       },
       "overwriting the disk outside the container failed: return code %d",
       "overwriting the disk outside the container failed"},
      // mkfs.xfs from 5.19 on refuses filesystems under 300 MB, but accepts
      // them, as every version does, under xfsprogs' own test suite, which it
      // tells by these three variables; --unsupported would fail before 5.19.
      {"creating filesystem on info partition",
       [=] {
         return command_step({.show_command = true},
                             "TEST_DIR=%s TEST_DEV=%s QA_CHECK_FS=%s mkfs -t %s -f %s",
                             info_mount_point, info, disk_filesystem_type, disk_filesystem_type,
                             info);
       },
       "creating filesystem failed: return code %d",
       "creating filesystem inside encrypted container failed"},
      mount_step("mounting info partition", info, info_mount_point,
                 "mounting encrypted device failed: return code %d",
                 "mounting encrypted root device failed"),
      {"creating directories in info partition",
       [] {
         return command_step({}, "mkdir -p %s%s %s%s", info_mount_point, "/root/.ssh",
                             info_mount_point, info_dropbear_directory);
       },
       "creating directories failed: return code %d",
       "creating directories in info partition failed"},
      {"copying authorized_keys to info partition",
       [] {
         return command_step({}, "cp %s %s%s", authorized_keys_path, info_mount_point,
                             authorized_keys_path);
       },
       "copying authorized_keys failed: return code %d", "copying authorized_keys failed"},
      {"copying dropbear ssh host keys",
       [] {
         return command_step({}, "cp %s/* %s%s/", dropbear_directory, info_mount_point,
                             info_dropbear_directory);
       },
       "copying dropbear ssh host keys failed: return code %d",
       "copying dropbear ssh host keys failed"},
      unmount_step(std::string("unmounting info partition at ") + info_mount_point,
                   info_mount_point, "unmounting failed: return code %d",
                   "unmounting configuration partition failed"),
      {std::string("creating encrypted container at ") + data,
       [=] { return create_encrypted_device(data, password); },
       "creating encrypted container failed: return code %d",
       "creating encryption container failed"},
      {"unlocking encrypted device", [=] { return encryption_unlock(data, name, password); },
       "unlocking encrypted container failed: return code %d",
       "unlocking new encryption container failed"},
      {"creating filesystem in new container",
       [=] { return command_step({}, "mkfs -t %s -f %s", disk_filesystem_type, mapped); },
       "creating filesystem failed: return code %d",
       "creating filesystem inside encrypted container failed"},
      mount_step("mounting new filesystem", mapped, data_mount_point,
                 "mounting encrypted device failed: return code %d",
                 "mounting encrypted root device failed"),
      watched_copy({nullptr, data_mount_point},
                   {"copying root device contents from memory",
                    [=] {
                      return command_step({}, copy_tree_format, memory_copy, data_mount_point);
                    },
                    "copying from memory to encrypted device failed: return code %d",
                    "copying root device contents from memory failed"}),
      unmount_step(std::string("unmounting encrypted device at ") + data_mount_point,
                   data_mount_point, "unmounting encrypted device failed: return code %d",
                   "unmounting encrypted device failed"),
      // After the copy is on the disk, so that it does not lengthen the
      // time in which memory holds the only copy; it grows with the free
      // space, not with the data.
      {"overwriting the unused space of the container",
       [=] { return overwrite_unused_container_space(mapped, conversion_report_bytes); },
       "overwriting the unused space of the container failed: return code %d",
       "overwriting the unused space of the container failed"},
      {"locking encrypted device", [=] { return encryption_lock(name); },
       "locking encrypted container failed: return code %d", "locking container failed"},
      // The last write: the disk holds the whole root filesystem again.
      {"clearing the conversion mark",
       [=] { return clear_conversion_mark(conversion::encryption, root); }, nullptr,
       "clearing the conversion mark failed"},
  };
}

}  // namespace

VESSMARK_HANDLER(callback_encryption_init_post) {
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", "missing password");
  // The new container's only passphrase: empty would open it for anyone.
  if (*password == '\0') return send_simple_response(response, 400, "error", "empty password");

  disk_hold disk = hold_disk_or_answer(response, disk_use::long_operation);
  if (!disk) return 0;
  if (refuse_interrupted_conversion(response)) return 0;
  if (conversion_lost_disk()) {
    return send_simple_response(response, 500, "error", conversion_lost_disk_message);
  }
  const std::vector<workflow_step> steps = encryption_steps(password);
  conversion_watch watch(conversion_operation::encrypt, steps.size() + 1);  // and the restart
  disk_layout layout = probe_root_layout();
  if (layout.kind == layout_kind::other) {
    return refuse_for_layout(response, 500, "mounting root device failed", layout.detail);
  }
  if (layout.kind == layout_kind::encrypted ||
      path_exists(config.info_partition_device.c_str())) {
    return send_simple_response(response, 500, "error", "already encrypted");
  }
  if (refuse_missing_tool(response, encryption_tools)) return 0;
  if (refuse_missing_login_material(response)) return 0;
  if (!run_workflow(steps, response)) return 0;
  return finish_conversion(response, user_data, std::move(json_input), std::move(disk));
}
