/*
 * Lists the stored keys by line number, the id a replacement takes; blank lines are skipped, so
 * numbers can have gaps.
 */
#include <yder.h>

#include "service/http/handlers.h"
#include "service/http/responses.h"
#include "service/keys/authorized_keys.h"

VESSMARK_HANDLER(callback_ssh_keys_get) {
  (void)request;
  (void)user_data;
  // Needs no lock: a write renames a finished file into place.
  json_holder keys = readAuthorizedKeysToJson();
  if (!keys) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not open authorized_keys file");
    return send_simple_response(response, 500, "error", "error reading authorized_keys");
  }
  json_holder body(json_object());
  json_object_set_new(body.get(), "ssh-keys", keys.release());
  ulfius_set_json_body_response(response, 200, body.get());
  return 0;
}
