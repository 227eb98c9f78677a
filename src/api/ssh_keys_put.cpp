/*
 * Replaces the stored key selected by the URL's id with the one in the body.
 */
#include <string>

#include "api/handlers.h"
#include "api/ssh_keys_answer.h"

VESSMARK_HANDLER(callback_ssh_keys_put) {
  (void)user_data;
  int id;
  if (!read_url_int(request, response, "id", &id)) return 0;
  json_holder json_input = read_json_body(request);
  const char* ssh_key = json_string_member(json_input.get(), "ssh-key");
  if (ssh_key == nullptr) {
    return send_simple_response(response, 400, "error", "missing ssh-key");
  }
  std::string key_line;
  add_ssh_command(key_line, ssh_key);
  // Taken once the input is complete, so a missing key is answered without waiting for the store.
  std::unique_lock store_lock = lock_authorized_keys();
  return answer_store_result(response, replace_ssh_key(id, key_line.c_str()));
}
