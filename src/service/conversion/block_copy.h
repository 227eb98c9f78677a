// The copy back of a conversion, block by block. The copy in memory is the
// new filesystem itself: made before the window to the size of the device
// it goes to (memory_store.h), filled file by file while the root is still
// whole. In the window only its used blocks are written to that device, in
// the order of their addresses and past the page cache, so the window
// costs what the used bytes cost to write, however many entries they hold,
// and nothing in it can run out of space: every block already has its
// place. The check after it reads the same blocks back from the disk and
// compares them with the copy in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/conversion/wipe.h"  // byte_range

// Offsets and lengths of the writes are multiples of this (the largest
// logical sector a disk has); each write moves at most a chunk.
inline constexpr uint64_t block_copy_alignment = 4096;
inline constexpr uint64_t block_copy_chunk_bytes = uint64_t{8} << 20;

// The blocks the xfs mounted at `mount_point` uses (FS_IOC_GETFSMAP: its
// metadata, log and file data; everything but its free space), in order,
// adjacent ones merged, rounded out to the alignment. 0, or a negative
// errno with `detail` saying what failed.
int used_extents(const char* mount_point, std::vector<byte_range>& extents, std::string& detail);

// The bytes of `extents`.
uint64_t extent_bytes(const std::vector<byte_range>& extents);

// Writes the bytes of `extents` from `source` (a block device or file) to
// the same offsets of `target`, O_DIRECT on both sides, with a read ahead
// of each write, and makes them durable (fsync of `target`); `progress`
// gets the bytes written so far and the total. 0, or a negative errno with
// `detail` saying what failed.
int write_extents(const char* source, const char* target, const std::vector<byte_range>& extents,
                  const std::function<void(uint64_t done, uint64_t total)>& progress,
                  std::string& detail);

// Reads `extents` from both `expected` and `actual` past the page cache
// and compares them: 0 when they agree; -EIO with `differs_at` the first
// offset that differs; another negative errno with `detail` when either
// cannot be read. `compared` gets the bytes compared.
int compare_extents(const char* expected, const char* actual, const std::vector<byte_range>& extents,
                    uint64_t& differs_at, uint64_t& compared, std::string& detail);

// The xfs superblock sector `sector` (its first sector, as read from the
// device) with its label (at most 12 bytes) set to `label` and its
// checksum made again. 0, or -EINVAL when `sector` is no xfs superblock
// of that size or the label is too long.
int relabel_xfs_superblock(std::string& sector, const std::string& label);

// The sector size of the xfs superblock at the start of `sector` (its
// first 512 bytes suffice); 0 when it is none.
uint32_t xfs_superblock_sector_bytes(const std::string& sector);

// The UUID ("0a1b...-...", lower-case) and the label of the xfs whose
// superblock begins `sector`. A label of other bytes than letters, digits,
// space and "._+-" is left out (empty), so that it can go on a command
// line. false when `sector` is no xfs superblock.
bool xfs_identity(const std::string& sector, std::string& uuid, std::string& label);

// The first `bytes` of `device`, read past the page cache; empty when it
// cannot be read.
std::string read_device_start(const char* device, size_t bytes);

// Writes `bytes` (whole 4096-byte blocks) at `offset` of `device`, past
// the page cache, and makes them durable. 0, or a negative errno with
// `detail` saying what failed.
int write_device_bytes(const char* device, uint64_t offset, const std::string& bytes,
                       std::string& detail);

// CRC-32C (Castagnoli), as xfs checksums its metadata.
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);
