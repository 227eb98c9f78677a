// The in-place conversions of the root device (encryption and decryption):
// each is one table of steps, run in order until the first failure. Nothing
// done before a failure is undone, so whatever can be checked without
// touching the disk is checked before the steps that rewrite it.
#pragma once

#include <ulfius.h>
#include <yder.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auxiliary/conversion_mark.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/progress.h"
#include "auxiliary/wipe.h"
#include "json_holder.h"
#include "shared_constants.h"  // tree_copy_program

struct workflow_step {
  std::string progress{};        // logged at DEBUG before the action; empty: none
  std::function<int()> action{}; // 0, or the step's raw result
  const char* failure = nullptr; // ERROR "<failure>: return code <raw result>";
                                 // nullptr: the action logs its own failure, if any
  const char* error = nullptr;   // "error" text of the 500 answer
  copy_watch copy{};             // a copy whose byte progress is polled; empty: none
  bool rewrites_disk = false;    // from here on the in-memory copy is the only complete one
  bool copy_durable = false;     // once it succeeded, the disk holds a complete copy again
};

// Runs `steps` in order. True when every step succeeded; otherwise the
// failed step's 500 answer is set on `response`. Each step is shown in the
// running conversion's progress (progress.h), its text from `progress`.
bool run_workflow(const std::vector<workflow_step>& steps, struct _u_response* response);

// `step` as a copy whose progress is polled through `copy`.
workflow_step watched_copy(copy_watch copy, workflow_step step);
// `step` as the first that rewrites the disk.
workflow_step rewriting_disk(workflow_step step);
// `step` as the one after which the copy back is durable and known whole.
workflow_step copy_durable(workflow_step step);

// The building blocks of the tables: `texts` (progress, failure, error)
// with the mount or unmount as its action. Mounts go through
// temporary_mount with "xfs"; commands through command_step (which forms,
// runs and releases the line).
workflow_step mount_step(const char* device, const char* mount_point, workflow_step texts);
workflow_step unmount_step(const char* mount_point, workflow_step texts);

// The copies of a conversion: the root filesystem mounted at `mount_point`
// into memory (config.tmp_data_location) with the progress of both sides,
// and back onto the new filesystem mounted there; `failure` names the
// device the copy back went to.
workflow_step copy_into_memory_step(const char* mount_point);
workflow_step copy_from_memory_step(const char* mount_point, const char* failure);

// After the copy back: syncs the filesystem at `mount_point` and flushes
// `device` beneath it. A copy that the kernel could not write fails here:
// the filesystem was watched for writeback errors (syncfs's) from before
// the copy began, which a bare unmount never reports.
workflow_step flush_copy_step(const char* mount_point, const char* device);

// Mounts `device` read-only at `mount_point`, compares what it reads back
// with the copy in memory (copy_check.h) and unmounts it again. On a
// difference, `not_whole` marks the disk as holding an incomplete copy
// again before the step fails.
workflow_step check_copy_step(const char* device, const char* mount_point,
                              std::function<int()> not_whole);

// The action of the step that marks the disk before the first rewrite: a
// mark that failed and could not be taken back leaves the disk as a
// rewrite would, with the copy in memory the only sure one.
int mark_step(conversion kind, const char* root);

// Overwrites the unused space of the container open at `mapped` (its
// filesystem unmounted) with the progress shown, and records that progress
// in the conversion mark on `root` as it goes (at its start, every
// `overwrite_record_bytes` and at its end), so that an interrupted run is
// resumed from there.
workflow_step overwrite_unused_space_step(const char* mapped, const char* root,
                                          overwrite_resume resume = {});
inline constexpr uint64_t overwrite_record_bytes = uint64_t{256} << 20;

// Deactivates the container active as `name`; `error` is the answer's text.
workflow_step lock_container_step(const char* name, const char* error);

// The copy of a whole root filesystem. Hard links, ACLs, extended
// attributes (file capabilities, security labels), holes, nanosecond times
// and numeric owners must survive it, or the copy may no longer fit and no
// longer works. GNU cp, named by the path the initramfs hook installs it
// at: for a bare "cp" the initrd's shell runs busybox's applet, which loses
// nanosecond times. -a copies owners by number, links, modes with ACLs,
// times and holes; the explicit --preserve=xattr makes an extended
// attribute that cannot be kept a failure instead of a warning.
// --sparse=always: every run of zero blocks becomes a hole, and no block
// that xfs preallocates between two written pieces of a sparse file stays
// allocated, so the copy takes no more space than the original. -T: the
// contents of the source directory into the target, which may exist.
inline constexpr const char* copy_tree_format =
    "/usr/lib/vessmark/cp -aT --preserve=xattr --sparse=always %s %s";
static_assert(std::string_view(copy_tree_format).starts_with(tree_copy_program));

// The first of `tools` that is not an executable file in a directory of
// PATH (or, for a path with a slash, at that path), or nullptr when all
// are there.
const char* first_missing_tool(const std::vector<const char*>& tools);

// Refuses a conversion before it touches the disk when a tool it runs is
// missing: logs, answers 500 and returns true; false when all are there.
bool refuse_missing_tool(struct _u_response* response, const std::vector<const char*>& tools);

// Whether every one of `devices` is a block device within `limit`, looked
// for every few milliseconds: the kernel makes partition nodes a moment
// after it has read a new table.
bool wait_for_block_devices(const std::vector<const char*>& devices,
                            std::chrono::milliseconds limit);

// Size in bytes of a block device or regular file; 0 when unknown.
uint64_t device_size(const char* path);
uint64_t file_descriptor_size(int fd);

// Where the payload of the containers that encryption makes starts: the
// LUKS1 header of eight key slots for a 32-byte key (1052672 bytes),
// aligned to the library's default 1 MiB.
inline constexpr uint64_t luks1_payload_offset = uint64_t{2} << 20;

// The most bytes a root filesystem may use to be copied into the
// filesystem that encryption makes in the data partition of a disk of
// `disk_bytes`, whose current filesystem keeps `log_bytes` outside of what
// statvfs counts (xfs's internal log).
uint64_t encrypted_root_limit(uint64_t disk_bytes, uint64_t log_bytes);

// Whether the used bytes of the root filesystem mounted at `mount_point`
// (over the whole of `root_device`) fit into the encrypted layout's data
// filesystem; logs the figures, and the refusal at ERROR.
bool root_fits_encrypted_layout(const char* root_device, const char* mount_point);

// Whether the initrd holds what encryption copies to the info partition:
// "/root/.ssh/authorized_keys", and an "/etc/dropbear" with at least one
// entry, all regular files (what "cp /etc/dropbear/* DIR/" copies).
// Logs and answers 500 and returns true when not.
bool refuse_missing_login_material(struct _u_response* response);

// The end of a successful conversion: shows the restart as its last step,
// then finish_service with the `reboot` flag at `user_data`.
int finish_conversion(struct _u_response* response, void* user_data, json_holder body,
                      disk_hold disk);
