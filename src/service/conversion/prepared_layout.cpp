/*
 * Splits an encryption's disk rewrite into slow work done beforehand and short writes done later.
 * The partition table is built by sgdisk on a sparse image, and its GPT sectors are kept in
 * memory. From the data partition's offset and length the LUKS1 payload offset follows, and a
 * header file is formatted to match. A background thread then adds the key slot and recovers the
 * volume key, and it must be joined before the header is copied to the disk or the container is
 * activated. The workflow steps at the end run these stages in that order on one shared layout,
 * which must outlive them. Wiping the container is the common way out of success, failure and
 * undo.
 */
#include "service/conversion/prepared_layout.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/c_holder.h"
#include "service/console_text.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/workflow.h"
#include "service/disk/block_device.h"
#include "service/disk/layout.h"
#include "service/disk/mounts.h"

namespace {

constexpr uint64_t sector = 512;  // LUKS1 and libcryptsetup count in these
// LUKS1 with a 32-byte key: the header's 8 sectors, then 8 key slots of
// 4000 anti-forensic stripes (250 sectors each), each on 4 KiB.
constexpr uint64_t luks1_header_sectors = 8 + 8 * 256;
// Also sets the least length that wipe_prepared_container overwrites, twice this value.
constexpr uint64_t library_default_alignment = uint64_t{1} << 20;
// O_DIRECT takes buffers aligned to the logical sector; 4 KiB suits all.
constexpr size_t buffer_alignment = 4096;

using aligned_buffer = c_holder<void, free>;

// Returns a zeroed buffer whose size is rounded up to whole 4 KiB blocks, since aligned_alloc
// wants a multiple of the alignment: 5000 bytes become 8192, and 0 bytes still get 4096. The
// result is null when memory runs out, which the callers test.
aligned_buffer new_buffer(size_t bytes) {
  size_t rounded = (bytes + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
  aligned_buffer buffer(aligned_alloc(buffer_alignment, std::max(rounded, buffer_alignment)));
  if (buffer) memset(buffer.get(), 0, std::max(rounded, buffer_alignment));
  return buffer;
}

// Takes a positive errno and returns it negated, so a caller that already holds a negative result
// passes -r.
int failed(std::string& detail, const std::string& what, int error) {
  detail = what + ": " + strerror(error);
  return -error;
}

// Starts at the highest byte and shifts down, so the bytes 00 02 give 512. The cast keeps bytes
// from 0x80 up from being sign-extended. There is no bounds check: at + width must lie within the
// string.
uint64_t little_endian(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// One GPT header: where it says it is, the other copy, the usable space
// and its entries.
struct gpt_header {
  // Positions are counted in logical sectors of the disk, not in bytes; `entries` is the first
  // sector of the entry array.
  uint64_t self = 0, other = 0, first_usable = 0, last_usable = 0, entries = 0;
  uint64_t entry_bytes = 0;  // all entries
};

// Checks the signature and the shape of the entry array only. Whether the positions make sense for
// the disk is decided in gpt_ranges, which compares both copies. The 92 bytes demanded first cover
// every field read below, the last of which ends at byte 88.
std::optional<gpt_header> parse_header(const std::string& bytes) {
  if (bytes.size() < 92 || bytes.compare(0, 8, "EFI PART") != 0) return std::nullopt;
  gpt_header h;
  h.self = little_endian(bytes, 24, 8);
  h.other = little_endian(bytes, 32, 8);
  h.first_usable = little_endian(bytes, 40, 8);
  h.last_usable = little_endian(bytes, 48, 8);
  h.entries = little_endian(bytes, 72, 8);
  uint64_t count = little_endian(bytes, 80, 4), size = little_endian(bytes, 84, 4);
  // The limits keep the entry array at 1 MiB or less, so the product and the sector sums built on
  // it stay small. The usual 128 entries of 128 bytes make 16384 bytes.
  if (count == 0 || size < 128 || count > 1024 || size > 1024) return std::nullopt;
  h.entry_bytes = count * size;
  return h;
}

// Goes through an aligned copy because the disk may be open with O_DIRECT, and a string's memory
// has no such alignment. For such a descriptor the caller must also pass an offset and a length in
// whole sectors.
int write_at(int fd, const std::string& bytes, uint64_t offset) {
  aligned_buffer buffer = new_buffer(bytes.size());
  if (!buffer) return -ENOMEM;
  memcpy(buffer.get(), bytes.data(), bytes.size());
  for (size_t done = 0; done < bytes.size();) {
    ssize_t written = pwrite(fd, static_cast<char*>(buffer.get()) + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as an I/O error; otherwise the loop would never end.
    if (written <= 0) return written < 0 ? -errno : -EIO;
    done += static_cast<size_t>(written);
  }
  return 0;
}

// Makes a single read and reports trouble by length: an error gives an empty string, a short read
// a shorter one. Callers must compare the size, as prepare_partition_table does; parse_header
// refuses what is too short for a header.
std::string read_at(int fd, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace

// Accepts a GPT only when its two headers point at each other from sector 1 and the last sector.
// This strictness matters because the result decides which sectors are written or zeroed on a real
// disk.
std::vector<byte_range> gpt_ranges(uint64_t image_bytes, uint32_t sector_bytes,
                                   const std::function<std::string(uint64_t, size_t)>& read) {
  // The size test comes first so that a sector size of 0, which remove_partition_table passes when
  // it cannot learn the real one, is refused before the division.
  if (sector_bytes < 512 || image_bytes % sector_bytes != 0) return {};
  const uint64_t sectors = image_bytes / sector_bytes;
  auto entry_sectors = [&](const gpt_header& h) {
    return (h.entry_bytes + sector_bytes - 1) / sector_bytes;
  };
  std::optional<gpt_header> primary = parse_header(read(sector_bytes, sector_bytes));
  if (!primary || primary->self != 1 || primary->other != sectors - 1 || primary->entries < 2 ||
      primary->first_usable > primary->last_usable || primary->last_usable >= sectors) {
    return {};
  }
  // The position was just found equal to the last sector, so this read stays within the disk.
  std::optional<gpt_header> backup = parse_header(read(primary->other * sector_bytes, sector_bytes));
  if (!backup || backup->self != primary->other || backup->other != 1 ||
      backup->entry_bytes != primary->entry_bytes) {
    return {};
  }
  uint64_t primary_end = primary->entries + entry_sectors(*primary);
  uint64_t backup_start = backup->entries;
  // Neither entry array may reach into the usable space, where partitions lie, and the backup's
  // must end before its header. Otherwise a returned range could cover partition data.
  if (primary_end > primary->first_usable || backup_start <= primary->last_usable ||
      backup_start + entry_sectors(*backup) > backup->self) {
    return {};
  }
  // With 512-byte sectors and 16384 bytes of entries at sector 2, the first range is sectors 0 to
  // 33 (17408 bytes), which includes the protective MBR. The second is the last 33 sectors (16896
  // bytes): 32 of entries and the header.
  return {{0, primary_end * sector_bytes},
          {backup_start * sector_bytes, (sectors - backup_start) * sector_bytes}};
}

// Only reads from the disk: its size and sector size shape the image, and sgdisk works on the
// image alone. The partition positions and the GPT sectors are then read back from there into
// `table`.
int prepare_partition_table(const char* disk, const char* image, prepared_table& table,
                            std::string& detail) {
  {
    unique_fd fd(open(disk, O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(detail, std::string("cannot open ") + disk, errno);
    table.disk_bytes = file_descriptor_size(fd.get());
    int logical = 512;
    struct stat st;
    // A regular file is not asked and keeps the 512 set above.
    if (fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd.get(), BLKSSZGET, &logical) != 0) {
      return failed(detail, std::string("cannot read the sector size of ") + disk, errno);
    }
    table.sector_bytes = static_cast<uint32_t>(logical);
  }
  if (table.disk_bytes == 0) {
    detail = std::string("cannot measure ") + disk;
    return -EIO;
  }
  (void)unlink(image);
  // With the old name unlinked just before, O_EXCL makes sure that the image is a new file and not
  // a leftover or a link to something else.
  unique_fd file(open(image, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return failed(detail, std::string("cannot make ") + image, errno);
  // Removes the image on every return from here on. The open descriptor stays usable until then,
  // and the loop device, declared later, is closed first.
  struct removal {
    const char* path;
    ~removal() { (void)unlink(path); }
  } remove_image{image};
  // The file is sparse, so an image as large as the disk takes memory only for the sectors that
  // get written.
  if (ftruncate(file.get(), static_cast<off_t>(table.disk_bytes)) != 0) {
    return failed(detail, std::string("cannot size ") + image, errno);
  }
  // sgdisk takes a file for a disk of 512-byte sectors; other sectors need
  // a device that has them.
  std::string target = image;
  // Held until the function returns, because sgdisk and the reading of the partitions both go
  // through this device.
  unique_fd loop;
  if (table.sector_bytes != 512) {
    int r = attach_loop_device(file.get(), table.sector_bytes, loop, target, detail);
    if (r != 0) return r;
  }
  int r = command_step({}, "sgdisk %s %s", encryption_partitioning_options, target.c_str());
  if (r != 0) {
    detail = "sgdisk failed on an image of " + std::string(disk) + ": status " + std::to_string(r);
    return r;
  }
  // Goes through `target`, so that the partition entries are read with the same sector size that
  // sgdisk used.
  if (!gpt_partition_bytes(target, 1, table.info.offset, table.info.length) ||
      !gpt_partition_bytes(target, 2, table.data.offset, table.data.length)) {
    detail = "the partitions made on an image of " + std::string(disk) + " cannot be read";
    return -EIO;
  }
  std::vector<byte_range> ranges =
      gpt_ranges(table.disk_bytes, table.sector_bytes,
                 [&file](uint64_t offset, size_t length) { return read_at(file.get(), offset, length); });
  if (ranges.empty()) {
    detail = "the partition table made on an image of " + std::string(disk) + " cannot be read";
    return -EIO;
  }
  // Drops the sectors of an earlier run, so that a table can be prepared again.
  table.writes.clear();
  for (const byte_range& range : ranges) {
    std::string bytes = read_at(file.get(), range.offset, static_cast<size_t>(range.length));
    // A short read must fail here, since these bytes later replace the disk's own.
    if (bytes.size() != range.length) {
      detail = std::string("cannot read ") + image;
      return -EIO;
    }
    table.writes.push_back({range, std::move(bytes)});
  }
  return 0;
}

int write_partition_table(const char* disk, const prepared_table& table, std::string& detail) {
  unique_fd fd = open_direct(disk, O_WRONLY);
  if (!fd) return failed(detail, std::string("cannot open ") + disk, errno);
  // The backup GPT belongs in the last sectors, so a table built for another size would put it in
  // the wrong place. A table that was never prepared has no writes and is refused too.
  if (file_descriptor_size(fd.get()) != table.disk_bytes || table.writes.empty()) {
    detail = std::string("the partition table was made for another size of ") + disk;
    return -EINVAL;
  }
  // The order is that of gpt_ranges: the start of the disk first, then the backup at its end.
  for (const gpt_sectors& write : table.writes) {
    int r = write_at(fd.get(), write.bytes, write.at.offset);
    if (r != 0) return failed(detail, std::string("cannot write the partition table to ") + disk, -r);
  }
  if (fsync(fd.get()) != 0) return failed(detail, std::string("cannot flush ") + disk, errno);
  return 0;
}

// Finds the GPT with the same checks as the encryption uses on its image, so a disk with a damaged
// or misplaced copy is left untouched and gives 1.
int remove_partition_table(const char* disk) {
  unique_fd fd(open(disk, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    y_log_message(Y_LOG_LEVEL_ERROR, "cannot open %s: %s", disk, strerror(error));
    return -error;
  }
  int logical = 512;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd.get(), BLKSSZGET, &logical) != 0) {
    logical = 0;  // no ranges
  }
  std::vector<byte_range> ranges =
      gpt_ranges(file_descriptor_size(fd.get()), static_cast<uint32_t>(logical),
                 [&fd](uint64_t offset, size_t length) { return read_at(fd.get(), offset, length); });
  if (ranges.empty()) return 1;
  int r = overwrite_ranges(disk, ranges, [](uint64_t, uint64_t) {});
  if (r != 0) return r;
  // A refusal is logged but does not change the result, because the zeros are already on the disk.
  if (S_ISBLK(st.st_mode) && ioctl(fd.get(), BLKRRPART) != 0) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "the kernel keeps the old partitions of %s until the restart: %s",
                  disk, strerror(errno));
  }
  return 0;
}

io_topology read_io_topology(const char* device) {
  io_topology t;
  unique_fd fd(open(device, O_RDONLY | O_CLOEXEC));
  unsigned int minimum = 0, optimal = 0, physical = 0;
  int offset = 0;
  if (!fd || ioctl(fd.get(), BLKIOMIN, &minimum) != 0) return t;
  if (ioctl(fd.get(), BLKIOOPT, &optimal) != 0) optimal = minimum;
  if (ioctl(fd.get(), BLKALIGNOFF, &offset) != 0) offset = 0;
  if (ioctl(fd.get(), BLKPBSZGET, &physical) != 0) physical = 0;
  t.minimum_io = minimum;
  t.optimal_io = optimal;
  t.physical_sector = physical;
  t.alignment_offset = offset;
  t.known = true;
  return t;
}

// format_prepared_container demands this result back from the library, so a deviation from the
// library's own rule for the payload would show up there or in the filesystem size computed from
// it.
uint64_t luks1_payload_bytes(const io_topology& t, uint64_t partition_start) {
  uint64_t alignment = library_default_alignment, offset = 0;
  if (t.known && t.minimum_io != 0) {
    uint64_t wanted = t.minimum_io;
    // An optimal size that is no multiple of the minimum or of 4 KiB is
    // bogus, and ignored.
    if (wanted < t.optimal_io && t.optimal_io % wanted == 0 && t.optimal_io % 4096 == 0) {
      // A RAID with a 64 KiB minimum and a 1.5 MiB optimal size gets here, as 1.5 MiB is 24 times
      // the minimum and a multiple of 4 KiB.
      wanted = t.optimal_io;
    }
    // Sizes that divide 1 MiB, such as 512 or 4096, keep the 1 MiB alignment, which suits them
    // already. 1.5 MiB does not divide it and becomes the alignment itself.
    if (library_default_alignment % wanted != 0) alignment = wanted;
    // The partition's own offset, as the kernel derives it from the disk's.
    uint64_t granularity = std::max<uint64_t>(t.physical_sector, t.minimum_io);
    // A negative offset means the kernel calls the device misaligned; no correction is added then.
    if (t.alignment_offset >= 0 && granularity != 0) {
      uint64_t misalignment = partition_start % granularity;
      // With a granularity of 4096, a disk offset of 0 and a partition at byte 32256, the
      // misalignment is 3584 and the offset 512, which brings the payload to a multiple of 4096 on
      // the disk. A partition that starts on such a multiple gets 0.
      offset = (granularity + static_cast<uint64_t>(t.alignment_offset) - misalignment) % granularity;
    }
  }
  uint64_t header = luks1_header_sectors * sector;
  // The 2056 header sectors are 1052672 bytes, just over 1 MiB, so the default alignment gives a
  // payload at 2 MiB, and an alignment of 1.5 MiB gives 1572864.
  return (header + alignment - 1) / alignment * alignment + offset;
}

volume_key::volume_key() { (void)mlock(bytes, sizeof bytes); }

// Wipes before unlocking, so that the pages hold no key once they may be swapped out.
volume_key::~volume_key() {
  wipe();
  (void)munlock(bytes, sizeof bytes);
}

// Uses explicit_bzero because the compiler may drop a plain memset of memory that is not read
// again. A size of 0 marks that there is no key, which finish_prepared_key_slot relies on.
void volume_key::wipe() {
  explicit_bzero(bytes, sizeof bytes);
  size = 0;
}

// The wipe joins the background thread first; destroying a thread that is still joinable would end
// the program.
prepared_container::~prepared_container() { wipe_prepared_container(*this); }

int format_prepared_container(prepared_container& container, const char* header_path,
                              uint64_t data_bytes, uint64_t payload_bytes,
                              container_failure& failure) {
  wipe_prepared_container(container);
  // The payload must start on a whole sector, since the library is given the offset in sectors,
  // must leave room for the header and all eight key slots, and must lie before the partition's
  // end.
  if (payload_bytes % sector != 0 || payload_bytes < luks1_header_sectors * sector ||
      payload_bytes >= data_bytes) {
    failure.line = "no LUKS1 payload at byte " + std::to_string(payload_bytes) +
                   " of a partition of " + std::to_string(data_bytes) + " bytes";
    return -EINVAL;
  }
  (void)unlink(header_path);
  {
    // The file gets the full size of the data partition but stays a hole beyond what the library
    // writes. The block closes it before crypt_init opens it by name.
    unique_fd file(open(header_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file || ftruncate(file.get(), static_cast<off_t>(data_bytes)) != 0) {
      failure.line = std::string("cannot make ") + header_path + ": " + strerror(errno);
      if (file) (void)unlink(header_path);
      return -EIO;
    }
  }
  // From here on wipe_prepared_container knows the file and removes it; the failure above had to
  // unlink it itself.
  container.header_path = header_path;
  crypt_device* made = nullptr;
  int r = crypt_init(&made, header_path);
  container.cd.reset(made);
  if (r < 0) {
    failure.line = std::string("crypt_init() failed for ") + header_path + ".";
    wipe_prepared_container(container);
    return r;
  }
  struct crypt_params_luks1 params{};
  params.hash = container_hash;
  // An alignment of the payload offset itself puts it exactly there.
  params.data_alignment = payload_bytes / sector;
  // The null UUID and the null volume key let the library generate both. The key stays in this
  // context, from which the key slot is made later.
  r = crypt_format(container.cd.get(), CRYPT_LUKS1, container_cipher, container_cipher_mode, nullptr,
                   nullptr, container_key_bytes, &params);
  if (r < 0) {
    failure.line = std::string("crypt_format() failed on device ") + header_path;
    wipe_prepared_container(container);
    return r;
  }
  // The library has the last word on the offset, so it is compared before the header can be used
  // for a partition whose payload must start exactly there.
  if (crypt_get_data_offset(container.cd.get()) * sector != payload_bytes) {
    failure.line = "the container's payload is not at byte " + std::to_string(payload_bytes);
    wipe_prepared_container(container);
    return -EINVAL;
  }
  r = set_keyslot_pbkdf(container.cd.get());
  if (r < 0) {
    failure.line = "Setting the key slot's PBKDF2 failed.";
    wipe_prepared_container(container);
    return r;
  }
  const char* uuid = crypt_get_uuid(container.cd.get());
  container.uuid = uuid != nullptr ? uuid : "";
  container.payload_bytes = payload_bytes;
  return 0;
}

// The thread works on the container by reference, so the container must stay in place and its
// context, key and slot results must not be touched until the thread is joined. Format the
// container first: that also joins an earlier thread, which must not be running when a new one is
// assigned.
void start_prepared_key_slot(prepared_container& container, const char* password) {
  container.slot_result = 0;
  container.slot_failure = {};
  container.slot = std::thread([&container, password] {
    crypt_device* cd = container.cd.get();
    size_t length = strlen(password);
    // A null key of size 0 tells the library to use the volume key that crypt_format left in this
    // context, so it must be the same context and not one loaded anew.
    int r = crypt_keyslot_add_by_volume_key(cd, CRYPT_ANY_SLOT, nullptr, 0, password, length);
    if (r < 0) {
      container.slot_failure.line = "Adding keyslot failed.";
      container.slot_result = r;
      return;
    }
    // What the unlock does with the passphrase, before anything depends on
    // it: the slot gives back the volume key that the header's digest knows.
    container.key.size = sizeof container.key.bytes;
    // The size goes in as the room in the buffer, 64 bytes, and comes back as the length of the
    // key, 32 for this container.
    r = crypt_volume_key_get(cd, CRYPT_ANY_SLOT, container.key.bytes, &container.key.size,
                             password, length);
    if (r < 0) {
      container.key.wipe();
      container.slot_failure.line = "the new key slot does not open with the passphrase";
      container.slot_result = r;
    }
  });
}

// Joining also makes the thread's results visible here, so nothing of them is read before it.
int finish_prepared_key_slot(prepared_container& container, container_failure& failure) {
  if (container.slot.joinable()) container.slot.join();
  // The result is 0 as well when no thread was started, so only a key that has a size proves that
  // a slot was made and opened.
  if (container.slot_result == 0 && container.key.size == 0) {
    failure.line = "no key slot was made";
    return -EINVAL;
  }
  if (container.slot_result != 0) {
    failure = container.slot_failure;
    int r = container.slot_result;
    wipe_prepared_container(container);
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "The first keyslot is initialized.");
  return 0;
}

// Needs the key slot finished, because it copies the file as it stands. Writing all bytes up to
// the payload also replaces whatever the partition held between the key slots and the payload.
int write_prepared_header(const prepared_container& container, const char* data,
                          container_failure& failure) {
  unique_fd file(open(container.header_path.c_str(), O_RDONLY | O_CLOEXEC));
  aligned_buffer buffer = new_buffer(static_cast<size_t>(container.payload_bytes));
  if (!file || !buffer ||
      pread(file.get(), buffer.get(), container.payload_bytes, 0) !=
          static_cast<ssize_t>(container.payload_bytes)) {
    failure.line = "cannot read the prepared header " + container.header_path;
    return -EIO;
  }
  unique_fd device = open_partition(data, O_WRONLY);
  if (!device) {
    int error = errno;
    failure.line = std::string("cannot open ") + data + ": " + strerror(error);
    return -error;
  }
  // Equal sizes are refused too, as they would leave no room for a payload.
  if (device_size(data) <= container.payload_bytes) {
    failure.line = std::string(data) + " is too small for the prepared container";
    return -EINVAL;
  }
  std::string bytes(static_cast<const char*>(buffer.get()), container.payload_bytes);
  int r = write_at(device.get(), bytes, 0);
  // The copy holds the key slots, so it is cleared whether or not the write succeeded.
  explicit_bzero(bytes.data(), bytes.size());
  if (r == 0 && fsync(device.get()) != 0) r = -errno;
  if (r != 0) {
    failure.line = std::string("cannot write the container's header to ") + data + ": " + strerror(-r);
  }
  return r;
}

// Loads the header from the partition itself, not from the file, and compares UUID and payload
// offset, so a write that went elsewhere or a stale header is noticed before the mapping is made.
int activate_prepared_container(const prepared_container& container, const char* data,
                                const char* name, container_failure& failure) {
  crypt_holder cd;
  int r = container_initialise(cd, data, failure);
  if (r != 0) return r;
  const char* uuid = crypt_get_uuid(cd.get());
  if (uuid == nullptr || container.uuid != uuid ||
      crypt_get_data_offset(cd.get()) * sector != container.payload_bytes) {
    failure.line = std::string(data) + " does not hold the container prepared for it";
    return -EINVAL;
  }
  // Activating by the volume key skips the PBKDF2 that a passphrase would cost at this point.
  r = crypt_activate_by_volume_key(cd.get(), name, container.key.bytes, container.key.size, 0);
  if (r < 0) {
    failure.line = std::string("Device ") + name + " activation failed.";
    return r;
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "LUKS device %s/%s is active.", crypt_get_dir(), name);
  return 0;
}

// Can be called at any stage and more than once: an empty path skips the file. The order matters,
// since the thread uses the context and the key, and the context uses the file.
void wipe_prepared_container(prepared_container& container) {
  if (container.slot.joinable()) container.slot.join();
  container.cd.reset();
  if (!container.header_path.empty()) {
    // What the library wrote lies in the header area; the rest is a hole.
    unique_fd file(open(container.header_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (file) {
      // payload_bytes is set only at the end of a successful format. The 2 MiB minimum covers the
      // 1052672 bytes of header and key slots when a failure comes before that.
      std::string zeros(static_cast<size_t>(std::max<uint64_t>(container.payload_bytes,
                                                                library_default_alignment * 2)),
                        '\0');
      (void)!pwrite(file.get(), zeros.data(), zeros.size(), 0);
    }
    (void)unlink(container.header_path.c_str());
    container.header_path.clear();
  }
  container.key.wipe();
  container.uuid.clear();
  container.payload_bytes = 0;
}

uint64_t encrypted_filesystem_bytes(const char* root) {
  // The table itself, built as the encryption builds it (sgdisk's choice
  // of the data partition's end depends on the disk's size and sectors).
  prepared_table table;
  std::string detail;
  // Has a name of its own, so that its unlinking cannot hit the image of the prepare step.
  const std::string image = std::string(prepared_table_path) + ".size";
  if (prepare_partition_table(root, image.c_str(), table, detail) != 0) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "the new partition table cannot be built: %s",
                  console_text(detail).c_str());
    return 0;
  }
  const uint64_t payload = luks1_payload_bytes(read_io_topology(root), table.data.offset);
  // The comparison keeps the unsigned subtraction from wrapping; a partition too small for the
  // header gives 0, like a table that cannot be built.
  return table.data.length > payload ? table.data.length - payload : 0;
}

workflow_step prepare_layout_step(prepared_layout& prepared, const char* root, const char* password) {
  // Shared between the action, which fills it when it runs, and the returned step, which reports
  // it; a local string would be gone by then.
  auto detail = std::make_shared<std::string>();
  return {.progress = "preparing the new partition table and the container's header",
          .action =
              [&prepared, root, password, detail] {
                // The table has to come first: the offset of its data partition decides the
                // payload, and its length the size of the header file.
                int r = prepare_partition_table(root, prepared_table_path, prepared.table, *detail);
                if (r != 0) return r;
                uint64_t payload = luks1_payload_bytes(read_io_topology(root),
                                                       prepared.table.data.offset);
                container_failure failure;
                r = format_prepared_container(prepared.container, prepared_header_path,
                                              prepared.table.data.length, payload, failure);
                if (r != 0) return step_result(r, failure);
                // Comes last, and the action returns while the thread still runs. `password` must
                // therefore stay valid until prepared_key_slot_step or a wipe has joined it.
                start_prepared_key_slot(prepared.container, password);
                return 0;
              },
          .failure = "preparing the new layout failed",
          .error = "preparing the new layout failed",
          .undo_text = "wiping the prepared container header",
          .undo =
              [&prepared](std::string&) {
                // Wiping the container is the whole undo, because the table's image is already
                // gone and the disk was not written.
                wipe_prepared_container(prepared.container);
                return 0;
              },
          .detail = detail};
}

// Where the outcome of the background thread first becomes known: a key slot that failed or does
// not open with the passphrase stops the work here, while the disk still has its old table.
workflow_step prepared_key_slot_step(prepared_layout& prepared) {
  return {.progress = "checking the passphrase against the new container's key slot",
          .action =
              [&prepared] {
                container_failure failure;
                return step_result(finish_prepared_key_slot(prepared.container, failure), failure);
              },
          .failure = "creating encrypted container failed",
          .error = "creating encryption container failed"};
}

// The table is held by reference and read when the step runs, so the step can be put together
// before the preparation has filled it.
workflow_step write_partition_table_step(const prepared_table& table, const char* root) {
  auto detail = std::make_shared<std::string>();
  return {.progress = std::string("repartitioning device ") + root,
          .action = [&table, root, detail] { return write_partition_table(root, table, *detail); },
          .failure = "partitioning root device failed",
          .error = "partitioning root device failed",
          .detail = detail};
}

workflow_step write_prepared_header_step(const prepared_container& container, const char* data) {
  return {.progress = std::string("creating encrypted container at ") + data,
          .action =
              [&container, data] {
                container_failure failure;
                return step_result(write_prepared_header(container, data, failure), failure);
              },
          .failure = "creating encrypted container failed",
          .error = "creating encryption container failed"};
}

// Takes the container without const, unlike the header step, because it also wipes it.
workflow_step activate_prepared_container_step(prepared_container& container, const char* data,
                                               const char* name) {
  return {.progress = "unlocking encrypted device",
          .action =
              [&container, data, name] {
                container_failure failure;
                int r = activate_prepared_container(container, data, name, failure);
                // Wipes after a failure too, so the kept key serves for one attempt. The result
                // and its message are held outside the container and survive this.
                wipe_prepared_container(container);
                return step_result(r, failure);
              },
          .failure = "unlocking encrypted container failed",
          .error = "unlocking new encryption container failed"};
}
