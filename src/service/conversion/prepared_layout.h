// What an encryption prepares before it first rewrites the disk, so that
// the window in which memory holds the only copy of the root holds nothing
// that does not depend on the data:
// - the new partition table, built by sgdisk on an image of the disk's
//   size and logical sector size, whose GPT sectors the window only writes;
// - the new container's LUKS1 header with its key slot, formatted into a
//   file in memory with the payload offset the library would choose for the
//   data partition, while the root is copied into memory (the key slot's
//   PBKDF2 is most of it). The passphrase is checked against the slot, which
//   gives the volume key; in the window the header is written to the data
//   partition and the container activated by that key.
// Both files and the key are wiped once they have served, or when the
// encryption ends otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/conversion/wipe.h"  // byte_range
#include "service/conversion/workflow.h"
#include "service/disk/luks.h"

// Where the two are made: the initrd's /tmp is memory.
inline constexpr const char* prepared_table_path = "/tmp/vessmark-new-table.img";
inline constexpr const char* prepared_header_path = "/tmp/vessmark-new-header.img";

// The repartition of an encryption: partition 1 (the info partition) up to
// 48 MiB, partition 2 (the data partition) the rest, on 4 MiB alignment.
inline constexpr const char* encryption_partitioning_options = "-a 8192 -n 1:0:48M -N 2";

struct gpt_sectors {
  byte_range at{};
  std::string bytes{};
};

struct prepared_table {
  uint64_t disk_bytes = 0;
  uint32_t sector_bytes = 0;  // the disk's logical sector
  byte_range info{}, data{};  // partitions 1 and 2
  std::vector<gpt_sectors> writes{};  // the protective MBR with the primary GPT; the backup GPT
};

// The bytes a GPT occupies on a disk image of `image_bytes` with sectors of
// `sector_bytes`, read from its headers: the protective MBR, the primary
// header and entries at the start; the backup entries and header at the
// end. Empty when `read` (the image's bytes at an offset) shows no GPT
// whose both copies lie where a GPT of that disk lies.
std::vector<byte_range> gpt_ranges(uint64_t image_bytes, uint32_t sector_bytes,
                                   const std::function<std::string(uint64_t, size_t)>& read);

// Builds the encryption's partition table for `disk` on a sparse image at
// `image` (removed again), with the disk's size and logical sector size.
// 0, or non-zero with `detail` saying what failed.
int prepare_partition_table(const char* disk, const char* image, prepared_table& table,
                            std::string& detail);

// Writes the GPT sectors of `table` to `disk` and makes them durable; the
// disk must still be the size the table was built for. 0, or a negative
// errno with `detail` saying what failed.
int write_partition_table(const char* disk, const prepared_table& table, std::string& detail);

// The decryption's removal of the encrypted layout's partition table:
// zeros over the GPT that `disk` holds (where gpt_ranges finds both copies)
// and the protective MBR, durably, then the kernel told to read the table
// again (which it may refuse while a partition is open: its old nodes then
// stay until the restart, and nothing uses them). 0; 1 when the disk holds
// no GPT that can be read so (nothing written); or a negative errno after
// logging what failed.
int remove_partition_table(const char* disk);

// What libcryptsetup reads of a block device to place a LUKS1 payload.
struct io_topology {
  uint32_t minimum_io = 0, optimal_io = 0, physical_sector = 0;
  int64_t alignment_offset = 0;  // the whole disk's; -1: misaligned
  bool known = false;            // false: the library's default alignment applies
};
io_topology read_io_topology(const char* device);

// The payload offset in bytes that libcryptsetup chooses for a LUKS1
// container with a 32-byte key formatted on a partition that starts at
// byte `partition_start` of a disk with `topology`: the header and eight
// key slots (2056 sectors), rounded up to the alignment, plus the
// partition's alignment offset.
uint64_t luks1_payload_bytes(const io_topology& topology, uint64_t partition_start);

// The size of the payload of the container that an encryption of `root`
// makes: the data partition of the table built for it (on an image of
// its own), less the payload offset for the disk's topology; 0 when the
// table cannot be built. An encryption checks it against the prepared one
// before its window.
uint64_t encrypted_filesystem_bytes(const char* root);

// A volume key, kept out of swap and wiped when it goes.
struct volume_key {
  volume_key();
  ~volume_key();
  volume_key(const volume_key&) = delete;
  volume_key& operator=(const volume_key&) = delete;
  void wipe();
  char bytes[64];
  size_t size = 0;
};

struct prepared_container {
  prepared_container() = default;
  ~prepared_container();
  prepared_container(const prepared_container&) = delete;
  prepared_container& operator=(const prepared_container&) = delete;

  std::string header_path{};  // empty: nothing made
  uint64_t payload_bytes = 0;
  std::string uuid{};
  volume_key key{};
  crypt_holder cd{};
  // The key slot and the passphrase's check, made in the background.
  std::thread slot{};
  int slot_result = 0;
  container_failure slot_failure{};
};

// Formats `header_path` (a new file of `data_bytes`) as the LUKS1
// container the encryption makes (aes, xts-plain64, 32-byte volume key,
// sha1) with its payload at `payload_bytes`, and measures this machine's
// PBKDF2 for its key slot (before anything else runs beside it: a slower
// measure would make a weaker slot). 0, or the library's result with
// `failure` saying what failed; what was made is wiped again.
int format_prepared_container(prepared_container& container, const char* header_path,
                              uint64_t data_bytes, uint64_t payload_bytes,
                              container_failure& failure);

// Adds the key slot with `password` and checks the passphrase against it,
// keeping the volume key it gives, in the background. `password` must
// outlive finish_prepared_key_slot.
void start_prepared_key_slot(prepared_container& container, const char* password);

// Waits for the key slot: 0, or the result with `failure` saying what
// failed (and the container wiped).
int finish_prepared_key_slot(prepared_container& container, container_failure& failure);

// Writes the header's first payload_bytes (header, key slots and the zeros
// up to the payload) to the start of `data`, durably. 0, or a negative
// errno with `failure` saying what failed.
int write_prepared_header(const prepared_container& container, const char* data,
                          container_failure& failure);

// Activates the container on `data` as `name` by the kept volume key, once
// it reads back as the one prepared. 0, or the result with `failure`.
int activate_prepared_container(const prepared_container& container, const char* data,
                                const char* name, container_failure& failure);

// Waits for the background work, then removes the file (overwritten first)
// and wipes the key; nothing made is nothing to do.
void wipe_prepared_container(prepared_container& container);

// What one encryption prepares; outlives its steps.
struct prepared_layout {
  prepared_table table{};
  prepared_container container{};
};

// The steps of the encryption that use it. Before the copy into memory:
// builds the table for `root` and formats the header, then starts the key
// slot with `password`; undone by wiping what it made.
workflow_step prepare_layout_step(prepared_layout& prepared, const char* root, const char* password);
// After the copy: waits for the key slot and its check.
workflow_step prepared_key_slot_step(prepared_layout& prepared);
// In the window: the repartition, the header on `data`, the activation as
// `name` (after which the header file and the key are wiped).
workflow_step write_partition_table_step(const prepared_table& table, const char* root);
workflow_step write_prepared_header_step(const prepared_container& container, const char* data);
workflow_step activate_prepared_container_step(prepared_container& container, const char* data,
                                               const char* name);
