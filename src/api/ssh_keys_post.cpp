/*
 * Adds the posted key, with its forced command in front, to the store while holding the store's
 * lock.
 */
#include <fcntl.h>
#include <yder.h>

#include <string>

#include "api/handlers.h"
#include "api/ssh_keys_answer.h"

VESSMARK_HANDLER(callback_ssh_keys_post) {
  (void)user_data;
  std::unique_lock store_lock = lock_authorized_keys();
  // Opening for appending comes first and creates a missing store.
  fd_holder store(open(authorized_keys_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!store) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not open authorized_keys file for writing");
    return send_simple_response(response, 500, "error", "error opening authorized_keys");
  }
  json_holder json_input = read_json_body(request);
  const char* ssh_key = json_string_member(json_input.get(), "ssh-key");
  if (ssh_key == nullptr) {
    return send_simple_response(response, 400, "error", "missing ssh-key");
  }
  std::string key_line;
  add_ssh_command(key_line, ssh_key);
  // The descriptor has served once the open succeeded; append_ssh_key gets only the key line and
  // runs after the close, still under store_lock.
  store.reset();
  return answer_store_result(response, append_ssh_key(key_line.c_str()));
}
