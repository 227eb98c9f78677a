// The mark of an unfinished conversion. From just before an in-place
// conversion first rewrites the root device until its copy back is durable
// on the disk, the only complete copy of the root filesystem is in memory;
// a power cut in that window must never leave a disk that is booted,
// unlocked or converted again as if nothing had happened. So the disk
// carries a mark for the whole window, put there (durably) before the
// first rewrite, and changed as soon as the copy is durable:
//
// - a block at byte 1 MiB of the root device ("vessmark conversion in
//   progress\n" and the kind) counts whenever the disk does not begin with
//   an xfs superblock: in the encrypted layout that block lies in the gap
//   between the partition table and partition 1, which nothing else
//   writes, and it survives the repartitioning (sgdisk writes only the
//   first and last 34 sectors);
// - on a disk that begins with an xfs superblock and no partition table
//   (the plain layout, where that block is filesystem space and may hold
//   anyone's file data), the filesystem's label counts: "vessmark-dec", or
//   "vessmark-enc" together with the block, which the encryption writes
//   only after the label (a label alone: nothing was rewritten yet).
//
// Encryption labels the old root, writes the block, then zeroes the old
// superblock and repartitions. Once the copy in the container is durable
// the block says so ("encryption overwrite"), with the progress of the
// overwrite of the old plaintext that follows; the block is cleared after
// the container is closed. Such a disk is whole: it unlocks, and the
// unlock finishes the overwrite first.
// Decryption writes the block, then destroys the container's header (its
// first rewrite: until then the disk is still encrypted and whole, and the
// block does not count while partition 2 holds LUKS1), wipes the partition
// table and makes the new filesystem with the label (so it is marked from
// its first superblock on); it clears the label once the copy is durable.
#pragma once


#include <cstdint>
#include <string>

#include "common/shared_constants.h"  // the mark's offset, magic, kinds and labels

enum class conversion {
  none,
  encryption,            // an encryption's copy is not (known to be) whole on the disk
  decryption,            // the same for a decryption
  encryption_overwrite,  // an encryption's copy is whole; the overwrite of old plaintext is left
};

struct conversion_mark {
  conversion kind = conversion::none;
  // encryption_overwrite: bytes of the container's unused space overwritten
  // so far, of `total`; 0 of 0 while not known.
  uint64_t overwritten = 0;
  uint64_t total = 0;
};

// The mark's block, whole 4096-byte sectors.
inline constexpr uint64_t conversion_mark_bytes = 4096;

// What the root device says about a conversion that did not finish; none
// when it cannot be read. `encrypted_layout`: partition 2 holds LUKS1
// (probe_disk_layout), which tells a decryption that never began to
// rewrite the disk.
conversion_mark read_conversion_mark(const char* root_device, bool encrypted_layout);

// read_conversion_mark of the configured root device, with its layout.
conversion_mark root_conversion_mark();

// Whether the disk marked `kind` holds an incomplete copy of the root.
bool incomplete_copy(conversion kind);

// What an operator reads about an incomplete copy: what happened and what
// to do.
const char* interrupted_conversion_text(conversion kind);

// What an operator reads about the mark: for an incomplete copy, the text
// above, or, when `copy_in_memory` (a path) is not empty, that the only
// complete copy may still be there; for an encryption whose overwrite is
// left, that the disk is whole and how much is left.
std::string conversion_mark_message(const conversion_mark& mark, const std::string& copy_in_memory);

// Where the copy of a conversion of this service may still be: the path
// of the copy in memory when it exists, or empty.
std::string copy_in_memory_path();

// When the root device is marked with an incomplete copy, the text that
// refuses every other operation; empty otherwise. Callers hold the disk.
std::string interrupted_conversion_refusal();

// Puts the mark of `kind` (encryption or decryption) on `root_device`,
// durably. For an encryption the plain root filesystem is mounted at the
// plain mount point for its label. 0, or -1 after logging why; a failure
// undoes what was written, and `undone` is false when that failed too (the
// disk may then carry part of the mark).
int mark_conversion(conversion kind, const char* root_device, bool& undone);

// The encryption's copy is durable in the container: the block says so.
// 0, or -1 after logging why.
int mark_encryption_copy_whole(const char* root_device);

// The copy of the conversion `kind` turned out not to be whole: the disk
// says so again (an encryption's block; a decryption's label, for which the
// new filesystem is mounted at the plain mount point). 0, or -1 after
// logging why.
int mark_copy_incomplete(conversion kind, const char* root_device);

// Records in the block how much of the overwrite is done, after
// everything written before has reached the disk. 0, or -1 after logging.
int record_overwrite_progress(const char* root_device, uint64_t overwritten, uint64_t total);

// Sets the label of the xfs mounted at `mount_point` and makes it durable:
// "" clears the decryption's mark, the mark's label sets it again. 0, or -1
// after logging why.
int set_mounted_label(const char* mount_point, const char* label);

// Clears the mark of `kind`, after everything written before it has reached
// the disk. For a decryption the new filesystem is mounted at the plain
// mount point for its label. 0, or -1 after logging why.
int clear_conversion_mark(conversion kind, const char* root_device);
