/*
 * Moves files between a disk and the running system, reaching each file on the disk through a
 * chain of directory descriptors, so that a link in its path is refused and not followed. Results
 * travel as 0 or a negative errno, while the sentence for the operator goes into a
 * disk_file_problem beside it. The directory copy lists and sorts names, then sends each through
 * the same read and write steps that a single file takes. The command function at the end turns
 * these results into exit statuses and prints the sentences.
 */
#include "service/disk/disk_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/c_holder.h"
#include "common/read_file.h"
#include "service/console_text.h"

namespace {

using directory_holder = c_holder<DIR, closedir>;

// Returns the negated error, so that a caller can record the reason and return in one statement.
// An `error` of 0 gives 0, which write_disk_file uses for a remark that is not a failure.
int problem(disk_file_problem& out, const std::string& path, const std::string& what, int error) {
  out.text = console_text(path) + " " + what;
  return -error;
}

// Worded to follow "is " or "was ". A link is recognised only when `mode` comes from a stat that
// does not follow links, as it does in the callers here.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown kind";
}

// The errno of a refusal for an entry of that kind.
int refusal_error(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  if (S_ISDIR(mode)) return EISDIR;
  return EINVAL;
}

struct split_path {
  std::string directory;  // "" for the current directory
  std::string name;
};

// The last component and what leads to it; no name for a path that ends in
// a slash, ".", or "..".
std::optional<split_path> split(std::string_view path) {
  size_t slash = path.rfind('/');
  split_path parts;
  if (slash == std::string_view::npos) {
    parts.name = path;
  } else {
    // Without the case for a slash at 0, "/a" would give an empty directory and be looked for in
    // the current one. "/x/y" splits into "/x" and "y", and "y" alone into "" and "y".
    parts.directory = slash == 0 ? "/" : std::string(path.substr(0, slash));
    parts.name = path.substr(slash + 1);
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..") return std::nullopt;
  return parts;
}

// Opens the directory `path` one component at a time, never through a link,
// making missing ones when `create` is set.
int open_directory(const std::string& path, bool create, unique_fd& out, disk_file_problem& found) {
  // An empty path counts as relative, so the walk ends where it starts, at the current directory.
  const bool absolute = !path.empty() && path[0] == '/';
  unique_fd dir(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return problem(found, absolute ? "/" : ".", "cannot be opened", errno);
  std::string walked = absolute ? "" : ".";
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    // For "a//b" the parts are "a", "" and "b"; the empty one is skipped below. With no slash left
    // the whole rest is the last part, and the loop ends.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    walked += "/" + part;
    // O_NOFOLLOW guards only the last component of a path. Opening one component at a time makes
    // each of them the last one, so the guard covers the whole path.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir.get(), part.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that the directory was made by someone else in the meantime. The second
      // openat uses the same flags, so a link that appeared there is still refused.
      if (mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return problem(found, walked, std::string("cannot be made: ") + strerror(errno), errno);
      }
      fd = openat(dir.get(), part.c_str(), flags);
    }
    if (fd < 0) {
      // Saved before fstatat below can overwrite it.
      int error = errno;
      struct stat st;
      if (error == ENOENT) return problem(found, walked, "does not exist", ENOENT);
      // A link may be reported as either error when O_DIRECTORY and O_NOFOLLOW are combined. The
      // entry is examined only to name its kind; the refusal already stands.
      if ((error == ELOOP || error == ENOTDIR) &&
          fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return problem(found, walked, "is " + kind_of(st.st_mode) + ", not a directory",
                       S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
      }
      return problem(found, walked, std::string("cannot be opened: ") + strerror(error), error);
    }
    dir.reset(fd);
  }
  // Handed over only after the whole walk succeeded; on every failure `out` keeps what it had.
  out = std::move(dir);
  return 0;
}

// Names are shown and handed to dropbear as they are: nothing that a shell
// or a terminal could take for more.
bool plain_name(const std::string& name) {
  // A space, a slash, a control character or a byte above 0x7f makes the name fail. A leading dot
  // passes here and is left to the pattern.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
  });
}

// How many candidates of one directory are looked at; more are counted.
constexpr size_t candidate_limit = 64;

}  // namespace

// Expects a negated errno: a positive count from copy_disk_files is never taken for a missing
// file.
bool disk_file_missing(int result) { return result == -ENOENT; }

// Examines the entry first, opens it second, and then proves that both were the same file.
// `content` is assigned only at the end, so a failed read leaves it as it was.
int read_disk_file(const char* path, size_t limit, std::string& content, disk_file_problem& found) {
  std::optional<split_path> parts = split(path);
  if (!parts) return problem(found, path, "is not a file name", EINVAL);
  unique_fd dir;
  int r = open_directory(parts->directory, false, dir, found);
  if (r != 0) return r;
  const char* name = parts->name.c_str();
  struct stat st;
  if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // `found` is not filled here, so callers must test disk_file_missing() before they show its
    // text.
    if (errno == ENOENT) return -ENOENT;
    return problem(found, path, std::string("cannot be examined: ") + strerror(errno), errno);
  }
  // Told by its entry, before anything is opened: opening a FIFO could
  // wait for ever, and opening a device can act on it.
  if (!S_ISREG(st.st_mode)) {
    return problem(found, path, "is " + kind_of(st.st_mode) + ", not a regular file",
                   refusal_error(st.st_mode));
  }
  // A file of exactly `limit` bytes is accepted.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return problem(found, path,
                   "is " + std::to_string(st.st_size) + " bytes long, more than the " +
                       std::to_string(limit) + " bytes taken from a disk",
                   EFBIG);
  }
  // The entry may have been exchanged since it was examined: O_NONBLOCK keeps a FIFO from blocking
  // the open, O_NOCTTY keeps a terminal from becoming the controlling one, and O_NOFOLLOW refuses
  // a link.
  unique_fd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return problem(found, path, std::string("cannot be opened: ") + strerror(errno), errno);
  struct stat opened;
  // Device and inode number together identify a file, so a different pair means that the checks
  // above were made on something else.
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return problem(found, path, "changed while it was opened", EAGAIN);
  }
  // The limit is passed again because the file can have grown since its size was taken.
  std::optional<std::string> text = read_descriptor(fd.get(), limit);
  if (!text) {
    return problem(found, path, "cannot be read whole within " + std::to_string(limit) + " bytes",
                   EIO);
  }
  content = std::move(*text);
  return 0;
}

// The old file stays in place until the rename, so a failure before that leaves it unchanged. Each
// failure goes through `refuse`, which stores the reason and passes the errno on.
int write_disk_file(const char* path, const std::string& content,
                    std::vector<disk_file_problem>& problems) {
  disk_file_problem found;
  auto refuse = [&](int r) {
    problems.push_back(found);
    return r;
  };
  std::optional<split_path> parts = split(path);
  if (!parts) return refuse(problem(found, path, "is not a file name", EINVAL));
  unique_fd dir;
  int r = open_directory(parts->directory, true, dir, found);
  if (r != 0) return refuse(r);
  // Kept in the target's own directory because a rename works only within one filesystem, where it
  // replaces the name in a single step.
  const std::string temporary = parts->name + ".new";
  const std::string temporary_path = std::string(path) + ".new";
  // Whatever stands at the temporary name is an earlier write's, or was put
  // there: it goes, and a link goes without being followed.
  struct stat st;
  if (fstatat(dir.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return refuse(problem(found, temporary_path, "is a directory: nothing is written there", EISDIR));
    }
    if (unlinkat(dir.get(), temporary.c_str(), 0) != 0) {
      return refuse(problem(found, temporary_path,
                            std::string("cannot be removed: ") + strerror(errno), errno));
    }
    // Only a remark: the entry is already gone and the write goes on. A leftover regular file is
    // removed without a word.
    if (!S_ISREG(st.st_mode)) {
      problem(found, temporary_path, "was " + kind_of(st.st_mode) + ": removed without following it", 0);
      problems.push_back(found);
    }
  }
  // O_EXCL makes the call fail if anything has taken the name since the removal, so the content
  // goes only into a file created here.
  unique_fd fd(openat(dir.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return refuse(problem(found, temporary_path, std::string("cannot be made: ") + strerror(errno),
                          errno));
  }
  int error = 0;
  // The mode given to openat is reduced by the umask, hence the fchmod. The fsync must come before
  // the rename, or a power cut could leave the final name on a file whose data never reached the
  // disk.
  if (fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), content) || fsync(fd.get()) != 0) {
    error = errno;
  }
  // Closing can report a delayed write error. It counts only when no earlier step failed, so that
  // the first cause is the one told.
  if (close_fd(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlinkat(dir.get(), temporary.c_str(), 0);
    return refuse(problem(found, temporary_path, std::string("cannot be written: ") + strerror(error),
                          error));
  }
  // The name itself, whatever it is, is replaced, never followed; only a
  // directory there cannot be.
  if (renameat(dir.get(), temporary.c_str(), dir.get(), parts->name.c_str()) != 0) {
    error = errno;
    unlinkat(dir.get(), temporary.c_str(), 0);
    return refuse(problem(found, path, std::string("cannot be replaced: ") + strerror(error), error));
  }
  // Makes the rename itself durable. If this fails, an error is returned although the new file
  // already stands under its name.
  if (fsync(dir.get()) != 0) {
    return refuse(problem(found, parts->directory.empty() ? "." : parts->directory,
                          std::string("cannot be flushed: ") + strerror(errno), errno));
  }
  return 0;
}

int copy_disk_files(const char* from, const char* pattern, size_t max_files, const char* to,
                    std::vector<disk_file_problem>& problems) {
  disk_file_problem found;
  unique_fd dir;
  int r = open_directory(from, false, dir, found);
  if (r != 0) {
    if (!disk_file_missing(r)) problems.push_back(found);
    return r;
  }
  // On success the stream takes over the descriptor; on failure `dir` still owns it and closes it.
  directory_holder listing(fdopendir(dir.get()));
  if (!listing) {
    int error = errno;
    problems.push_back({console_text(from) + " cannot be listed: " + strerror(error)});
    return -error;
  }
  (void)dir.release();  // the listing owns it now
  const std::string prefix = std::string(from) + "/";
  size_t told = 0, untold = 0;
  // Names the first `problem_limit` entries and only counts the later ones, so a crowded directory
  // cannot flood the output.
  auto tell = [&](const std::string& text) {
    if (told < problem_limit) {
      problems.push_back({text});
      ++told;
    } else {
      ++untold;
    }
  };
  std::vector<std::string> candidates;
  size_t uncounted = 0;
  errno = 0;
  while (struct dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!plain_name(name) || fnmatch(pattern, name.c_str(), 0) != 0) {
      tell(console_text(prefix + name) + " is not named " + pattern);
    } else if (candidates.size() < candidate_limit) {
      candidates.push_back(name);
    } else {
      ++uncounted;
    }
  }
  // readdir gives no useful order. Sorting makes the choice of files the same on each run when
  // there are more than `max_files`.
  std::sort(candidates.begin(), candidates.end());
  int copied = 0;
  for (const std::string& name : candidates) {
    // Only successful copies count. With a limit of 8 and ten candidates of which the second is
    // refused, the first and the third to ninth are copied and the tenth is reported.
    if (static_cast<size_t>(copied) >= max_files) {
      tell(console_text(prefix + name) + " is one more than the " + std::to_string(max_files) +
           " files taken");
      continue;
    }
    std::string content;
    int read = read_disk_file((prefix + name).c_str(), disk_file_limit, content, found);
    if (read != 0) {
      // Gone since it was listed: nothing to tell.
      if (!disk_file_missing(read)) tell(found.text);
      continue;
    }
    // The write's own remarks are added directly and do not use up the places that `tell` hands
    // out.
    std::vector<disk_file_problem> written;
    int w = write_disk_file((std::string(to) + "/" + name).c_str(), content, written);
    problems.insert(problems.end(), written.begin(), written.end());
    // A failed write ends the whole copy, while a failed read only skips its file. Files copied
    // before it stay.
    if (w != 0) return w;
    ++copied;
  }
  // With 70 matching, readable files and a limit of 8, 6 are beyond the candidates and 56
  // candidates are left over: 8 are named, and 48 + 6 = 54 are summed up here.
  untold += uncounted;
  if (untold > 0) {
    problems.push_back({"and " + std::to_string(untold) + " more entries of " + console_text(from) +
                        " that are not taken"});
  }
  return copied;
}

// O_PATH gives a descriptor that serves for fstat only, so a FIFO or device at the path is not
// really opened.
bool regular_file_in_tree(const char* root, const char* path) {
  unique_fd tree(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!tree) return false;
  std::string_view inside = path;
  while (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
  struct open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // RESOLVE_IN_ROOT treats `tree` as "/", so an absolute link to /usr/x leads to usr/x below it
  // and ".." cannot climb out. RESOLVE_NO_MAGICLINKS refuses the links of /proc that jump straight
  // to an open file.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string name(inside);
  unique_fd fd(static_cast<int>(syscall(SYS_openat2, tree.get(), name.c_str(), &how, sizeof how)));
  struct stat st;
  if (!fd && errno == ENOSYS) {
    // A kernel before 5.6 resolves nothing inside a tree: no link is taken.
    std::optional<split_path> parts = split(name);
    disk_file_problem ignored;
    unique_fd dir;
    return parts &&
           open_directory(std::string(root) + "/" + parts->directory, false, dir, ignored) == 0 &&
           fstatat(dir.get(), parts->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  }
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returning -1 tells the caller that the arguments were not meant for this function.
int run_disk_file_command(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view command = argv[1];
  if (command != "--copy-from-disk" && command != "--copy-host-keys-from-disk" &&
      command != "--copy-to-disk") {
    return -1;
  }
  if (argc != 4) {
    printf("Usage: vessmark-api %s SOURCE DEST\n", argv[1]);
    return 2;
  }
  const char* source = argv[2];
  const char* dest = argv[3];
  std::vector<disk_file_problem> problems;
  int status = 0;
  if (command == "--copy-host-keys-from-disk") {
    int copied = copy_disk_files(source, host_key_pattern, host_key_limit, dest, problems);
    // Two copied keys give 0, an empty or missing directory gives 3, and any other negative result
    // gives 1.
    status = copied > 0 ? 0 : copied == 0 || disk_file_missing(copied) ? 3 : 1;
  } else {
    std::string content;
    disk_file_problem found;
    int r = 0;
    if (command == "--copy-from-disk") {
      r = read_disk_file(source, disk_file_limit, content, found);
    } else if (std::optional<std::string> text = read_file(source)) {
      content = std::move(*text);
    } else {
      r = problem(found, source, std::string("cannot be read: ") + strerror(errno), errno);
    }
    if (r != 0) {
      status = disk_file_missing(r) ? 3 : 1;
      if (!disk_file_missing(r)) problems.push_back(found);
    } else if (write_disk_file(dest, content, problems) != 0) {
      status = 1;
    }
  }
  // Printed for status 0 as well, since a successful copy can still have skipped or removed
  // entries to tell of.
  for (const disk_file_problem& p : problems) printf("%s\n", p.text.c_str());
  fflush(stdout);
  return status;
}
