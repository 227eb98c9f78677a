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

// The steps of a restore of the archive of `archive_bytes` to `target`
// (`password` the new container's passphrase), with `store` as the copy in
// memory and `prepared` for the new layout of an encrypted target, made
// while the archive is unpacked (all three must outlive the steps).
std::vector<workflow_step> restore_steps(restore_target target, const char* password,
                                         memory_store& store, prepared_layout& prepared,
                                         uint64_t archive_bytes, const restore_start& start);

// The largest archive that a restore takes while `free_bytes` of RAM are
// free before the archive is received: the archive itself in memory, and
// the copy in memory made from it, at most the safety margin of it.
uint64_t restore_archive_limit(uint64_t free_bytes);

// Checks the archive at restore_archive_path as it unpacks it into the
// directory `target`, and puts on what tar does not keep (file flags,
// sockets: archive_attributes.h): 0 when it came whole and all
// of it was unpacked;
// -EBADMSG when it is not whole (cut, damaged, not a backup), tar's raw
// status when tar failed, another negative errno when it cannot be read.
// `detail` says why. `report(done, total)` is told the bytes read.
int unpack_archive(const char* target, uint64_t archive_bytes, std::string& detail,
                   void (*report)(uint64_t done, uint64_t total));
