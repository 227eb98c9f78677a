// What tar does not keep of a root filesystem, carried beside it in the
// backup archive (common/backup_archive.h): the file flags of regular files
// and directories (chattr's immutable, append-only, nodump, noatime, ...,
// project ids and extent size hints), and sockets, which tar leaves out.
// One line for each, its path relative to the tree's root, "%" and newline
// written as "%25" and "%0a":
//
//   flags XFLAGS PROJID EXTSIZE COWEXTSIZE PATH
//   socket MODE UID GID SECONDS NANOSECONDS PATH      (mode in octal, mtime)
#pragma once

#include <string>
#include <string_view>

// The lines for the tree at `root` (a mounted filesystem, not left): 0, or a
// negative errno with `detail` saying what could not be read.
int collect_archive_attributes(const char* root, std::string& lines, std::string& detail);

// Puts `lines` onto the tree unpacked at `root`: the sockets first (and
// their directories' times back), then the flags, immutable ones last of
// all. No path leaves the tree: a link on the way is refused, as is "..".
// 0, or a negative errno with `detail` naming what could not be kept.
int apply_archive_attributes(const char* root, std::string_view lines, std::string& detail);
