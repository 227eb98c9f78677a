#include <sys/mount.h>
#include <yder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/json_holder.h"
#include "service/config.h"
#include "service/conversion/mark.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/disk/block_device.h"
#include "service/disk/disk_lock.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

namespace {

// One fit test's figures in the answer, with what would have to be added
// for it to pass: the operator reads why, in numbers, and what to change.
// `per_added` is how much of the room one more byte adds: 0.9 of free RAM
// for the copy in memory; for the data partition 0.98 of a larger disk
// (encrypted_root_limit keeps 2% as its margin), less its 4 MiB alignment.
json_t* fit_member(const fit_figures& f, const char* total_name, double per_added,
                   uint64_t rounding) {
  json_t* member = json_object();
  auto set = [&](const char* name, uint64_t bytes) {
    json_object_set_new(member, name, json_integer(static_cast<json_int_t>(bytes)));
  };
  set("used-bytes", f.used);
  set("needed-bytes", f.needed);
  set("available-bytes", f.available);
  set(total_name, f.total);
  uint64_t add = 0;
  if (f.needed > f.available) {
    add = static_cast<uint64_t>(static_cast<double>(f.needed - f.available) / per_added) + 1 +
          rounding;
  }
  set("add-bytes", add);
  return member;
}

bool measured(const fit_figures& f) { return f.used != UINT64_MAX && f.needed != UINT64_MAX; }

}  // namespace

VESSMARK_HANDLER(callback_encryption_get) {
  (void)request;
  (void)user_data;
  json_holder messages(json_array());
  json_holder fit;  // the figures of the fit tests, when one of them refuses
  // Empty (null in the answer) for an encrypted disk, where it does not apply.
  std::optional<bool> can_encrypt;

  // A conversion or a backup is told from its record, at once and without
  // the disk. A conversion that has claimed the disk makes its record as
  // soon as the short operations admitted before it are done; until then,
  // and for a long operation without a record (self-destruct), this waits a
  // little. Behind a short operation it waits in line, as long as is left.
  json_holder during = conversion_status_answer();
  disk_hold disk;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto left = [&give_up] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        give_up - std::chrono::steady_clock::now()));
  };
  while (!during && !disk) {
    disk = hold_disk(disk_use::short_operation, left());
    if (disk) break;
    during = conversion_status_answer();
    if (during) break;
    // The service ends now: the framework's stop waits for this answer.
    if (disk_kept_until_end() || std::chrono::steady_clock::now() >= give_up) {
      return send_simple_response(response, 500, "error", disk_busy_message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (during && conversion_lost_disk()) {
    // The conversion is over: what the disk holds now, not what it started from.
    disk = hold_disk(disk_use::short_operation, left());
    if (disk) {
      bool now_encrypted = probe_root_layout().kind == layout_kind::encrypted;
      json_object_set_new(during.get(), "encrypted", json_boolean(now_encrypted));
      json_object_set_new(during.get(), "can-encrypt", now_encrypted ? json_null() : json_false());
    }
  }
  if (during) {
    ulfius_set_json_body_response(response, 200, during.get());
    return 0;
  }
  disk_layout layout = probe_root_layout();
  bool encrypted = layout.kind == layout_kind::encrypted;
  conversion_mark mark =
      read_conversion_mark(config.root_device.c_str(), layout.kind == layout_kind::encrypted);
  if (mark.kind != conversion::none) {
    // Nothing on the disk to measure, and nothing to encrypt.
    if (!encrypted) can_encrypt = false;
    json_array_append_new(messages.get(),
                          json_string(conversion_mark_message(mark, copy_in_memory_path()).c_str()));
  } else if (layout.kind == layout_kind::other) {
    return refuse_for_layout(response, 500, "mounting root device failed", layout.detail);
  } else if (!encrypted) {
    can_encrypt = true;
    // A look, not a change: not even the replay of the filesystem's log.
    // The kernel says of every such mount "Filesystem will be
    // inconsistent." on the console; the line before it says what it means.
    y_log_message(Y_LOG_LEVEL_INFO,
                  "measuring the root filesystem on a read-only mount that leaves its log as it "
                  "is (norecovery): the kernel's \"Filesystem will be inconsistent.\" is about "
                  "that look alone, and nothing is written to the disk");
    int r = inspection_mount(config.root_device.c_str(), plain_mount_point);
    if (r != 0) {
      std::string why = strerror(errno);
      y_log_message(Y_LOG_LEVEL_ERROR, "mounting root device failed: return code %d", r);
      return refuse_for_layout(response, 500, "mounting root device failed",
                               "the disk holds an xfs filesystem over the whole disk, but it "
                               "cannot be mounted: " + why);
    }
    fit_figures memory, disk_room;
    // As the encryption measures it: the copy in memory is a filesystem of
    // the disk's size.
    bool fits = filesystem_fits_in_memory(plain_mount_point, memory_safety_margin,
                                          device_size(config.root_device.c_str()), &memory);
    // What init checks before it rewrites the disk, so that both agree.
    bool fits_layout =
        root_fits_encrypted_layout(config.root_device.c_str(), plain_mount_point, &disk_room);
    (void)umount(plain_mount_point);
    // With a refusal, its numbers; an answer that fits stays as it was.
    if (!fits || !fits_layout) fit = json_holder(json_object());
    if (fit && measured(memory)) {
      json_object_set_new(fit.get(), "memory",
                          fit_member(memory, "free-memory-bytes", memory_safety_margin, 0));
    }
    if (fit && measured(disk_room)) {
      json_object_set_new(fit.get(), "disk",
                          fit_member(disk_room, "disk-bytes", 0.98, uint64_t{4} << 20));
    }
    if (!fits) {
      can_encrypt = false;
      json_array_append_new(messages.get(), json_string("existing files do not fit in memory"));
    }
    if (!fits_layout) {
      can_encrypt = false;
      json_array_append_new(messages.get(),
                            json_string("root filesystem does not fit into the encrypted data "
                                        "partition"));
    }
  }
  disk.reset();

  json_holder json_body(json_object());
  json_object_set_new(json_body.get(), "encrypted", json_boolean(encrypted));
  json_object_set_new(json_body.get(), "can-encrypt",
                      can_encrypt.has_value() ? json_boolean(*can_encrypt) : json_null());
  json_object_set_new(json_body.get(), "messages", messages.release());
  if (fit) json_object_set_new(json_body.get(), "fit", fit.release());
  ulfius_set_json_body_response(response, 200, json_body.get());
  return 0;
}

// What vessmark.container takes to hold the boot to this disk's container.
VESSMARK_HANDLER(callback_encryption_container_get) {
  (void)request;
  (void)user_data;
  disk_hold disk = hold_disk_or_answer(response, disk_use::short_operation);
  if (!disk) return 0;
  disk_layout layout = probe_root_layout();
  if (layout.kind != layout_kind::encrypted) {
    return refuse_for_layout(response, 400, "not encrypted", layout.detail);
  }
  container_identity identity;
  int r = read_container_identity(config.data_partition_device.c_str(), identity);
  if (r != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "reading the container's header failed: %s", strerror(-r));
    return send_simple_response(response, 500, "error", "reading the container's header failed");
  }
  json_holder json_body(json_object());
  json_object_set_new(json_body.get(), "container", json_string(identity.pin.c_str()));
  ulfius_set_json_body_response(response, 200, json_body.get());
  return 0;
}
