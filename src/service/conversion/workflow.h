// The in-place conversions of the root device (encryption and decryption):
// each is one table of steps, run in order until the first failure. A
// failure before the first step that writes to the disk is undone: the
// steps that succeeded put back, in reverse order, what they changed
// (mounts, the copy in memory), so the machine is as it was. From that step
// on nothing is undone: the copy in memory may be the only complete one.
#pragma once

#include <yder.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json_holder.h"
#include "service/conversion/mark.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/progress.h"
#include "service/conversion/wipe.h"
#include "service/disk/block_device.h"  // for the tables: wait_for_block_devices, device_size
#include "service/disk/disk_lock.h"

struct workflow_step {
  std::string progress{};        // logged at DEBUG before the action; empty: none
  std::function<int()> action{}; // 0, or the step's raw result
  const char* failure = nullptr; // ERROR "<failure>: return code <raw result>";
                                 // nullptr: the action logs its own failure, if any
  const char* error = nullptr;   // "error" text of the 500 answer
  copy_watch copy{};             // a copy whose byte progress is polled; empty: none
  bool rewrites_disk = false;    // from here on the in-memory copy is the only complete one
  bool writes_disk = false;      // from here on nothing is undone (rewrites_disk implies it)
  // Puts back what the action did, when a later step fails before the disk
  // is written to: 0, or a negative errno with `detail` saying what failed.
  std::string undo_text{};  // logged at DEBUG before the undo
  std::function<int(std::string& detail)> undo{};
  // What the action found wrong (one item a line), which it fills on
  // failure: logged at ERROR and given in the answer's "detail".
  std::shared_ptr<std::string> detail{};
  bool copy_durable = false;     // once it succeeded, the disk holds a complete copy again
};

enum class workflow_end {
  succeeded,
  undone,                // failed before the disk was written to, and undone
  failed_after_writing,  // failed with the disk written to: the copy in memory stays
};

// The step that failed, as its answer tells it: the step's error text, and
// what the step found wrong or an undo that failed (empty: nothing more).
struct workflow_failure {
  const char* error = nullptr;
  std::string detail{};
};

// Runs `steps` in order until one fails, which `failure` then describes
// (the failure's lines are logged here, the answer is the caller's).
// A failure before the first step that writes to the disk undoes the steps
// that succeeded, last first, and then `done_before`: what the handler did
// before the table. Each step is shown in the running conversion's
// progress (progress.h), its text from `progress`.
workflow_end run_workflow(const std::vector<workflow_step>& steps, workflow_failure& failure,
                          const workflow_step& done_before = {});

// `step` as a copy whose progress is polled through `copy`.
workflow_step watched_copy(copy_watch copy, workflow_step step);
// `step` as the first that rewrites the disk.
workflow_step rewriting_disk(workflow_step step);
// `step` as the first that writes to the disk (the mark, before the first
// rewrite): from it on a failure is not undone.
workflow_step writing_disk(workflow_step step);
// `step` as the one after which the copy back is durable and known whole.
workflow_step copy_durable(workflow_step step);

// The building blocks of the tables: `texts` (progress, failure, error)
// with the mount or unmount as its action, and the reason of a failure as
// its detail. Mounts go through temporary_mount with "xfs", and are undone
// by unmounting; commands through command_step (which forms, runs and
// releases the line). An unmount first writes the filesystem out, and
// fails when that fails.
workflow_step mount_step(const char* device, const char* mount_point, workflow_step texts);
workflow_step unmount_step(const char* mount_point, workflow_step texts);

// The mount of the filesystem a conversion copies from: read-only, with a
// log left by an unclean end replayed (the copy must see all of it), and
// nothing else written. A read-only xfs sets nothing aside, so it is
// measured as the status (inspection_mount) measures it; and nothing
// changes the tree meanwhile.
// Undone by unmounting, as mount_step. `held`: the device is held
// read-only (BLKROSET) until writable_after's check passes or the undo, so that a
// conversion refused at its checks leaves the disk as it was, to the byte
// (xfs writes its log and superblock at the unmount of a read-only mount
// on a writable device); only a log that must be replayed is mounted on a
// writable device.
workflow_step source_mount_step(const char* device, const char* mount_point, workflow_step texts,
                                bool held = false);
// `check` (the last check of the mounted source), after which the hold
// ends when it passes: a device left read-only (should the service end
// before its unmount) would keep the boot from mounting the root writable.
workflow_step writable_after(const char* device, workflow_step check);

// Unmounts `mount_point` for an undo: 0 when nothing is mounted there (any
// more); a mount that is busy is detached from the tree, and goes when its
// last user does.
int release_mount(const char* mount_point, std::string& detail);

// Makes `store`, the copy in memory, for the tree mounted at `mount_point`
// (its size from the tree's used bytes), shaped as `shape()` gives when the
// step runs (none: memory_store_shape{}); undone by releasing it.
workflow_step memory_store_step(memory_store& store, const char* mount_point,
                                std::function<memory_store_shape()> shape = {});
// The same for a tree of `used_bytes()` bytes, measured when the step runs.
workflow_step memory_store_step(memory_store& store, std::function<uint64_t()> used_bytes,
                                std::function<memory_store_shape()> shape = {});

// The copy of a conversion into memory (tree_copy.h): the root filesystem
// mounted at `mount_point` into the copy in memory
// (config.tmp_data_location) with the progress of both sides, flushed, so
// that a write the store could not take fails the step.
workflow_step copy_into_memory_step(const char* mount_point);

// The store's shape for the copy of the filesystem on `source_device`
// into a new one on a device of `device_bytes`: the source's UUID, and its
// label, or `label` where that is not nullptr (a label of the marks is
// never carried over).
memory_store_shape shape_of(const char* source_device, uint64_t device_bytes, const char* label);

// The copy back (block_copy.h): makes the store read-only and lists its
// used blocks unless that is done, and writes them to `device` (at least
// the store's size), durably, with the progress in bytes. With a
// `marked_label`, the primary superblock goes first and alone, with that
// label: first_sector_from_memory_step writes it as it is in memory once
// the rest is durable. `failure` names the device.
workflow_step used_blocks_step(memory_store& store, const char* device, const char* marked_label,
                               const char* failure);
workflow_step first_sector_from_memory_step(memory_store& store, const char* device,
                                            workflow_step texts);

// Reads the used blocks of the store back from `device` and compares them
// with the store. On a difference, `not_whole` marks the disk as holding
// an incomplete copy again before the step fails. With a `marked_label`,
// the disk is still marked as used_blocks_step marks it: its primary
// superblock is compared with the store's carrying that label.
workflow_step check_blocks_step(memory_store& store, const char* device,
                                std::function<int()> not_whole,
                                const char* marked_label = nullptr);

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

// The first of `tools` that is not an executable file in a directory of
// PATH (or, for a path with a slash, at that path), or nullptr when all
// are there.
const char* first_missing_tool(const std::vector<const char*>& tools);

// Where the payload of the containers that encryption makes starts: the
// LUKS1 header of eight key slots for a 32-byte key (1052672 bytes),
// aligned to the library's default 1 MiB.
inline constexpr uint64_t luks1_payload_offset = uint64_t{2} << 20;

// The most bytes a root filesystem may use to be copied into the
// filesystem that encryption makes in the data partition of a disk of
// `disk_bytes`, whose current filesystem keeps `log_bytes` outside of what
// statvfs counts (xfs's internal log).
uint64_t encrypted_root_limit(uint64_t disk_bytes, uint64_t log_bytes);

// Whether the used bytes of the root filesystem mounted read-only at
// `mount_point` (over the whole of `root_device`) fit into the encrypted
// layout's data filesystem; logs the figures, and the refusal at ERROR.
// The reserve pool that a read-write mount of it would set aside counts as
// used: encrypted_root_limit is made for the figure of such a mount.
// `figures`, when given: the used bytes of the read-only mount, the same
// with the reserve pool, the limit, and the disk's size.
bool root_fits_encrypted_layout(const char* root_device, const char* mount_point,
                                fit_figures* figures = nullptr);

// Whether the initrd holds what encryption copies to the info partition:
// "/root/.ssh/authorized_keys", and an "/etc/dropbear" with at least one
// entry, all regular files (what "cp /etc/dropbear/* DIR/" copies).
// Returns nullptr when it does, or the refusal's text with `where` saying
// what was looked for where.
const char* missing_login_material(std::string& where);

// The end of a successful conversion: the restart shown as its last step.
void conversion_restarts();
