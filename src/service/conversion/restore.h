// The restore of a backup archive (common/backup_archive.h) onto the root
// disk: the archive, which the client left in memory, is checked whole and
// unpacked into the copy in memory, and from there the disk is written as
// a conversion writes it: the tail of the encryption's table (a new
// container) or of the decryption's (one plain filesystem), from the mark
// on. The archive is checked completely before anything is written to the
// disk, so a damaged, cut or foreign archive leaves the disk as it was,
// marked or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/conversion/mark.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/prepared_layout.h"
#include "service/conversion/workflow.h"

enum class restore_target { plain, encrypted };

// What the disk held when the restore began.
struct restore_start {
  conversion marked = conversion::none;  // an interrupted conversion's incomplete copy
  bool whole_plain = false;              // a whole plain root, replaced at the operator's word
  bool luks_on_data = false;             // partition 2 holds a LUKS1 header
  bool info_mounted = false;             // the info partition is mounted at /conf/persistent
};

// The archive a restore unpacks: the file the client left, open from its
// check to its unpacking, so that a file put at restore_archive_path
// meanwhile (another login's upload) is never the one unpacked, and what
// the client checked of it, which the unpacked bytes must match.
struct restore_archive {
  int fd = -1;
  uint64_t bytes = 0;    // its whole length
  std::string sha256{};  // of its body, as its trailer and the client give it
  uint64_t members = 0;  // its files, directories, links: counted by check_restore_archive
};

enum class archive_check { whole, not_whole, not_the_clients, unreadable };

// Reads the whole archive at `archive.fd` and checks that it is whole and
// the one the client checked (its length and digest); counts its members.
// `detail` says what is wrong.
archive_check check_restore_archive(restore_archive& archive, std::string& detail);

// What the tree unpacked from `archive` may take in the copy in memory:
// its bytes, and for each member a block of its own and an inode (a file
// of one byte takes 4 KiB in xfs and 1 KiB in the archive).
uint64_t restore_tree_bytes(const restore_archive& archive);

// Whether a tree of `used_bytes` and `inodes` fits the filesystem that
// the restore makes on the root device of `disk_bytes` for `target`;
// `detail` says by how much it does not.
bool restored_tree_fits(restore_target target, uint64_t disk_bytes, uint64_t used_bytes,
                        uint64_t inodes, std::string& detail);

// The steps of a restore of `archive` to `target` (`password` the new
// container's passphrase), with `store` as the copy in memory and
// `prepared` for the new layout of an encrypted target, made while the
// archive is unpacked (all four must outlive the steps).
std::vector<workflow_step> restore_steps(restore_target target, const char* password,
                                         memory_store& store, prepared_layout& prepared,
                                         const restore_archive& archive, const restore_start& start);

// The largest archive that a restore takes while `free_bytes` of RAM are
// free before the archive is received: the archive itself in memory, and
// the copy in memory made from it, at most the safety margin of it.
uint64_t restore_archive_limit(uint64_t free_bytes);

// Checks `archive` once more on the very bytes it gives tar to unpack
// into the directory `target`, and puts on what tar does not keep (file
// flags, sockets: archive_attributes.h): 0 when it came whole, was the
// client's, and all of it was unpacked without a word from tar;
// -EBADMSG when it is not whole (cut, damaged, not a backup) or not the
// client's, tar's raw status when tar failed, -EIO when tar said something
// (an attribute it could not set) and another negative errno when it
// cannot be read. `detail` says why. `report(done, total)` is told the
// bytes read.
int unpack_archive(const restore_archive& archive, const char* target, std::string& detail,
                   void (*report)(uint64_t done, uint64_t total));
