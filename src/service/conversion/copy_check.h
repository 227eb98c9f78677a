// Whether the copy back of a conversion reached the disk: the tree in
// memory against the one on the freshly mounted new filesystem, so that
// what the disk reads back is compared, not what the kernel still caches.
// It catches what writeback can lose without telling (a file left empty or
// short, blocks that never reached the disk, an entry missing), not what the
// copying tool itself keeps or drops (times, extended attributes).
#pragma once

#include <cstdint>
#include <string>

struct tree_difference {
  std::string path;  // relative to the trees' roots; empty for the root itself
  std::string what;  // e.g. "its contents differ at byte 4096"
};

struct tree_comparison {
  uint64_t entries = 0;  // compared
  uint64_t bytes = 0;    // of file data read on each side
};

// Compares every entry below `expected` (links not followed) with the one
// at the same path below `actual`: type, mode, owners, link count, size,
// device numbers, link targets and the contents of regular files (holes
// read as zeroes). 0 when they agree; -EIO with `difference` set at the
// first one that does not; another negative errno when `expected` cannot
// be read. Logs nothing.
int compare_trees(const char* expected, const char* actual, tree_difference& difference,
                  tree_comparison& counted);
