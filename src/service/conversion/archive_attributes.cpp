/*
 * Writes the file flags and sockets of a tree as text lines, and puts such lines back onto an
 * unpacked tree. Collecting walks the tree and appends a line for each socket and for each file or
 * directory with something worth keeping. Applying first parses the whole list, then makes the
 * sockets, then sets the flags, reaching each path through a descriptor of the tree's root.
 * Escaping and parsing mirror each other, so a change to the line format has to be made on both
 * sides.
 */
#include "service/conversion/archive_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/c_holder.h"
#include "service/conversion/tree_copy.h"

namespace {

// What the filesystem says about itself; no call sets them.
constexpr unsigned int derived_flags = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

// The percent sign is escaped as well, or a name that holds "%0a" itself would come back with a
// newline. Such a name "a%0a" becomes "a%250a" and is read back as "a%0a".
std::string escaped(std::string_view path) {
  std::string text;
  for (char c : path) {
    if (c == '%') {
      text += "%25";
    } else if (c == '\n') {
      text += "%0a";
    } else {
      text += c;
    }
  }
  return text;
}

// Accepts just the two sequences that escaped() writes; "%0A", or a "%2" cut off at the end, makes
// it return false with `path` partly filled.
bool unescaped(std::string_view text, std::string& path) {
  path.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path += text[i];
    } else if (text.substr(i, 3) == "%25") {
      path += '%';
      i += 2;
    } else if (text.substr(i, 3) == "%0a") {
      path += '\n';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// `relative` below `root`, never through a link nor out of the tree.
unique_fd open_beneath(int root, const std::string& relative, int flags) {
  // The structure starts zeroed because openat2 refuses a non-zero mode when no file is to be
  // created.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return unique_fd(static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

// apply_archive_attributes uses the numbers by position: mode, uid, gid, seconds and nanoseconds
// for a socket; flags, project id and the two extent sizes for a flags line.
struct line_fields {
  std::string kind;
  std::vector<uint64_t> numbers;
  std::string path;
};

// Takes the kind, then `count` numbers with one space after each, and leaves the rest as the path,
// which may therefore hold spaces. "socket 755 0 0 1700000000 5 ./run/x" with count 5 gives the
// mode as octal 755 and the path "./run/x". An overflowing or signed number makes the line
// invalid.
bool parse_line(std::string_view line, size_t count, line_fields& fields) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  fields.kind = std::string(line.substr(0, space));
  line.remove_prefix(space + 1);
  fields.numbers.clear();
  for (size_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    int base = fields.kind == "socket" && i == 0 ? 8 : 10;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value, base);
    if (error != std::errc() || end == line.data() || end == line.data() + line.size() || *end != ' ') {
      return false;
    }
    fields.numbers.push_back(value);
    line.remove_prefix(static_cast<size_t>(end - line.data()) + 1);
  }
  // Checked after unescaping, on the path that will really be opened. Only a whole component ".."
  // is refused; a name such as "a..b" passes.
  if (!unescaped(line, fields.path) || fields.path.empty() || fields.path[0] == '/') return false;
  for (const auto& part : std::filesystem::path(fields.path)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

int collect_archive_attributes(const char* root, std::string& lines, std::string& detail) {
  namespace fs = std::filesystem;
  lines.clear();
  const std::string base = root;
  auto note = [&](const std::string& path, const struct stat& st) {
    // With the root /mnt/x, the file /mnt/x/etc/a is noted as "./etc/a" and the root itself as
    // ".".
    const std::string relative = path.size() > base.size() ? "." + path.substr(base.size()) : ".";
    if (S_ISSOCK(st.st_mode)) {
      char text[128];
      snprintf(text, sizeof text, "socket %o %u %u %lld %ld ", st.st_mode & 07777, st.st_uid,
               st.st_gid, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
      lines += text + escaped(relative) + "\n";
      return 0;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    unique_fd fd = open_for_flags(path);
    struct fsxattr attr {};
    if (!fd) return -errno;
    if (ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0) {
      // A filesystem that does not know this call has no such flags to lose, so the file is passed
      // over instead of failing the collection.
      return errno == ENOTTY || errno == EOPNOTSUPP ? 0 : -errno;
    }
    // Without this mask, a file whose only mark is having extended attributes would get a line of
    // its own.
    attr.fsx_xflags &= ~derived_flags;
    if (attr.fsx_xflags == 0 && attr.fsx_projid == 0 && attr.fsx_extsize == 0 &&
        attr.fsx_cowextsize == 0) {
      return 0;
    }
    lines += "flags " + std::to_string(attr.fsx_xflags) + " " + std::to_string(attr.fsx_projid) +
             " " + std::to_string(attr.fsx_extsize) + " " + std::to_string(attr.fsx_cowextsize) +
             " " + escaped(relative) + "\n";
    return 0;
  };
  struct stat st;
  if (lstat(root, &st) != 0 || note(base, st) != 0) {
    detail = std::string("cannot read the file flags of ") + root + ": " + strerror(errno);
    return -errno;
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const std::string& path = it->path().native();
    int r = lstat(path.c_str(), &st) != 0 ? -errno : note(path, st);
    if (r != 0) {
      detail = "cannot read the file flags of " + path + ": " + strerror(-r);
      return r;
    }
  }
  // A failed step of the walk also ends the loop, so only this check tells a broken walk from a
  // finished one.
  if (error) {
    detail = "cannot read the tree at " + base + ": " + error.message();
    return error.value() > 0 ? -error.value() : -EIO;
  }
  return 0;
}

int apply_archive_attributes(const char* root, std::string_view lines, std::string& detail) {
  unique_fd top(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    detail = std::string("cannot open ") + root + ": " + strerror(errno);
    return -errno;
  }
  // Every line is parsed before the tree is changed, so a malformed line anywhere in the list
  // returns -EBADMSG with nothing half applied.
  std::vector<line_fields> sockets, flags;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (line.empty()) continue;
    line_fields fields;
    bool ok = line.starts_with("socket ") ? parse_line(line, 5, fields)
              : line.starts_with("flags ") ? parse_line(line, 4, fields)
                                           : false;
    if (!ok) {
      detail = "the archive's list of file flags and sockets has a line that is not understood: " +
               std::string(line.substr(0, 200));
      return -EBADMSG;
    }
    (fields.kind == "socket" ? sockets : flags).push_back(std::move(fields));
  }
  auto failed = [&detail](const std::string& path, const char* what) {
    // Saved first, since building the text may change errno.
    int error = errno;
    detail = "cannot " + std::string(what) + " " + path + ": " + strerror(error);
    return -error;
  };
  for (const line_fields& s : sockets) {
    const std::filesystem::path path(s.path);
    const std::string name = path.filename();
    // "./run/x" splits into the directory "./run" and the name "x"; a bare "x" has an empty
    // parent, which stands for the root itself.
    unique_fd parent = open_beneath(top.get(), path.parent_path().empty() ? "." : path.parent_path().native(),
                                    O_RDONLY | O_DIRECTORY);
    struct stat before;
    if (!parent || fstat(parent.get(), &before) != 0) return failed(s.path, "find the directory of");
    const mode_t mode = static_cast<mode_t>(s.numbers[0] & 07777);
    // Only the modification time was recorded, so the access time is left as it is.
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(s.numbers[3]), static_cast<long>(s.numbers[4])}};
    if (mknodat(parent.get(), name.c_str(), S_IFSOCK | mode, 0) != 0) return failed(s.path, "make the socket");
    // The mode is set again because the umask may have cut the one given to mknodat, and after the
    // owner because a change of owner can clear the set-id bits.
    if (fchownat(parent.get(), name.c_str(), static_cast<uid_t>(s.numbers[1]),
                 static_cast<gid_t>(s.numbers[2]), AT_SYMLINK_NOFOLLOW) != 0 ||
        fchmodat(parent.get(), name.c_str(), mode, 0) != 0 ||
        utimensat(parent.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return failed(s.path, "set the owner, mode and time of");
    }
    // The new entry changed its directory's times, which tar had set.
    struct timespec directory_times[2] = {before.st_atim, before.st_mtim};
    if (futimens(parent.get(), directory_times) != 0) return failed(s.path, "keep the times of the directory of");
  }
  // Immutable and append-only last: nothing changes such a file afterwards.
  for (bool locking : {false, true}) {
    for (const line_fields& f : flags) {
      const unsigned int wanted = static_cast<unsigned int>(f.numbers[0]);
      // The list is gone through twice: lines with neither flag are applied in the first round and
      // skipped in the second, and the others the reverse.
      const bool locks = (wanted & (FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND)) != 0;
      if (locks != locking) continue;
      // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO; the type check
      // below then refuses it.
      unique_fd fd = open_beneath(top.get(), f.path, O_RDONLY | O_NONBLOCK);
      struct stat st;
      if (!fd || fstat(fd.get(), &st) != 0) return failed(f.path, "open");
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // failed() takes its error from errno, which the successful fstat has not set.
        errno = EOPNOTSUPP;
        return failed(f.path, "set file flags on");
      }
      struct fsxattr attr {};
      if (ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0) return failed(f.path, "read the flags of");
      // The derived bits stay as the file has them now; the others come from the line, so a flag
      // missing there is cleared.
      attr.fsx_xflags = (attr.fsx_xflags & derived_flags) | (wanted & ~derived_flags);
      attr.fsx_projid = static_cast<uint32_t>(f.numbers[1]);
      attr.fsx_extsize = static_cast<uint32_t>(f.numbers[2]);
      attr.fsx_cowextsize = static_cast<uint32_t>(f.numbers[3]);
      if (ioctl(fd.get(), FS_IOC_FSSETXATTR, &attr) != 0) return failed(f.path, "set the flags of");
    }
  }
  return 0;
}
