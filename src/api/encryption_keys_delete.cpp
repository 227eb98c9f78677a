/*
 * Deletes one key slot of the container, unless no other slot is active. The handler reads the
 * slot number, takes the disk, opens the container and lets keyslot_only_active decide before
 * anything is destroyed. The disk stays held from that check through the deletion.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "api/encryption_keys.h"
#include "api/handlers.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/responses.h"
#include "encryption_functions.h"

text_holder keyslot_only_active(crypt_device* cd, int keyslot, bool& only_active) {
  int keyslot_max = luks1_keyslot_max();
  if (keyslot_max < 0) return text_holder(strdup("crypt_keyslot_max failed"));
  for (int i = 0; i < keyslot_max; ++i) {
    crypt_keyslot_info state = crypt_keyslot_status(cd, i);
    if (state == CRYPT_SLOT_INVALID) {
      std::string text = "crypt_keyslot_info: invalid keyslot " + std::to_string(i);
      return text_holder(strdup(text.c_str()));
    }
    // Skipped only after the validity check, so an invalid requested slot is an error too. With
    // slots 0 and 3 active and keyslot 0, the loop passes 0 and stops at 3 with false; with 0
    // alone it runs out and gives true.
    if (i == keyslot) continue;
    if (keyslot_is_active(state)) {
      only_active = false;
      return nullptr;
    }
  }
  only_active = true;
  return nullptr;
}

// Its diagnostics go to standard output, not to the log.
VESSMARK_HANDLER(callback_encryption_keys_delete) {
  (void)user_data;
  int keyslot = 0;
  if (!read_url_int(request, response, "slot", &keyslot, parameter_diagnostic::standard_output)) {
    return 0;
  }
  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  crypt_holder cd;
  if (!open_keys_container(cd, response, true)) return 0;
  bool only_active = true;
  // The error text is owned by the holder for the whole if block, so it is still valid while being
  // sent.
  if (text_holder error = keyslot_only_active(cd.get(), keyslot, only_active)) {
    return send_simple_response(response, 500, "error", error.get());
  }
  if (only_active) {
    return send_simple_response(response, 500, "error", "not deleting only active keyslot");
  }
  int r = crypt_keyslot_destroy(cd.get(), keyslot);
  if (r < 0) {
    printf("crypt_keyslot_destroy failed with status %d\n", r);
    return send_simple_response(response, 500, "error", "error deleting encryption password");
  }
  return send_simple_response(response, 200, "status", "ok");
}
