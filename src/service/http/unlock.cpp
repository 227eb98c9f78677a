// Opens the encrypted data partition during boot; on success the service
// ends with status 0 and the boot goes on with the opened container. On a
// disk whose encryption was interrupted after its copy was whole, the
// overwrite of the old plaintext it left is finished first.
#include <yder.h>

#include <optional>
#include <vector>

#include "common/api_contract.h"  // the texts the client tells apart
#include "service/config.h"
#include "service/conversion/mark.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/disk/disk_lock.h"
#include "service/disk/luks.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"
#include "service/lifecycle.h"

namespace {

// What the interrupted encryption left, after the container was opened.
std::vector<workflow_step> finishing_steps(const conversion_mark& mark) {
  const char* root = config.root_device.c_str();
  return {
      overwrite_unused_space_step(config.mapped_device_path.c_str(), root,
                                  {mark.overwritten, mark.total}),
      {.progress = "clearing the conversion mark",
       .action = [=] { return clear_conversion_mark(conversion::encryption, root); },
       .error = "clearing the conversion mark failed"},
  };
}

}  // namespace

VESSMARK_HANDLER(callback_encryption_unlock_post) {
  (void)user_data;
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);

  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  // Never an incomplete copy of the root filesystem opened for the boot.
  if (refuse_interrupted_conversion(response)) return 0;
  conversion_mark mark = root_conversion_mark();
  std::vector<workflow_step> steps;
  if (mark.kind == conversion::encryption_overwrite) {
    // Minutes of writing: no other request waits behind it.
    disk.reset();
    disk = hold_disk_or_answer(response, disk_use::long_operation);
    if (!disk) return 0;
    if (refuse_interrupted_conversion(response)) return 0;
    mark = root_conversion_mark();
    if (mark.kind == conversion::encryption_overwrite) steps = finishing_steps(mark);
  }
  // The unlock, the steps, and the boot going on.
  std::optional<conversion_watch> watch;
  if (!steps.empty()) {
    y_log_message(Y_LOG_LEVEL_INFO, "%s", conversion_mark_message(mark, "").c_str());
    watch.emplace(conversion_operation::finish_encryption, steps.size() + 2);
    conversion_step("unlocking encrypted device");
  }
  bool unlocked =
      unlock_or_answer(response, password, "encryption_unlock failed with status", unlock_failed_message);
  json_input.reset();  // the passphrase goes as soon as it has served
  if (!unlocked) return 0;
  if (!steps.empty()) {
    conversion_step_succeeded();
    if (answer_workflow(response, steps) != workflow_end::succeeded) {
      // As before the request: closed, the disk whole and still marked.
      container_failure lock_failure;
      int r = encryption_lock(config.mapped_device_name.c_str(), lock_failure);
      if (r != 0) {
        log_failure(lock_failure);
        y_log_message(Y_LOG_LEVEL_ERROR, "locking encrypted container failed: return code %d",
                      status_as_logged(r));
      }
      return 0;
    }
    conversion_step("going on with the boot");
    conversion_succeeded();
  }
  return finish_service(response, nullptr, json_holder(), std::move(disk));
}
