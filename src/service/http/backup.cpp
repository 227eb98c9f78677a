// Backup of the root filesystem as one archive (common/backup_archive.h),
// streamed as the answer: from a read-only mount of the plain root, or of
// the filesystem in the container opened with the passphrase. The disk is
// held until the stream ends, however it ends; meanwhile the status is told
// from the backup's record, and a reader that takes fewer than
// backup_floor_bytes in any backup_floor_window is cut off, so that no
// reader holds the disk (and a plain disk's boot) for longer than the
// tree's size at that rate.
#include <sys/mount.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backup_archive.h"
#include "common/shared_constants.h"
#include "service/config.h"
#include "service/connection_guard.h"  // the stream's floor
#include "service/console_text.h"
#include "service/conversion/archive_attributes.h"
#include "service/conversion/archive_tar.h"
#include "service/conversion/mark.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/disk/disk_lock.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/disk/mounts.h"
#include "service/http/answers.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

namespace {

// What the framework sends at a time; it comes out of the connection's
// memory, so well below its limit.
constexpr size_t stream_block_bytes = 32 * 1024;
constexpr size_t read_chunk = 64 * 1024;
// 1 MiB/s, far below what the service streams even in an emulated machine
// (about 13 MiB/s), above a reader that only means to hold the disk.
constexpr uint64_t backup_floor_bytes = 20 * 1024 * 1024;
constexpr std::chrono::milliseconds backup_floor_window = std::chrono::seconds(20);

struct backup_stream {
  disk_hold disk;  // released last
  std::optional<backup_watch> watch;  // given up just before the disk
  const char* mount_point = nullptr;
  bool mounted = false;
  // Set once this request's own unlock has succeeded, so a refused passphrase leads to no locking.
  bool container_open = false;
  tar_run tar;
  archive_scan scan;
  std::string attributes;  // what tar does not keep, sent before the trailer
  // Index of the first unsent byte; 0 whenever scan.output is empty.
  size_t output_sent = 0;  // of scan.output
  bool tar_done = false;
  uint64_t sent = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  backup_stream() { scan.writing = true; }
  // Not copyable, since a copy's destructor would unmount and lock a second time.
  backup_stream(const backup_stream&) = delete;
  backup_stream& operator=(const backup_stream&) = delete;
  // The order matters: tar reads below the mount point, so it is stopped before the unmount, and
  // the container's device is in use until the filesystem is unmounted. It also runs for a tar
  // that was not started or has already finished.
  ~backup_stream() {
    stop_archive_tar(tar);
    std::string detail;
    // A failed unmount is logged, and the container is still asked to close: nobody is left to
    // answer by now.
    if (mounted && release_mount(mount_point, detail) != 0) {
      y_log_message(Y_LOG_LEVEL_ERROR, "backup: %s", console_text(detail).c_str());
    }
    if (container_open) lock_container_or_log();
  }
};

// One log entry for each line, with or without a final newline: "a\nb" logs "a" (start 0, end 1),
// then "b" (start 2, end 3), and start 4 ends the loop.
void log_tar_messages(const std::string& messages) {
  size_t start = 0;
  while (start < messages.size()) {
    size_t end = messages.find('\n', start);
    if (end == std::string::npos) end = messages.size();
    y_log_message(Y_LOG_LEVEL_DEBUG, "backup: %s",
                  console_text(std::string_view(messages).substr(start, end - start)).c_str());
    start = end + 1;
  }
}

// The framework asks for the next bytes. An error ends the connection
// without the end of the chunked body, so the client knows the archive is
// not whole (and its trailer is missing anyway).
ssize_t next_bytes(void* data, uint64_t offset, char* out, size_t most) {
  (void)offset;
  backup_stream& s = *static_cast<backup_stream*>(data);
  for (;;) {
    if (s.output_sent < s.scan.output.size()) {
      size_t count = std::min(most, s.scan.output.size() - s.output_sent);
      memcpy(out, s.scan.output.data() + s.output_sent, count);
      s.output_sent += count;
      if (s.output_sent == s.scan.output.size()) {
        s.scan.output.clear();
        s.output_sent = 0;
      }
      s.sent += count;
      guard_streamed(count);
      return static_cast<ssize_t>(count);
    }
    if (s.tar_done) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
      y_log_message(Y_LOG_LEVEL_INFO, "backup: %llu bytes sent in %.1f s",
                    static_cast<unsigned long long>(s.sent), seconds);
      return U_STREAM_END;
    }
    char buffer[read_chunk];
    ssize_t got = read(s.tar.stream.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: cannot read from tar: %s", strerror(errno));
      return U_STREAM_ERROR;
    }
    if (got > 0) {
      archive_feed(s.scan, buffer, static_cast<size_t>(got));
      if (s.scan.phase == archive_phase::broken) {
        y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: %s", s.scan.problem.c_str());
        return U_STREAM_ERROR;
      }
      continue;
    }
    std::string messages;
    int status = finish_archive_tar(s.tar, messages);
    log_tar_messages(messages);
    if (status != 0) {
      y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: tar: return code %d", status);
      return U_STREAM_ERROR;
    }
    if (!archive_close(s.scan, s.attributes)) {
      y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: %s", s.scan.problem.c_str());
      return U_STREAM_ERROR;
    }
    s.tar_done = true;
  }
}

// The framework calls this when it is done with the response; the destructor does the undoing.
void end_stream(void* data) { delete static_cast<backup_stream*>(data); }

const std::vector<const char*> backup_tools = {archive_program};

}  // namespace

VESSMARK_HANDLER(callback_encryption_backup_post) {
  (void)user_data;
  json_holder json_input = read_json_body(request);
  auto stream = std::make_unique<backup_stream>();
  stream->disk = hold_disk_or_answer(response, disk_use::long_operation);
  if (!stream->disk) return 0;
  if (conversion_lost_disk()) {
    return send_simple_response(response, 500, "error", conversion_lost_disk_message);
  }
  // An incomplete copy is no backup: the backup holds a whole root or nothing.
  if (refuse_interrupted_conversion(response)) return 0;
  const disk_layout layout = probe_root_layout();
  if (layout.kind == layout_kind::other) {
    return refuse_for_layout(response, 500, "mounting root device failed", layout.detail);
  }
  stream->watch.emplace(layout.kind == layout_kind::encrypted);
  if (refuse_missing_tool(response, backup_tools)) return 0;
  const char* device = config.root_device.c_str();
  stream->mount_point = plain_mount_point;
  if (layout.kind == layout_kind::encrypted) {
    const char* password = json_string_member(json_input.get(), "password");
    if (password == nullptr) return send_simple_response(response, 400, "error", "missing password");
    container_failure failure;
    int r = encryption_unlock(config.data_partition_device.c_str(),
                              config.mapped_device_name.c_str(), password, failure);
    json_input.reset();
    log_failure(failure);
    if (wrong_passphrase(r)) return send_simple_response(response, 403, "error", "incorrect password");
    if (r != 0) {
      y_log_message(Y_LOG_LEVEL_ERROR, "unlocking encrypted container failed: return code %d",
                    status_as_logged(r));
      return send_simple_response(response, 500, "error", "unlocking encrypted container failed");
    }
    stream->container_open = true;
    device = config.mapped_device_path.c_str();
    stream->mount_point = data_mount_point;
  }
  json_input.reset();
  // As a conversion mounts what it copies: the log replayed, then read-only.
  workflow_step mount = source_mount_step(device, stream->mount_point,
                                          {.failure = "mounting root device failed",
                                           .error = "mounting root device failed"});
  stream->mounted = true;  // whatever part of the mount stands is undone
  int r = mount.action();
  if (r != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "mounting root device failed: return code %d", r);
    return send_error_with_detail(response, 500, "mounting root device failed",
                                  mount.detail ? *mount.detail : "");
  }
  const uint64_t used = filesystem_usage(stream->mount_point);
  std::string detail;
  if (collect_archive_attributes(stream->mount_point, stream->attributes, detail) != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: %s", console_text(detail).c_str());
    return send_error_with_detail(response, 500, "starting the backup failed", detail);
  }
  if (start_archive_tar(true, stream->mount_point, stream->tar, detail) != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "backup failed: %s", detail.c_str());
    return send_error_with_detail(response, 500, "starting the backup failed", detail);
  }
  y_log_message(Y_LOG_LEVEL_INFO, "backup of %s: %llu bytes used", device,
                static_cast<unsigned long long>(used));
  backup_stream* data = stream.release();
  if (ulfius_set_stream_response(response, 200, next_bytes, end_stream, U_STREAM_SIZE_UNKNOWN,
                                 stream_block_bytes, data) != U_OK) {
    delete data;
    return send_simple_response(response, 500, "error", "starting the backup failed");
  }
  guard_stream_floor(backup_floor_bytes, backup_floor_window);
  u_map_put(response->map_header, "Content-Type", "application/x-tar");
  u_map_put(response->map_header, backup_used_bytes_header, std::to_string(used).c_str());
  return 0;
}
