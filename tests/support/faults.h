// Faults a real disk or store gives only now and then, on demand, for the
// service's functions called in the test process: a flush that fails (a
// disk that lost writes, a store whose memory ran out), an open that fails
// (a directory that cannot be read), a file swapped between two calls; and
// the order in which a function opened, wrote, flushed and renamed, where
// that order is what makes its writes survive a power cut.
//
// The calls are the C library's (open, openat, opendir, pwrite, fsync,
// fdatasync, syncfs, sync_file_range, rename, renameat), taken over in the
// test binaries that link this: with no rule set they only pass through.
// Programs the functions run (cp, mkfs, sgdisk) are not affected.
//
// A path given here names a file or directory as /proc/self/fd shows it
// (a loop device as /dev/loopN); one that ends in "/" names everything
// under that directory.
#pragma once

#include <functional>
#include <string>
#include <vector>

class injected_faults {
 public:
  // Every rule and record is dropped when the object goes.
  injected_faults();
  ~injected_faults();
  injected_faults(const injected_faults&) = delete;
  injected_faults& operator=(const injected_faults&) = delete;

  // The flushes of `path` fail with `error` from the one after the first
  // `after` on, `times` of them.
  injected_faults& fail_flushes(const std::string& path, int error, int after = 0,
                                int times = 1 << 30);
  // The opens of `path` fail with `error`.
  injected_faults& fail_opens(const std::string& path, int error);
  // `action` runs once, just before the next open of `path`: what another
  // process could do between a check and the open.
  injected_faults& before_open(const std::string& path, std::function<void()> action);
  // Records what is done to `path` from now on.
  injected_faults& record(const std::string& path);

  // What was done to the recorded paths, in order: "open PATH", "write
  // PATH OFFSET+LENGTH", "fsync PATH" (also "fdatasync", "syncfs",
  // "sync_file_range"), "rename FROM TO".
  std::vector<std::string> operations() const;
  // How many flushes the rules made fail.
  int failed_flushes() const;
};
