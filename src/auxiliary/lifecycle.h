// Stopping the service, restarting or powering off the machine, and the
// file reader of the TLS start.
#pragma once

#include <atomic>
#include <cstdio>

#include "holders.h"
#include "shared_constants.h"  // stop_fifo_path

// Set by a finishing handler before it calls stop_server; read by main
// only after the stop request has arrived.
using end_flag = std::atomic<bool>;

// Makes sure a FIFO of mode 0600 exists at `path`: an existing FIFO is
// reused, anything else there is replaced. Returns 0, or -1 on failure.
int prepare_stop_fifo(const char* path);

// Blocks until something opens the FIFO for writing and writes or closes.
// The returned descriptor keeps the read end open, so that later stop
// requests never block.
fd_holder wait_for_stop_request(const char* path);

// Asks the main thread to stop the service.
void stop_server();

// Restarts (true) or powers off (false) the machine. Never returns.
[[noreturn]] void reboot_initrd(bool restart);

// The whole content of a file, or empty for a missing or empty file.
text_holder read_file(const char* filename);
text_holder read_from_file(file_holder file);
