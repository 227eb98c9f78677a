/*
 * Reports the state of the container's key slots as a JSON object keyed by slot number, free slots
 * included. The states are collected first; the container and then the disk are released before
 * the answer is put together.
 */
#include <string>

#include "service/disk/disk_lock.h"
#include "service/disk/luks.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/key_slots.h"
#include "service/http/responses.h"

VESSMARK_HANDLER(callback_encryption_keys_get) {
  (void)request;
  (void)user_data;
  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  crypt_holder cd;
  if (!open_keys_container(cd, response)) return 0;
  int keyslot_max = luks1_keyslot_max();
  if (keyslot_max < 0) {
    return send_simple_response(response, 500, "error", "crypt_keyslot_max failed");
  }
  json_holder slots(json_object());
  for (int i = 0; i < keyslot_max; ++i) {
    crypt_keyslot_info state = crypt_keyslot_status(cd.get(), i);
    json_t* slot = json_object();
    json_object_set_new(slot, "in-use", json_boolean(keyslot_is_active(state)));
    // Despite the field's name this is not about time: libcryptsetup gives this state to a slot
    // that is the last active one left.
    json_object_set_new(slot, "last-used", json_boolean(state == CRYPT_SLOT_ACTIVE_LAST));
    json_object_set_new(slots.get(), std::to_string(i).c_str(), slot);
  }
  cd.reset();
  disk.reset();
  json_holder body(json_object());
  json_object_set_new(body.get(), "encryption-keys", slots.release());
  ulfius_set_json_body_response(response, 200, body.get());
  return 0;
}
