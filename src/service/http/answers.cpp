/*
 * Turns what the disk, container and workflow code reports into log lines and HTTP answers. The
 * refuse_ functions that return bool give true once the answer is set, while unlock_or_answer
 * gives false then; in both cases the handler must stop and leave the response alone. A request
 * that succeeds ends in finish_service, directly or through finish_conversion, which takes over
 * the body and the disk hold and arranges the stop of the server.
 */
#include "service/http/answers.h"

#include <yder.h>

#include <utility>

#include "service/config.h"
#include "service/connection_guard.h"
#include "service/conversion/mark.h"
#include "service/disk/luks.h"
#include "service/http/responses.h"

namespace {

// Three of the client's status polls (one a second).
constexpr std::chrono::milliseconds restart_shown_for{3000};

}  // namespace

disk_hold hold_disk_or_answer(struct _u_response* response, disk_use use) {
  // An empty hold means the refusal is already on the response, so the caller must test it before
  // touching the disk.
  disk_hold hold = hold_disk(use);
  if (!hold) send_simple_response(response, 500, "error", disk_busy_message);
  return hold;
}

bool refuse_interrupted_conversion(struct _u_response* response) {
  const std::string text = interrupted_conversion_refusal();
  if (text.empty()) return false;
  y_log_message(Y_LOG_LEVEL_ERROR, "%s", text.c_str());
  send_simple_response(response, 500, "error", text.c_str());
  return true;
}

int refuse_for_layout(struct _u_response* response, int http_status, const char* error,
                      const std::string& detail) {
  y_log_message(Y_LOG_LEVEL_ERROR, "%s: %s", error, detail.c_str());
  return send_error_with_detail(response, http_status, error, detail);
}

bool refuse_missing_tool(struct _u_response* response, const std::vector<const char*>& tools) {
  // Names one missing tool per request; with two absent, the second shows only after the first is
  // there.
  const char* tool = first_missing_tool(tools);
  if (tool == nullptr) return false;
  y_log_message(Y_LOG_LEVEL_ERROR, "required tool not found: %s", tool);
  std::string error = std::string("required tool not found: ") + tool;
  send_simple_response(response, 500, "error", error.c_str());
  return true;
}

bool refuse_missing_login_material(struct _u_response* response) {
  std::string where;
  const char* error = missing_login_material(where);
  if (error == nullptr) return false;
  y_log_message(Y_LOG_LEVEL_ERROR, "%s", where.c_str());
  send_simple_response(response, 500, "error", error);
  return true;
}

bool unlock_or_answer(struct _u_response* response, const char* password, const char* logged,
                      const char* error) {
  container_failure failure;
  int r = encryption_unlock(config.data_partition_device.c_str(),
                            config.mapped_device_name.c_str(), password, failure);
  log_failure(failure);
  // Tested before the general failure, because -EPERM is nonzero too and would otherwise be
  // answered with 500 instead of 403.
  if (wrong_passphrase(r)) {
    send_simple_response(response, 403, "error", "incorrect password");
    return false;
  }
  if (r != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "%s %d", logged, status_as_logged(r));
    send_simple_response(response, 500, "error", error);
    return false;
  }
  // What was opened is what was checked before: nothing else goes on.
  container_failure differs;
  // The configured pin goes along; when it is empty, the header at the device and vessmark's
  // cipher are still checked, but no particular container is demanded.
  r = check_opened_container(config.mapped_device_name.c_str(),
                             config.data_partition_device.c_str(), config.container_pin, differs);
  if (r != 0) {
    log_failure(differs);
    // The container is open by now, so it is closed again before the refusal. A failure to close
    // is only logged: r keeps the check's result, which the next line reports, for example -22 for
    // -EINVAL on Linux.
    lock_container_or_log();
    y_log_message(Y_LOG_LEVEL_ERROR, "%s %d", logged, status_as_logged(r));
    send_error_with_detail(response, 500, error, differs.line);
    return false;
  }
  return true;
}

void lock_container_or_log() {
  container_failure failure;
  // A container still busy when encryption_lock stops waiting comes back as -ENXIO and is logged
  // as return code -1, the same as one that was not active.
  int r = encryption_lock(config.mapped_device_name.c_str(), failure);
  if (r != 0) {
    log_failure(failure);
    y_log_message(Y_LOG_LEVEL_ERROR, "locking encrypted container failed: return code %d",
                  status_as_logged(r));
  }
}

workflow_end answer_workflow(struct _u_response* response, const std::vector<workflow_step>& steps,
                             const workflow_step& done_before) {
  workflow_failure failure;
  workflow_end end = run_workflow(steps, failure, done_before);
  // Success leaves the response untouched, so the caller must still set the answer; with another
  // end it is already set and the returned value only tells which end it was.
  if (end == workflow_end::succeeded) return end;
  if (failure.detail.empty()) {
    send_simple_response(response, 500, "error", failure.error);
  } else {
    send_error_with_detail(response, 500, failure.error, failure.detail);
  }
  return end;
}

int finish_service(struct _u_response* response, end_flag* flag, json_holder body,
                   disk_hold disk, std::chrono::milliseconds linger) {
  // Set before the server is asked to stop, so that whoever reads the flag after the stop finds it
  // true.
  if (flag != nullptr) flag->store(true);
  body.reset();
  int result = send_simple_response(response, 200, "status", "ok");
  // The hold is moved on rather than left in the parameter, whose destruction on return would
  // release the disk while the service is still ending.
  keep_disk_until_end(std::move(disk));
  // Not before the answer is out: the handler's destructors still run, and
  // the framework sends the answer only after them.
  y_log_message(Y_LOG_LEVEL_DEBUG, "answered; the service stops once the answer has gone out");
  // Control comes back here and the handler returns normally; the stop follows later, after the
  // answer plus linger, which is zero unless the caller passes one.
  guard_after_answer(stop_server, linger);
  return result;
}

// user_data is cast unchecked, so the handler must be registered with a pointer to an end_flag; a
// null pointer sets no flag.
int finish_conversion(struct _u_response* response, void* user_data, json_holder body,
                      disk_hold disk) {
  conversion_restarts();
  // A client whose connection was lost follows the status: it reads the
  // restart there before the service goes.
  return finish_service(response, static_cast<end_flag*>(user_data), std::move(body),
                        std::move(disk), restart_shown_for);
}
