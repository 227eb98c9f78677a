// What the SSH key handlers share: the key line from the body, and the
// answer to a store operation's result.
#pragma once

#include <string>

#include "auxiliary/authorized_keys.h"
#include "auxiliary/request_limits.h"
#include "auxiliary/responses.h"

// The body's "ssh-key" with the forced command in front. Answers 400 and
// returns false when the member is missing or holds a control character.
inline bool read_key_line(const struct _u_request* request, struct _u_response* response,
                          std::string& key_line) {
  json_holder json_input = read_json_body(request);
  const char* ssh_key = json_string_member(json_input.get(), "ssh-key");
  if (ssh_key == nullptr) {
    send_simple_response(response, 400, "error", "missing ssh-key");
    return false;
  }
  std::string_view key_text(ssh_key, json_string_length(json_object_get(json_input.get(), "ssh-key")));
  if (!ssh_key_text_acceptable(key_text)) {
    send_simple_response(response, 400, "error", "invalid ssh-key");
    return false;
  }
  add_ssh_command(key_line, ssh_key);
  return true;
}

inline int answer_store_result(struct _u_response* response, store_result result) {
  switch (result) {
    case store_result::ok:
      return send_simple_response(response, 200, "status", "ok");
    case store_result::unreadable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys");
    case store_result::tmp_unopenable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys tmp file");
    case store_result::write_failed:
      break;
  }
  return send_simple_response(response, 500, "error", "error writing authorized_keys");
}
