// The in-place decryption's step table, built from the configured devices,
// held to the same order as the encryption's (encryption.h).
#pragma once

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
