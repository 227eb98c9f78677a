/*
 * Walks the expected tree and holds each of its entries against the one at the same path in the
 * actual tree, stopping at the first difference. compare_trees checks the root and then everything
 * below it with same_entry, which goes from metadata to contents; same_contents compares the
 * expected file's data ranges and hands its holes to zeroes. One buffers object serves the whole
 * walk, because its set of inodes has to outlast the single entry. The byte count and the text of
 * a difference are passed down by reference.
 */
#include "service/conversion/copy_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/c_holder.h"

namespace {

constexpr size_t chunk = size_t{1} << 20;

// `a` takes the expected file's bytes and `b` the actual one's. zeroes uses only `b`.
struct buffers {
  std::vector<char> a = std::vector<char>(chunk), b = std::vector<char>(chunk);
  // Files with more than one link whose contents were compared: the other
  // names read the same inode again.
  std::set<std::pair<dev_t, ino_t>> linked;
};

// Reads exactly `count` bytes at `offset`; false on an error or a short file.
bool read_exactly(int fd, char* into, size_t count, off_t offset) {
  // pread may return less than asked, so the remainder is requested again. A return of 0 before
  // `count` is reached means the file ends early.
  while (count > 0) {
    ssize_t got = pread(fd, into, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

std::string at_byte(const char* what, off_t offset) {
  return std::string(what) + " at byte " + std::to_string(offset);
}

// [from, to) of `fd` reads as zeroes; its holes are skipped.
bool zeroes(int fd, off_t from, off_t to, buffers& buf, std::string& what, uint64_t& bytes) {
  off_t at = from;
  while (at < to) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= to) return true;  // ENXIO: holes up to the end
    off_t hole = std::min(lseek(fd, data, SEEK_HOLE), to);
    // A failed SEEK_HOLE gives -1, which std::min keeps; the rest of the range then counts as data
    // and is read, not skipped.
    if (hole <= data) hole = to;
    for (off_t pos = data; pos < hole;) {
      size_t count = static_cast<size_t>(std::min<off_t>(hole - pos, chunk));
      if (!read_exactly(fd, buf.b.data(), count, pos)) {
        what = at_byte("it cannot be read", pos);
        return false;
      }
      bytes += count;
      auto nonzero = std::find_if(buf.b.begin(), buf.b.begin() + static_cast<long>(count),
                                  [](char c) { return c != 0; });
      if (nonzero != buf.b.begin() + static_cast<long>(count)) {
        what = at_byte("its contents differ", pos + (nonzero - buf.b.begin()));
        return false;
      }
      pos += static_cast<off_t>(count);
    }
    at = hole;
  }
  return true;
}

// The contents of two regular files of `size` bytes; the data of
// `expected` is compared, its holes must read as zeroes in `actual`.
bool same_contents(int expected, int actual, off_t size, buffers& buf, std::string& what,
                   uint64_t& bytes) {
  off_t at = 0;
  while (at < size) {
    off_t data = lseek(expected, at, SEEK_DATA);
    // SEEK_DATA fails when only a hole is left, so that tail goes to zeroes. With size 12288 and
    // data at 4096 to 8192: zeroes checks 0 to 4096, the data is compared, then zeroes checks 8192
    // to 12288.
    if (data < 0) data = size;
    if (!zeroes(actual, at, data, buf, what, bytes)) return false;
    if (data >= size) return true;
    off_t hole = lseek(expected, data, SEEK_HOLE);
    if (hole <= data || hole > size) hole = size;
    for (off_t pos = data; pos < hole;) {
      size_t count = static_cast<size_t>(std::min<off_t>(hole - pos, chunk));
      if (!read_exactly(expected, buf.a.data(), count, pos)) {
        what = at_byte("the copy in memory cannot be read", pos);
        return false;
      }
      if (!read_exactly(actual, buf.b.data(), count, pos)) {
        what = at_byte("it cannot be read", pos);
        return false;
      }
      bytes += count;
      if (memcmp(buf.a.data(), buf.b.data(), count) != 0) {
        // memcmp tells only that the chunks differ; mismatch finds where. Index 10 in the chunk at
        // 1048576 is reported as byte 1048586.
        auto [a, b] = std::mismatch(buf.a.begin(), buf.a.begin() + static_cast<long>(count),
                                    buf.b.begin());
        what = at_byte("its contents differ", pos + (a - buf.a.begin()));
        return false;
      }
      pos += static_cast<off_t>(count);
    }
    at = hole;
  }
  return true;
}

// With an error code passed, a failed read yields an empty string instead of throwing.
std::string link_target(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).native();
}

// One entry; `what` says how it differs.
bool same_entry(const std::string& expected, const std::string& actual, buffers& buf,
                std::string& what, uint64_t& bytes) {
  struct stat e, a;
  if (lstat(expected.c_str(), &e) != 0) {
    what = std::string("the copy in memory cannot be read: ") + strerror(errno);
    return false;
  }
  if (lstat(actual.c_str(), &a) != 0) {
    what = std::string("it is missing on the disk: ") + strerror(errno);
    return false;
  }
  // st_mode holds type and permissions together, so from here on a type test on `e` holds for `a`
  // too.
  if (e.st_mode != a.st_mode) return what = "its type or mode differs", false;
  if (e.st_uid != a.st_uid || e.st_gid != a.st_gid) return what = "its owner differs", false;
  // A directory's size and link count depend on the filesystem, so they are not compared.
  if (S_ISDIR(e.st_mode)) return true;
  if (e.st_nlink != a.st_nlink) return what = "its number of hard links differs", false;
  if ((S_ISCHR(e.st_mode) || S_ISBLK(e.st_mode)) && e.st_rdev != a.st_rdev) {
    return what = "its device numbers differ", false;
  }
  // Must precede the contents: same_contents takes one size for both files.
  if (e.st_size != a.st_size) {
    what = "its size differs (" + std::to_string(a.st_size) + " bytes, not " +
           std::to_string(e.st_size) + ")";
    return false;
  }
  if (S_ISLNK(e.st_mode) && link_target(expected) != link_target(actual)) {
    return what = "its link target differs", false;
  }
  // Also keeps FIFOs and devices from being opened; opening a FIFO for reading would block without
  // a writer.
  if (!S_ISREG(e.st_mode) || e.st_size == 0) return true;
  // insert reports false for an inode already in the set. Of three names, the first is compared
  // and the other two pass on their metadata.
  if (e.st_nlink > 1 && !buf.linked.insert({e.st_dev, e.st_ino}).second) return true;
  unique_fd ef(open(expected.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  unique_fd af(open(actual.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!ef) return what = std::string("the copy in memory cannot be opened: ") + strerror(errno), false;
  if (!af) return what = std::string("it cannot be opened: ") + strerror(errno), false;
  bool same = same_contents(ef.get(), af.get(), e.st_size, buf, what, bytes);
  // What was read from the disk is not kept in the initrd's memory.
  (void)posix_fadvise(af.get(), 0, 0, POSIX_FADV_DONTNEED);
  return same;
}

}  // namespace

int compare_trees(const char* expected, const char* actual, tree_difference& difference,
                  tree_comparison& counted) {
  namespace fs = std::filesystem;
  counted = {};
  auto buf = std::make_unique<buffers>();
  std::string what;
  // The iterator below yields only what is under the root, never the root itself.
  if (!same_entry(expected, actual, *buf, what, counted.bytes)) {
    difference = {"", what};
    return -EIO;
  }
  ++counted.entries;
  std::error_code error;
  const fs::path root(expected);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Derived from the text of the paths: with `expected` "/a", the entry "/a/etc/fstab" gives
    // "etc/fstab".
    const std::string relative = it->path().lexically_relative(root).native();
    if (!same_entry(it->path().native(), std::string(actual) + "/" + relative, *buf, what,
                    counted.bytes)) {
      difference = {relative, what};
      return -EIO;
    }
    ++counted.entries;
  }
  // A failed increment also ends the loop, so reaching the end does not alone prove that the whole
  // tree was seen.
  if (error) return -(error.value() != 0 ? error.value() : EIO);
  return 0;
}
