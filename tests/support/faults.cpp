/*
 * Defines the C library's open, flush, pwrite and rename calls again under their own names, so
 * that calls in the test binary land here first. An injected_faults object arms the shim and fills
 * one process-wide state with rules, hooks and paths to record. While it is armed, the wrappers
 * turn their descriptor or name into a path and compare it with that state. Opens and flushes can
 * then fail with a rule's errno; writes and renames are only noted. Whatever is not made to fail
 * goes on to the real function. The state is shared, so only one object should live at a time.
 */
#include "faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

struct flush_rule {
  std::string path;
  int error;
  int after;
  int times;
  // Counts the flushes this rule matched since it was added; a rule for a directory has one count
  // for everything under it.
  int seen = 0;
};

struct open_rule {
  std::string path;
  int error;
};

struct open_hook {
  std::string path;
  std::function<void()> action;
};

// The mutex guards every field here; `armed` stays outside it, so that an idle call takes no lock.
struct shim_state {
  std::mutex mutex;
  std::vector<flush_rule> flushes;
  std::vector<open_rule> opens;
  std::vector<open_hook> hooks;
  std::vector<std::string> recorded_paths;
  std::vector<std::string> operations;
  int failed_flushes = 0;
};

// Read before anything else on every call: while no rule is set the shim
// costs one load.
std::atomic<bool> armed{false};

shim_state& state() {
  static shim_state* s = new shim_state;  // outlives every static destructor
  return *s;
}

// RTLD_NEXT finds the next definition after this one in the search order; a plain lookup by name
// could find the wrapper again and recurse without end.
template <typename function>
function real(const char* name) {
  return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// Looked up once, on the first call.
#define REAL(name, type) static const auto real_##name = real<type>(#name)

// The caller holds the mutex.
void clear(shim_state& s) {
  s.flushes.clear();
  s.opens.clear();
  s.hooks.clear();
  s.recorded_paths.clear();
  s.operations.clear();
  s.failed_flushes = 0;
}

// "/tmp/t/" matches "/tmp/t/image" but not "/tmp/t" itself, while "/tmp/t" matches nothing below
// it. The check for an empty rule comes first because back() needs a character.
bool matches(const std::string& rule, const std::string& path) {
  if (!rule.empty() && rule.back() == '/') return path.starts_with(rule);
  return path == rule;
}

std::string fd_path(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating zero, so the string is built from the length it returns. A
  // failure gives an empty path.
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string cwd() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// As with openat, an absolute name ignores `dirfd`. A relative one is joined as text: "a" with the
// working directory /tmp gives "/tmp/a".
std::string resolved(int dirfd, const char* name) {
  if (name == nullptr) return "";
  if (name[0] == '/') return name;
  std::string base = dirfd == AT_FDCWD ? cwd() : fd_path(dirfd);
  return base + "/" + name;
}

bool recorded(shim_state& s, const std::string& path) {
  for (const std::string& rule : s.recorded_paths) {
    if (matches(rule, path)) return true;
  }
  return false;
}

// Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
void note(const std::string& operation, const std::string& path, const std::string& rest = "") {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  if (recorded(s, path)) s.operations.push_back(operation + " " + path + rest);
}

// The error a flush of `fd` fails with, or 0; records it either way.
int flush_fault(const char* operation, int fd) {
  if (!armed.load()) return 0;
  std::string path = fd_path(fd);
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  if (recorded(s, path)) s.operations.push_back(std::string(operation) + " " + path);
  for (flush_rule& rule : s.flushes) {
    if (!matches(rule.path, path)) continue;
    // With `after` 1 and `times` 2, flush 0 passes, 1 and 2 fail, and 3 passes again. The first
    // rule that fails a flush ends the loop, so later rules do not count that flush.
    int number = rule.seen++;
    if (number >= rule.after && number < rule.after + rule.times) {
      ++s.failed_flushes;
      return rule.error;
    }
  }
  return 0;
}

// The error an open of `name` (in `dirfd`) fails with, or 0, after the
// hooks for it ran.
int open_fault(int dirfd, const char* name) {
  if (!armed.load()) return 0;
  const std::string path = resolved(dirfd, name);
  shim_state& s = state();
  std::optional<std::function<void()>> action;
  {
    std::lock_guard guard(s.mutex);
    for (auto it = s.hooks.begin(); it != s.hooks.end(); ++it) {
      if (matches(it->path, path)) {
        // Moved out and erased before it runs, so an open of the same path inside the action does
        // not start it again. One open takes at most one hook.
        action = std::move(it->action);
        s.hooks.erase(it);
        break;
      }
    }
  }
  // Outside the lock: the action opens files itself.
  if (action) (*action)();
  // Locked anew after the action: the opens it made are recorded ahead of this one, and a rule it
  // added already applies here.
  std::lock_guard guard(s.mutex);
  if (recorded(s, path)) s.operations.push_back("open " + path);
  for (const open_rule& rule : s.opens) {
    if (matches(rule.path, path)) return rule.error;
  }
  return 0;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

mode_t mode_argument(int flags, va_list& arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// 512 bytes at offset 4096 are noted as "write PATH 4096+512". This is the length asked for, noted
// before the real call, not the count it returns.
void note_write(int fd, off_t offset, size_t count) {
  if (!armed.load()) return;
  note("write", fd_path(fd), " " + std::to_string(offset) + "+" + std::to_string(count));
}

void note_rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (!armed.load()) return;
  std::string a = resolved(from_dir, from), b = resolved(to_dir, to);
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  // One matching end is enough, so a file renamed from an unrecorded name onto a recorded one
  // still shows.
  if (recorded(s, a) || recorded(s, b)) s.operations.push_back("rename " + a + " " + b);
}

}  // namespace

injected_faults::injected_faults() {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  clear(s);
  // Armed only after the old rules are gone and with the mutex held, so no call acts on leftovers.
  armed = true;
}

injected_faults::~injected_faults() {
  // Disarmed first, so new calls pass straight through; one already past that check waits for the
  // mutex and finds the rules either whole or gone.
  armed = false;
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  clear(s);
}

injected_faults& injected_faults::fail_flushes(const std::string& path, int error, int after,
                                               int times) {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  s.flushes.push_back({.path = path, .error = error, .after = after, .times = times});
  return *this;
}

injected_faults& injected_faults::fail_opens(const std::string& path, int error) {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  s.opens.push_back({path, error});
  return *this;
}

injected_faults& injected_faults::before_open(const std::string& path, std::function<void()> action) {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  // The action is kept until an open takes it or the object goes, so what it captures by reference
  // must live that long.
  s.hooks.push_back({path, std::move(action)});
  return *this;
}

injected_faults& injected_faults::record(const std::string& path) {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  s.recorded_paths.push_back(path);
  return *this;
}

std::vector<std::string> injected_faults::operations() const {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  // The copy is made before the guard lets go, so other threads may go on recording while the
  // caller reads it.
  return s.operations;
}

int injected_faults::failed_flushes() const {
  shim_state& s = state();
  std::lock_guard guard(s.mutex);
  return s.failed_flushes;
}

// The C library's calls, taken over for the whole test binary.
extern "C" {

int fsync(int fd) {
  // An injected failure returns before the real call, so nothing is flushed by it.
  if (int error = flush_fault("fsync", fd)) return fail_with(error);
  REAL(fsync, int (*)(int));
  return real_fsync(fd);
}

int fdatasync(int fd) {
  if (int error = flush_fault("fdatasync", fd)) return fail_with(error);
  REAL(fdatasync, int (*)(int));
  return real_fdatasync(fd);
}

// The exception specification has to agree with the C library header's own declaration; the same
// holds for rename and renameat.
int syncfs(int fd) noexcept {
  if (int error = flush_fault("syncfs", fd)) return fail_with(error);
  REAL(syncfs, int (*)(int));
  return real_syncfs(fd);
}

// Rules look only at the file, so each call counts as one flush whatever its range.
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  if (int error = flush_fault("sync_file_range", fd)) return fail_with(error);
  REAL(sync_file_range, int (*)(int, off64_t, off64_t, unsigned int));
  return real_sync_file_range(fd, offset, count,
                                                                                flags);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  // Any hook has run by the time this returns, so the real open below sees what the action left at
  // the path.
  if (int error = open_fault(AT_FDCWD, path)) return fail_with(error);
  REAL(open, int (*)(const char*, int, ...));
  // The mode is passed on even when it is 0; the C library reads it only for flags that create a
  // file.
  return real_open(path, flags, mode);
}

// A symbol of its own, which code built for 64-bit file offsets calls in place of open; without it
// those opens would miss the rules.
int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (int error = open_fault(AT_FDCWD, path)) return fail_with(error);
  REAL(open64, int (*)(const char*, int, ...));
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (int error = open_fault(dirfd, path)) return fail_with(error);
  REAL(openat, int (*)(int, const char*, int, ...));
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (int error = open_fault(dirfd, path)) return fail_with(error);
  REAL(openat64, int (*)(int, const char*, int, ...));
  return real_openat64(dirfd, path, flags, mode);
}

// Follows the same rules as open and is recorded as "open PATH", but reports failure with a null
// pointer, so fail_with does not fit.
DIR* opendir(const char* path) {
  if (int error = open_fault(AT_FDCWD, path)) {
    errno = error;
    return nullptr;
  }
  REAL(opendir, DIR* (*)(const char*));
  return real_opendir(path);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  note_write(fd, offset, count);
  REAL(pwrite, ssize_t (*)(int, const void*, size_t, off_t));
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  note_write(fd, offset, count);
  REAL(pwrite64, ssize_t (*)(int, const void*, size_t, off64_t));
  return real_pwrite64(fd, buffer, count,
                                                                           offset);
}

int rename(const char* from, const char* to) noexcept {
  // Noted before the real call, so a rename that then fails is in the record too.
  note_rename(AT_FDCWD, from, AT_FDCWD, to);
  REAL(rename, int (*)(const char*, const char*));
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  note_rename(from_dir, from, to_dir, to);
  REAL(renameat, int (*)(int, const char*, int, const char*));
  return real_renameat(from_dir, from, to_dir, to);
}

}  // extern "C"
