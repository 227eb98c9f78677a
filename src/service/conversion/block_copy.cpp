/*
 * Lists the block ranges an xfs uses, copies them between devices, compares them afterwards, and
 * reads or edits the first sector of such a filesystem. used_extents builds an ordered list of
 * aligned ranges, and write_extents and compare_extents both cut such a list with pieces_of and
 * hand the pieces to run_lanes, where two threads work through them. The superblock functions work
 * on bytes in memory, which read_device_start can fetch and write_device_bytes can put back. Apart
 * from constant tables, no state outlasts a call. Failures come back as a negative errno, or as an
 * empty string or false where there is no errno to give.
 */
#include "service/conversion/block_copy.h"

#include <fcntl.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/c_holder.h"
#include "service/disk/mounts.h"  // open_direct

namespace {

using aligned_buffer = c_holder<char, free>;

// Records asked for per call: some 56 KiB.
constexpr unsigned fsmap_batch = 1024;

std::string failure(const std::string& what, int error) { return what + ": " + strerror(error); }

uint64_t round_down(uint64_t value) { return value / block_copy_alignment * block_copy_alignment; }
// A value already aligned stays as it is: 4096 becomes round_down(8191) = 4096, while 4097 becomes
// round_down(8192) = 8192.
uint64_t round_up(uint64_t value) { return round_down(value + block_copy_alignment - 1); }

// `extents` cut into pieces of at most a chunk, in order.
std::vector<byte_range> pieces_of(const std::vector<byte_range>& extents) {
  std::vector<byte_range> pieces;
  for (const byte_range& extent : extents) {
    // An extent of 20 MiB gives pieces of 8, 8 and 4 MiB. The chunk is a multiple of the
    // alignment, so the pieces of an aligned extent are aligned too, as direct I/O needs. An
    // extent of length 0 gives none.
    for (uint64_t at = 0; at < extent.length; at += block_copy_chunk_bytes) {
      pieces.push_back({extent.offset + at, std::min(block_copy_chunk_bytes, extent.length - at)});
    }
  }
  return pieces;
}

// Fills `buffer`, which must hold piece.length bytes, or fails: pread may return fewer bytes than
// asked for, so the loop goes on from where the last call ended, and a call interrupted by a
// signal is repeated.
int read_exactly(int fd, char* buffer, const byte_range& piece) {
  for (uint64_t got = 0; got < piece.length;) {
    ssize_t n = pread(fd, buffer + got, piece.length - got, static_cast<off_t>(piece.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? -EIO : -errno;  // 0: past the end of the device
    got += static_cast<uint64_t>(n);
  }
  return 0;
}

// The counterpart of read_exactly. A write that moves nothing sets no errno, so it is turned into
// -ENOSPC here; otherwise the loop would never end.
int write_exactly(int fd, const char* buffer, const byte_range& piece) {
  for (uint64_t put = 0; put < piece.length;) {
    ssize_t n = pwrite(fd, buffer + put, piece.length - put, static_cast<off_t>(piece.offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? -ENOSPC : -errno;
    put += static_cast<uint64_t>(n);
  }
  return 0;
}

// Two lanes over `pieces`, each with `buffers` chunk buffers of its own,
// taking the next piece in order until the pieces or the other lane's luck
// run out: while one lane waits for its write, the other reads. `work`
// returns 0 or a negative errno; the first failure is the result.
template <size_t buffers, class Work>
int run_lanes(const std::vector<byte_range>& pieces, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<int> error{0};
  auto lane = [&] {
    std::array<aligned_buffer, buffers> buffer;
    for (aligned_buffer& b : buffer) {
      // aligned_alloc wants a size that is a multiple of the alignment, which the chunk size is.
      // With both lanes this takes 16 MiB for one buffer each and 32 MiB for two. A lane that gets
      // no memory sets the error, which stops the other lane as well.
      b.reset(static_cast<char*>(aligned_alloc(block_copy_alignment, block_copy_chunk_bytes)));
      if (!b) {
        int expected = 0;
        error.compare_exchange_strong(expected, -ENOMEM);
        return;
      }
    }
    // The error is tested before a piece is taken, never after, so a piece once taken is worked
    // through to its end. Pieces are handed out in order: when piece 5 fails, pieces 0 to 4 have
    // all been taken and will have been finished by the join. compare_extents relies on this to
    // find the lowest difference.
    for (size_t i; error == 0 && (i = next++) < pieces.size();) {
      std::array<char*, buffers> held;
      for (size_t n = 0; n < buffers; ++n) held[n] = buffer[n].get();
      int r = work(pieces[i], held);
      int expected = 0;
      // Only the change from 0 succeeds, so a later failure in the other lane doesn't replace the
      // first.
      if (r != 0) error.compare_exchange_strong(expected, r);
    }
  };
  // The calling thread is the second lane. The join has to come before the return, since the other
  // thread uses this function's locals by reference.
  std::thread other(lane);
  lane();
  other.join();
  return error;
}

// One entry for each byte value, made bit by bit with the reflected polynomial, lowest bit first.
// For n = 128, seven shifts leave 1 and the eighth step gives 0x82F63B78.
std::array<uint32_t, 256> crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

uint32_t big_endian_32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Where the xfs superblock keeps what is changed here (its on-disk layout).
constexpr size_t xfs_sb_uuid_at = 32, xfs_sb_sectsize_at = 102, xfs_sb_fname_at = 108, xfs_sb_fname_bytes = 12,
                 xfs_sb_crc_at = 224;
constexpr uint32_t xfs_sb_magic = 0x58465342;  // "XFSB"

}  // namespace

int used_extents(const char* mount_point, std::vector<byte_range>& extents, std::string& detail) {
  extents.clear();
  unique_fd fs(open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fs) {
    detail = failure(std::string("cannot open ") + mount_point, errno);
    return -errno;
  }
  // The vector starts as zeroes, which makes the low key the start of the filesystem and clears
  // the reserved fields.
  std::vector<char> memory(sizeof(fsmap_head) + fsmap_batch * sizeof(fsmap));
  auto* head = reinterpret_cast<fsmap_head*>(memory.data());
  head->fmh_count = fsmap_batch;
  // The high key: everything (the reserved fields stay zero, or the call
  // is refused).
  head->fmh_keys[1].fmr_device = UINT32_MAX;
  head->fmh_keys[1].fmr_flags = UINT32_MAX;
  head->fmh_keys[1].fmr_physical = UINT64_MAX;
  head->fmh_keys[1].fmr_owner = UINT64_MAX;
  head->fmh_keys[1].fmr_offset = UINT64_MAX;
  for (;;) {
    if (ioctl(fs.get(), FS_IOC_GETFSMAP, head) != 0) {
      detail = failure(std::string("cannot list the used blocks of ") + mount_point, errno);
      return -errno;
    }
    if (head->fmh_entries == 0) break;
    const fsmap* last = nullptr;
    for (unsigned i = 0; i < head->fmh_entries; ++i) {
      const fsmap& record = head->fmh_recs[i];
      // Set before free space is skipped, so that a batch holding nothing but free records still
      // moves the next query on.
      last = &record;
      if ((record.fmr_flags & FMR_OF_SPECIAL_OWNER) != 0 && record.fmr_owner == FMR_OWN_FREE) continue;
      uint64_t from = round_down(record.fmr_physical);
      uint64_t to = round_up(record.fmr_physical + record.fmr_length);
      // Rounding can make neighbours overlap: with 1 KiB blocks, records at 5120 and 7168 both
      // round to 4096..8192 and become one range. The max keeps the longer end when a later record
      // ends inside the range before it. This relies on records coming in rising order of address.
      if (!extents.empty() && from <= extents.back().offset + extents.back().length) {
        byte_range& back = extents.back();
        back.length = std::max(back.offset + back.length, to) - back.offset;
      } else {
        extents.push_back({from, to - from});
      }
    }
    if ((last->fmr_flags & FMR_OF_LAST) != 0) break;
    // The last record as the low key makes the kernel continue after it, so the next batch doesn't
    // begin with the same records.
    head->fmh_keys[0] = *last;
  }
  if (extents.empty()) {
    detail = std::string("no used blocks listed for ") + mount_point;
    return -ENODATA;
  }
  return 0;
}

uint64_t extent_bytes(const std::vector<byte_range>& extents) {
  uint64_t bytes = 0;
  for (const byte_range& extent : extents) bytes += extent.length;
  return bytes;
}

int write_extents(const char* source, const char* target, const std::vector<byte_range>& extents,
                  const std::function<void(uint64_t done, uint64_t total)>& progress,
                  std::string& detail) {
  unique_fd from = open_direct(source, O_RDONLY);
  if (!from) {
    detail = failure(std::string("cannot open ") + source, errno);
    return -errno;
  }
  unique_fd to = open_direct(target, O_WRONLY);
  if (!to) {
    detail = failure(std::string("cannot open ") + target, errno);
    return -errno;
  }
  const uint64_t total = extent_bytes(extents);
  // Guards `done` and also serialises the calls of `progress`, which come from either lane's
  // thread. The callback therefore sees a rising count, but must not assume the caller's thread.
  std::mutex report;
  uint64_t done = 0;
  progress(0, total);
  std::atomic<bool> reading{true};
  int r = run_lanes<1>(pieces_of(extents), [&](const byte_range& piece, std::array<char*, 1> buffer) {
    if (int e = read_exactly(from.get(), buffer[0], piece); e != 0) {
      reading = true;
      return e;
    }
    if (int e = write_exactly(to.get(), buffer[0], piece); e != 0) {
      reading = false;
      return e;
    }
    std::lock_guard<std::mutex> lock(report);
    done += piece.length;
    progress(done, total);
    return 0;
  });
  if (r != 0) {
    detail = failure(std::string(reading ? "cannot read " : "cannot write ") + (reading ? source : target), -r);
    return r;
  }
  // Direct writes pass the page cache, but the disk's own cache may still hold them until this
  // flush.
  if (fsync(to.get()) != 0) {
    detail = failure(std::string("cannot flush ") + target, errno);
    return -errno;
  }
  return 0;
}

int compare_extents(const char* expected, const char* actual, const std::vector<byte_range>& extents,
                    uint64_t& differs_at, uint64_t& compared, std::string& detail) {
  differs_at = 0;
  compared = 0;
  unique_fd want = open_direct(expected, O_RDONLY);
  if (!want) {
    detail = failure(std::string("cannot open ") + expected, errno);
    return -errno;
  }
  unique_fd got = open_direct(actual, O_RDONLY);
  if (!got) {
    detail = failure(std::string("cannot open ") + actual, errno);
    return -errno;
  }
  std::mutex first;
  // UINT64_MAX means no difference found yet.
  uint64_t difference = UINT64_MAX;
  std::atomic<uint64_t> bytes{0};
  int r = run_lanes<2>(pieces_of(extents), [&](const byte_range& piece, std::array<char*, 2> buffer) {
    for (int side = 0; side < 2; ++side) {
      int e = read_exactly(side == 0 ? want.get() : got.get(), buffer[side], piece);
      if (e == 0) continue;
      std::lock_guard<std::mutex> lock(first);
      if (detail.empty()) detail = failure(std::string("cannot read ") + (side == 0 ? expected : actual), -e);
      return e;
    }
    // Counted once both sides are read, so a piece that turns out to differ is included.
    bytes += piece.length;
    if (memcmp(buffer[0], buffer[1], piece.length) == 0) return 0;
    // Needs no bound, because memcmp has just shown that some byte in the piece differs.
    uint64_t at = 0;
    while (buffer[0][at] == buffer[1][at]) ++at;
    std::lock_guard<std::mutex> lock(first);
    // Both lanes may find a difference, and the later piece may be done first, so the lower offset
    // is kept.
    difference = std::min(difference, piece.offset + at);
    return -EIO;
  });
  compared = bytes;
  // A failed read can give -EIO too; `difference` tells the two apart. When both happened, the
  // difference is what gets reported and the read's message is dropped.
  if (r == -EIO && difference != UINT64_MAX) {
    differs_at = difference;
    detail.clear();
  }
  return r;
}

// The value is inverted on entry and on return, so a result can be passed back as `crc` to
// continue over the next bytes, as if both parts had been one buffer.
uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> table = crc32c_table();
  const auto* bytes = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t xfs_superblock_sector_bytes(const std::string& sector) {
  if (sector.size() < 512 || big_endian_32(sector, 0) != xfs_sb_magic) return 0;
  uint32_t bytes = static_cast<uint32_t>(static_cast<unsigned char>(sector[xfs_sb_sectsize_at])) << 8 |
                   static_cast<unsigned char>(sector[xfs_sb_sectsize_at + 1]);
  // The size is stored big-endian: bytes 0x10 0x00 give 4096. A power of two has a single bit set,
  // so 4096 & 4095 is 0, while 4608 is turned down.
  return bytes >= 512 && bytes <= 32768 && (bytes & (bytes - 1)) == 0 ? bytes : 0;
}

int relabel_xfs_superblock(std::string& sector, const std::string& label) {
  if (label.size() > xfs_sb_fname_bytes || xfs_superblock_sector_bytes(sector) != sector.size()) {
    return -EINVAL;
  }
  // The whole field is cleared first, or the tail of a longer old label would remain behind a
  // shorter new one.
  std::fill_n(sector.begin() + xfs_sb_fname_at, xfs_sb_fname_bytes, '\0');
  std::copy(label.begin(), label.end(), sector.begin() + xfs_sb_fname_at);
  // The checksum covers the whole sector with its own field as zeroes,
  // and is kept little-endian.
  std::fill_n(sector.begin() + xfs_sb_crc_at, 4, '\0');
  uint32_t crc = crc32c(sector.data(), sector.size());
  for (size_t i = 0; i < 4; ++i) sector[xfs_sb_crc_at + i] = static_cast<char>(crc >> (8 * i));
  return 0;
}

bool xfs_identity(const std::string& sector, std::string& uuid, std::string& label) {
  uuid.clear();
  label.clear();
  if (xfs_superblock_sector_bytes(sector) == 0) return false;
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    auto byte = static_cast<unsigned char>(sector[xfs_sb_uuid_at + i]);
    uuid += digits[byte >> 4];
    uuid += digits[byte & 15];
  }
  std::string name(sector.data() + xfs_sb_fname_at, xfs_sb_fname_bytes);
  // A label of the full 12 bytes has no terminator on disk. Cutting at the first zero byte also
  // matters for the check below, since strchr would accept a '\0' as part of its set.
  name.resize(strnlen(name.c_str(), xfs_sb_fname_bytes));
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || strchr(" ._+-", c) != nullptr;
  });
  if (plain) label = name;
  return true;
}

std::string read_device_start(const char* device, size_t bytes) {
  unique_fd fd = open_direct(device, O_RDONLY);
  if (!fd) return "";
  // Direct reads need whole aligned blocks: for 512 bytes, 4096 are read and the first 512
  // returned. A device shorter than the rounded length counts as unreadable.
  size_t length = static_cast<size_t>(round_up(bytes));
  aligned_buffer buffer(static_cast<char*>(aligned_alloc(block_copy_alignment, length)));
  if (!buffer || read_exactly(fd.get(), buffer.get(), {0, length}) != 0) return "";
  return std::string(buffer.get(), bytes);
}

int write_device_bytes(const char* device, uint64_t offset, const std::string& bytes,
                       std::string& detail) {
  if (bytes.empty() || bytes.size() % block_copy_alignment != 0 || offset % block_copy_alignment != 0) {
    detail = "unaligned write to " + std::string(device);
    return -EINVAL;
  }
  unique_fd fd = open_direct(device, O_WRONLY);
  if (!fd) {
    detail = failure(std::string("cannot open ") + device, errno);
    return -errno;
  }
  // The string's own storage has no guaranteed 4096-byte alignment, so the bytes go through an
  // aligned copy.
  aligned_buffer buffer(static_cast<char*>(aligned_alloc(block_copy_alignment, bytes.size())));
  if (!buffer) return -ENOMEM;
  memcpy(buffer.get(), bytes.data(), bytes.size());
  int r = write_exactly(fd.get(), buffer.get(), {offset, bytes.size()});
  if (r == 0 && fsync(fd.get()) != 0) r = -errno;
  if (r != 0) detail = failure(std::string("cannot write ") + device, -r);
  return r;
}
