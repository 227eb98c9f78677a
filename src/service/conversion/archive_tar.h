// GNU tar for the archives of backup and restore (common/backup_archive.h):
// its POSIX (pax) format keeps what a conversion's copy keeps (hard links,
// holes, numeric owners, modes, nanosecond times, ACLs, extended attributes
// of every namespace with capabilities and security labels, device nodes,
// FIFOs) and every tar that reads pax can read it. Run without a shell, by
// the path the initramfs hook installs it at (busybox's tar keeps none of
// the attributes), with its messages kept for the log and the answer.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/c_holder.h"
#include "common/shared_constants.h"  // archive_program

inline constexpr const char* archive_create_options[] = {
    "--create", "--format=posix", "--xattrs", "--xattrs-include=*", "--acls", "--sparse",
    "--numeric-owner", "--one-file-system"};
// As root tar restores owners and modes by itself; it strips a leading "/"
// and refuses names with "..", and a link that points outside the tree is
// made only after everything else, so nothing is written outside it.
inline constexpr const char* archive_extract_options[] = {
    "--extract", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner",
    "--same-owner", "--preserve-permissions"};

// One tar run: `stream` is its standard output (create) or input (extract),
// a socket, so that a write to a tar that has ended fails instead of
// raising SIGPIPE.
struct tar_run {
  tar_run() = default;
  ~tar_run();
  tar_run(const tar_run&) = delete;
  tar_run& operator=(const tar_run&) = delete;

  pid_t pid = -1;
  unique_fd stream;
  unique_fd messages;  // its standard error
};

// Starts tar on the tree at `directory`: creating an archive of it on
// `run.stream`, or extracting the archive read from `run.stream` into it.
// 0, or a negative errno with `detail` saying what failed.
int start_archive_tar(bool create, const char* directory, tar_run& run, std::string& detail);

// Closes the stream, waits for tar and returns its raw wait status (as
// system() gives it), its messages (one a line) in `messages`.
int finish_archive_tar(tar_run& run, std::string& messages);

// Ends a tar that is no longer wanted and waits for it.
void stop_archive_tar(tar_run& run);
