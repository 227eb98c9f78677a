// The answer to a store operation's result.
#pragma once

#include "auxiliary/authorized_keys.h"
#include "auxiliary/responses.h"

// The default covers a failed write and also any value not listed, so an unknown result is
// answered with 500 and never as success.
inline int answer_store_result(struct _u_response* response, int result) {
  switch (result) {
    case store_ok:
      return send_simple_response(response, 200, "status", "ok");
    case store_unreadable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys");
    case store_tmp_unopenable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys tmp file");
    default:
      return send_simple_response(response, 500, "error", "error writing authorized_keys");
  }
}
