// The in-place decryption's step table, built from the configured devices,
// held to the same order as the encryption's (encryption.h).
#pragma once

#include <string>
#include <vector>

#include "service/conversion/memory_store.h"
#include "service/conversion/workflow.h"

// The decryption, after the container has been opened with the passphrase,
// with `store` as its copy in memory (which must outlive the steps).
std::vector<workflow_step> decryption_steps(memory_store& store);

// What opening the container did before the table, for run_workflow's
// `done_before`: a failure before the disk is rewritten closes it again.
workflow_step container_opened();

// The programs the decryption runs, looked for before it begins.
extern const std::vector<const char*> decryption_tools;

// The info partition back where the boot scripts mount it, as they mount
// it (without nosymfollow on a kernel that lacks it): the undo of its
// unmount. 0, or a negative errno with `detail` saying why.
int remount_info_partition(std::string& detail);
