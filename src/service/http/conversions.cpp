// The in-place conversions: the checks before a table runs, its answer, and
// the restart after it.
#include <yder.h>

#include <vector>

#include "common/api_contract.h"  // the texts the client tells apart
#include "service/config.h"
#include "service/conversion/decryption.h"
#include "service/conversion/encryption.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

namespace {

// Both conversions: the disk held for a long operation, and refused while
// a conversion is unfinished or has lost the disk. Empty once answered.
disk_hold hold_disk_for_conversion(struct _u_response* response) {
  disk_hold disk = hold_disk_or_answer(response, disk_use::long_operation);
  if (!disk) return disk;
  if (refuse_interrupted_conversion(response)) return {};
  if (conversion_lost_disk()) {
    send_simple_response(response, 500, "error", conversion_lost_disk_message);
    return {};
  }
  return disk;
}

}  // namespace

VESSMARK_HANDLER(callback_encryption_init_post) {
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);
  // The new container's only passphrase: empty would open it for anyone.
  if (*password == '\0') return send_simple_response(response, 400, "error", "empty password");

  disk_hold disk = hold_disk_for_conversion(response);
  if (!disk) return 0;
  memory_store store;  // these two outlive the steps, which use them
  prepared_layout prepared;
  const std::vector<workflow_step> steps = encryption_steps(password, store, prepared);
  conversion_watch watch(conversion_operation::encrypt, steps.size() + 1);  // and the restart
  disk_layout layout = probe_root_layout();
  if (layout.kind == layout_kind::other) {
    return refuse_for_layout(response, 500, "mounting root device failed", layout.detail);
  }
  if (layout.kind == layout_kind::encrypted ||
      path_exists(config.info_partition_device.c_str())) {
    return send_simple_response(response, 500, "error", "already encrypted");
  }
  if (refuse_missing_tool(response, encryption_tools)) return 0;
  if (refuse_missing_login_material(response)) return 0;
  workflow_end end = answer_workflow(response, steps);
  if (end != workflow_end::succeeded) {
    store.kept = end == workflow_end::failed_after_writing;
    return 0;
  }
  // A new container: an earlier pin names one that is gone.
  container_identity identity;
  if (read_container_identity(config.data_partition_device.c_str(), identity) == 0) {
    y_log_message(Y_LOG_LEVEL_INFO,
                  "the new container's pin, for the kernel command line: vessmark.container=%s",
                  identity.pin.c_str());
  }
  return finish_conversion(response, user_data, std::move(json_input), std::move(disk));
}

VESSMARK_HANDLER(callback_encryption_remove_post) {
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);

  disk_hold disk = hold_disk_for_conversion(response);
  if (!disk) return 0;
  memory_store store;  // outlives the steps, which use it
  const std::vector<workflow_step> steps = decryption_steps(store);
  // The unlock before the table, the table, and the restart.
  conversion_watch watch(conversion_operation::decrypt, steps.size() + 2);
  disk_layout layout = probe_root_layout();
  if (layout.kind == layout_kind::plain) {
    return send_simple_response(response, 400, "error", "not encrypted");
  }
  if (layout.kind == layout_kind::other) {
    return refuse_for_layout(response, 400, "not encrypted", layout.detail);
  }
  if (refuse_missing_tool(response, decryption_tools)) return 0;

  // The passphrase also authorises the removal: a wrong one changes nothing.
  y_log_message(Y_LOG_LEVEL_INFO, "unlocking encrypted device");
  conversion_step("unlocking encrypted device");
  if (!unlock_or_answer(response, password, "unlocking encrypted container failed: return code",
                        "unlocking encrypted container failed")) {
    return 0;
  }
  // Undone last, after a failure before the disk is rewritten: the
  // container opened above is closed again.
  workflow_end end = answer_workflow(response, steps, container_opened());
  if (end != workflow_end::succeeded) {
    store.kept = end == workflow_end::failed_after_writing;
    return 0;
  }
  return finish_conversion(response, user_data, std::move(json_input), std::move(disk));
}
