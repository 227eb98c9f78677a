// The large files of both copies, into memory and back, read and written
// past the page cache. The copy back is the end of the window in which a
// power cut loses the root, and through dm-crypt a buffered copy of large
// files costs its writeback twice: once while cp dirties the cache, again
// in the flush that makes the copy durable. Written with O_DIRECT, two
// writes in flight, the data is on the disk when the write returns and the
// flush has little left to do; read with O_DIRECT as well, they take no
// room in the page cache, which the copy in memory needs for itself.
// Holes stay holes; owner, mode (setuid and setgid bits too), every
// extended attribute and the times are the original's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// A regular file of this size or more, with one link, is written here; the
// rest is cp's. Below it a file's one synchronous write costs more than
// its share of a flush, which merges many small files' writeback.
inline constexpr off_t direct_copy_least_bytes = off_t{1} << 20;
// Each of the two writes in flight moves at most this much.
inline constexpr size_t direct_copy_chunk_bytes = size_t{4} << 20;
// Offsets and lengths of direct writes are multiples of this: the largest
// logical block size a disk has.
inline constexpr size_t direct_copy_alignment = 4096;

// Whether a file with this lstat() is written by copy_large_files.
bool copied_directly(const struct stat& st);

// Copies the regular file `source` to `target`, which it creates and
// which must not exist: the data (holes kept, the size exact), then owner,
// mode, every extended attribute and the access and modification times,
// in that order, so that neither the chown nor a write can drop a setuid
// bit or a file capability. Without O_DIRECT where either file's
// filesystem refuses it. 0, or a negative errno with `detail` saying what failed
// (`name` is the file as the detail names it).
int copy_file_direct(const std::string& source, const std::string& target, const std::string& name,
                     std::string& detail);

// Copies every file below `source` that copied_directly() takes to the
// same path below `target`, creating the missing directories on the way
// (mode 0700: cp gives them their own attributes afterwards). 0, or a
// negative errno with `detail` naming the file that failed.
int copy_large_files(const char* source, const char* target, std::string& detail);
