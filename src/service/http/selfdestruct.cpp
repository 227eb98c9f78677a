#include <yder.h>

#include <string>

#include "service/config.h"
#include "service/disk/disk_lock.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"
#include "service/lifecycle.h"

namespace {

// Every passphrase of the data partition's container, as far as it goes;
// what failed is only logged, the overwrite follows in every case.
void destroy_every_passphrase() {
  crypt_holder cd;
  container_failure failure;
  if (open_data_container(cd, failure) != 0) {
    log_failure(failure);
    return;
  }
  for (const keyslot_destruction& attempt : destroy_active_keyslots(cd.get())) {
    if (attempt.r == 0) {
      y_log_message(Y_LOG_LEVEL_DEBUG, "keyslot %d destroyed succesfully", attempt.slot);
    } else {
      y_log_message(Y_LOG_LEVEL_ERROR, "failed to destroy keyslot %d", attempt.slot);
    }
  }
}

}  // namespace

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
  destroy_every_passphrase();
  // "&&": a failed overwrite must not read as success. The zeroes reach the
  // disk only at the flush, and only a flush of the device itself (sync
  // with its name) tells when they did not; a bare sync tells nothing.
  const char* device = config.data_partition_device.c_str();
  int status = command_step({.progress = "Overwriting start of data partition with zeroes",
                             .failure = "overwriting data device failed"},
                            "head -c %d /dev/zero > %s && sync %s", selfdestruct_overwrite_bytes,
                            device, device);
  if (status != 0) {
    return send_simple_response(response, 500, "error", "overwriting data device failed");
  }
  return finish_service(response, static_cast<end_flag*>(user_data), json_holder(),
                        std::move(disk));
}
