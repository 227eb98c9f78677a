// What the root disk holds, told from its own bytes: one of the two layouts
// the service works on, or, named for the operator, anything else. Every
// workflow asks this before it touches the disk, and the boot scripts ask
// it (vessmark-api --layout) before they start anything.
#pragma once


#include <cstdint>
#include <cstdio>
#include <string>

enum class layout_kind {
  plain,      // one xfs filesystem over the whole disk
  encrypted,  // partition 2 holds a LUKS1 container
  other,      // anything else: the service changes nothing on it
};

struct disk_layout {
  layout_kind kind = layout_kind::other;
  // What was found, one line for people; for `other` also what would do.
  std::string detail;
  // An `other` that is vessmark's layout after a self-destruct, its data
  // partition (as the service names it) reading zeroes where the header was.
  bool passphrases_destroyed = false;
  // What was found passes for vessmark's layout or hides it: an encrypted
  // disk disguised as a plain one, a container or a partition table that
  // vessmark does not make in its place, a container that the platform's
  // pin does not name. Its root may be someone else's, which would pose as
  // this initrd to collect the passphrase: the boot stops, whatever root=
  // says.
  bool suspect = false;
};

// The layout of the whole disk `disk`, whose partition 2 is `data_partition`.
// An xfs at the start of the disk is plain only when it fills at least half
// of the disk and no LUKS1 header stands at data_partition_offset: either
// would be an encrypted disk whose start was overwritten to pass for a
// plain one. Encrypted is a LUKS1 container with vessmark's cipher, in
// partition 2 of a GPT with the geometry vessmark makes (where the disk
// holds a partition table at all: a container given by itself has none). With a
// `pin` (a container_identity's), only the container it names is
// encrypted; any other disk is suspect. Reads only; logs nothing.
disk_layout probe_disk_layout(const std::string& disk, const std::string& data_partition,
                              const std::string& pin = "");

// probe_disk_layout of the configured root device, with the configured pin.
disk_layout probe_root_layout();

// Where the encryption's repartition (sgdisk -a 8192 -n 1:0:48M -N 2)
// starts the data partition, and with it the LUKS1 header, on every disk:
// partition 1 ends with the sector at the 48 MiB position, and partition 2
// starts on the next 4 MiB boundary.
inline constexpr uint64_t data_partition_offset = uint64_t{52} << 20;

// Where partition `number` lies in the GPT on `disk`, in bytes from the
// disk's start, as the table itself records it. False when the disk cannot
// be read, holds no GPT, or the GPT has no such partition. Reads only.
bool gpt_partition_bytes(const std::string& disk, int number, uint64_t& offset, uint64_t& length);

// What a self-destruct overwrites with zeroes at the start of the data
// partition: the LUKS1 header and the key material of all eight slots
// (32-byte volume key).
inline constexpr int selfdestruct_overwrite_bytes = 1052672;

// Whether a self-destruct may run on `layout`: only where the start of the
// data partition is vessmark's to destroy, or holds the zeroes a self-destruct
// would write (finishing one a power cut ended). Anything else, a stock
// install's root partition above all, is never overwritten.
bool selfdestruct_allowed(const disk_layout& layout);

// "plain", "encrypted" or "other".
const char* layout_name(layout_kind kind);


// What the boot scripts read: "NAME VALUE" lines for the layout, whether
// it is suspect ("yes" or "no"), the disk's kernel name, its two
// partitions and the detail. No control
// characters reach a value, so every line is whole.
void print_layout_lines(FILE* out, const disk_layout& layout);
