// Files on a disk that anyone who had the disk in hand may have written:
// the info partition above all, which is not encrypted. They are read and
// written without following a symbolic link anywhere in the path; only
// regular files of bounded size are read, a FIFO is never waited on and a
// device never opened; what stands in the way is named, not worked around.
// The boot scripts use these through vessmark-api's --copy-* arguments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/shared_constants.h"  // host_key_pattern

// The most that is read of one file from a disk: far above what an
// authorized_keys of many keys or a dropbear host key takes.
inline constexpr size_t disk_file_limit = size_t{1} << 20;

// What was found on the disk in the way of a read or a write, for the
// operator: `text` is the entry's path (through console_text) and what it is.
struct disk_file_problem {
  std::string text;
};

// Whether a read found nothing at the path: no file, nothing to tell.
bool disk_file_missing(int result);

// Reads the regular file at `path` of at most `limit` bytes into `content`.
// Every component of `path` must be a directory and no component a link.
// Returns 0; -ENOENT when nothing is there; another negative errno with
// `problem` set (a link, a FIFO, a device, a directory, a larger file, a
// failed read). Never blocks on a FIFO and never opens a device.
int read_disk_file(const char* path, size_t limit, std::string& content, disk_file_problem& problem);

// Replaces the file at `path` with `content` (mode 0600) through a fresh
// `path` + ".new" in the same directory, flushed, renamed over it, and the
// directory flushed. Missing directories on the way are made (mode 0700);
// every one there must be a real directory, never a link. What stood at the
// temporary name is removed without being followed, and named in
// `problems` unless it was a regular file (a write that a power cut ended).
// Returns 0, or a negative errno with its reason in `problems`.
int write_disk_file(const char* path, const std::string& content,
                    std::vector<disk_file_problem>& problems);

// The most keys taken from a disk, and problems named, in one directory.
inline constexpr size_t host_key_limit = 8;
inline constexpr size_t problem_limit = 8;

// Copies every regular file of directory `from` whose name matches
// `pattern` (letters, digits, '_', '-' and '.' only) and that read_disk_file
// takes, up to `max_files`, into the existing directory `to` (mode 0600,
// replacing what is there). Every other entry is named in `problems`, the
// first `problem_limit` of them, and then how many more there were.
// Returns the number of files copied, or a negative errno when `from`
// itself cannot be read (-ENOENT when it is not there; named in
// `problems` otherwise) or a copy cannot be written.
int copy_disk_files(const char* from, const char* pattern, size_t max_files, const char* to,
                    std::vector<disk_file_problem>& problems);

// Whether `path` (absolute) names a regular file in the tree at `root` as a
// system booted from that tree sees it: links are resolved inside the
// tree, never outside it.
bool regular_file_in_tree(const char* root, const char* path);

// The boot scripts' use of the above, for vessmark-api's first arguments
// (argv[1] onwards):
//   --copy-from-disk SOURCE DEST           one file, e.g. the info partition's authorized_keys
//   --copy-host-keys-from-disk DIR DEST    the host keys of DIR into the directory DEST
//   --copy-to-disk SOURCE DEST             SOURCE (in memory) written to DEST on a disk
// Prints each problem as a line on standard output. The exit status: 0
// done (host keys: at least one copied), 3 nothing there to copy, 1 refused
// or failed, 2 wrong arguments. Returns -1 when argv[1] is none of these.
int run_disk_file_command(int argc, char** argv);
