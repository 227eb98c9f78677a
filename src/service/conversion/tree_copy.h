// The copy of a whole root filesystem into the copy in memory and back.
// Hard links, ACLs, extended attributes of every namespace (file
// capabilities, security labels, user.* and trusted.* ones), holes,
// nanosecond times, numeric owners, device nodes, FIFOs and sockets must
// survive it, or the copy may no longer fit and no longer works: GNU cp
// copies those. File flags (chattr's immutable, append-only, nodump,
// noatime, ..., project ids and extent size hints), which cp does not
// copy, are copied here afterwards; a flag that cannot be kept fails the
// copy with the file named.
#pragma once

#include <string>
#include <string_view>

#include "common/c_holder.h"
#include "common/shared_constants.h"  // tree_copy_program

// GNU cp, named by the path the initramfs hook installs it at: for a bare
// "cp" the initrd's shell runs busybox's applet, which loses nanosecond
// times. -a copies owners by number, links, modes with ACLs, times and
// holes; the explicit --preserve=xattr makes an extended attribute that
// cannot be kept a failure instead of a warning. --sparse=always: every run
// of zero blocks becomes a hole, and no block that xfs preallocates between
// two written pieces of a sparse file stays allocated, so the copy takes no
// more space than the original. -T: the contents of the source directory
// into the target, which may exist. Run without a shell, its messages
// taken for the log and the answer.
inline constexpr const char* copy_tree_options[] = {"-aT", "--preserve=xattr", "--sparse=always"};
// The files that direct_copy wrote before cp ran: they carry
// the original's modification time to the nanosecond, so with --update
// cp skips each one without touching it and without a word (a file it
// finds older, where a time could not be kept, it copies again whole),
// and it still gives an existing directory the original's owner, mode,
// ACLs, extended attributes and times after its contents. Not -n, whose
// skips exit 1 in coreutils 9.2 to 9.4: in the window, a copy back that
// fails keeps the root only in memory.
inline constexpr const char* copy_tree_skip_existing = "--update";

// Copies the tree at `source` (a mounted filesystem) into the directory
// `target`: the large files (direct_copy.h) first, past the page cache,
// then cp around them, then the file flags. 0, cp's raw wait status (as
// system() gives it), or a negative errno; `detail` then says what
// failed: the file direct_copy could not copy, cp's messages (one a
// line), or the files whose flags could not be kept.
int copy_tree(const char* source, const char* target, std::string& detail);

// Copies the file flags of every regular file and directory under `source`
// to the same path under `target`, and refuses (-EOPNOTSUPP) flags on
// other entries, which no call can set. 0 or a negative errno, with
// `detail` naming the files.
int copy_file_flags(const char* source, const char* target, std::string& detail);

// A regular file or directory, opened to read or set its flags without
// touching its times.
unique_fd open_for_flags(const std::string& path);
