/*
 * Copies a tree in three passes whose order matters: large files directly, then GNU cp around
 * them, then the file flags that cp leaves out. Flags come last because an immutable or
 * append-only file could no longer be filled or given its attributes. A pass that fails ends the
 * copy, and its message is left in `detail`. The flag pass walks the source, repeats each entry's
 * flags at the same relative path in the target, and gathers refusals instead of stopping at the
 * first, so that one run names as many files as the message has room for.
 */
#include "service/conversion/tree_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/c_holder.h"
#include "service/conversion/direct_copy.h"

extern char** environ;

namespace {

using spawn_actions_holder =
    c_holder<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy>;

// What cp may say before the rest is cut: enough for every line of a tree
// whose attributes all fail.
constexpr size_t most_message_bytes = 64 * 1024;
// Files named in a refusal; the rest are counted.
constexpr size_t most_named_files = 10;

// Only what the filesystem says about itself: the inode has extended
// attributes, or preallocated blocks. No call sets them.
constexpr unsigned int derived_flags = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

// Runs `argv` (a path first, no shell) and returns its raw wait status;
// what it writes to standard error goes into `errors`.
int run_collecting_errors(const std::vector<const char*>& argv, std::string& errors) {
  // A file in memory rather than a pipe: the child can write any amount without blocking on a
  // reader, so it is waited for first and its messages are read afterwards.
  unique_fd capture(memfd_create("vessmark-copy-messages", MFD_CLOEXEC));
  if (!capture) {
    errors = std::string("cannot run ") + argv[0] + ": " + strerror(errno);
    return -errno;
  }
  posix_spawn_file_actions_t actions;
  if (int r = posix_spawn_file_actions_init(&actions); r != 0) {
    errors = std::string("cannot run ") + argv[0] + ": " + strerror(r);
    return -r;
  }
  spawn_actions_holder actions_holder(&actions);
  posix_spawn_file_actions_adddup2(&actions, capture.get(), STDERR_FILENO);
  std::vector<char*> arguments;
  for (const char* argument : argv) arguments.push_back(const_cast<char*>(argument));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  if (int r = posix_spawn(&pid, argv[0], &actions, nullptr, arguments.data(), environ); r != 0) {
    errors = std::string("cannot run ") + argv[0] + ": " + strerror(r);
    return -r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      errors = std::string("cannot wait for ") + argv[0] + ": " + strerror(errno);
      return -errno;
    }
  }
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so the
  // offset now stands at the end of the messages; pread reads from 0 regardless.
  std::string text(most_message_bytes, '\0');
  ssize_t got = pread(capture.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  errors = std::move(text);
  // The raw status is positive for a failed child (exit code 1 gives 256), which keeps it apart
  // from the negative errno values returned above.
  return status;
}


struct flag_copy {
  std::string source{}, target{};
  std::set<std::pair<dev_t, ino_t>> done{};  // hard links: each inode once
  std::vector<std::string> refused{};
  size_t refused_count = 0;
  int first_error = 0;

  // Counts every refusal but keeps the text of the first ten: with 12 refused files, ten are named
  // and the answer ends in "and 2 more". The first error becomes the return value of the whole
  // pass.
  void refuse(const std::string& relative, const std::string& why, int error) {
    if (first_error == 0) first_error = error;
    if (refused.size() < most_named_files) refused.push_back((relative.empty() ? "/" : relative) + " (" + why + ")");
    ++refused_count;
  }

  // `relative` is empty for the root of the tree and otherwise begins with "/", as it is appended
  // directly to both `source` and `target`; `source` must therefore come without a trailing slash.
  void copy(const std::string& relative, const struct stat& st) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      check_other(relative);
      return;
    }
    unique_fd from = open_for_flags(source + relative);
    if (!from) return refuse(relative, std::string("cannot open it: ") + strerror(errno), errno);
    struct fsxattr wanted {};
    if (ioctl(from.get(), FS_IOC_FSGETXATTR, &wanted) != 0) {
      // A filesystem without file flags has none to keep.
      if (errno == ENOTTY || errno == EOPNOTSUPP) return;
      return refuse(relative, std::string("cannot read its flags: ") + strerror(errno), errno);
    }
    wanted.fsx_xflags &= ~derived_flags;
    if (wanted.fsx_xflags == 0 && wanted.fsx_projid == 0 && wanted.fsx_extsize == 0 &&
        wanted.fsx_cowextsize == 0) {
      return;
    }
    // Reached only by inodes with something to keep, so the set stays small. The inode is entered
    // before its flags are set, so a refused file with several links is reported once, under the
    // first path met.
    if (st.st_nlink > 1 && S_ISREG(st.st_mode) && !done.insert({st.st_dev, st.st_ino}).second) return;
    unique_fd to = open_for_flags(target + relative);
    struct fsxattr attr {};
    if (!to || ioctl(to.get(), FS_IOC_FSGETXATTR, &attr) != 0) {
      return refuse(relative, std::string("cannot open its copy: ") + strerror(errno), errno);
    }
    // The copy keeps its own derived bits and takes the rest from the original: immutable (0x8)
    // wanted on a copy that has extended attributes (0x80000000) gives 0x80000008.
    attr.fsx_xflags = (attr.fsx_xflags & derived_flags) | wanted.fsx_xflags;
    attr.fsx_projid = wanted.fsx_projid;
    attr.fsx_extsize = wanted.fsx_extsize;
    attr.fsx_cowextsize = wanted.fsx_cowextsize;
    if (ioctl(to.get(), FS_IOC_FSSETXATTR, &attr) != 0) {
      char flags[16];
      snprintf(flags, sizeof flags, "0x%x", wanted.fsx_xflags);
      std::string why = std::string("flags ") + flags + " not kept: " + strerror(errno);
      // xfs takes an extent size hint only on a file without data, and the
      // copy has its data by now.
      if (errno == EINVAL && S_ISREG(st.st_mode) && (wanted.fsx_xflags & FS_XFLAG_EXTSIZE) != 0) {
        why += "; flag 0x800 is an extent size hint (" + std::to_string(wanted.fsx_extsize) +
               " bytes), which xfs sets only on an empty file: clear it with xfs_io -c "
               "'extsize 0' on the file (its data stays)";
      }
      refuse(relative, why, errno);
    }
  }

  // Links, device nodes, FIFOs and sockets: their flags can only be read.
  void check_other(const std::string& relative) {
    struct statx sx {};
    if (statx(AT_FDCWD, (source + relative).c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
      return refuse(relative, std::string("cannot read its flags: ") + strerror(errno), errno);
    }
    // A bit outside the mask is one the filesystem does not report, so its value says nothing
    // about the file.
    uint64_t set = sx.stx_attributes & sx.stx_attributes_mask;
    std::string names;
    for (auto [flag, name] : {std::pair{STATX_ATTR_IMMUTABLE, "immutable"},
                              std::pair{STATX_ATTR_APPEND, "append-only"},
                              std::pair{STATX_ATTR_NODUMP, "nodump"}}) {
      if ((set & flag) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
    }
    if (!names.empty()) refuse(relative, names + ": cannot be set on a copy of such a file", EOPNOTSUPP);
  }
};

}  // namespace

// The kernel grants O_NOATIME only to the file's owner or a privileged process and otherwise fails
// with EPERM, hence the second try without it. O_NONBLOCK keeps the open from hanging should the
// path be a FIFO, and O_NOFOLLOW makes a symbolic link fail instead of opening what it points to.
unique_fd open_for_flags(const std::string& path) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  unique_fd fd(open(path.c_str(), flags | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(open(path.c_str(), flags));
  return fd;
}

int copy_tree(const char* source, const char* target, std::string& detail) {
  if (int r = copy_large_files(source, target, detail); r != 0) return r;
  std::vector<const char*> argv = {tree_copy_program, copy_tree_skip_existing};
  for (const char* option : copy_tree_options) argv.push_back(option);
  argv.push_back(source);
  argv.push_back(target);
  int status = run_collecting_errors(argv, detail);
  if (status != 0) return status;
  detail.clear();  // warnings of a copy that succeeded
  return copy_file_flags(source, target, detail);
}

// A directory gets its flags before its contents are visited. That is no obstacle: an immutable
// directory refuses new, removed or renamed entries, but the flags of the files in it can still be
// set. The iterator does not descend through symbolic links, so these are only checked themselves.
int copy_file_flags(const char* source, const char* target, std::string& detail) {
  namespace fs = std::filesystem;
  flag_copy c{.source = source, .target = target};
  struct stat st;
  if (lstat(source, &st) != 0) {
    detail = std::string("cannot read ") + source + ": " + strerror(errno);
    return -errno;
  }
  // The iterator yields only what lies below `source`, so the top directory is handled here.
  c.copy("", st);
  std::error_code error;
  fs::recursive_directory_iterator it(source, error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string& path = it->path().native();
    if (lstat(path.c_str(), &st) != 0) {
      c.refuse(path.substr(c.source.size()), std::string("cannot read it: ") + strerror(errno), errno);
      continue;
    }
    c.copy(path.substr(c.source.size()), st);
  }
  // A walk that broke off outranks the refusals gathered so far: the flags of the remaining
  // entries are unknown, so only the reading error is reported.
  if (error) {
    detail = std::string("cannot read the tree at ") + source + ": " + error.message();
    return error.value() > 0 ? -error.value() : -EIO;
  }
  if (c.refused_count == 0) return 0;
  detail = "file flags that cannot be kept: ";
  for (size_t i = 0; i < c.refused.size(); ++i) detail += (i == 0 ? "" : "; ") + c.refused[i];
  if (c.refused_count > c.refused.size()) {
    detail += "; and " + std::to_string(c.refused_count - c.refused.size()) + " more";
  }
  return -c.first_error;
}
