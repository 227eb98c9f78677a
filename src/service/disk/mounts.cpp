/*
 * Wraps the system calls with which the encryption workflows open, mount and measure the disk, and
 * runs their shell commands. A fit test takes the bytes in use from filesystem_usage and the free
 * memory from available_memory, then hands both to fits_in_memory. Failed measurements come back
 * as extreme values, a full disk or no memory, so the test refuses without a separate error path.
 */
#include "service/disk/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <yder.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/c_holder.h"
#include "service/config.h"

unique_fd open_direct(const char* path, int flags) {
  unique_fd fd(open(path, flags | O_DIRECT | O_CLOEXEC));
  // Only EINVAL, open's answer where O_DIRECT is not supported, earns a second try; after another
  // error the descriptor stays empty and errno still tells why.
  if (!fd && errno == EINVAL) fd.reset(open(path, flags | O_CLOEXEC));
  return fd;
}

bool path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

namespace {

// Makes the last directory only: with a missing parent mkdir fails, and so does the mount.
void make_mount_point(const char* mount_path) {
  if (!path_exists(mount_path)) {
    (void)mkdir(mount_path, 0700);  // a failure shows in the mount that follows
  }
}

}  // namespace

int temporary_mount(const char* device_path, const char* mount_path, const char* filesystem_type) {
  make_mount_point(mount_path);
  return mount(device_path, mount_path, filesystem_type, mount_flags, "");
}

int inspection_mount(const char* device_path, const char* mount_path) {
  make_mount_point(mount_path);
  return mount(device_path, mount_path, disk_filesystem_type, mount_flags | MS_RDONLY,
               "norecovery");
}

uint64_t filesystem_usage(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return std::numeric_limits<uint64_t>::max();
  return (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * st.f_bsize;
}

uint64_t free_memory_bytes() {
  // A configured value of 0 means measure; another value replaces the measurement unchecked.
  if (config.free_memory != 0) return config.free_memory;
  struct sysinfo info{};
  if (sysinfo(&info) != 0) return 0;
  // freeram counts units of mem_unit bytes; widening it first keeps the product from overflowing
  // where long has 32 bits.
  return static_cast<uint64_t>(info.freeram) * info.mem_unit;
}

uint64_t available_memory() {
  uint64_t bytes = free_memory_bytes();
  y_log_message(Y_LOG_LEVEL_DEBUG, "Free memory: %lu B, %lu MB", static_cast<unsigned long>(bytes),
                static_cast<unsigned long>(bytes >> 20));
  return bytes;
}

double projected_memory_usage(uint64_t size, uint64_t memory) {
  return static_cast<double>(size) / static_cast<double>(memory);
}

bool fits_in_memory(uint64_t size, uint64_t memory, double safety_margin) {
  // The limit itself fits: 900 of 1000 bytes at a margin of 0.9 passes, 901 does not.
  return safety_margin >= projected_memory_usage(size, memory);  // false for NaN
}

int command_step(const command_step_lines& lines, const char* format, ...) {
  if (lines.progress != nullptr) y_log_message(Y_LOG_LEVEL_DEBUG, "%s", lines.progress);
  // Stays -1 when the line cannot be formed, so that case takes the same failure path as a failed
  // command.
  int status = -1;
  text_holder command;
  {
    char* formed = nullptr;
    va_list args;
    va_start(args, format);
    int length = vasprintf(&formed, format, args);
    va_end(args);
    // After a failed vasprintf the pointer's content is undefined, so the holder takes it, and
    // later frees it, only on success.
    if (length >= 0) command.reset(formed);
  }
  if (command) {
    if (lines.show_command) y_log_message(Y_LOG_LEVEL_DEBUG, "command: %s", command.get());
    status = system(command.get());
    command.reset();
  }
  if (status != 0 && lines.failure != nullptr) {
    y_log_message(Y_LOG_LEVEL_ERROR, "%s: return code %d", lines.failure, status);
  }
  return status;
}
