/*
 * Appends one key to the store, holding the lock from the opening through the key's check to the
 * rewrite.
 */
#include <fcntl.h>
#include <yder.h>

#include "common/c_holder.h"
#include "service/http/handlers.h"
#include "service/http/ssh_keys_common.h"

VESSMARK_HANDLER(callback_ssh_keys_post) {
  (void)user_data;
  std::unique_lock store_lock = lock_authorized_keys();
  // Opening for appending comes before the body and creates a missing store.
  unique_fd store(open(authorized_keys_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!store) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not open authorized_keys file for writing");
    return send_simple_response(response, 500, "error", "error opening authorized_keys");
  }
  std::string key_line;
  if (!read_key_line(request, response, key_line)) return 0;
  // The append goes through a temporary file renamed over the store, so nothing is written to this
  // descriptor.
  store.reset();
  return answer_store_result(response, append_ssh_key(key_line.c_str()));
}
