#include "service/conversion/direct_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/c_holder.h"
#include "service/conversion/tree_copy.h"  // open_for_flags

namespace {

using aligned_buffer = c_holder<char, free>;

// A piece of the file to copy: offsets into both files. `length` is what
// the source holds there; the write is rounded up to the alignment, which
// only the piece at the end of the file can need.
struct piece {
  off_t offset;
  size_t length;
};

off_t round_down(off_t value) { return value / direct_copy_alignment * direct_copy_alignment; }
off_t round_up(off_t value) { return round_down(value + direct_copy_alignment - 1); }

std::string failure(const std::string& what, int error) { return what + ": " + strerror(error); }

// The data of `fd` (size `size`) as aligned pieces of at most a chunk,
// from SEEK_DATA and SEEK_HOLE. A filesystem that cannot tell its holes is
// all data. Holes shorter than the alignment are copied as zeroes.
int data_pieces(int fd, off_t size, std::vector<piece>& pieces, std::string& detail) {
  std::vector<std::pair<off_t, off_t>> runs;
  for (off_t at = 0; at < size;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;
    if (data < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP) {
        detail = failure("cannot find its data", errno);
        return -errno;
      }
      runs.assign(1, {0, size});
      break;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      detail = failure("cannot find its holes", errno);
      return -errno;
    }
    off_t from = round_down(data), to = std::min(round_up(hole), round_up(size));
    if (!runs.empty() && from <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, to);
    } else {
      runs.emplace_back(from, to);
    }
    at = hole;
  }
  for (auto [from, to] : runs) {
    for (off_t at = from; at < to; at += direct_copy_chunk_bytes) {
      off_t end = std::min<off_t>(to, at + direct_copy_chunk_bytes);
      pieces.push_back({at, static_cast<size_t>(std::min(end, size) - at)});
    }
  }
  return 0;
}

// One lane of the copy: takes the next piece, reads it into its own
// buffer and writes it, until the pieces or the other lane's luck run out.
struct copy_lanes {
  int from, to;
  const std::vector<piece>& pieces;
  std::atomic<size_t> next{0};
  std::atomic<int> error{0};
  std::atomic<bool> reading_failed{false};

  void fail(int e, bool reading) {
    int expected = 0;
    if (error.compare_exchange_strong(expected, e)) reading_failed = reading;
  }

  void run() {
    aligned_buffer buffer(static_cast<char*>(aligned_alloc(direct_copy_alignment, direct_copy_chunk_bytes)));
    if (!buffer) return fail(ENOMEM, true);
    for (size_t i; error == 0 && (i = next++) < pieces.size();) {
      const piece& p = pieces[i];
      // Read as written: whole blocks, the last one cut short by the end.
      size_t length = static_cast<size_t>(round_up(static_cast<off_t>(p.length)));
      size_t got = 0;
      while (got < p.length) {
        ssize_t n = pread(from, buffer.get() + got, length - got, p.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n == 0 ? EIO : errno, true);  // 0: it shrank while copied
        got += static_cast<size_t>(n);
      }
      memset(buffer.get() + p.length, 0, length - p.length);
      for (size_t put = 0; put < length;) {
        ssize_t n = pwrite(to, buffer.get() + put, length - put, p.offset + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n == 0 ? EIO : errno, false);
        put += static_cast<size_t>(n);
      }
    }
  }
};

int copy_data(int from, int to, off_t size, std::string& detail) {
  std::vector<piece> pieces;
  if (int r = data_pieces(from, size, pieces, detail); r != 0) return r;
  // The size first: the writes then land inside the file, where xfs lets
  // two direct writes run at once, and a hole at the end stays one.
  if (ftruncate(to, size) != 0) {
    detail = failure("cannot set its size", errno);
    return -errno;
  }
  copy_lanes lanes{.from = from, .to = to, .pieces = pieces};
  if (pieces.size() > 1) {
    try {
      std::thread other([&lanes] { lanes.run(); });
      lanes.run();
      other.join();
    } catch (const std::system_error&) {
      lanes.run();  // no second thread: one write at a time
    }
  } else {
    lanes.run();
  }
  if (int e = lanes.error; e != 0) {
    detail = failure(lanes.reading_failed ? "cannot read it" : "cannot write it", e);
    return -e;
  }
  // The last piece was written up to the alignment.
  if (size % static_cast<off_t>(direct_copy_alignment) != 0 && ftruncate(to, size) != 0) {
    detail = failure("cannot set its size", errno);
    return -errno;
  }
  return 0;
}

// Every extended attribute of `from` (of every namespace: ACLs, file
// capabilities, security labels, trusted.* and user.* ones) onto `to`.
int copy_extended_attributes(int from, int to, std::string& detail) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = flistxattr(from, nullptr, 0);
    if (n < 0 && errno == ENOTSUP) return 0;  // nothing to keep
    if (n < 0) break;
    names.resize(static_cast<size_t>(n));
    n = n == 0 ? 0 : flistxattr(from, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      std::vector<char> value;
      for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        ssize_t length;
        do {
          length = fgetxattr(from, name, nullptr, 0);
          if (length < 0) break;
          value.resize(static_cast<size_t>(length));
          length = length == 0 ? 0 : fgetxattr(from, name, value.data(), value.size());
        } while (length < 0 && errno == ERANGE);
        if (length < 0) {
          detail = failure(std::string("cannot read its extended attribute ") + name, errno);
          return -errno;
        }
        if (fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) != 0) {
          detail = failure(std::string("cannot keep its extended attribute ") + name, errno);
          return -errno;
        }
      }
      return 0;
    }
    if (errno != ERANGE) break;  // ERANGE: the list grew between the calls
  }
  detail = failure("cannot list its extended attributes", errno);
  return -errno;
}

int copy_attributes(int from, int to, const struct stat& st, std::string& detail) {
  // The owner before the mode: a chown clears setuid and setgid bits.
  if (fchown(to, st.st_uid, st.st_gid) != 0) {
    detail = failure("cannot set its owner", errno);
    return -errno;
  }
  if (fchmod(to, st.st_mode & 07777) != 0) {
    detail = failure("cannot set its mode", errno);
    return -errno;
  }
  // After the chown, which drops a file capability, and after the mode,
  // which an access ACL's mask would otherwise be overwritten by.
  if (int r = copy_extended_attributes(from, to, detail); r != 0) return r;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(to, times) != 0) {
    detail = failure("cannot set its times", errno);
    return -errno;
  }
  return 0;
}

// Creates the directories of `relative`'s parent below `target` that are
// missing; `made` remembers those known to exist.
int make_parents(const std::string& target, const std::string& relative, std::set<std::string>& made,
                 std::string& detail) {
  for (size_t slash = relative.find('/', 1); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::string directory = relative.substr(0, slash);
    if (made.count(directory) != 0) continue;
    if (mkdir((target + directory).c_str(), 0700) != 0 && errno != EEXIST) {
      detail = failure("cannot create the directory " + directory, errno);
      return -errno;
    }
    made.insert(directory);
  }
  return 0;
}

// Sets O_DIRECT on `fd`, unless its filesystem has no direct I/O (tmpfs
// before Linux 6.6, ramfs: EINVAL), which then serves the same reads and
// writes through its cache. 0 or a negative errno.
int without_cache(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -errno;
  if (fcntl(fd, F_SETFL, flags | O_DIRECT) != 0 && errno != EINVAL) return -errno;
  return 0;
}

}  // namespace

bool copied_directly(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= direct_copy_least_bytes;
}

int copy_file_direct(const std::string& source, const std::string& target, const std::string& name,
                     std::string& detail) {
  unique_fd from = open_for_flags(source);
  struct stat st;
  if (!from || fstat(from.get(), &st) != 0) {
    detail = failure("cannot open " + name, errno);
    return -errno;
  }
  if (!S_ISREG(st.st_mode)) {
    detail = "cannot copy " + name + ": not a regular file";
    return -EINVAL;
  }
  // Read past the cache too: the copy in memory is in RAM already, and
  // the initrd has little to spare for a second copy of its large files.
  if (int r = without_cache(from.get()); r != 0) {
    detail = failure("cannot open " + name + " for direct reads", -r);
    return r;
  }
  // Created for writing only, by its owner alone until its attributes are
  // the original's.
  unique_fd to(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) {
    detail = failure("cannot create " + name, errno);
    return -errno;
  }
  if (int r = without_cache(to.get()); r != 0) {
    detail = failure("cannot open " + name + " for direct writes", -r);
    return r;
  }
  std::string what;
  int r = copy_data(from.get(), to.get(), st.st_size, what);
  if (r == 0) r = copy_attributes(from.get(), to.get(), st, what);
  if (r == 0 && close_fd(to) != 0) {
    r = -errno;
    what = failure("cannot write it", errno);
  }
  if (r != 0) detail = "cannot copy " + name + ": " + what;
  return r;
}

int copy_large_files(const char* source, const char* target, std::string& detail) {
  namespace fs = std::filesystem;
  std::string from = source, to = target;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  std::set<std::string> made;
  std::error_code error;
  fs::recursive_directory_iterator it(from, error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string& path = it->path().native();
    std::string relative = path.substr(from.size());
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      detail = failure("cannot read " + relative, errno);
      return -errno;
    }
    if (!copied_directly(st)) continue;
    if (int r = make_parents(to, relative, made, detail); r != 0) return r;
    if (int r = copy_file_direct(path, to + relative, relative, detail); r != 0) return r;
  }
  if (error) {
    detail = "cannot read the tree at " + from + ": " + error.message();
    return error.value() > 0 ? -error.value() : -EIO;
  }
  return 0;
}
