/*
 * Answers 404 with a plain text, whatever the request was.
 */
#include "service/http/handlers.h"

VESSMARK_HANDLER(callback_default) {
  (void)request;
  (void)user_data;
  ulfius_set_string_body_response(response, 404, "Unknown endpoint");
  return 0;
}
