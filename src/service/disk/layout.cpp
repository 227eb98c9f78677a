/*
 * Tells which layout a disk holds from the bytes on it, and words the answer for the operator and
 * the boot scripts. A LUKS1 header in partition 2 is looked for first; only without one is the
 * whole disk probed with libblkid, and the result handed on according to whether a partition
 * table, an xfs filesystem or something else was found. Each of these paths ends in a disk_layout,
 * so a disk that cannot be read is also an answer, with the reason in its detail, and not an error
 * code. The pin is applied last, over whatever was found, and can only turn an answer into a
 * suspect one. Devices are opened read-only, and nothing is remembered between calls.
 */
#include "service/disk/layout.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/c_holder.h"
#include "common/json_holder.h"
#include "common/shared_constants.h"
#include "service/config.h"
#include "service/console_text.h"
#include "service/disk/block_device.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"

namespace {

using blkid_probe_holder = c_holder<blkid_struct_probe, blkid_free_probe>;

// Ends the detail of a disk that could be read but holds neither layout, so that the operator also
// learns what is expected.
constexpr const char* what_would_do =
    "vessmark needs one xfs filesystem over the whole disk, or its own encrypted layout";
// The six magic bytes and then the version as a big-endian 1, so a LUKS2 header does not match.
constexpr const char luks1_magic[8] = {'L', 'U', 'K', 'S', '\xba', '\xbe', '\0', '\1'};

disk_layout other(std::string detail) { return {layout_kind::other, std::move(detail)}; }

// The kind stays `other`, so a caller that looks at the kind alone refuses the disk as well; the
// flag adds the reason to stop the boot.
disk_layout suspect(std::string detail) {
  disk_layout found = other(std::move(detail));
  found.suspect = true;
  return found;
}

std::string with_article(const std::string& word) {
  // The empty word has to be ruled out first: strchr also finds the terminating NUL of its string,
  // so an empty word would count as starting with a vowel.
  bool vowel = !word.empty() && strchr("aeiouAEIOU", word[0]) != nullptr;
  return (vowel ? "an " : "a ") + word;
}

// Whether `length` bytes at `offset` of `fd` could be read and satisfy `test`.
template <typename Test>
bool bytes_at(int fd, long long offset, size_t length, Test test) {
  std::vector<char> bytes(length);
  size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from where the last read
  // ended.
  while (got < length) {
    ssize_t r = pread(fd, bytes.data() + got, length - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // The end of the disk counts as a failure like a read error: `test` only ever sees a full
    // buffer, and a disk too short for the range answers false.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return test(bytes);
}

// Every byte of the range must be zero, key slots included; a single one left over means that the
// header was not, or not wholly, overwritten.
bool zeroed_header_at(int fd, long long offset) {
  return bytes_at(fd, offset, selfdestruct_overwrite_bytes, [](const std::vector<char>& b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
  });
}

bool starts_with(const std::vector<char>& bytes, const char* magic, size_t length) {
  return bytes.size() >= length && memcmp(bytes.data(), magic, length) == 0;
}

// A value that libblkid does not have comes back as "", which is why the callers test with
// empty(). strnlen drops a terminating NUL that the reported length may include.
std::string probe_value(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) return "";
  return std::string(value, strnlen(value, length));
}

std::string table_name(const std::string& type) {
  if (type == "gpt") return "a GPT";
  if (type == "dos") return "an MBR (dos)";
  return with_article(type);
}

// A disk with a partition table: vessmark's own layout after a
// self-destruct (info partition, then zeroes where the LUKS1 header was),
// or a table of someone else's.
disk_layout describe_partitioned(blkid_probe probe, int fd, const std::string& type,
                                 const std::string& data_partition) {
  // A null list is treated as a table without partitions, so the disk still gets the general
  // description at the end.
  blkid_partlist list = blkid_probe_get_partitions(probe);
  int count = list != nullptr ? blkid_partlist_numof_partitions(list) : 0;
  blkid_partition info = nullptr, data = nullptr;
  if (list != nullptr) {
    info = blkid_partlist_get_partition_by_partno(list, 1);
    data = blkid_partlist_get_partition_by_partno(list, 2);
  }
  if (type == "gpt" && count == 2 && info != nullptr && data != nullptr) {
    // libblkid gives the start in 512-byte sectors: sector 106496 is byte 54525952, which is 52
    // MiB.
    long long info_start = blkid_partition_get_start(info) * 512;
    long long data_start = blkid_partition_get_start(data) * 512;
    bool info_is_xfs = bytes_at(fd, info_start, 4, [](const std::vector<char>& b) {
      return starts_with(b, "XFSB", 4);
    });
    // Zeroes in partition 2 alone would also fit a new, unused partition, so the xfs magic in
    // partition 1 is required with them.
    if (info_is_xfs && zeroed_header_at(fd, data_start)) {
      disk_layout destroyed = other(
          "the passphrases of this disk were destroyed: its encrypted data can no longer be read");
      // What a self-destruct writes to: zeroes there too, or it is not ours.
      unique_fd data(open(data_partition.c_str(), O_RDONLY | O_CLOEXEC));
      // This flag is what lets a self-destruct run again, so the device node itself has to read as
      // zeroes too. If the node cannot be opened the flag stays false, and selfdestruct_allowed
      // refuses the disk although the detail is the same.
      destroyed.passphrases_destroyed = data && zeroed_header_at(data.get(), 0);
      return destroyed;
    }
    // describe_disk comes here only after it found no container at `data_partition`, so a LUKS1
    // header at this offset means that the node is missing or belongs to something else.
    bool luks1 = bytes_at(fd, data_start, sizeof luks1_magic, [](const std::vector<char>& b) {
      return starts_with(b, luks1_magic, sizeof luks1_magic);
    });
    if (luks1) {
      return other("partition 2 holds a LUKS1 container, but " + data_partition +
                   " is not it (not there, or not partition 2 of this disk)");
    }
  }
  std::string partitions = count == 0   ? "no partitions"
                           : count == 1 ? "1 partition"
                                        : std::to_string(count) + " partitions";
  return other("the disk has " + table_name(type) + " partition table with " + partitions + "; " +
               what_would_do);
}

// The bytes 00 00 10 00 give 4096. Without the cast to unsigned char a byte from 0x80 up could be
// sign-extended and set all the higher bits. The caller keeps `length` to 8 at most and the range
// inside `bytes`.
uint64_t big_endian(const std::vector<char>& bytes, size_t offset, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Rounds down to whole MiB: 54525952 becomes "52 MiB", and anything below 1048576 "0 MiB".
std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// An xfs superblock at sector 0 and no partition table: the plain layout,
// unless what else is on the disk says that it is a disguise.
disk_layout describe_xfs(int fd) {
  // Looked for before the size is judged, because a filesystem that fills the disk would pass that
  // test while a container header still stands further in.
  bool luks1 = bytes_at(fd, data_partition_offset, sizeof luks1_magic, [](const std::vector<char>& b) {
    return starts_with(b, luks1_magic, sizeof luks1_magic);
  });
  if (luks1) {
    return suspect("the disk holds an xfs filesystem at its start and a LUKS1 header at " +
                   mib(data_partition_offset) +
                   ", where vessmark's encrypted layout has its container: an encrypted disk whose "
                   "start was overwritten is not taken for a plain one");
  }
  // sb_blocksize and sb_dblocks, big-endian.
  uint64_t filesystem_bytes = 0;
  // The lambda returns true whatever it finds, so `read` says only whether the 16 bytes could be
  // read.
  bool read = bytes_at(fd, 0, 16, [&](const std::vector<char>& b) {
    uint64_t block = big_endian(b, 4, 4), blocks = big_endian(b, 8, 8);
    // Dividing first keeps the product from overflowing. A superblock with a zero block size or an
    // impossible block count leaves the size at 0, which the comparison with half the disk then
    // turns down.
    if (block != 0 && blocks <= UINT64_MAX / block) filesystem_bytes = block * blocks;
    return true;
  });
  uint64_t disk_bytes = file_descriptor_size(fd);
  // On a 100 GiB disk a filesystem of 40 GiB is refused and one of 60 GiB passes. The result is
  // `other` without the suspect flag, since a disk that was merely enlarged looks the same.
  if (read && disk_bytes > 0 && filesystem_bytes < disk_bytes / 2) {
    return other("the disk holds an xfs filesystem of " + mib(filesystem_bytes) + " at the start of " +
                 mib(disk_bytes) + "; a plain disk's filesystem fills the disk, so this one is not "
                 "taken for it (after enlarging the disk, grow the filesystem with xfs_growfs)");
  }
  return {layout_kind::plain, "one xfs filesystem over the whole disk"};
}

// LUKS is tested first so that its version is named, as in "a LUKS2 container"; an ext4 disk gives
// "an ext4 filesystem". What is neither a filesystem nor swap is called a signature, with
// libblkid's usage in brackets when there is one.
std::string describe_signature(blkid_probe probe, const std::string& type) {
  std::string usage = probe_value(probe, "USAGE");
  std::string version = probe_value(probe, "VERSION");
  if (type == "crypto_LUKS") return "a LUKS" + version + " container";
  if (usage == "filesystem") return with_article(type) + " filesystem";
  if (type == "swap") return "a swap area";
  return with_article(type) + " signature" + (usage.empty() ? "" : " (" + usage + ")");
}

// The GPT of the disk open at `fd`, probed into `probe`: its partition
// list, or null when the disk holds no GPT.
blkid_partlist gpt_of(int fd, blkid_probe_holder& probe) {
  // The returned list belongs to the probe, so the caller passes the holder in and must keep it,
  // and the descriptor, for as long as it uses the list.
  probe.reset(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return nullptr;
  // Only the partition table matters here, so a filesystem signature elsewhere on the disk has no
  // part in the answer.
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  blkid_parttable table = list != nullptr ? blkid_partlist_get_table(list) : nullptr;
  const char* type = table != nullptr ? blkid_parttable_get_type(table) : nullptr;
  // For another kind of table the list is withheld but the probe stays set up, which lets
  // table_mismatch ask it again what the table is.
  return type != nullptr && strcmp(type, "gpt") == 0 ? list : nullptr;
}

// Partition `number` of `list` in bytes (libblkid counts 512-byte sectors,
// whatever the disk's own); false when there is none or it does not fit.
bool partition_bytes(blkid_partlist list, int number, uint64_t& offset, uint64_t& length) {
  // Looked up by partition number, not by position in the list: a table with partitions 1 and 3
  // has no number 2, even though it has two entries.
  blkid_partition partition = blkid_partlist_get_partition_by_partno(list, number);
  if (partition == nullptr) return false;
  blkid_loff_t start = blkid_partition_get_start(partition);
  blkid_loff_t size = blkid_partition_get_size(partition);
  // The bounds let both values be multiplied by 512 without overflow. On any refusal `offset` and
  // `length` keep what the caller had in them.
  if (start < 0 || size <= 0 || start > INT64_MAX / 512 || size > INT64_MAX / 512) return false;
  offset = static_cast<uint64_t>(start) * 512;
  length = static_cast<uint64_t>(size) * 512;
  return true;
}

// Before partition 1: the GPT, and the conversion mark's block at 1 MiB.
constexpr uint64_t info_partition_least_offset = 2 * conversion_mark_offset;

// Why the table on `disk` is not the one the encryption makes, or "" when
// it is: a partition 1 laid over the container would be written over it
// by anything that makes or mounts the info partition. A disk without any
// table has nothing to hold against (the kernel names no partition 2 on
// it: only a container given by itself meets this).
std::string table_mismatch(const std::string& disk) {
  unique_fd fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string("the disk cannot be read: ") + strerror(errno);
  blkid_probe_holder probe;
  blkid_partlist list = gpt_of(fd.get(), probe);
  if (list == nullptr) {
    // A null list may mean no table or one that is not a GPT; asking the same probe again tells
    // them apart. Only the second is a mismatch.
    blkid_partlist any = probe ? blkid_probe_get_partitions(probe.get()) : nullptr;
    blkid_parttable table = any != nullptr ? blkid_partlist_get_table(any) : nullptr;
    const char* type = table != nullptr ? blkid_parttable_get_type(table) : nullptr;
    return type == nullptr ? "" : "the disk has " + table_name(type) + " partition table, not a GPT";
  }
  int count = blkid_partlist_numof_partitions(list);
  uint64_t info_at = 0, info_bytes = 0, data_at = 0, data_bytes = 0;
  // Both tests are needed: the count rules out extra partitions, and the lookups rule out two
  // partitions with other numbers.
  if (count != 2 || !partition_bytes(list, 1, info_at, info_bytes) ||
      !partition_bytes(list, 2, data_at, data_bytes)) {
    return "the GPT has " + std::to_string(count) + " partitions, not partitions 1 and 2 alone";
  }
  // The offset must match exactly, because describe_xfs looks for a hidden container at this same
  // place.
  if (data_at != data_partition_offset) {
    return "partition 2 starts at byte " + std::to_string(data_at) + ", not at " +
           mib(data_partition_offset);
  }
  if (info_at < info_partition_least_offset) {
    return "partition 1 starts at byte " + std::to_string(info_at) + ", before " +
           mib(info_partition_least_offset);
  }
  if (info_bytes > data_at - info_at) {
    return "partition 1 reaches byte " + std::to_string(info_at + info_bytes) +
           ", into partition 2";
  }
  uint64_t disk_bytes = file_descriptor_size(fd.get());
  // Put as a subtraction so that a huge size in the table cannot overflow a sum; the first test
  // makes sure that the subtraction does not wrap. On a 100 MiB disk, partition 2 at 52 MiB may
  // have at most 48 MiB. A disk size of 0 fails here as well.
  if (data_bytes > disk_bytes || data_at > disk_bytes - data_bytes) {
    return "partition 2 reaches past the end of the disk";
  }
  return "";
}

// A LUKS1 container in partition 2: vessmark's when it has vessmark's
// cipher and the table around it is vessmark's.
disk_layout describe_container(const std::string& disk, const std::string& data_partition) {
  container_identity identity;
  int r = read_container_identity(data_partition.c_str(), identity);
  if (r != 0) {
    // Suspect and not just `other`: the caller has already seen libcryptsetup load a LUKS1 header
    // from this partition.
    return suspect("the LUKS1 header of " + data_partition + " cannot be read: " + strerror(-r));
  }
  if (!vessmark_cipher(identity)) {
    // The cipher names come from the header on the disk, so they go through console_text before
    // they reach a message; the constants they are compared with do not need it.
    return suspect("partition 2 holds a LUKS1 container with " +
                   cipher_text(console_text(identity.cipher), console_text(identity.cipher_mode),
                               identity.key_bytes) +
                   ", not " +
                   cipher_text(container_cipher, container_cipher_mode, container_key_bytes) +
                   " as vessmark makes it: it is not unlocked");
  }
  struct stat st;
  if (stat(disk.c_str(), &st) == 0) {
    std::string why = table_mismatch(disk);
    if (!why.empty()) {
      return suspect("partition 2 holds a LUKS1 container, but the partition table is not the "
                     "one vessmark makes (" + why + "): nothing on the disk is used");
    }
  }
  return {layout_kind::encrypted, "an info partition, and a LUKS1 container in partition 2"};
}

disk_layout describe_disk(const std::string& disk, const std::string& data_partition) {
  // The container is looked for before the whole disk is probed, so what stands at the disk's
  // start cannot hide it. path_exists goes first because is_encrypted_device logs a missing node
  // as an error.
  if (path_exists(data_partition.c_str()) && is_encrypted_device(data_partition.c_str())) {
    return describe_container(disk, data_partition);
  }
  struct stat st;
  if (stat(disk.c_str(), &st) != 0) return other("the disk " + disk + " does not exist");
  if (S_ISBLK(st.st_mode)) {
    char whole[256] = "";
    dev_t whole_number = 0;
    // A device whose whole disk has another number is itself a partition, as when sda1 is given
    // instead of sda. A regular file skips this test and is read as a disk image.
    if (blkid_devno_to_wholedisk(st.st_rdev, whole, sizeof whole, &whole_number) == 0 &&
        whole_number != st.st_rdev) {
      return other(disk + " is a partition of /dev/" + whole +
                   ", not a whole disk; vessmark.root (--root-device) names the whole disk");
    }
  } else if (!S_ISREG(st.st_mode)) {
    return other(disk + " is not a disk");
  }
  unique_fd fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return other("the disk " + disk + " cannot be read: " + strerror(errno));
  // Declared after `fd`, so the probe is freed while the descriptor it reads from is still open.
  blkid_probe_holder probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0) {
    return other("the disk " + disk + " cannot be read");
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  // libblkid does not report usage and version unless asked, and describe_signature needs both to
  // word its answer.
  blkid_probe_set_superblocks_flags(probe.get(),
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
  blkid_probe_enable_partitions(probe.get(), 1);
  // The safe probe refuses to choose between conflicting signatures: it returns 0 for one clear
  // result, 1 for none, -2 for several, and another value when it failed.
  int found = blkid_do_safeprobe(probe.get());
  if (found == 1) {
    return other(std::string("the disk holds no partition table and no filesystem; ") +
                 what_would_do);
  }
  if (found == -2) {
    return other(std::string("the disk holds the signatures of more than one filesystem or "
                             "partition table; ") + what_would_do);
  }
  if (found != 0) return other("the disk " + disk + " cannot be read");
  // The table is asked for before the type, so a partitioned disk is never described as a single
  // filesystem.
  std::string table = probe_value(probe.get(), "PTTYPE");
  if (!table.empty()) return describe_partitioned(probe.get(), fd.get(), table, data_partition);
  std::string type = probe_value(probe.get(), "TYPE");
  if (type == disk_filesystem_type) return describe_xfs(fd.get());
  return other("the disk holds " + describe_signature(probe.get(), type) +
               " over the whole disk; " + what_would_do);
}

}  // namespace

disk_layout probe_disk_layout(const std::string& disk, const std::string& data_partition,
                              const std::string& pin) {
  disk_layout found = describe_disk(disk, data_partition);
  if (pin.empty()) return found;
  // With a pin set, even a sound plain disk is refused. `found` is changed in place, so
  // passphrases_destroyed survives and a self-destruct that was cut short can still be finished on
  // a pinned disk.
  if (found.kind != layout_kind::encrypted) {
    found.kind = layout_kind::other;
    found.suspect = true;
    found.detail = "vessmark.container (--container) pins an encrypted disk, but this one is not: " +
                   found.detail;
    return found;
  }
  container_identity identity;
  // A header that cannot be read this time is treated like a wrong pin, so the disk is accepted
  // only on a positive match.
  if (read_container_identity(data_partition.c_str(), identity) == 0 && identity.pin == pin) {
    return found;
  }
  return suspect("partition 2 holds a LUKS1 container, but not the one vessmark.container "
                 "(--container) pins: its pin is " + console_text(identity.pin) +
                 "; the disk may have been replaced (after a new encryption, its pin goes on the "
                 "kernel command line)");
}

// `offset` and `length` are written only when the answer is true.
bool gpt_partition_bytes(const std::string& disk, int number, uint64_t& offset, uint64_t& length) {
  unique_fd fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  blkid_probe_holder probe;
  blkid_partlist list = gpt_of(fd.get(), probe);
  return list != nullptr && partition_bytes(list, number, offset, length);
}

disk_layout probe_root_layout() {
  return probe_disk_layout(config.root_device, config.data_partition_device, config.container_pin);
}

// The flag is needed beside the kind because a disk whose header is already zeroed is classed as
// `other`.
bool selfdestruct_allowed(const disk_layout& layout) {
  return layout.kind == layout_kind::encrypted || layout.passphrases_destroyed;
}

// A kind added to the enum is reported as "other" until it gets a case here.
const char* layout_name(layout_kind kind) {
  switch (kind) {
    case layout_kind::plain:
      return "plain";
    case layout_kind::encrypted:
      return "encrypted";
    case layout_kind::other:
      break;
  }
  return "other";
}

void print_layout_lines(FILE* out, const disk_layout& layout) {
  auto line = [out](const char* name, std::string value) {
    // A line feed inside a value would otherwise start a line of its own for the scripts to read:
    // "a\nb" is printed as "a?b". The cast keeps UTF-8 bytes from 0x80 up, which would be negative
    // where char is signed and be replaced too.
    std::replace_if(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    fprintf(out, "%s %s\n", name, value.c_str());
  };
  line("layout", layout_name(layout.kind));
  line("suspect", layout.suspect ? "yes" : "no");
  line("root_device", config.root_device);
  line("info_partition_device", config.info_partition_device);
  line("data_partition_device", config.data_partition_device);
  line("detail", layout.detail);
  fflush(out);
}
