// The in-place encryption's step table, built from the configured devices.
// Its order is what keeps the copy in memory safe (the mark before the
// first rewrite, its clearing last, nothing undone from the mark on), so
// the tests read the table itself, not only what a run of it leaves.
#pragma once

#include <vector>

#include "service/conversion/memory_store.h"
#include "service/conversion/workflow.h"

// The encryption with `password` as the new container's passphrase, from
// the mount of the plain root to the clearing of the mark, with `store` as
// its copy in memory (which must outlive the steps).
std::vector<workflow_step> encryption_steps(const char* password, memory_store& store);

// The programs the encryption runs, looked for before it begins.
extern const std::vector<const char*> encryption_tools;
