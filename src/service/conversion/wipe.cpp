/*
 * Finds the places where old data can survive and writes zeros over them, all of it expressed as
 * lists of byte ranges. Small functions build, merge and cut such lists without touching a device,
 * and overwrite_ranges is the one place that writes. One path clears the disk around the
 * partitions, the info partition and the header area; the other asks xfs_db what the filesystem
 * leaves unused and writes there through the mapped device. Range lists from the free-space map
 * are sorted and merged, which gives the same map the same order in a later run and makes resuming
 * by a plain byte count possible.
 */
#include "service/conversion/wipe.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/c_holder.h"
#include "common/read_file.h"
#include "service/disk/block_device.h"
#include "service/disk/layout.h"
#include "service/disk/mounts.h"

namespace {

// Large enough that dm-crypt and the disk see few requests, small enough
// for the initrd's memory; aligned for O_DIRECT on any logical block size.
constexpr size_t write_block = size_t{4} << 20;
constexpr size_t write_alignment = 4096;

// Where xfs_db's answer is kept until it has been read.
constexpr const char* free_space_map_path = "/tmp/vessmark-free-space";

// The words are views into `line`, valid only as long as its text. Runs of separators count as
// one, so a blank line gives an empty list.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// The whole word must be the number: "12x", "-1", an empty word and a value beyond 64 bits all
// give nullopt.
std::optional<uint64_t> decimal(std::string_view word) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// Subtracting 1 flips the lowest set bit and those below it, so 4096 & 4095 is 0 while 6 & 5 is 4.
// Zero needs its own test.
bool power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// a * b + c without overflow.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c = 0) {
  uint64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace

// {0,10}, {10,5}, {30,5}, {32,1} become {0,15}, {30,5}: the second touches the first and extends
// it, the last lies inside its predecessor. Offset plus length of a range must fit in 64 bits.
std::vector<byte_range> merged_ranges(std::vector<byte_range> ranges) {
  std::erase_if(ranges, [](const byte_range& r) { return r.length == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const byte_range& a, const byte_range& b) { return a.offset < b.offset; });
  std::vector<byte_range> merged;
  for (const byte_range& r : ranges) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
      byte_range& last = merged.back();
      // The larger end wins, because a range that starts later may end earlier than the one it
      // joins.
      last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

int overwrite_ranges(const char* device, const std::vector<byte_range>& ranges,
                     const byte_progress& progress) {
  // Merging first means that bytes named twice are written and counted once, so progress ends
  // exactly at the total.
  std::vector<byte_range> todo = merged_ranges(ranges);
  unique_fd fd = open_partition(device, O_WRONLY);
  if (!fd) {
    int error = errno;
    y_log_message(Y_LOG_LEVEL_ERROR, "cannot open %s to overwrite it: %s", device, strerror(error));
    return -error;
  }
  // open_partition decides whether the descriptor is direct; the answer is needed below to tell an
  // alignment refusal from other causes of EINVAL.
  const int open_flags = fcntl(fd.get(), F_GETFL);
  bool direct = open_flags != -1 && (open_flags & O_DIRECT) != 0;
  uint64_t size = file_descriptor_size(fd.get());
  uint64_t total = 0;
  for (const byte_range& r : todo) {
    // Compared by subtraction so that the sum cannot wrap. On a device of 100 bytes, 20 at offset
    // 90 are refused because only 10 are left. The loop checks the whole list before the first
    // write.
    if (r.offset > size || r.length > size - r.offset) {
      y_log_message(Y_LOG_LEVEL_ERROR,
                    "refusing to overwrite %lu bytes at %lu of %s: it holds %lu bytes",
                    static_cast<unsigned long>(r.length), static_cast<unsigned long>(r.offset),
                    device, static_cast<unsigned long>(size));
      return -EINVAL;
    }
    total += r.length;
  }
  // aligned_alloc wants a size that is a multiple of the alignment; 4 MiB is 1024 times 4096. The
  // one zeroed buffer serves every write.
  c_holder<void, free> buffer(aligned_alloc(write_alignment, write_block));
  if (!buffer) {
    y_log_message(Y_LOG_LEVEL_ERROR, "no memory for overwriting %s", device);
    return -ENOMEM;
  }
  memset(buffer.get(), 0, write_block);

  uint64_t done = 0;
  progress(done, total);
  for (const byte_range& r : todo) {
    uint64_t offset = r.offset, left = r.length;
    while (left > 0) {
      // A range of 10 MiB goes out as 4, 4 and 2 MiB. A short write is no error: offset and left
      // advance by what was written and the loop carries on from there.
      size_t count = static_cast<size_t>(std::min<uint64_t>(left, write_block));
      ssize_t written = pwrite(fd.get(), buffer.get(), count, static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) continue;
      // An unaligned range, or a short write that left the offset unaligned.
      if (written < 0 && errno == EINVAL && direct) {
        // Buffered writes accept any offset and length, so the descriptor drops O_DIRECT for the
        // rest of the run and the same piece is tried again. With `direct` now false, another
        // EINVAL counts as a failure instead of looping.
        int flags = fcntl(fd.get(), F_GETFL);
        if (flags != -1 && fcntl(fd.get(), F_SETFL, flags & ~O_DIRECT) == 0) {
          direct = false;
          continue;
        }
        // The fcntl calls may have changed errno, and the message below should report the write's
        // error.
        errno = EINVAL;
      }
      if (written <= 0) {
        // A write of 0 bytes sets no errno; without this case the loop would repeat it endlessly.
        int error = written < 0 ? errno : EIO;
        y_log_message(Y_LOG_LEVEL_ERROR, "overwriting %s at byte %lu failed: %s", device,
                      static_cast<unsigned long>(offset), strerror(error));
        return -error;
      }
      offset += static_cast<uint64_t>(written);
      left -= static_cast<uint64_t>(written);
      done += static_cast<uint64_t>(written);
      progress(done, total);
    }
  }
  // Needed even after direct writes, which bypass the page cache but may still sit in the disk's
  // own volatile cache.
  if (fsync(fd.get()) != 0) {
    int error = errno;
    y_log_message(Y_LOG_LEVEL_ERROR, "flushing the overwrite of %s failed: %s", device,
                  strerror(error));
    return -error;
  }
  return 0;
}

std::optional<byte_range> partition_extent(const char* disk, int number) {
  byte_range extent;
  if (!gpt_partition_bytes(disk, number, extent.offset, extent.length)) return std::nullopt;
  return extent;
}

// On a disk of 10485760 bytes with partitions {1048576, 1048576} and {2097152, 7340032}, the gaps
// are {17408, 1031168} and {9437184, 1031680}: from the primary GPT to the first partition, and
// from the end of the second to the backup GPT at 10468864. The partitions touch, so nothing lies
// between them.
std::vector<byte_range> gaps_between_partitions(uint64_t disk_bytes, byte_range first,
                                                byte_range second) {
  if (second.offset < first.offset) std::swap(first, second);
  // A disk too small for the backup GPT gives 0 here, which leaves no last gap instead of a
  // wrapped, enormous one.
  uint64_t usable_end = disk_bytes > gpt_backup_bytes ? disk_bytes - gpt_backup_bytes : 0;
  std::vector<byte_range> gaps;
  auto gap = [&](uint64_t from, uint64_t to) {
    if (to > from) gaps.push_back({from, to - from});
  };
  gap(gpt_primary_bytes, first.offset);
  gap(first.offset + first.length, second.offset);
  gap(second.offset + second.length, usable_end);
  return gaps;
}

// The hole {40,20} splits {0,100} into {0,40} and {60,40}. A range that only touches the hole, or
// any range when the hole is empty, passes unchanged; one wholly inside it disappears.
std::vector<byte_range> ranges_without(const std::vector<byte_range>& ranges, byte_range hole) {
  std::vector<byte_range> out;
  const uint64_t hole_end = hole.offset + hole.length;
  for (const byte_range& r : ranges) {
    const uint64_t end = r.offset + r.length;
    if (hole.length == 0 || end <= hole.offset || r.offset >= hole_end) {
      out.push_back(r);
      continue;
    }
    if (r.offset < hole.offset) out.push_back({r.offset, hole.offset - r.offset});
    if (end > hole_end) out.push_back({hole_end, end - hole_end});
  }
  return out;
}

// Runs in sequence and stops at the first failure: the gaps, then the info partition, then the
// header area. `keep` is cut out of the gaps alone and does not shield anything inside a
// partition.
int zero_outside_payload(const char* root, const char* info, const char* data,
                         uint64_t header_bytes, byte_range keep) {
  std::optional<byte_range> first = partition_extent(root, 1), second = partition_extent(root, 2);
  uint64_t disk_bytes = device_size(root);
  if (!first || !second || disk_bytes == 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "the partitions of %s cannot be measured", root);
    return -1;
  }
  // The zeros written through the partition devices land where the table
  // says only when these are its partitions.
  if (device_size(info) != first->length || device_size(data) != second->length) {
    y_log_message(Y_LOG_LEVEL_ERROR,
                  "%s and %s are not the partitions 1 and 2 that the table of %s holds", info,
                  data, root);
    return -1;
  }
  auto nothing = [](uint64_t, uint64_t) {};
  // Each through the device that is written next, so that no cache of it
  // keeps the old bytes.
  int r = overwrite_ranges(
      root, ranges_without(gaps_between_partitions(disk_bytes, *first, *second), keep), nothing);
  if (r == 0) r = overwrite_ranges(info, {{0, first->length}}, nothing);
  // None: the header is written whole (and the container may be active).
  if (r == 0 && header_bytes > 0) {
    // Clipped to the partition, because overwrite_ranges refuses a range that reaches past the
    // device's end.
    r = overwrite_ranges(data, {{0, std::min(header_bytes, second->length)}}, nothing);
  }
  return r;
}

// A strict reader with three phases: lines of the form "name = number", then the heading "agno
// agbno len" with one extent a line, then a line starting with "from", after which the rest is
// ignored. Any other line gives nullopt, since a misread map would mean zeros over live data.
std::optional<std::vector<byte_range>> xfs_unused_ranges(std::string_view output,
                                                         uint64_t device_bytes) {
  // The keys are views into the caller's text, which stays in place while `output` moves forward
  // over it.
  std::map<std::string_view, uint64_t> geometry;
  struct extent {
    uint64_t group, block, length;
  };
  std::vector<extent> extents;
  enum { before_extents, in_extents, after_extents } part = before_extents;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    std::vector<std::string_view> words = words_of(line);
    if (words.empty()) continue;
    if (part == after_extents) continue;  // the histogram
    if (part == before_extents && words.size() == 3 && words[1] == "=") {
      std::optional<uint64_t> value = decimal(words[2]);
      // A name given twice fails the insertion and rejects the text, as it would be unclear which
      // value holds.
      if (!value || !geometry.emplace(words[0], *value).second) return std::nullopt;
    } else if (part == before_extents && words == std::vector<std::string_view>{"agno", "agbno", "len"}) {
      part = in_extents;
    } else if (part == in_extents && words.size() == 3) {
      std::optional<uint64_t> group = decimal(words[0]), block = decimal(words[1]),
                              length = decimal(words[2]);
      if (!group || !block || !length) return std::nullopt;
      extents.push_back({*group, *block, *length});
    } else if (part == in_extents && !words.empty() && words[0] == "from") {
      part = after_extents;
    } else {
      return std::nullopt;
    }
  }
  // The heading must have come, but extents need not: a full filesystem has none. Exactly five
  // values, together with the lookup of the five names below, rule out extra ones.
  if (part == before_extents || geometry.size() != 5) return std::nullopt;
  for (const char* name : {"agblocks", "agcount", "blocksize", "sectsize", "dblocks"}) {
    if (geometry.count(name) == 0) return std::nullopt;
  }
  uint64_t group_blocks = geometry["agblocks"], groups = geometry["agcount"],
           block_size = geometry["blocksize"], sector_size = geometry["sectsize"],
           blocks = geometry["dblocks"];
  if (group_blocks == 0 || groups == 0 || blocks == 0 || !power_of_two(block_size) ||
      block_size < 512 || block_size > 65536 || !power_of_two(sector_size) || sector_size < 512 ||
      sector_size > block_size) {
    return std::nullopt;
  }
  std::optional<uint64_t> fs_bytes = mul_add(blocks, block_size);
  std::optional<uint64_t> group_capacity = mul_add(groups, group_blocks);
  // The last group may be shorter than the others but not empty. With 4 groups of 1000 blocks,
  // 3500 blocks pass, while 3000 would fill only 3 groups and 4001 would not fit. The capacity is
  // tested first, so the product in the last comparison cannot overflow.
  if (!fs_bytes || *fs_bytes > device_bytes || !group_capacity || blocks > *group_capacity ||
      blocks <= (groups - 1) * group_blocks) {
    return std::nullopt;
  }

  std::vector<byte_range> ranges;
  for (const extent& e : extents) {
    // An extent has to stay inside its own group, again compared by subtraction.
    if (e.group >= groups || e.length == 0 || e.block >= group_blocks ||
        e.length > group_blocks - e.block) {
      return std::nullopt;
    }
    uint64_t first = e.group * group_blocks + e.block;  // below dblocks <= groups * agblocks
    // Catches what the group test cannot see in a short last group: with 3500 blocks, block 400 of
    // group 3 is block 3400, and a length of 200 exceeds the 100 left. Passing also bounds the
    // byte products below by fs_bytes.
    if (first > blocks || e.length > blocks - first) return std::nullopt;
    ranges.push_back({first * block_size, e.length * block_size});
  }
  // Superblock, AGF, AGI and AGFL take one sector each; the rest of the
  // group's first block is never written.
  if (4 * sector_size < block_size) {
    // With sectors of 512 and blocks of 4096 bytes, bytes 2048 to 4095 of each group's first block
    // are added. With 4096-byte sectors the headers need more than that block, and nothing is.
    for (uint64_t group = 0; group < groups; ++group) {
      ranges.push_back({group * group_blocks * block_size + 4 * sector_size,
                        block_size - 4 * sector_size});
    }
  }
  // Empty when the filesystem fills the device; merged_ranges then drops it.
  ranges.push_back({*fs_bytes, device_bytes - *fs_bytes});
  return merged_ranges(std::move(ranges));
}

// Skipping 15 bytes of {0,10}, {20,10} uses up the first range, takes the remaining 5 from the
// second and leaves {25,5}. From then on `bytes` is 0 and later ranges pass whole.
std::vector<byte_range> ranges_after(const std::vector<byte_range>& ranges, uint64_t bytes) {
  std::vector<byte_range> out;
  for (const byte_range& r : ranges) {
    if (bytes >= r.length) {
      bytes -= r.length;
      continue;
    }
    out.push_back({r.offset + bytes, r.length - bytes});
    bytes = 0;
  }
  return out;
}

// Parses the map completely before the first write. The filesystem must stay unmounted throughout,
// or blocks listed as free could be taken into use and then zeroed.
int overwrite_unused_container_space(const char* mapped_device, const byte_progress& progress,
                                     overwrite_resume resume) {
  int r = command_step({.failure = "reading the free-space map failed"},
                       "xfs_db -r %s %s > %s", xfs_unused_space_commands, mapped_device,
                       free_space_map_path);
  if (r != 0) return r;
  // A file that cannot be read becomes empty text, which xfs_unused_ranges rejects because the
  // heading is absent.
  std::string output = read_file(free_space_map_path).value_or("");
  remove(free_space_map_path);
  uint64_t bytes = device_size(mapped_device);
  std::optional<std::vector<byte_range>> ranges = xfs_unused_ranges(output, bytes);
  if (bytes == 0 || !ranges) {
    y_log_message(Y_LOG_LEVEL_ERROR, "the free-space map of %s cannot be read", mapped_device);
    return -1;
  }
  uint64_t total = 0;
  for (const byte_range& range : *ranges) total += range.length;
  // Only a map that is the one the earlier run read: the same total.
  uint64_t skipped = resume.total == total && resume.overwritten <= total ? resume.overwritten : 0;
  if (skipped != 0) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "%lu of %lu unused bytes of %s were overwritten before",
                  static_cast<unsigned long>(skipped), static_cast<unsigned long>(total),
                  mapped_device);
  }
  auto start = std::chrono::steady_clock::now();
  // The inner run counts from 0 over the remaining bytes only. With 40 of 100 bytes skipped, its
  // first report of 0 is passed on as 40 of 100 and its last, 60, as 100 of 100.
  r = overwrite_ranges(mapped_device, ranges_after(*ranges, skipped),
                       [&](uint64_t done, uint64_t) { progress(skipped + done, total); });
  if (r != 0) return r;
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  y_log_message(Y_LOG_LEVEL_DEBUG, "overwrote %lu unused bytes of %lu in %s in %.1f s",
                static_cast<unsigned long>(total), static_cast<unsigned long>(bytes),
                mapped_device, seconds.count());
  return 0;
}
