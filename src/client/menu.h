// The menu for an operator who logs in without a command: the disk's state
// and the commands that fit it.
#pragma once

#include "client/commands.h"

// Runs until the operator quits, standard input ends, or a command that ends
// the session (unlock, init, remove, selfdestruct, boot) succeeds.
int run_menu(const client_options& options);
