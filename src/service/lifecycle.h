// Stopping the service, and restarting or powering off the machine.
#pragma once

#include <atomic>

#include "common/c_holder.h"
#include "common/shared_constants.h"  // stop_fifo_path

// Set by a finishing handler before it calls stop_server; read by main
// only after the stop request has arrived.
using end_flag = std::atomic<bool>;

// Makes sure a FIFO of mode 0600 exists at `path`: an existing FIFO is
// reused, anything else there is replaced. Returns 0, or -1 on failure.
int prepare_stop_fifo(const char* path);

// Blocks until something opens the FIFO for writing and writes or closes.
// The returned descriptor keeps the read end open, so that later stop
// requests never block.
unique_fd wait_for_stop_request(const char* path);

// Asks the main thread to stop the service.
void stop_server();

// Restarts (true) or powers off (false) the machine. Never returns.
[[noreturn]] void reboot_initrd(bool restart);
