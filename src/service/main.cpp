// vessmark-api: the initrd's disk-encryption and login-key service. The
// command line, the log, the start-up notification, the server's life
// (server.*), and the restart or power-off at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <ulfius.h>
#include <unistd.h>
#include <yder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api_contract.h"
#include "common/c_holder.h"
#include "common/read_file.h"
#include "common/shared_constants.h"
#include "service/config.h"
#include "service/connection_guard.h"  // stop_connection_guard
#include "service/disk/disk_files.h"
#include "service/disk/layout.h"
#include "service/disk/luks.h"
#include "service/http/handlers.h"  // callback_default
#include "service/http/responses.h"
#include "service/lifecycle.h"
#include "service/server.h"

namespace {

using instance_holder = c_holder<struct _u_instance, ulfius_clean_instance>;

// Far above what any request takes once the disk is kept (every wait for
// it is refused then), below what an operator waiting for the boot bears.
constexpr std::chrono::milliseconds framework_stop_limit = std::chrono::seconds(10);

// Closes the log opened by y_init_logs once: at the end of the scope, or
// earlier by close() before the restart, which never returns.
struct log_closer {
  bool open = true;
  log_closer() = default;
  log_closer(const log_closer&) = delete;
  log_closer& operator=(const log_closer&) = delete;
  ~log_closer() { close(); }
  void close() {
    if (open) y_close_logs();
    open = false;
  }
};

// The values come from the kernel command line: escaped, though a device
// path or a name that is not hostile reads as it came.
void log_config() {
  if (config.root_device == config.given_root_device) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s", console_text(config.root_device).c_str());
  } else {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s (given as %s)",
                  console_text(config.root_device).c_str(),
                  console_text(config.given_root_device).c_str());
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "info_partition_device: %s",
                console_text(config.info_partition_device).c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "data_partition_device: %s",
                console_text(config.data_partition_device).c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_name: %s",
                console_text(config.mapped_device_name).c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_path: %s",
                console_text(config.mapped_device_path).c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "notify_command: %s",
                console_text(config.notify_command).c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "host_keys: %s", config.host_keys_on_disk ? "disk" : "initrd");
}

// Reads both TLS texts; logs and returns false when either is unreadable
// or empty.
bool read_tls_files(const tls_files& files, std::string& key, std::string& certificate) {
  std::optional<std::string> text = read_file(files.key);
  if (!text || text->empty()) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not read TLS key file %s",
                  files.key ? files.key : "(none)");
    return false;
  }
  key = std::move(*text);
  text = read_file(files.certificate);
  if (!text || text->empty()) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not read TLS certificate file %s",
                  files.certificate ? files.certificate : "(none)");
    return false;
  }
  certificate = std::move(*text);
  return true;
}

// libcryptsetup's own messages, into the service's log instead of raw to
// standard error. At DEBUG: the service logs every failure that decides an
// answer itself, at ERROR, in the words operators know; the library's text
// is the detail behind it. A header on the disk can put bytes into it.
void log_library_message(int level, const char* message, void* usrptr) {
  (void)level;
  (void)usrptr;
  std::string_view text = message != nullptr ? message : "";
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  y_log_message(Y_LOG_LEVEL_DEBUG, "%s", console_text(text).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The console is read as it happens, also when it is a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The boot scripts' reads and writes of the info partition.
  if (int status = run_disk_file_command(argc, argv); status >= 0) return status;
  const bool layout_only = take_layout_argument(argc, argv);
  tls_files tls;
  const bool secure = !layout_only && take_tls_arguments(argc, argv, tls);
  set_config_from_arguments(argc, argv);
  if (layout_only) {
    print_layout_lines(stdout, probe_root_layout());
    return 0;
  }

  y_init_logs("vessmark-api", Y_LOG_MODE_CONSOLE, Y_LOG_LEVEL_DEBUG, nullptr,
              "Starting vessmark-api");
  // Declared before the server's holder, so that on every return the
  // server is cleaned up before the log closes.
  log_closer logs;
  log_config();
  crypt_set_log_callback(nullptr, log_library_message, nullptr);
  notify_if_encrypted();  // before the server exists, so the command cannot reach it

  struct sockaddr_in bind_address;
  memset(&bind_address, 0, sizeof bind_address);
  bind_address.sin_family = AF_INET;
  bind_address.sin_port = htons(service_port);
  inet_aton(service_address, &bind_address.sin_addr);

  struct _u_instance instance_storage;
  if (ulfius_init_instance(&instance_storage, service_port, &bind_address, nullptr) != U_OK) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Error ulfius_init_instance, abort");
    return 1;
  }
  instance_holder instance(&instance_storage);
  u_map_put(instance->default_headers, "Access-Control-Allow-Origin", "*");
  // One byte more than is accepted: a longer body arrives cut to this and
  // is refused whole.
  instance->max_post_body_size = max_request_body + 1;
  // No form bodies: every body is JSON, read by the handlers themselves.
  instance->allowed_post_processor = U_POST_PROCESS_NONE;

  end_flag reboot{false};
  end_flag shutdown{false};
  // The rows are the guard's user data, so they live as long as the server.
  const std::vector<endpoint_row> rows = endpoint_table(&reboot, &shutdown);
  const endpoint_row default_row = {nullptr, nullptr, callback_default, nullptr};
  add_endpoints(instance.get(), rows, default_row);

  // The FIFO exists before the first request can finish, so no stop
  // request is ever lost.
  if (prepare_stop_fifo(stop_fifo_path) != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not create stop fifo %s", stop_fifo_path);
    return 1;
  }

  int start_result;
  if (secure) {
    std::string key, certificate;
    if (!read_tls_files(tls, key, certificate)) return 1;
    start_result = start_server(instance.get(), &bind_address, key.c_str(), certificate.c_str());
  } else {
    start_result = start_server(instance.get(), &bind_address, nullptr, nullptr);
  }

  unique_fd stop_fifo;
  if (start_result == U_OK) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "Start %sframework on port %d", secure ? "secure " : "",
                  instance->port);
    y_log_message(Y_LOG_LEVEL_DEBUG, "Waiting for fifo signal to quit");
    stop_fifo = wait_for_stop_request(stop_fifo_path);
  } else {
    y_log_message(Y_LOG_LEVEL_ERROR, "Error starting framework");
  }

  y_log_message(Y_LOG_LEVEL_DEBUG, "End framework");
  sleep(1);  // lets the framework send the finishing answer
  // The end of the service, and with it the boot or the restart, never
  // waits for a request without a bound: every wait for the disk is
  // bounded and refused once the disk is kept, so this is a last resort.
  const bool stopped = stop_server_within(instance.get(), framework_stop_limit);
  stop_connection_guard();
  if (stopped) {
    instance.reset();
  } else {
    y_log_message(Y_LOG_LEVEL_ERROR,
                  "the HTTP framework did not stop within %lld s: a request still runs; the "
                  "service ends without it",
                  static_cast<long long>(framework_stop_limit.count() / 1000));
    (void)instance.release();  // its threads still use it
  }

  if (reboot || shutdown) {
    y_log_message(Y_LOG_LEVEL_INFO, reboot ? "rebooting..." : "shutting down...");
    logs.close();
    sync();  // nothing written just before may be lost
    reboot_initrd(reboot);
  }
  // The boot scripts read 0 as "go on with the boot": a failed start is no success.
  const int status = start_result == U_OK ? 0 : 1;
  if (!stopped) {
    // The process's own end would free what the running request uses.
    logs.close();
    fflush(stdout);
    _exit(status);
  }
  return status;
}
