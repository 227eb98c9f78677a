// Opens the encrypted data partition during boot; on success the service
// ends with status 0 and the boot goes on with the opened container. On a
// disk whose encryption was interrupted after its copy was whole, what it
// left (the info partition, the overwrite of the old plaintext) is finished
// first.
#include <sys/mount.h>
#include <yder.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/api_contract.h"  // the texts the client tells apart
#include "service/config.h"
#include "service/conversion/encryption.h"
#include "service/conversion/mark.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/disk/disk_lock.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"
#include "service/lifecycle.h"

namespace {

// What the interrupted encryption left, after the container was opened:
// the info partition (from this initrd's login material), then the
// overwrite of the old plaintext.
std::vector<workflow_step> finishing_steps(const conversion_mark& mark) {
  const char* root = config.root_device.c_str();
  std::vector<workflow_step> steps;
  if (mark.kind == conversion::encryption_info_partition) {
    // An older boot may have mounted what it found there.
    steps.push_back(
        {.progress = std::string("unmounting info partition at ") + persistent_mount_point,
         .action =
             [] {
               // Not detached while busy: its filesystem would still write
               // to what is zeroed next.
               if (umount(persistent_mount_point) == 0 || errno == EINVAL || errno == ENOENT) {
                 return 0;
               }
               y_log_message(Y_LOG_LEVEL_ERROR, "cannot unmount %s: %s", persistent_mount_point,
                             strerror(errno));
               return -1;
             },
         .failure = "unmounting info partition failed",
         .error = "unmounting info partition failed"});
    for (workflow_step& step : info_partition_steps()) steps.push_back(std::move(step));
  }
  steps.push_back(overwrite_unused_space_step(config.mapped_device_path.c_str(), root,
                                              {mark.overwritten, mark.total}));
  steps.push_back({.progress = "clearing the conversion mark",
                   .action = [=] { return clear_conversion_mark(conversion::encryption, root); },
                   .error = "clearing the conversion mark failed"});
  return steps;
}

// A disk whose encryption was cut after its copy was whole.
bool finishing_left(const conversion_mark& mark) {
  return mark.kind == conversion::encryption_overwrite ||
         mark.kind == conversion::encryption_info_partition;
}

}  // namespace

VESSMARK_HANDLER(callback_encryption_unlock_post) {
  (void)user_data;
  json_holder json_input = read_json_body(request);
  const char* password = json_string_member(json_input.get(), "password");
  if (password == nullptr) return send_simple_response(response, 400, "error", missing_password_message);

  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  // Never a container or a table that is not the one vessmark made.
  const disk_layout layout = probe_root_layout();
  if (layout.suspect) return refuse_for_layout(response, 500, unlock_failed_message, layout.detail);
  // Never an incomplete copy of the root filesystem opened for the boot.
  if (refuse_interrupted_conversion(response)) return 0;
  conversion_mark mark = root_conversion_mark();
  std::vector<workflow_step> steps;
  if (finishing_left(mark)) {
    // Minutes of writing: no other request waits behind it.
    disk.reset();
    disk = hold_disk_or_answer(response, disk_use::long_operation);
    if (!disk) return 0;
    if (refuse_interrupted_conversion(response)) return 0;
    mark = root_conversion_mark();
    if (finishing_left(mark)) steps = finishing_steps(mark);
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
      lock_container_or_log();
      return 0;
    }
    conversion_step("going on with the boot");
    conversion_succeeded();
  }
  return finish_service(response, nullptr, json_holder(), std::move(disk));
}
