// The answers that the handlers build from what the domain found: a disk
// that is busy, a refusal, a failed step, the end of a finishing request.
// Each logs what it refuses, once, and sets the answer on `response`.
#pragma once

#include <ulfius.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json_holder.h"
#include "service/conversion/workflow.h"
#include "service/disk/disk_lock.h"
#include "service/lifecycle.h"

// As hold_disk; when refused, answers 500 with "error" disk_busy_message.
disk_hold hold_disk_or_answer(struct _u_response* response, disk_use use);

// When the root device is marked with an incomplete copy: logs, answers
// 500 with its text and returns true. Callers hold the disk.
bool refuse_interrupted_conversion(struct _u_response* response);

// The answer to a request refused for the layout found: logs "ERROR: error:
// detail" and answers `http_status` with {"error": error, "detail": detail}.
int refuse_for_layout(struct _u_response* response, int http_status, const char* error,
                      const std::string& detail);

// Refuses a conversion before it touches the disk when a tool it runs is
// missing: logs, answers 500 and returns true; false when all are there.
bool refuse_missing_tool(struct _u_response* response, const std::vector<const char*>& tools);

// Refuses an encryption when the initrd lacks the login material it copies
// (missing_login_material): logs, answers 500 and returns true.
bool refuse_missing_login_material(struct _u_response* response);

// Closes the configured container where the answer no longer depends on
// it (a request that failed, a stream that ended): a failure is logged.
void lock_container_or_log();

// Opens the data partition's container as the configured name with
// `password`: true once it is open. Otherwise false after answering 403
// "incorrect password" for a wrong passphrase, or after logging `logged`
// with the status and answering 500 with `error`.
bool unlock_or_answer(struct _u_response* response, const char* password, const char* logged,
                      const char* error);

// run_workflow, and for a failed step its 500 answer (with a "detail" when
// the step has one, or an undo failed).
workflow_end answer_workflow(struct _u_response* response, const std::vector<workflow_step>& steps,
                             const workflow_step& done_before = {});

// The end of a finishing request: sets `flag` (none for the unlock),
// releases the body, answers 200 {"status": "ok"}, keeps the disk until the
// end and asks the main thread to stop once that answer has gone out and
// `linger` later, in this order.
int finish_service(struct _u_response* response, end_flag* flag, json_holder body,
                   disk_hold disk, std::chrono::milliseconds linger = {});

// The end of a successful conversion: shows the restart as its last step,
// then finish_service with the `reboot` flag at `user_data`.
int finish_conversion(struct _u_response* response, void* user_data, json_holder body,
                      disk_hold disk);
