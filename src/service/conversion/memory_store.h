// Where a conversion keeps the root filesystem while it rewrites the disk:
// an xfs filesystem in RAM, mounted at config.tmp_data_location. xfs holds
// everything the root's own xfs can: extended attributes of every namespace
// (tmpfs before Linux 6.6 refuses user.*, which systemd puts on its journal
// files), ACLs, file flags, project ids, nanosecond times. Its device is a
// zram device (compressed, zero pages free) where the kernel offers one,
// otherwise a loop device over a file in the tmpfs that holds the mount
// point; either way the memory is freed when the store is released.
#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "common/c_holder.h"
#include "service/conversion/wipe.h"  // byte_range
#include "service/disk/mounts.h"  // fit_figures

// The xfs log of the store, written in full by mkfs on a loop device and,
// on either device, by a copy that writes much metadata.
inline constexpr uint64_t memory_store_log_bytes = uint64_t{64} << 20;

// What the store's filesystem is made as. A store with `device_bytes` is
// the new filesystem of a conversion: its device is that size (the device
// the filesystem goes to; only what is written takes memory), so that the
// window only writes its used blocks there (block_copy.h). Its UUID and
// label are given (empty: a new UUID, no label). 0 bytes: a store for a
// tree that uses `used_bytes` (memory_store_device_bytes).
struct memory_store_shape {
  uint64_t device_bytes = 0;
  std::string uuid{};
  std::string label{};
};

// The size of the store's device for a tree that uses `used_bytes`: room
// for the tree and its log, with some to spare (only what is written takes
// memory), and at least what mkfs.xfs makes.
uint64_t memory_store_device_bytes(uint64_t used_bytes);

// The most memory a copy of a tree that uses `used_bytes` takes in the
// store, its data taken as incompressible: the used bytes, the log, the
// device's own table (zram keeps some 24 bytes per 4 KiB of the device) and
// what xfs and the allocator take besides. UINT64_MAX stays UINT64_MAX.
// `device_bytes`: the store's device is that size (a store shaped as the
// new filesystem), not memory_store_device_bytes(used_bytes).
uint64_t memory_store_needs(uint64_t used_bytes, uint64_t device_bytes = 0);

// One store. Released by its destructor unless `kept` (after a conversion
// failed with the only complete copy of the files in it).
struct memory_store {
  memory_store() = default;
  ~memory_store();
  memory_store(const memory_store&) = delete;
  memory_store& operator=(const memory_store&) = delete;

  int zram_id = -1;    // the zram device made for it, or -1
  unique_fd loop;      // the loop device, held until the filesystem is mounted
  std::string device;  // "/dev/zram1", "/dev/loop3"; empty: none
  bool mounted = false;
  bool kept = false;
  uint64_t device_bytes = 0;  // the size of its device
  // Once the store is read-only before the window: the blocks its
  // filesystem uses, which the copy back writes (block_copy.h).
  std::vector<byte_range> used{};
};

// Makes the store for a tree that uses `used_bytes`, its filesystem as
// `shape` says, and mounts it at config.tmp_data_location (with nouuid: it
// may have the UUID of the filesystem it is copied from, which is mounted
// then; so kept out of the kernel's table of UUIDs, it does not keep the
// new filesystem from mounting either). 0, or a negative errno (or mkfs's
// raw status) with `detail` saying what failed; what was made is released
// again.
int create_memory_store(memory_store& store, uint64_t used_bytes, std::string& detail,
                        const memory_store_shape& shape = {});

// Makes the store's filesystem read-only (everything written, its log
// clean) and lists the blocks it uses into `store.used`. 0, or a negative
// errno with `detail` saying what failed.
int freeze_memory_store(memory_store& store, std::string& detail);

// Attaches a new loop device of `block_size`-byte sectors to the open file
// `file`; it lets go of the file when `loop`, its last user, is closed.
// 0, or a negative errno with `detail` saying what failed.
int attach_loop_device(int file, uint32_t block_size, unique_fd& loop, std::string& device,
                       std::string& detail);

// Unmounts the store, removes its mount point and frees its device (and
// with it the memory). 0, or a negative errno with `detail` saying what
// failed. Nothing to release is 0.
int release_memory_store(memory_store& store, std::string& detail);

// Whether a copy of the filesystem at `path` fits into free RAM: what the
// copy in memory takes for its used bytes (on a device of `device_bytes`,
// as memory_store_needs), at most `safety_margin` of it.
// `figures`, when given: the used bytes, what the copy takes, `safety_margin`
// of the free RAM, and the free RAM.
bool filesystem_fits_in_memory(const char* path, double safety_margin, uint64_t device_bytes = 0,
                               fit_figures* figures = nullptr);
