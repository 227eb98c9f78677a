#include "auxiliary/conversion_mark.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "auxiliary/disk.h"
#include "auxiliary/responses.h"
#include "c_holder.h"
#include "runtime-config.h"

namespace {

// Read and written whole, aligned for O_DIRECT on disks of 512- and
// 4096-byte sectors.
constexpr size_t block_size = conversion_mark_bytes;
struct alignas(block_size) disk_block {
  unsigned char bytes[block_size];
};

constexpr std::string_view xfs_magic = "XFSB";
constexpr size_t xfs_label_offset = 108, xfs_label_size = 12;

const char* kind_line(conversion kind) {
  return kind == conversion::encryption ? "encryption\n" : "decryption\n";
}

bool read_block(int fd, uint64_t offset, disk_block& block) {
  return pread(fd, block.bytes, block_size, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(block_size);
}

std::string_view text_at(const disk_block& block, size_t offset, size_t size) {
  return {reinterpret_cast<const char*>(block.bytes) + offset, size};
}

int fail(const char* what, const char* device) {
  y_log_message(Y_LOG_LEVEL_ERROR, "%s %s: %s", what, device, strerror(errno));
  return -1;
}

// Writes `block` at `offset` and waits until the disk has it; everything
// written to the device before is flushed first.
int write_block(const char* root_device, uint64_t offset, const disk_block& block) {
  unique_fd fd = open_direct(root_device, O_RDWR);
  if (!fd) return fail("cannot open", root_device);
  if (fsync(fd.get()) != 0) return fail("cannot flush", root_device);
  if (pwrite(fd.get(), block.bytes, block_size, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(block_size)) {
    return fail("cannot write the conversion mark on", root_device);
  }
  if (fsync(fd.get()) != 0) return fail("cannot flush", root_device);
  return 0;
}

// The mark block of `kind`, or zeroes for none.
int write_mark_block(const char* root_device, conversion kind) {
  disk_block block{};
  if (kind != conversion::none) {
    std::string_view magic = conversion_mark_magic, line = kind_line(kind);
    memcpy(block.bytes, magic.data(), magic.size());
    memcpy(block.bytes + magic.size(), line.data(), line.size());
  }
  return write_block(root_device, conversion_mark_offset, block);
}

// A whole-disk xfs: its superblock, and no partition table, whose boot
// code area sgdisk keeps (so the old superblock's first bytes stay there).
bool is_plain_xfs(const disk_block& first) {
  return text_at(first, 0, xfs_magic.size()) == xfs_magic &&
         !(first.bytes[510] == 0x55 && first.bytes[511] == 0xaa);
}

// Sets the label of the xfs on `root_device` through the kernel (which
// rewrites every superblock copy), then unmounts it and flushes the disk.
int set_label(const char* root_device, const char* label) {
  if (temporary_mount(root_device, plain_mount_point, disk_filesystem_type) != 0) {
    return fail("cannot mount", root_device);
  }
  int result = 0;
  {
    unique_fd dir(open(plain_mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char text[FSLABEL_MAX] = {};
    strncpy(text, label, sizeof text - 1);
    if (!dir || ioctl(dir.get(), FS_IOC_SETFSLABEL, text) != 0 || syncfs(dir.get()) != 0) {
      result = fail("cannot set the filesystem label of", root_device);
    }
  }
  if (umount(plain_mount_point) != 0) result = fail("cannot unmount", root_device);
  if (result != 0) return result;
  unique_fd fd = open_direct(root_device, O_RDONLY);
  if (!fd || fsync(fd.get()) != 0) return fail("cannot flush", root_device);
  return 0;
}

}  // namespace

conversion interrupted_conversion(const char* root_device) {
  unique_fd fd = open_direct(root_device, O_RDONLY);
  if (!fd) return conversion::none;
  disk_block block;
  if (!read_block(fd.get(), 0, block)) return conversion::none;
  if (is_plain_xfs(block)) {
    std::string_view label = text_at(block, xfs_label_offset, xfs_label_size);
    if (label == encryption_mark_label) return conversion::encryption;
    if (label == decryption_mark_label) return conversion::decryption;
    return conversion::none;
  }
  if (!read_block(fd.get(), conversion_mark_offset, block)) return conversion::none;
  std::string_view magic = conversion_mark_magic;
  if (text_at(block, 0, magic.size()) != magic) return conversion::none;
  for (conversion kind : {conversion::encryption, conversion::decryption}) {
    std::string_view line = kind_line(kind);
    if (text_at(block, magic.size(), line.size()) == line) return kind;
  }
  return conversion::none;
}

const char* interrupted_conversion_text(conversion kind) {
  switch (kind) {
    case conversion::encryption:
      return "the last encryption was interrupted: the disk holds an incomplete copy of the root "
             "filesystem, and its data must come from the backup";
    case conversion::decryption:
      return "the last decryption was interrupted: the disk holds an incomplete copy of the root "
             "filesystem, and its data must come from the backup";
    case conversion::none:
      break;
  }
  return "";
}

bool refuse_interrupted_conversion(struct _u_response* response) {
  conversion kind = interrupted_conversion(config.root_device.c_str());
  if (kind == conversion::none) return false;
  const char* text = interrupted_conversion_text(kind);
  y_log_message(Y_LOG_LEVEL_ERROR, "%s", text);
  send_simple_response(response, 500, "error", text);
  return true;
}

int mark_conversion(conversion kind, const char* root_device) {
  if (kind != conversion::encryption) return write_mark_block(root_device, kind);
  // Until its superblock goes, the old root filesystem is whole, its label
  // counts, and the block at 1 MiB is file space; so: the label, the block,
  // then the superblock's first block zeroed (one write takes the magic),
  // each on the disk before the next. sgdisk would keep the old
  // superblock's first bytes as boot code.
  if (set_label(root_device, encryption_mark_label) != 0) return -1;
  if (write_mark_block(root_device, kind) != 0) return -1;
  return write_block(root_device, 0, disk_block{});
}

int clear_conversion_mark(conversion kind, const char* root_device) {
  if (kind == conversion::decryption) return set_label(root_device, "");
  return write_mark_block(root_device, conversion::none);
}
