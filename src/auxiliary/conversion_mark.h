// The mark of an unfinished conversion. From just before an in-place
// conversion first rewrites the root device until its last write, the only
// complete copy of the root filesystem is in memory; a power cut in that
// window must never leave a disk that is booted, unlocked or converted
// again as if nothing had happened. So the disk carries a mark for the
// whole window, put there (durably) before the first rewrite and cleared as
// the last write before the restart:
//
// - a block at byte 1 MiB of the root device ("vessmark conversion in
//   progress\n" and the kind) counts whenever the disk does not begin with
//   an xfs superblock: in the encrypted layout that block lies in the gap
//   between the partition table and partition 1, which nothing else
//   writes, and it survives the repartitioning (sgdisk writes only the
//   first and last 34 sectors);
// - on a disk that begins with an xfs superblock and no partition table
//   (the plain layout, where that block is filesystem space and may hold
//   anyone's file data), only the filesystem's label counts:
//   "vessmark-enc" or "vessmark-dec".
//
// Encryption labels the old root first, then writes the block, then zeroes
// the old superblock and repartitions; it clears the block after the
// container is closed.
// Decryption writes the block before it wipes the partition table, makes
// the new filesystem with the label (so it is marked from its first
// superblock on) and clears the label once the copy is unmounted.
#pragma once

#include <ulfius.h>

#include <cstdint>

#include "shared_constants.h"  // the mark's offset, magic and labels

enum class conversion { none, encryption, decryption };

// The mark's block, whole 4096-byte sectors.
inline constexpr uint64_t conversion_mark_bytes = 4096;

// What the root device says about a conversion that did not finish; none
// when it cannot be read.
conversion interrupted_conversion(const char* root_device);

// What an operator reads about it: what happened and what to do.
const char* interrupted_conversion_text(conversion kind);

// When the root device carries a mark: logs, answers 500 with its text and
// returns true. Callers hold the disk.
bool refuse_interrupted_conversion(struct _u_response* response);

// Puts the mark of `kind` on `root_device`, durably. For an encryption the
// plain root filesystem is mounted at the plain mount point for its label.
// 0, or -1 after logging why.
int mark_conversion(conversion kind, const char* root_device);

// Clears the mark of `kind`, after everything written before it has reached
// the disk. For a decryption the new filesystem is mounted at the plain
// mount point for its label. 0, or -1 after logging why.
int clear_conversion_mark(conversion kind, const char* root_device);
