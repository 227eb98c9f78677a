/*
 * Reports whether the data partition is encrypted and, if not, whether the root device's files
 * would fit in memory. The status of a running conversion takes precedence; otherwise the disk is
 * held while the partition is checked and, when it is not encrypted, the root device is briefly
 * mounted. The JSON answer is built after the hold is given up.
 */
#include <sys/mount.h>
#include <yder.h>

#include "api/handlers.h"
#include "auxiliary/disk.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/progress.h"
#include "auxiliary/responses.h"
#include "encryption_functions.h"
#include "holders.h"
#include "runtime-config.h"

VESSMARK_HANDLER(callback_encryption_get) {
  (void)request;
  (void)user_data;
  json_holder messages(json_array());
  bool can_encrypt = true;
  // Stays null for an encrypted device, which makes can-encrypt JSON null; otherwise it points at
  // can_encrypt, so a later change to false shows.
  const bool* can_encrypt_nullable = nullptr;

  // A conversion is told from its record, at once and without the disk.
  json_holder during = conversion_status_answer();
  disk_hold disk;
  if (!during) {
    disk = hold_disk(disk_use::short_operation);
    // Refused: a conversion may have begun meanwhile.
    if (!disk) during = conversion_status_answer();
    if (!disk && !during) {
      return send_simple_response(response, 500, "error", disk_busy_message);
    }
  }
  if (during) {
    ulfius_set_json_body_response(response, 200, during.get());
    return 0;
  }
  const char* data = config.data_partition_device.c_str();
  bool encrypted = path_exists(data) && is_encrypted_device(data);
  if (!encrypted) {
    can_encrypt_nullable = &can_encrypt;
    int r = temporary_mount(config.root_device.c_str(), plain_mount_point, disk_filesystem_type);
    if (r != 0) {
      y_log_message(Y_LOG_LEVEL_ERROR, "mounting root device failed: return code %d", r);
      return send_simple_response(response, 500, "error", "mounting root device failed");
    }
    // Measured while still mounted; the unmount follows before the result is looked at, so it runs
    // for either outcome.
    bool fits = filesystem_fits_in_memory(plain_mount_point, memory_safety_margin);
    (void)umount(plain_mount_point);
    if (!fits) {
      can_encrypt = false;
      json_array_append_new(messages.get(), json_string("existing files do not fit in memory"));
    }
  }
  disk.reset();

  json_holder json_body(json_object());
  json_object_set_new(json_body.get(), "encrypted", json_boolean(encrypted));
  json_object_set_new(json_body.get(), "can-encrypt",
                      can_encrypt_nullable ? json_boolean(*can_encrypt_nullable) : json_null());
  // json_object_set_new takes over the reference, so the holder must let go of it.
  json_object_set_new(json_body.get(), "messages", messages.release());
  ulfius_set_json_body_response(response, 200, json_body.get());
  return 0;
}
