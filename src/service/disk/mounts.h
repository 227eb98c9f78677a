// Mounting, measuring and running the shell commands of the encryption
// workflows. Nothing here keeps state; callers hold the disk (disk_lock.h)
// while they mount, measure or run a command on it.
#pragma once

#include <sys/mount.h>

#include <cstdint>

#include "common/c_holder.h"
#include "common/shared_constants.h"  // the mount points

// Every filesystem mounted or made.
inline constexpr const char* disk_filesystem_type = "xfs";
// A copy into memory may take at most this share of free RAM.
inline constexpr double memory_safety_margin = 0.9;
inline constexpr unsigned long mount_flags = MS_NODEV | MS_NOEXEC | MS_NOATIME;

// Opens `path` (open(2) `flags`) with O_DIRECT, so that what is read or
// written is on the disk, not in a cache that a mounted filesystem
// bypasses; without it where the file does not take it (files on tmpfs).
unique_fd open_direct(const char* path, int flags);

// True when stat() succeeds on `path` (links followed).
bool path_exists(const char* path);

// Mounts `device_path` read-write at `mount_path` (made with mode 0700 when
// missing). Returns mount()'s result: 0, or -1. Logs nothing.
int temporary_mount(const char* device_path, const char* mount_path, const char* filesystem_type);

// Mounts `device_path` read-only at `mount_path` to look at it, without
// replaying the filesystem's log (xfs's "norecovery"): a read-only xfs
// mount still replays a log left by an unclean end, which writes to the
// disk. What is read may then be older than what the log holds, which is
// good enough for a measurement. Returns mount()'s result: 0, or -1.
int inspection_mount(const char* device_path, const char* mount_path);

// Bytes in use on the filesystem holding `path`; UINT64_MAX when it cannot
// be queried, so that it never fits.
uint64_t filesystem_usage(const char* path);

// Free RAM in bytes (buffers, caches and swap not counted), or
// --free-memory where it was given; 0 when it cannot be read.
uint64_t free_memory_bytes();

// The same, logged.
uint64_t available_memory();

// `size` divided by `memory`: infinite or NaN when there is no memory.
double projected_memory_usage(uint64_t size, uint64_t memory);

// Whether `size` bytes take at most `safety_margin` of `memory` bytes. An
// infinite or undefined ratio (no memory) does not fit.
bool fits_in_memory(uint64_t size, uint64_t memory, double safety_margin);

// The figures behind a fit test, for the operator's answer: what the root
// uses (on the read-only mount that measures it: df on the running system
// shows more, the reserve xfs holds while mounted read-write), what the
// test needs for it, how much of that there is, and the total it comes
// from (free RAM, or the disk's size). All bytes; `used` is UINT64_MAX
// when the filesystem could not be measured.
struct fit_figures {
  uint64_t used = 0;
  uint64_t needed = 0;
  uint64_t available = 0;
  uint64_t total = 0;
};

struct command_step_lines {
  const char* progress = nullptr;  // DEBUG before the command; nullptr: none
  const char* failure = nullptr;   // ERROR "<failure>: return code <raw status>"; nullptr: none
  bool show_command = false;       // DEBUG "command: %s" once the line is formed
};

// One external command of a workflow: forms the line printf-style, runs it
// through the shell and releases it. Returns 0, or system()'s raw status
// (not decoded: exit code 1 is 256; -1 when the line cannot be formed or
// no shell starts) after logging `lines.failure` with it. The caller then
// answers 500 with the step's error text.
int command_step(const command_step_lines& lines, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
