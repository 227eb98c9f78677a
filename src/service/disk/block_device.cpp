/*
 * Waits out the gap between a partition's creation and its usable device node, by polling against
 * a steady-clock deadline, and gives the lock and size queries for disks.
 */
#include "service/disk/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "common/c_holder.h"
#include "service/disk/mounts.h"  // open_direct

bool wait_for_block_devices(const std::vector<const char*>& devices,
                            std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = std::all_of(devices.begin(), devices.end(), [](const char* device) {
      struct stat st;
      return stat(device, &st) == 0 && S_ISBLK(st.st_mode);
    });
    // Tested before the deadline, so a zero limit still gets one look; an empty list succeeds at
    // once.
    if (all) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

unique_fd open_partition(const char* path, int flags, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    unique_fd fd = open_direct(path, flags);
    // Only a missing node or one without its device yet is worth a retry; any other error returns
    // at once, as an empty descriptor.
    if (fd || (errno != ENOENT && errno != ENXIO) ||
        std::chrono::steady_clock::now() >= give_up) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

unique_fd hold_partition_table(const char* disk) {
  unique_fd fd(open(disk, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Shared, so it keeps out only exclusive lockers, for as long as the descriptor stays open.
  if (fd && flock(fd.get(), LOCK_SH | LOCK_NB) != 0) fd.reset();
  return fd;
}

uint64_t device_size(const char* path) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  return fd ? file_descriptor_size(fd.get()) : 0;
}

uint64_t file_descriptor_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t bytes = 0;
  // st_size is no use for a block device, so the kernel is asked; 0 also stands for failure.
  if (!S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
  return bytes;
}
