#include <cstdio>
#include <optional>
#include <string>

#include "common/api_contract.h"  // the texts the client tells apart
#include "service/disk/disk_lock.h"
#include "service/disk/luks.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

// Its own diagnostics go to standard output, not to the log. The request
// carries the passphrase of a slot that stays, checked before the slot
// goes: a login alone (a planted SSH key) must not be able to take the
// owners' passphrases away, and a passphrase that opens only the slot
// being deleted proves nothing about the ones left.
VESSMARK_HANDLER(callback_encryption_keys_delete) {
  (void)user_data;
  int keyslot = 0;
  std::optional<std::string> rejected;
  if (!read_url_int(request, response, "slot", &keyslot, rejected)) {
    if (rejected) {
      printf("invalid url parameter `slot`: %s\n", rejected->c_str());
      fflush(stdout);
    }
    return 0;
  }
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);
  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  crypt_holder cd;
  container_failure failure;
  if (int r = open_data_container(cd, failure); r != 0) {
    log_failure(failure);
    printf("container_initialise failed with status %d\n", status_as_logged(r));
    return send_simple_response(response, 500, "error", container_open_failed_message);
  }
  bool only_active = true;
  if (keyslot_only_active(cd.get(), keyslot, only_active, failure) != 0) {
    return send_simple_response(response, 500, "error", failure.line.c_str());
  }
  if (only_active) {
    return send_simple_response(response, 500, "error", only_key_slot_message);
  }
  int r = passphrase_opens_other_slot(cd.get(), keyslot, password);
  if (wrong_passphrase(r)) return send_simple_response(response, 403, "error", "incorrect password");
  if (r != 0) {
    printf("checking the passphrase failed with status %d\n", r);
    return send_simple_response(response, 500, "error", delete_failed_message);
  }
  r = crypt_keyslot_destroy(cd.get(), keyslot);
  if (r < 0) {
    printf("crypt_keyslot_destroy failed with status %d\n", r);
    return send_simple_response(response, 500, "error", delete_failed_message);
  }
  return send_simple_response(response, 200, "status", "ok");
}
