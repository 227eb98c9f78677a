// Opens the encrypted data partition during boot; on success the service
// ends with status 0 and the boot goes on with the opened container.
#include <yder.h>

#include "api/handlers.h"
#include "auxiliary/conversion_mark.h"
#include "auxiliary/disk_lock.h"
#include "auxiliary/lifecycle.h"
#include "auxiliary/responses.h"
#include "encryption_functions.h"
#include "runtime-config.h"

VESSMARK_HANDLER(callback_encryption_unlock_post) {
  (void)user_data;
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", "missing password");

  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  // Never an incomplete copy of the root filesystem opened for the boot.
  if (refuse_interrupted_conversion(response)) return 0;
  container_failure failure;
  int unlock_status = encryption_unlock(config.data_partition_device.c_str(),
                                        config.mapped_device_name.c_str(), password, failure);
  json_input.reset();  // the passphrase goes as soon as it has served
  log_failure(failure);
  if (wrong_passphrase(unlock_status)) {
    return send_simple_response(response, 403, "error", "incorrect password");
  }
  if (unlock_status != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "encryption_unlock failed with status %d",
                  status_as_logged(unlock_status));
    return send_simple_response(response, 500, "error", "error during unlocking");
  }
  return finish_service(response, nullptr, json_holder(), std::move(disk));
}
