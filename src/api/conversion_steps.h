// The step tables of the two in-place conversions, built from the
// configured devices. Their order is what keeps the copy in memory safe
// (the mark before the first rewrite, its clearing last, nothing undone
// from the mark on), so the tests read the tables themselves, not only what
// a run of them leaves.
#pragma once

#include <string>
#include <vector>

#include "auxiliary/memory_store.h"
#include "auxiliary/workflow.h"

// The encryption with `password` as the new container's passphrase, from
// the mount of the plain root to the clearing of the mark, with `store` as
// its copy in memory (which must outlive the steps).
std::vector<workflow_step> encryption_steps(const char* password, memory_store& store);

// The decryption, after the container has been opened with the passphrase.
std::vector<workflow_step> decryption_steps(memory_store& store);

// The info partition back where the boot scripts mount it, as they mount
// it (without nosymfollow on a kernel that lacks it): the undo of its
// unmount. 0, or a negative errno with `detail` saying why.
int remount_info_partition(std::string& detail);
