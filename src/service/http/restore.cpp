// The restore's requests: how large an archive may be, and the restore of
// the one that the client left in memory (service/conversion/restore.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_constants.h"
#include "service/config.h"
#include "service/console_text.h"
#include "service/conversion/decryption.h"
#include "service/conversion/encryption.h"
#include "service/conversion/mark.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/prepared_layout.h"
#include "service/conversion/progress.h"
#include "service/conversion/restore.h"
#include "service/conversion/workflow.h"
#include "service/disk/disk_lock.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

namespace {

// What a conversion to the same end runs, and tar.
std::vector<const char*> restore_tools(restore_target target) {
  // A copy, so that adding tar leaves the conversions' own list unchanged.
  std::vector<const char*> tools = target == restore_target::encrypted ? encryption_tools
                                                                       : decryption_tools;
  tools.push_back(archive_program);
  return tools;
}

// 64 lower-case hex digits, as the client and the trailer give a digest.
bool is_sha256_hex(const char* text) {
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (!((text[length] >= '0' && text[length] <= '9') || (text[length] >= 'a' && text[length] <= 'f'))) {
      return false;
    }
  }
  return length == 64;
}

// Whether `path` is a mount point: another filesystem than its parent's.
bool is_mount_point(const char* path) {
  // Across a mount point `..` leads to the directory that holds it, so the device numbers differ.
  // A path that cannot be examined counts as not mounted.
  struct stat at, parent;
  std::string up = std::string(path) + "/..";
  return stat(path, &at) == 0 && stat(up.c_str(), &parent) == 0 && at.st_dev != parent.st_dev;
}

}  // namespace

// Holds no disk and changes nothing. The limit follows from the memory free at this moment, so it
// can shift before the archive arrives; the restore therefore checks again.
VESSMARK_HANDLER(callback_encryption_restore_get) {
  (void)request;
  (void)user_data;
  json_holder answer(json_object());
  json_object_set_new(answer.get(), "archive-path", json_string(restore_archive_path));
  // JSON integers are signed here: a larger limit would turn negative without the cap.
  json_object_set_new(answer.get(), "archive-limit-bytes",
                      json_integer(static_cast<json_int_t>(
                          std::min<uint64_t>(restore_archive_limit(available_memory()), INT64_MAX))));
  ulfius_set_json_body_response(response, 200, answer.get());
  return 0;
}

VESSMARK_HANDLER(callback_encryption_restore_post) {
  json_holder json_input = read_json_body(request);
  const char* target_text = json_string_member(json_input.get(), "target");
  if (target_text == nullptr) return send_simple_response(response, 400, "error", "missing target");
  restore_target target;
  if (strcmp(target_text, "plain") == 0) {
    target = restore_target::plain;
  } else if (strcmp(target_text, "encrypted") == 0) {
    target = restore_target::encrypted;
  } else {
    return send_simple_response(response, 400, "error", "target must be plain or encrypted");
  }
  const char* password = json_string_member(json_input.get(), "password");
  if (target == restore_target::encrypted) {
    if (password == nullptr) return send_simple_response(response, 400, "error", "missing password");
    if (*password == '\0') return send_simple_response(response, 400, "error", "empty password");
  }
  // The operator's typed word: a whole root is replaced only with it.
  const char* replace_word = json_string_member(json_input.get(), "replace-whole-root");
  const bool replace = replace_word != nullptr && strcmp(replace_word, "yes") == 0;
  // The archive the client checked: any other is refused, however it got
  // to the archive's path.
  restore_archive archive;
  json_t* bytes_member = json_object_get(json_input.get(), "archive-bytes");
  const char* digest = json_string_member(json_input.get(), "archive-sha256");
  if (!json_is_integer(bytes_member) || json_integer_value(bytes_member) <= 0 || digest == nullptr ||
      !is_sha256_hex(digest)) {
    return send_simple_response(response, 400, "error",
                                "missing archive-bytes or archive-sha256: the client names the "
                                "archive it checked");
  }
  archive.bytes = static_cast<uint64_t>(json_integer_value(bytes_member));
  archive.sha256 = digest;

  disk_hold disk = hold_disk_or_answer(response, disk_use::long_operation);
  if (!disk) return 0;
  if (conversion_lost_disk()) {
    return send_simple_response(response, 500, "error", conversion_lost_disk_message);
  }
  // The archive: a regular file of root's that the client left, held open
  // from here to its unpacking, and read as a whole before the disk is
  // touched.
  struct stat st;
  unique_fd archive_file(open(restore_archive_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!archive_file || fstat(archive_file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != 0 || st.st_nlink != 1 || st.st_size <= 0) {
    return send_error_with_detail(
        response, 400, "no archive to restore",
        std::string("the client leaves the archive at ") + restore_archive_path +
            " (a regular file of root's): send it with `restore < ARCHIVE`");
  }
  archive.fd = archive_file.get();
  std::string check_detail;
  switch (check_restore_archive(archive, check_detail)) {
    case archive_check::whole:
      break;
    case archive_check::not_the_clients:
      y_log_message(Y_LOG_LEVEL_ERROR, "restore refused: %s", check_detail.c_str());
      return send_error_with_detail(response, 400, "the archive in memory is not the one the "
                                    "client checked", check_detail);
    case archive_check::not_whole:
    case archive_check::unreadable:
      // As the unpacking answers it, before anything was made.
      y_log_message(Y_LOG_LEVEL_ERROR, "unpacking the archive failed: %s",
                    console_text(check_detail).c_str());
      return send_error_with_detail(response, 500, "the archive cannot be restored", check_detail);
  }
  const uint64_t archive_bytes = archive.bytes;
  const uint64_t tree_bytes = restore_tree_bytes(archive);
  const uint64_t needs = memory_store_needs(tree_bytes);
  const uint64_t free_bytes = available_memory();
  if (!fits_in_memory(needs, free_bytes, memory_safety_margin)) {
    y_log_message(Y_LOG_LEVEL_ERROR, "the copy in memory of an archive of %llu bytes and %llu "
                  "members takes up to %llu bytes; %llu are free",
                  static_cast<unsigned long long>(archive_bytes),
                  static_cast<unsigned long long>(archive.members),
                  static_cast<unsigned long long>(needs),
                  static_cast<unsigned long long>(free_bytes));
    return send_error_with_detail(
        response, 500, "not enough memory for the restore",
        "the copy in memory of an archive of " + std::to_string(archive_bytes) + " bytes and " +
            std::to_string(archive.members) + " members takes up to " + std::to_string(needs) +
            " bytes, more than 0.9 of the " + std::to_string(free_bytes) + " bytes free");
  }

  restore_start start;
  const conversion_mark mark = root_conversion_mark();
  const disk_layout layout = probe_root_layout();
  const char* data = config.data_partition_device.c_str();
  if (incomplete_copy(mark.kind)) {
    start.marked = mark.kind;
  } else if (layout.kind == layout_kind::plain) {
    if (!replace) {
      return send_simple_response(response, 400, "error",
                                  "the disk holds a whole root filesystem; a restore replaces it "
                                  "only when that is confirmed");
    }
    start.whole_plain = true;
  } else if (layout.kind == layout_kind::encrypted) {
    return send_simple_response(response, 400, "error",
                                "the disk is encrypted and whole; a restore writes onto a disk "
                                "whose conversion was interrupted, or onto a plain disk");
  } else {
    return refuse_for_layout(response, 400, "the disk holds no layout that a restore writes onto",
                             layout.detail);
  }
  start.luks_on_data = path_exists(data) && is_encrypted_device(data);
  start.info_mounted = is_mount_point(persistent_mount_point);
  if (refuse_missing_tool(response, restore_tools(target))) return 0;
  if (target == restore_target::encrypted && refuse_missing_login_material(response)) return 0;

  y_log_message(Y_LOG_LEVEL_INFO, "restoring the archive %s (%llu bytes) to a%s disk",
                restore_archive_path, static_cast<unsigned long long>(archive_bytes),
                target == restore_target::encrypted ? "n encrypted" : " plain");
  memory_store store;  // these two outlive the steps, which use them
  prepared_layout prepared;
  const std::vector<workflow_step> steps =
      restore_steps(target, password, store, prepared, archive, start);
  conversion_watch watch(target == restore_target::encrypted
                             ? conversion_operation::restore_encrypted
                             : conversion_operation::restore_plain,
                         steps.size() + 1);  // and the restart
  workflow_end end = answer_workflow(response, steps);
  if (end != workflow_end::succeeded) {
    store.kept = end == workflow_end::failed_after_writing;
    return 0;
  }
  return finish_conversion(response, user_data, std::move(json_input), std::move(disk));
}
