#include "service/http/ssh_keys_common.h"

#include <string_view>

#include "common/ssh_public_key.h"

bool read_key_line(const struct _u_request* request, struct _u_response* response,
                   std::string& key_line) {
  json_holder json_input = read_json_body(request);
  const char* ssh_key = json_string_member(json_input.get(), "ssh-key");
  if (ssh_key == nullptr) {
    send_simple_response(response, 400, "error", "missing ssh-key");
    return false;
  }
  std::string_view key_text(ssh_key, json_string_length(json_object_get(json_input.get(), "ssh-key")));
  // One final newline is dropped; any other control character could end the
  // store's line early in the SSH server (a carriage return does) and smuggle
  // in a key without the forced command, and the check refuses it.
  if (key_text.ends_with('\n')) key_text.remove_suffix(1);
  // Stored, it would be a line of the forced command alone.
  if (key_text.find_first_not_of(' ') == std::string_view::npos) {
    send_simple_response(response, 400, "error", "empty ssh-key");
    return false;
  }
  ssh_public_key key;
  const std::string reason = check_public_key(key_text, key);
  if (!reason.empty()) {
    send_error_with_detail(response, 400, "invalid ssh-key", reason);
    return false;
  }
  add_ssh_command(key_line, key_line_of(key).c_str());
  return true;
}

int answer_store_result(struct _u_response* response, store_result result) {
  switch (result) {
    case store_result::ok:
      return send_simple_response(response, 200, "status", "ok");
    case store_result::unreadable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys");
    case store_result::tmp_unopenable:
      return send_simple_response(response, 500, "error", "error opening authorized_keys tmp file");
    case store_result::full:
      return send_error_with_detail(response, 500, "too many ssh keys", store_limits_text());
    case store_result::write_failed:
      break;
  }
  return send_simple_response(response, 500, "error", "error writing authorized_keys");
}
