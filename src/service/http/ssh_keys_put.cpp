/*
 * Replaces one stored key, taking the lock only after both inputs pass.
 */
#include "service/http/handlers.h"
#include "service/http/ssh_keys_common.h"

VESSMARK_HANDLER(callback_ssh_keys_put) {
  (void)user_data;
  int id;
  if (!read_url_int(request, response, "id", &id)) return 0;
  std::string key_line;
  if (!read_key_line(request, response, key_line)) return 0;
  std::unique_lock store_lock = lock_authorized_keys();
  // An id past the last line rewrites the same text.
  return answer_store_result(response, replace_ssh_key(id, key_line.c_str()));
}
