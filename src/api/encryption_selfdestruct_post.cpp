#include <yder.h>

#include <string>

#include "api/encryption_keys.h"
#include "api/handlers.h"
#include "auxiliary/disk.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/layout.h"
#include "auxiliary/lifecycle.h"
#include "auxiliary/responses.h"
#include "encryption_functions.h"
#include "runtime-config.h"


int destroy_active_keyslots() {
  crypt_holder cd;
  int r = open_data_container(cd);
  if (r != 0) return r;
  int keyslot_max = luks1_keyslot_max();
  int result = 0;
  for (int i = 0; i < keyslot_max; ++i) {
    if (!keyslot_is_active(crypt_keyslot_status(cd.get(), i))) continue;
    if (crypt_keyslot_destroy(cd.get(), i) == 0) {
      y_log_message(Y_LOG_LEVEL_DEBUG, "keyslot %d destroyed succesfully", i);
    } else {
      y_log_message(Y_LOG_LEVEL_ERROR, "failed to destroy keyslot %d", i);
      result = 1;
    }
  }
  return result;
}

VESSMARK_HANDLER(callback_encryption_selfdestruct_post) {
  (void)request;
  disk_hold disk = hold_disk_or_answer(response, disk_use::long_operation);
  if (!disk) return 0;
  // The overwrite lands on the data partition's name whatever is there: on a
  // disk vessmark does not manage that may be the operator's root.
  disk_layout layout = probe_root_layout();
  if (!selfdestruct_allowed(layout)) {
    std::string detail = layout.detail;
    if (layout.kind == layout_kind::plain) {
      detail += ": it is not encrypted, there is nothing to destroy";
    }
    return refuse_for_layout(response, 500, "overwriting data device failed", detail);
  }
  (void)destroy_active_keyslots();  // the overwrite follows whatever it achieved
  // "&&": a failed overwrite must not read as success, whatever sync says.
  int status = command_step({.progress = "Overwriting start of data partition with zeroes",
                             .failure = "overwriting data device failed"},
                            "head -c %d /dev/zero > %s && sync", selfdestruct_overwrite_bytes,
                            config.data_partition_device.c_str());
  if (status != 0) {
    return send_simple_response(response, 500, "error", "overwriting data device failed");
  }
  static_cast<end_flag*>(user_data)->store(true);
  int result = send_simple_response(response, 200, "status", "ok");
  keep_disk_until_end(std::move(disk));
  stop_server();
  return result;
}
