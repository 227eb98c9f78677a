// Block devices as the conversions and the layout see them: their size,
// and the nodes the kernel makes after a new partition table.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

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

// Size in bytes of a block device or regular file; 0 when unknown.
uint64_t device_size(const char* path);
uint64_t file_descriptor_size(int fd);
