// Overwriting what an encryption leaves of the old plaintext: the disk
// outside the new container is zeroed before its new content is written,
// and whatever of the container's payload the new filesystem does not hold
// is overwritten through the mapped device, so that it reads as ciphertext.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

struct byte_range {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const byte_range&, const byte_range&) = default;
};

// Called with the bytes written so far and the bytes to write in all:
// once with done 0 before the first write, then after every block.
using byte_progress = std::function<void(uint64_t done, uint64_t total)>;

// Sorted, with overlapping and adjacent ranges merged and empty ones left out.
std::vector<byte_range> merged_ranges(std::vector<byte_range> ranges);

// Writes zeros over every range of `device` (a block device, or a regular
// file), in large aligned blocks (O_DIRECT where the device takes it), and
// makes them durable. Refuses, before writing anything, ranges that do not
// lie inside the device. Returns 0, or a negative errno after logging what
// failed.
int overwrite_ranges(const char* device, const std::vector<byte_range>& ranges,
                     const byte_progress& progress);

// The GPT: the protective MBR, the header and 128 entries at the start of
// the disk; the entries and the header again at its end.
inline constexpr uint64_t gpt_primary_bytes = 34 * 512;
inline constexpr uint64_t gpt_backup_bytes = 33 * 512;

// Start and length in bytes of partition `number` as the GPT on `disk`
// records it; nullopt when unknown.
std::optional<byte_range> partition_extent(const char* disk, int number);

// The bytes of a disk of `disk_bytes` that belong neither to the GPT nor
// to one of the two partitions: the gaps that alignment leaves.
std::vector<byte_range> gaps_between_partitions(uint64_t disk_bytes, byte_range first,
                                                byte_range second);

// `ranges` without the bytes of `hole`.
std::vector<byte_range> ranges_without(const std::vector<byte_range>& ranges, byte_range hole);

// After the repartition, before anything is written into the new layout:
// zeros the gaps of `root` outside its partitions but `keep` (the mark of
// the conversion, which must stand until its end), all of the info
// partition `info` and the first `header_bytes` of the data partition
// `data`, where the container's header goes. The partitions are where the
// GPT on `root` puts them; `info` and `data` must be as large as its
// partitions 1 and 2, or nothing is written. 0, or non-zero after logging.
int zero_outside_payload(const char* root, const char* info, const char* data,
                         uint64_t header_bytes, byte_range keep);

// What an unmounted xfs filesystem over a device of `device_bytes` does not
// hold, from what xfs_db prints for `xfs_unused_space_commands`: its free
// extents (free list included), the unused sectors after the four headers
// in the first block of every allocation group, and the device's bytes
// after the filesystem's end. nullopt when the text is not such output or
// names space outside the filesystem or the device.
std::optional<std::vector<byte_range>> xfs_unused_ranges(std::string_view xfs_db_output,
                                                         uint64_t device_bytes);
inline constexpr const char* xfs_unused_space_commands =
    "-c 'sb 0' -c 'p agblocks agcount blocksize sectsize dblocks' -c 'freesp -d'";

// `ranges` without their first `bytes` bytes, in their order.
std::vector<byte_range> ranges_after(const std::vector<byte_range>& ranges, uint64_t bytes);

// How far an earlier run of the overwrite got: the first `overwritten`
// bytes of the unused space, of `total`.
struct overwrite_resume {
  uint64_t overwritten = 0;
  uint64_t total = 0;
};

// The workflow step: reads the free-space map of the unmounted xfs on
// `mapped_device` with xfs_db and overwrites what it does not hold through
// that device. With `resume` from a run on the same map (the same total),
// what that run did is not written again; progress counts it as done.
// 0, or non-zero after logging the failure.
int overwrite_unused_container_space(const char* mapped_device, const byte_progress& progress,
                                     overwrite_resume resume = {});
