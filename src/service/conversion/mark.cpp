#include "service/conversion/mark.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/c_holder.h"
#include "service/config.h"
#include "service/console_text.h"
#include "service/conversion/progress.h"
#include "service/disk/layout.h"
#include "service/disk/mounts.h"

namespace {

// Read and written whole, aligned for O_DIRECT on disks of 512- and
// 4096-byte sectors.
constexpr size_t block_size = conversion_mark_bytes;
struct alignas(block_size) disk_block {
  unsigned char bytes[block_size];
};

constexpr std::string_view xfs_magic = "XFSB";
constexpr size_t xfs_label_offset = 108, xfs_label_size = 12;

// What was read of a block: fields beyond `length` are not on the device.
struct read_block {
  disk_block block{};
  size_t length = 0;

  std::string_view text(size_t offset, size_t size) const {
    if (offset > length || size > length - offset) return {};
    return {reinterpret_cast<const char*>(block.bytes) + offset, size};
  }
  bool starts_with(std::string_view a, std::string_view b) const {
    return text(0, a.size() + b.size()) == std::string(a) + std::string(b);
  }
};

read_block read_at(int fd, uint64_t offset) {
  read_block r;
  ssize_t got = pread(fd, r.block.bytes, block_size, static_cast<off_t>(offset));
  r.length = got > 0 ? static_cast<size_t>(got) : 0;
  return r;
}

int fail(const char* what, const char* device) {
  y_log_message(Y_LOG_LEVEL_ERROR, "%s %s: %s", what, device, strerror(errno));
  return -1;
}

// The device's logical sector: the most that one write puts on the disk
// whole or not at all.
size_t logical_sector(int fd) {
  int bytes = 0;
  if (ioctl(fd, BLKSSZGET, &bytes) != 0 || bytes < 512 || bytes > static_cast<int>(block_size)) {
    return 512;
  }
  return static_cast<size_t>(bytes);
}

// Writes `block` at `offset`: its first logical sector, which holds what
// the readers look at, on the disk before the rest, so that a cut leaves
// either the old or the new kind there; everything written to the device
// before is flushed first, and all of it before returning.
int write_block(const char* root_device, uint64_t offset, const disk_block& block) {
  unique_fd fd = open_direct(root_device, O_RDWR);
  if (!fd) return fail("cannot open", root_device);
  if (fsync(fd.get()) != 0) return fail("cannot flush", root_device);
  size_t first = logical_sector(fd.get());
  for (size_t at = 0; at < block_size;) {
    size_t count = at == 0 ? first : block_size - at;
    if (pwrite(fd.get(), block.bytes + at, count, static_cast<off_t>(offset + at)) !=
        static_cast<ssize_t>(count)) {
      return fail("cannot write the conversion mark on", root_device);
    }
    if (fsync(fd.get()) != 0) return fail("cannot flush", root_device);
    at += count;
  }
  return 0;
}

// The mark block: the magic, the kind line and, for the overwrite, its
// progress; zeroes for none.
disk_block mark_block(conversion kind, uint64_t overwritten = 0, uint64_t total = 0) {
  disk_block block{};
  std::string text;
  switch (kind) {
    case conversion::encryption:
      text = std::string(conversion_mark_magic) + encryption_mark_kind;
      break;
    case conversion::decryption:
      text = std::string(conversion_mark_magic) + decryption_mark_kind;
      break;
    case conversion::encryption_overwrite:
      text = std::string(conversion_mark_magic) + overwrite_mark_kind + "overwritten " +
             std::to_string(overwritten) + " of " + std::to_string(total) + " bytes\n";
      break;
    case conversion::none:
      break;
  }
  memcpy(block.bytes, text.data(), text.size());
  return block;
}

// A whole-disk xfs: its superblock, and no partition table, whose boot
// code area sgdisk keeps (so the old superblock's first bytes stay there).
bool is_plain_xfs(const read_block& first) {
  return first.text(0, xfs_magic.size()) == xfs_magic && first.text(510, 2) != "\x55\xaa";
}

// "overwritten D of T bytes\n"; 0 of 0 when it is not that.
void parse_progress(std::string_view line, conversion_mark& mark) {
  auto number = [&line](uint64_t& value) {
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data()) return false;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    return true;
  };
  auto word = [&line](std::string_view w) {
    if (!line.starts_with(w)) return false;
    line.remove_prefix(w.size());
    return true;
  };
  uint64_t done = 0, total = 0;
  if (word("overwritten ") && number(done) && word(" of ") && number(total) &&
      word(" bytes\n") && done <= total) {
    mark.overwritten = done;
    mark.total = total;
  }
}

// Sets the label of the xfs on `root_device` through the kernel (which
// rewrites every superblock copy), then unmounts it and flushes the disk.
int set_label(const char* root_device, const char* label) {
  if (temporary_mount(root_device, plain_mount_point, disk_filesystem_type) != 0) {
    return fail("cannot mount", root_device);
  }
  int result = set_mounted_label(plain_mount_point, label);
  if (umount(plain_mount_point) != 0) result = fail("cannot unmount", root_device);
  if (result != 0) return result;
  unique_fd fd = open_direct(root_device, O_RDONLY);
  if (!fd || fsync(fd.get()) != 0) return fail("cannot flush", root_device);
  return 0;
}

// What a mark step wrote, put back in the reverse order; false when that
// failed too.
bool undo(const char* root_device, bool label_set, const std::string& old_label,
          const read_block* at_mark, const read_block* first) {
  y_log_message(Y_LOG_LEVEL_ERROR, "putting back what the conversion mark changed on %s",
                root_device);
  bool ok = true;
  if (first != nullptr) ok = write_block(root_device, 0, first->block) == 0 && ok;
  if (at_mark != nullptr) {
    ok = write_block(root_device, conversion_mark_offset, at_mark->block) == 0 && ok;
  }
  if (label_set) ok = set_label(root_device, old_label.c_str()) == 0 && ok;
  if (!ok) {
    y_log_message(Y_LOG_LEVEL_ERROR, "the conversion mark on %s could not be taken back",
                  root_device);
  }
  return ok;
}

int mark_encryption(const char* root_device, bool& undone) {
  // Until its superblock goes, the old root filesystem is whole and its
  // label counts; the block at 1 MiB is its file space. So: the label, the
  // block, then the superblock's first block zeroed (one write takes the
  // magic), each on the disk before the next. sgdisk would keep the old
  // superblock's first bytes as boot code.
  read_block first, at_mark;
  {
    unique_fd fd = open_direct(root_device, O_RDONLY);
    if (!fd) return fail("cannot open", root_device);
    first = read_at(fd.get(), 0);
    at_mark = read_at(fd.get(), conversion_mark_offset);
    if (first.length != block_size || at_mark.length != block_size) {
      return fail("cannot read", root_device);
    }
  }
  auto label_of = [](const read_block& block) {
    std::string_view label = block.text(xfs_label_offset, xfs_label_size);
    return std::string(label.data(), strnlen(label.data(), label.size()));
  };
  const std::string old_label = label_of(first);
  if (set_label(root_device, encryption_mark_label) != 0) {
    // Only a label that did change goes back.
    unique_fd fd = open_direct(root_device, O_RDONLY);
    if (fd && label_of(read_at(fd.get(), 0)) == old_label) return -1;
    undone = undo(root_device, true, old_label, nullptr, nullptr);
    return -1;
  }
  if (write_block(root_device, conversion_mark_offset, mark_block(conversion::encryption)) != 0) {
    undone = undo(root_device, true, old_label, &at_mark, nullptr);
    return -1;
  }
  if (write_block(root_device, 0, disk_block{}) != 0) {
    undone = undo(root_device, true, old_label, &at_mark, &first);
    return -1;
  }
  return 0;
}

}  // namespace

conversion_mark read_conversion_mark(const char* root_device, bool encrypted_layout) {
  conversion_mark mark;
  unique_fd fd = open_direct(root_device, O_RDONLY);
  if (!fd) return mark;
  const read_block first = read_at(fd.get(), 0);
  const read_block block = read_at(fd.get(), conversion_mark_offset);
  const std::string_view magic = conversion_mark_magic;
  if (is_plain_xfs(first)) {
    std::string_view label = first.text(xfs_label_offset, xfs_label_size);
    if (label == decryption_mark_label) mark.kind = conversion::decryption;
    // The label comes before the block: without the block nothing of the
    // old root was rewritten yet.
    if (label == encryption_mark_label && block.starts_with(magic, encryption_mark_kind)) {
      mark.kind = conversion::encryption;
    }
    return mark;
  }
  if (block.starts_with(magic, encryption_mark_kind)) {
    mark.kind = conversion::encryption;
  } else if (block.starts_with(magic, decryption_mark_kind)) {
    // The decryption's first rewrite destroys the container's header.
    if (!encrypted_layout) mark.kind = conversion::decryption;
  } else if (block.starts_with(magic, overwrite_mark_kind)) {
    mark.kind = conversion::encryption_overwrite;
    size_t at = magic.size() + std::string_view(overwrite_mark_kind).size();
    parse_progress(block.text(at, block.length - at), mark);
  }
  return mark;
}

conversion_mark root_conversion_mark() {
  return read_conversion_mark(config.root_device.c_str(),
                              probe_root_layout().kind == layout_kind::encrypted);
}

bool incomplete_copy(conversion kind) {
  return kind == conversion::encryption || kind == conversion::decryption;
}

const char* interrupted_conversion_text(conversion kind) {
  switch (kind) {
    case conversion::encryption:
      return "the last encryption was interrupted: the disk holds an incomplete copy of the root "
             "filesystem, and its data must come from the backup";
    case conversion::decryption:
      return "the last decryption was interrupted: the disk holds an incomplete copy of the root "
             "filesystem, and its data must come from the backup";
    case conversion::encryption_overwrite:
    case conversion::none:
      break;
  }
  return "";
}

namespace {

std::string mebibytes(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

std::string conversion_mark_message(const conversion_mark& mark,
                                    const std::string& copy_in_memory) {
  if (mark.kind == conversion::encryption_overwrite) {
    std::string left = mark.total == 0
                           ? "how much is left is not known"
                           : "about " + mebibytes(mark.total - mark.overwritten) + " MiB of " +
                                 mebibytes(mark.total) + " MiB left";
    return "the last encryption was interrupted after the root filesystem was written whole into "
           "the container: the disk is encrypted, but the old plaintext in the container's unused "
           "space is not all overwritten yet (" + left +
           "); unlock finishes the overwrite before the boot goes on";
  }
  if (!incomplete_copy(mark.kind)) return "";
  if (copy_in_memory.empty()) return interrupted_conversion_text(mark.kind);
  return std::string("the last ") +
         (mark.kind == conversion::encryption ? "encryption" : "decryption") +
         " was interrupted: the disk holds an incomplete copy of the root filesystem, and the "
         "only complete copy may still be in memory at " + copy_in_memory +
         ": save it before the machine restarts or powers off";
}

std::string copy_in_memory_path() {
  if (conversion_lost_disk() || path_exists(config.tmp_data_location.c_str())) {
    return config.tmp_data_location;
  }
  return "";
}

std::string interrupted_conversion_refusal() {
  conversion_mark mark = root_conversion_mark();
  if (!incomplete_copy(mark.kind)) return "";
  return conversion_mark_message(mark, copy_in_memory_path());
}

int mark_conversion(conversion kind, const char* root_device, bool& undone) {
  undone = true;
  if (kind == conversion::encryption) return mark_encryption(root_device, undone);
  read_block at_mark;
  {
    unique_fd fd = open_direct(root_device, O_RDONLY);
    if (!fd) return fail("cannot open", root_device);
    at_mark = read_at(fd.get(), conversion_mark_offset);
    if (at_mark.length != block_size) return fail("cannot read", root_device);
  }
  if (write_block(root_device, conversion_mark_offset, mark_block(kind)) != 0) {
    undone = undo(root_device, false, "", &at_mark, nullptr);
    return -1;
  }
  return 0;
}

int mark_encryption_copy_whole(const char* root_device) {
  if (write_block(root_device, conversion_mark_offset,
                  mark_block(conversion::encryption_overwrite)) == 0) {
    return 0;
  }
  // The first sector holds either kind; the one the step found goes back.
  (void)write_block(root_device, conversion_mark_offset, mark_block(conversion::encryption));
  return -1;
}

int mark_copy_incomplete(conversion kind, const char* root_device) {
  if (kind == conversion::decryption) return set_label(root_device, decryption_mark_label);
  return write_block(root_device, conversion_mark_offset, mark_block(conversion::encryption));
}

int record_overwrite_progress(const char* root_device, uint64_t overwritten, uint64_t total) {
  return write_block(root_device, conversion_mark_offset,
                     mark_block(conversion::encryption_overwrite, overwritten, total));
}

int set_mounted_label(const char* mount_point, const char* label) {
  unique_fd dir(open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char text[FSLABEL_MAX] = {};
  strncpy(text, label, sizeof text - 1);
  if (!dir || ioctl(dir.get(), FS_IOC_SETFSLABEL, text) != 0 || syncfs(dir.get()) != 0) {
    return fail("cannot set the filesystem label at", mount_point);
  }
  return 0;
}

int clear_conversion_mark(conversion kind, const char* root_device) {
  if (kind == conversion::decryption) return set_label(root_device, "");
  return write_block(root_device, conversion_mark_offset, mark_block(conversion::none));
}
