// The key slot operations behind the key slot and self-destruct endpoints.
// Callers hold the disk (auxiliary/disk_lock.h).
#pragma once

#include <libcryptsetup.h>
#include <ulfius.h>
#include <yder.h>

#include <cstdio>

#include "auxiliary/responses.h"
#include "c_holder.h"
#include "encryption_functions.h"

// Destroys every active key slot of the data partition's container.
// Returns 0 (all destroyed, or none was active), 1 when a destruction
// failed, or the non-zero result of opening the container.
int destroy_active_keyslots();

// Whether no slot but `keyslot` is active, into `only_active`. Returns an
// error text instead (and leaves `only_active`) when the slot count is
// unavailable or a slot's state is invalid.
text_holder keyslot_only_active(crypt_device* cd, int keyslot, bool& only_active);

// Adds (is_post) or changes (PUT, slot from the URL) a passphrase.
int encryption_keys_change(const struct _u_request* request, struct _u_response* response,
                           bool is_post);

// Opens the data partition's container into `cd`. On failure the status is
// logged (or printed, for the deletion) and 500 is answered.
inline bool open_keys_container(crypt_holder& cd, struct _u_response* response,
                                bool print_to_standard_output = false) {
  int r = open_data_container(cd);
  if (r == 0) return true;
  if (print_to_standard_output) {
    printf("container_initialise failed with status %d\n", r);
  } else {
    y_log_message(Y_LOG_LEVEL_ERROR, "container_initialise failed with status %d", r);
  }
  send_simple_response(response, 500, "error", "initialising encrypted container failed");
  return false;
}
