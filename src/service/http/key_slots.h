// What the key slot handlers share. Callers hold the disk
// (disk/disk_lock.h).
#pragma once

#include <ulfius.h>
#include <yder.h>

#include "common/api_contract.h"  // the texts the client tells apart
#include "common/c_holder.h"
#include "service/disk/luks.h"
#include "service/http/responses.h"

// Opens the data partition's container into `cd`. On failure logs what
// failed and the status, answers 500 and returns false. (The deletion
// prints its status line instead and opens the container itself.)
inline bool open_keys_container(crypt_holder& cd, struct _u_response* response) {
  container_failure failure;
  int r = open_data_container(cd, failure);
  if (r == 0) return true;
  log_failure(failure);
  y_log_message(Y_LOG_LEVEL_ERROR, "container_initialise failed with status %d",
                status_as_logged(r));
  send_simple_response(response, 500, "error", container_open_failed_message);
  return false;
}
