#include "service/server.h"

#include <sys/resource.h>
#include <yder.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/api_contract.h"
#include "common/shared_constants.h"
#include "service/connection_guard.h"
#include "service/http/handlers.h"
#include "service/http/responses.h"

std::vector<endpoint_row> endpoint_table(end_flag* reboot, end_flag* shutdown) {
  return {
      {"GET", status_endpoint, callback_encryption_get, nullptr},
      {"GET", container_endpoint, callback_encryption_container_get, nullptr},
      {"POST", init_endpoint, callback_encryption_init_post, reboot},
      {"POST", remove_endpoint, callback_encryption_remove_post, reboot},
      {"POST", unlock_endpoint, callback_encryption_unlock_post, nullptr},
      {"POST", selfdestruct_endpoint, callback_encryption_selfdestruct_post, shutdown},
      {"POST", backup_endpoint, callback_encryption_backup_post, nullptr},
      {"GET", restore_endpoint, callback_encryption_restore_get, nullptr},
      {"POST", restore_endpoint, callback_encryption_restore_post, reboot},
      {"GET", key_slots_endpoint, callback_encryption_keys_get, nullptr},
      {"POST", key_slots_endpoint, callback_encryption_keys_post, nullptr},
      {"PUT", key_slot_endpoint, callback_encryption_keys_put, nullptr},
      {"DELETE", key_slot_endpoint, callback_encryption_keys_delete, nullptr},
      {"GET", ssh_keys_endpoint, callback_ssh_keys_get, nullptr},
      {"PUT", ssh_key_endpoint, callback_ssh_keys_put, nullptr},
      {"POST", ssh_keys_endpoint, callback_ssh_keys_post, nullptr},
      {"DELETE", ssh_key_endpoint, callback_ssh_keys_delete, nullptr},
  };
}

namespace {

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

}  // namespace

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

void add_endpoints(struct _u_instance* instance, const std::vector<endpoint_row>& rows,
                   const endpoint_row& default_row) {
  for (const endpoint_row& row : rows) {
    ulfius_add_endpoint_by_val(instance, row.method, api_prefix, row.pattern, 0, guarded_handler,
                               const_cast<endpoint_row*>(&row));
  }
  ulfius_set_default_endpoint(instance, guarded_handler, const_cast<endpoint_row*>(&default_row));
}

bool stop_server_within(struct _u_instance* instance, std::chrono::milliseconds most) {
  // Shared with the stopping thread, which may outlive this call.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread stopping([instance, stopped] {
    ulfius_stop_framework(instance);
    stopped->set_value();
  });
  if (done.wait_for(most) == std::future_status::ready) {
    stopping.join();
    return true;
  }
  stopping.detach();
  return false;
}
