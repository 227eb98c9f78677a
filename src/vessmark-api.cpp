// vessmark-api: the initrd's disk-encryption and login-key service.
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

#include "api/handlers.h"
#include "auxiliary/connection_guard.h"
#include "auxiliary/disk_files.h"
#include "auxiliary/layout.h"
#include "auxiliary/lifecycle.h"
#include "auxiliary/request_limits.h"
#include "auxiliary/responses.h"
#include "c_holder.h"
#include "encryption_functions.h"
#include "read_file.h"
#include "runtime-config.h"
#include "shared_constants.h"

namespace {

struct endpoint_row {
  const char* method;
  const char* pattern;
  int (*handler)(const struct _u_request*, struct _u_response*, void*);
  void* user_data;
};

std::vector<endpoint_row> endpoint_table(end_flag* reboot, end_flag* shutdown) {
  return {
      {"GET", "/encryption", callback_encryption_get, nullptr},
      {"POST", "/encryption/init", callback_encryption_init_post, reboot},
      {"POST", "/encryption/remove", callback_encryption_remove_post, reboot},
      {"POST", "/encryption/unlock", callback_encryption_unlock_post, nullptr},
      {"POST", "/encryption/selfdestruct", callback_encryption_selfdestruct_post, shutdown},
      {"POST", "/encryption/backup", callback_encryption_backup_post, nullptr},
      {"GET", "/encryption/restore", callback_encryption_restore_get, nullptr},
      {"POST", "/encryption/restore", callback_encryption_restore_post, reboot},
      {"GET", "/encryption/keys", callback_encryption_keys_get, nullptr},
      {"POST", "/encryption/keys", callback_encryption_keys_post, nullptr},
      {"PUT", "/encryption/keys/:slot", callback_encryption_keys_put, nullptr},
      {"DELETE", "/encryption/keys/:slot", callback_encryption_keys_delete, nullptr},
      {"GET", "/ssh/keys", callback_ssh_keys_get, nullptr},
      {"PUT", "/ssh/keys/:id", callback_ssh_keys_put, nullptr},
      {"POST", "/ssh/keys", callback_ssh_keys_post, nullptr},
      {"DELETE", "/ssh/keys/:id", callback_ssh_keys_delete, nullptr},
  };
}

// Every handler runs behind this: a body the framework had to cut is refused
// before the handler could act on its first part.
int guarded_handler(const struct _u_request* request, struct _u_response* response,
                    void* row_data) {
  const endpoint_row* row = static_cast<const endpoint_row*>(row_data);
  guard_request_received();
  if (request->binary_body_length > max_request_body) {
    return send_simple_response(response, 413, "error", body_too_large_message);
  }
  return row->handler(request, response, row->user_data);
}

// An idle connection is closed after this. A handler that works far longer
// without a byte moving (a conversion takes minutes) still sends its answer:
// the timeout only ends a connection that waits on its client.
constexpr unsigned int idle_timeout_seconds = 20;
// Far above what operators use, below what the descriptors and threads
// allow, so the service can still open its own files when it is reached.
constexpr unsigned int connection_limit = 2000;
// A request, header and body, arrives within this (see connection_guard.h):
// the client sends each one at once over loopback, in milliseconds.
constexpr auto request_deadline = std::chrono::seconds(10);
// The framework's own limit lies this far above the guard's, for the
// connections that the guard has shut down and that are still closing.
constexpr unsigned int closing_room = 64;
constexpr rlim_t descriptor_reserve = 128;
// Room for a request line with thousands of query arguments (the framework
// parses them into this pool before any handler runs).
constexpr size_t connection_memory = 128 * 1024;

// Raises the descriptor limit as far as the connection limit needs, and
// returns the connection limit that the descriptors allow.
unsigned int usable_connection_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  const rlim_t wanted = connection_limit + closing_room + descriptor_reserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return connection_limit;
  // The framework may keep closing_room more than the guard's limit.
  if (limit.rlim_cur <= 2 * (descriptor_reserve + closing_room)) {
    return static_cast<unsigned int>(limit.rlim_cur / 4);
  }
  return static_cast<unsigned int>(limit.rlim_cur - descriptor_reserve - closing_room);
}

// The framework's URI logger sets up its record of each request. A request
// that never reaches the framework (its header did not fit the connection's
// memory) gets no completion notice, so that record is released when its
// connection ends (connection_state::pending_uri).
connection_state* state_of(struct MHD_Connection* connection) {
  const union MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<connection_state*>(info->socket_context) : nullptr;
}

void* log_uri(void* cls, const char* uri, struct MHD_Connection* connection) {
  void* copy = ulfius_uri_logger(cls, uri);
  if (connection_state* state = state_of(connection)) {
    state->pending_uri = copy;
    guard_request_line(state);
  }
  return copy;
}

void request_completed(void* cls, struct MHD_Connection* connection, void** con_cls,
                       enum MHD_RequestTerminationCode toe) {
  if (connection_state* state = state_of(connection)) {
    state->pending_uri = nullptr;
    guard_answer_sent(state);
  }
  mhd_request_completed(cls, connection, con_cls, toe);
}

void connection_notice(void* cls, struct MHD_Connection* connection, void** socket_context,
                       enum MHD_ConnectionNotificationCode code) {
  (void)cls;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_context = guard_new_connection(connection);
    return;
  }
  connection_state* state = static_cast<connection_state*>(*socket_context);
  if (state != nullptr && state->pending_uri != nullptr) {
    // The framework's own release of what its logger made.
    mhd_request_completed(nullptr, connection, &state->pending_uri,
                          MHD_REQUEST_TERMINATED_WITH_ERROR);
  }
  guard_closed_connection(state);
  *socket_context = nullptr;
}

// Poll instead of select (no limit at descriptor 1024), one thread per
// connection (a conversion that works for minutes holds up no other
// request), an idle timeout, a deadline for each request and a connection
// limit.
int start_server(struct _u_instance* instance, struct sockaddr_in* bind_address, const char* key,
                 const char* certificate) {
  const unsigned int limit = usable_connection_limit();
  y_log_message(Y_LOG_LEVEL_DEBUG, "connection limit %u, idle timeout %u s", limit,
                idle_timeout_seconds);
  y_log_message(Y_LOG_LEVEL_DEBUG, "request deadline %lld s",
                static_cast<long long>(request_deadline.count()));
  start_connection_guard({limit, request_deadline});
  std::vector<struct MHD_OptionItem> options = {
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(request_completed), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(log_uri), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(connection_notice), nullptr},
      {MHD_OPTION_SOCK_ADDR, 0, bind_address},
      {MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limit + closing_room, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory, nullptr},
  };
  unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
  if (key != nullptr) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key)});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certificate)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  return ulfius_start_framework_with_mhd_options(instance, flags, options.data());
}

using instance_holder = c_holder<struct _u_instance, ulfius_clean_instance>;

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

void log_config() {
  if (config.root_device == config.given_root_device) {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s", config.root_device.c_str());
  } else {
    y_log_message(Y_LOG_LEVEL_DEBUG, "root_device: %s (given as %s)", config.root_device.c_str(),
                  config.given_root_device.c_str());
  }
  y_log_message(Y_LOG_LEVEL_DEBUG, "info_partition_device: %s",
                config.info_partition_device.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "data_partition_device: %s",
                config.data_partition_device.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_name: %s", config.mapped_device_name.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "mapped_device_path: %s", config.mapped_device_path.c_str());
  y_log_message(Y_LOG_LEVEL_DEBUG, "notify_command: %s", config.notify_command.c_str());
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
  for (const endpoint_row& row : rows) {
    ulfius_add_endpoint_by_val(instance.get(), row.method, api_prefix, row.pattern, 0,
                               guarded_handler, const_cast<endpoint_row*>(&row));
  }
  ulfius_set_default_endpoint(instance.get(), guarded_handler, const_cast<endpoint_row*>(&default_row));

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
  ulfius_stop_framework(instance.get());
  stop_connection_guard();
  instance.reset();

  if (reboot || shutdown) {
    y_log_message(Y_LOG_LEVEL_INFO, reboot ? "rebooting..." : "shutting down...");
    logs.close();
    sync();  // nothing written just before may be lost
    reboot_initrd(reboot);
  }
  // The boot scripts read 0 as "go on with the boot": a failed start is no success.
  return start_result == U_OK ? 0 : 1;
}
