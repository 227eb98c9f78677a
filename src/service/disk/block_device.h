// Block devices as the conversions and the layout see them: their size,
// and the nodes the kernel makes after a new partition table.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/c_holder.h"

// Whether every one of `devices` is a block device within `limit`, looked
// for every few milliseconds: the kernel makes partition nodes a moment
// after it has read a new table.
bool wait_for_block_devices(const std::vector<const char*>& devices,
                            std::chrono::milliseconds limit);

// How long the conversions wait for a partition node. The kernel drops and
// makes them again whenever the disk's table is read anew, and udev reads
// it after every close of the whole disk written to (the mark's, for one)
// while no partition is open.
constexpr std::chrono::seconds partition_node_wait{10};

// open_direct() on a partition node, made again while the node is missing
// (ENOENT, ENXIO) for at most `limit`: a node that was there a moment ago
// may be gone while udev has the table read anew. Once a partition is
// open, its disk's table is not read again until it is closed.
unique_fd open_partition(const char* path, int flags,
                         std::chrono::milliseconds limit = partition_node_wait);

// A shared lock on the whole disk `disk`, held while the descriptor is:
// udev reads a disk's table again (after each close of the disk written to)
// only when it can lock the disk alone, and so leaves the partition nodes
// as a conversion made them while it rewrites the disk. Empty when the
// disk cannot be opened or locked; the conversion goes on without it.
unique_fd hold_partition_table(const char* disk);

// Size in bytes of a block device or regular file; 0 when unknown.
uint64_t device_size(const char* path);
uint64_t file_descriptor_size(int fd);
