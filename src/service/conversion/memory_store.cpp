#include "service/conversion/memory_store.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "common/read_file.h"
#include "service/conversion/block_copy.h"
#include "service/config.h"
#include "service/console_text.h"
#include "service/disk/block_device.h"
#include "service/disk/mounts.h"

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
constexpr const char* zram_control = "/sys/class/zram-control";
// The kernel makes the device node at once (devtmpfs); udev is not needed.
constexpr std::chrono::seconds node_wait{5};

// -errno, with `detail` set to "<what>: <reason>".
int failed(std::string& detail, const std::string& what, int error) {
  detail = what + ": " + strerror(error);
  return -error;
}

// Writes `text` into a sysfs attribute. 0 or -errno.
int write_attribute(const std::string& path, const std::string& text) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return -errno;
  ssize_t written = write(fd.get(), text.data(), text.size());
  if (written < 0) return -errno;
  if (static_cast<size_t>(written) != text.size()) return -EIO;
  return close_fd(fd) == 0 ? 0 : -errno;
}

std::string zram_attribute(int id, const char* name) {
  return "/sys/block/zram" + std::to_string(id) + "/" + name;
}

// A new zram device of `bytes`, which may take at most `limit` bytes of
// memory: a copy that would take more fails (its writes fail) instead of
// leaving the machine without memory.
int make_zram(memory_store& store, uint64_t bytes, uint64_t limit, std::string& detail) {
  std::string control = std::string(zram_control) + "/hot_add";
  std::optional<std::string> id_text = read_file(control.c_str());
  if (!id_text) return failed(detail, "cannot add a zram device (" + control + ")", errno);
  char* end = nullptr;
  long id = strtol(id_text->c_str(), &end, 10);
  if (end == id_text->c_str() || id < 0 || id > std::numeric_limits<int>::max()) {
    detail = control + " gave no device number";
    return -EIO;
  }
  store.zram_id = static_cast<int>(id);
  int r = write_attribute(zram_attribute(store.zram_id, "mem_limit"), std::to_string(limit));
  if (r != 0) return failed(detail, "cannot limit the memory of zram" + std::to_string(id), -r);
  r = write_attribute(zram_attribute(store.zram_id, "disksize"), std::to_string(bytes));
  if (r != 0) return failed(detail, "cannot size zram" + std::to_string(id), -r);
  store.device = "/dev/zram" + std::to_string(id);
  return 0;
}

// A loop device over a file of `bytes` in the tmpfs that holds the mount
// point. The file has no name, and the device lets go of it (freeing its
// memory) when the last user closes it: the unmount, or `store.loop`.
int make_loop(memory_store& store, uint64_t bytes, std::string& detail) {
  std::string directory = config.tmp_data_location.substr(0, config.tmp_data_location.rfind('/'));
  if (directory.empty()) directory = "/";
  unique_fd file(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return failed(detail, "cannot make a file in " + directory, errno);
  if (ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) {
    return failed(detail, "cannot size a file in " + directory, errno);
  }
  return attach_loop_device(file.get(), 4096, store.loop, store.device, detail);
}

}  // namespace

int attach_loop_device(int file, uint32_t block_size, unique_fd& loop, std::string& device,
                       std::string& detail) {
  unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return failed(detail, "cannot open /dev/loop-control", errno);
  // Another process may take the free device first.
  for (int attempt = 0;; ++attempt) {
    int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return failed(detail, "no free loop device", errno);
    std::string path = "/dev/loop" + std::to_string(number);
    if (!wait_for_block_devices({path.c_str()}, node_wait)) {
      detail = path + " did not appear";
      return -ENODEV;
    }
    unique_fd opened(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!opened) return failed(detail, "cannot open " + path, errno);
    struct loop_config setup{};
    setup.fd = static_cast<__u32>(file);
    setup.block_size = block_size;
    setup.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(opened.get(), LOOP_CONFIGURE, &setup) == 0) {
      loop = std::move(opened);
      device = path;
      return 0;
    }
    if (errno != EBUSY || attempt == 4) return failed(detail, "cannot set up " + path, errno);
  }
}

namespace {

// Whether something is at `path` that a new store must not cover or fill:
// anything but an empty directory on its parent's filesystem, such as the
// copy in memory of an earlier conversion that failed after writing to
// the disk, which may be the only complete one.
bool taken(const std::string& path) {
  struct stat st, parent;
  if (lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  std::string above = path.substr(0, path.rfind('/'));
  if (stat(above.empty() ? "/" : above.c_str(), &parent) != 0) return true;
  std::error_code error;
  return !S_ISDIR(st.st_mode) || st.st_dev != parent.st_dev ||
         !std::filesystem::is_empty(path, error) || error;
}

}  // namespace

uint64_t memory_store_device_bytes(uint64_t used_bytes) {
  constexpr uint64_t least = 512 * mib, spare = 256 * mib;
  if (used_bytes > std::numeric_limits<uint64_t>::max() / 2) return std::numeric_limits<uint64_t>::max();
  uint64_t bytes = std::max(least, used_bytes + used_bytes / 4 + spare);
  return (bytes + mib - 1) / mib * mib;
}

uint64_t memory_store_needs(uint64_t used_bytes, uint64_t device_bytes) {
  // xfs's log buffers, its headers and the allocator's own pages.
  constexpr uint64_t besides = 16 * mib;
  uint64_t device = device_bytes != 0 ? device_bytes : memory_store_device_bytes(used_bytes);
  if (device == std::numeric_limits<uint64_t>::max()) return device;
  return used_bytes + memory_store_log_bytes + device / 128 + besides;
}

memory_store::~memory_store() {
  if (kept) return;
  std::string detail;
  if (release_memory_store(*this, detail) != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "releasing the copy in memory failed: %s",
                  console_text(detail).c_str());
  }
}

int create_memory_store(memory_store& store, uint64_t used_bytes, std::string& detail,
                        const memory_store_shape& shape) {
  const char* mount_point = config.tmp_data_location.c_str();
  if (taken(mount_point)) {
    detail = std::string(mount_point) + " is taken (by the copy in memory of an earlier conversion?)";
    return -EEXIST;
  }
  // A shaped store's device is the size of the one it goes to, cut to
  // whole pages: zram rounds its size up to them, and a filesystem made to
  // that size would end past the device it goes to.
  constexpr uint64_t page = 4096;
  uint64_t bytes = shape.device_bytes != 0 ? shape.device_bytes / page * page
                                           : memory_store_device_bytes(used_bytes);
  store.device_bytes = bytes;
  uint64_t limit = static_cast<uint64_t>(memory_safety_margin * static_cast<double>(free_memory_bytes()));
  int r = -ENOENT;
  std::string zram_detail = std::string(zram_control) + " does not exist";
  if (path_exists(zram_control)) r = make_zram(store, bytes, limit, zram_detail);
  if (r != 0) {
    std::string ignored;
    (void)release_memory_store(store, ignored);
    y_log_message(Y_LOG_LEVEL_DEBUG, "no zram device for the copy in memory (%s); a loop device instead",
                  console_text(zram_detail).c_str());
    r = make_loop(store, bytes, detail);
  }
  if (r == 0 && !wait_for_block_devices({store.device.c_str()}, node_wait)) {
    detail = store.device + " did not appear";
    r = -ENODEV;
  }
  if (r == 0) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "copy in memory: xfs on %s (%lu bytes) at %s",
                  store.device.c_str(), static_cast<unsigned long>(bytes), mount_point);
    // The UUID and the label come from a filesystem's superblock or from
    // the service, in the forms xfs_identity() lets through: quoted only
    // for the label's spaces.
    std::string identity;
    if (!shape.uuid.empty()) identity += " -m uuid=" + shape.uuid;
    if (!shape.label.empty()) identity += " -L '" + shape.label + "'";
    // The log is 64 MiB, what mkfs.xfs gives filesystems from 300 MB to
    // 128 GiB (not more on larger ones: the window writes it whole); a
    // smaller device gets mkfs.xfs's own, and one under 300 MB is made as
    // xfsprogs' test suite may make it (mkfs.xfs refuses it otherwise).
    std::string log = bytes >= 2 * memory_store_log_bytes * 4
                          ? " -l size=" + std::to_string(memory_store_log_bytes / mib) + "m"
                          : "";
    std::string small = bytes < 300 * 1000 * 1000 ? "TEST_DIR=/tmp TEST_DEV=" + store.device +
                                                        " QA_CHECK_FS=xfs "
                                                  : "";
    r = command_step({}, "%smkfs -t %s -f -q%s%s %s", small.c_str(), disk_filesystem_type,
                     log.c_str(), identity.c_str(), store.device.c_str());
    if (r != 0) detail = "mkfs.xfs on " + store.device + " failed with status " + std::to_string(r);
  }
  if (r == 0) {
    if ((mkdir(mount_point, 0700) != 0 && errno != EEXIST) ||
        mount(store.device.c_str(), mount_point, disk_filesystem_type, mount_flags, "nouuid") != 0) {
      r = failed(detail, "cannot mount " + store.device + " at " + mount_point, errno);
    } else {
      store.mounted = true;
      store.loop.reset();  // the mount holds the loop device now
      return 0;
    }
  }
  std::string ignored;
  (void)release_memory_store(store, ignored);
  return r;
}

int release_memory_store(memory_store& store, std::string& detail) {
  const char* mount_point = config.tmp_data_location.c_str();
  if (store.mounted) {
    if (umount(mount_point) != 0) {
      return failed(detail, std::string("cannot unmount the copy in memory at ") + mount_point, errno);
    }
    store.mounted = false;
  }
  if (!store.device.empty() && rmdir(mount_point) != 0 && errno != ENOENT) {
    return failed(detail, std::string("cannot remove ") + mount_point, errno);
  }
  store.loop.reset();  // the device lets go of its file
  if (store.zram_id >= 0) {
    std::string name = "zram" + std::to_string(store.zram_id);
    // The device's memory goes with the reset; the device with the removal.
    int r = write_attribute(zram_attribute(store.zram_id, "reset"), "1");
    if (r != 0) return failed(detail, "cannot reset " + name, -r);
    r = write_attribute(std::string(zram_control) + "/hot_remove", std::to_string(store.zram_id));
    if (r != 0) return failed(detail, "cannot remove " + name, -r);
    store.zram_id = -1;
  }
  store.device.clear();
  store.used.clear();
  return 0;
}

int freeze_memory_store(memory_store& store, std::string& detail) {
  const char* mount_point = config.tmp_data_location.c_str();
  if (!store.mounted) {
    detail = std::string("the copy in memory is not mounted at ") + mount_point;
    return -ENOENT;
  }
  // The remount writes back what is left and cleans the log: the device
  // then holds the whole filesystem as it mounts next.
  if (mount(nullptr, mount_point, nullptr, mount_flags | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return failed(detail, std::string("cannot make the copy in memory at ") + mount_point + " read-only",
                  errno);
  }
  return used_extents(mount_point, store.used, detail);
}

bool filesystem_fits_in_memory(const char* path, double safety_margin, uint64_t device_bytes,
                               fit_figures* figures) {
  uint64_t size = filesystem_usage(path);
  y_log_message(Y_LOG_LEVEL_DEBUG, "file system usage: %lu bytes", static_cast<unsigned long>(size));
  uint64_t needed = memory_store_needs(size, device_bytes);
  y_log_message(Y_LOG_LEVEL_DEBUG,
                "the copy in memory takes up to %lu bytes (the used bytes, its filesystem's log "
                "and the device's own)",
                static_cast<unsigned long>(needed));
  uint64_t memory = available_memory();
  y_log_message(Y_LOG_LEVEL_DEBUG, "projected memory usage: %.3f",
                projected_memory_usage(needed, memory));
  if (figures != nullptr) {
    *figures = {.used = size,
                .needed = needed,
                .available = static_cast<uint64_t>(static_cast<double>(memory) * safety_margin),
                .total = memory};
  }
  return fits_in_memory(needed, memory, safety_margin);
}
