/*
 * Adds a passphrase to the container or replaces the one in a given slot, in both cases authorised
 * by a passphrase that already works. The two handlers differ in a single flag. The request is
 * checked completely before the disk is held and the container opened.
 */
#include <yder.h>

#include <cstring>

#include "common/api_contract.h"  // the texts the client tells apart
#include "service/disk/disk_lock.h"
#include "service/disk/luks.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/key_slots.h"
#include "service/http/responses.h"

namespace {

// Adds (is_post) or changes (PUT, slot from the URL) a passphrase.
int encryption_keys_change(const struct _u_request* request, struct _u_response* response,
                           bool is_post) {
  // Must live until the libcryptsetup calls below are done, since both passphrases point into it.
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);
  const char* new_password = json_string_member(json_input.get(), "new-password");
  if (new_password == nullptr) {
    return send_simple_response(response, 400, "error", missing_new_password_message);
  }
  // An empty passphrase would open the disk for anyone.
  if (*new_password == '\0') return send_simple_response(response, 400, "error", "empty new password");
  // For an addition this stays as it is, and libcryptsetup picks a free slot.
  int keyslot = CRYPT_ANY_SLOT;
  if (!is_post && !read_url_int(request, response, "slot", &keyslot)) return 0;

  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  crypt_holder cd;
  if (!open_keys_container(cd, response)) return 0;
  // Set on the handle before the slot is written, because it applies to slots created afterwards.
  int r = set_keyslot_pbkdf(cd.get());
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "setting the key slot's PBKDF2 failed with status %d", r);
    return send_simple_response(response, 500, "error", change_failed_message);
  }
  if (is_post) {
    r = crypt_keyslot_add_by_passphrase(cd.get(), keyslot, password, strlen(password),
                                        new_password, strlen(new_password));
  } else {
    // The same slot is given as old and new, so the passphrase must open that very slot; one that
    // belongs to another slot is refused.
    r = crypt_keyslot_change_by_passphrase(cd.get(), keyslot, keyslot, password, strlen(password),
                                           new_password, strlen(new_password));
  }
  // Tested before the general failure, because a wrong passphrase is a negative result too.
  if (wrong_passphrase(r)) {
    return send_simple_response(response, 403, "error", "incorrect password");
  }
  // Success is the slot's number, so a result of 3 is no error.
  if (r < 0) {
    y_log_message(Y_LOG_LEVEL_ERROR,
                  is_post ? "crypt_keyslot_add_by_passphrase failed with status %d"
                          : "crypt_keyslot_change_by_passphrase failed with status %d",
                  r);
    return send_simple_response(response, 500, "error", change_failed_message);
  }
  return send_simple_response(response, 200, "status", "ok");
}

}  // namespace

VESSMARK_HANDLER(callback_encryption_keys_post) {
  (void)user_data;
  return encryption_keys_change(request, response, true);
}

VESSMARK_HANDLER(callback_encryption_keys_put) {
  (void)user_data;
  return encryption_keys_change(request, response, false);
}
