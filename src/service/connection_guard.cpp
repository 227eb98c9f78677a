#include "service/connection_guard.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <yder.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using steady = std::chrono::steady_clock;

// How often the deadlines are looked at: a connection is cut between its
// deadline and this much later.
constexpr auto check_interval = std::chrono::milliseconds(500);

// Everything below is guarded by guard_mutex. A connection is in the list
// from its start notice to its end notice, which comes before the
// framework closes its socket, so a socket in the list is still open.
std::mutex guard_mutex;
std::condition_variable guard_wake;
std::list<connection_state*> open_connections;
connection_guard_limits limits{0, std::chrono::milliseconds(0)};
bool guard_running = false;
bool guard_stopping = false;
std::thread guard_thread;
// Counted between two looks, and logged then: one line, not one a connection.
size_t cut_for_room = 0;

// The connection whose request this thread is receiving.
thread_local connection_state* this_thread_connection = nullptr;

// Shuts the socket down unless another file took its number (which the
// order of the notices rules out; the check costs nothing).
void cut(connection_state* state) {
  state->cut = true;
  struct stat st;
  if (state->fd < 0 || fstat(state->fd, &st) != 0 || st.st_dev != state->device ||
      st.st_ino != state->inode) {
    return;
  }
  shutdown(state->fd, SHUT_RDWR);
}

size_t kept_connections() {
  size_t kept = 0;
  for (const connection_state* state : open_connections) kept += state->cut ? 0 : 1;
  return kept;
}

// The connection that has waited longest for its request, or none.
connection_state* longest_waiting() {
  connection_state* oldest = nullptr;
  for (connection_state* state : open_connections) {
    if (!state->waiting || state->cut) continue;
    if (oldest == nullptr || state->waiting_since < oldest->waiting_since) oldest = state;
  }
  return oldest;
}

void watch_deadlines() {
  std::unique_lock lock(guard_mutex);
  while (!guard_stopping) {
    guard_wake.wait_for(lock, check_interval, [] { return guard_stopping; });
    const steady::time_point now = steady::now();
    size_t late = 0;
    for (connection_state* state : open_connections) {
      if (state->waiting && !state->cut && now - state->waiting_since >= limits.request_deadline) {
        cut(state);
        ++late;
      }
    }
    for (connection_state* state : open_connections) {
      if (state->floor_bytes == 0 || state->cut || now - state->window_start < state->floor_window) {
        continue;
      }
      const uint64_t moved = state->streamed - state->streamed_at_window_start;
      if (moved < state->floor_bytes) {
        y_log_message(Y_LOG_LEVEL_ERROR,
                      "closed a connection whose answer moved %llu bytes in %lld s, fewer than "
                      "the %llu it must: its client reads too slowly",
                      static_cast<unsigned long long>(moved),
                      static_cast<long long>(state->floor_window.count() / 1000),
                      static_cast<unsigned long long>(state->floor_bytes));
        cut(state);
        continue;
      }
      state->window_start = now;
      state->streamed_at_window_start = state->streamed;
    }
    if (late > 0) {
      y_log_message(Y_LOG_LEVEL_DEBUG,
                    "closed %zu connections that sent no whole request within %lld s", late,
                    static_cast<long long>(limits.request_deadline.count() / 1000));
    }
    if (cut_for_room > 0) {
      y_log_message(Y_LOG_LEVEL_DEBUG,
                    "connection limit reached: closed %zu connections waiting for their request "
                    "to make room for new ones",
                    cut_for_room);
      cut_for_room = 0;
    }
  }
}

// Runs what the handler left for after its answer, once.
void run_after_answer(connection_state* state) {
  void (*action)() = nullptr;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(guard_mutex);
    std::swap(action, state->after_answer);
    delay = state->after_answer_delay;
  }
  if (action == nullptr) return;
  std::this_thread::sleep_for(delay);
  action();
}

}  // namespace

void start_connection_guard(const connection_guard_limits& given) {
  std::lock_guard lock(guard_mutex);
  if (guard_running) return;
  limits = given;
  guard_stopping = false;
  guard_running = true;
  guard_thread = std::thread(watch_deadlines);
}

void stop_connection_guard() {
  {
    std::lock_guard lock(guard_mutex);
    if (!guard_running) return;
    guard_stopping = true;
  }
  guard_wake.notify_all();
  guard_thread.join();
  std::lock_guard lock(guard_mutex);
  guard_running = false;
}

connection_state* guard_new_connection(struct MHD_Connection* connection) {
  auto* state = new connection_state;
  const union MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  struct stat st;
  if (info != nullptr && fstat(info->connect_fd, &st) == 0) {
    state->fd = info->connect_fd;
    state->device = st.st_dev;
    state->inode = st.st_ino;
  }
  state->waiting_since = steady::now();
  std::lock_guard lock(guard_mutex);
  open_connections.push_back(state);
  if (guard_running && kept_connections() > limits.connections) {
    // The new connection itself when every other one is in a handler.
    if (connection_state* oldest = longest_waiting()) {
      cut(oldest);
      ++cut_for_room;
    }
  }
  return state;
}

void guard_closed_connection(connection_state* state) {
  if (state == nullptr) return;
  // A connection that ended before its answer went out still stops the
  // service it was to stop.
  run_after_answer(state);
  {
    std::lock_guard lock(guard_mutex);
    open_connections.remove(state);
  }
  if (this_thread_connection == state) this_thread_connection = nullptr;
  delete state;
}

void guard_request_line(connection_state* state) { this_thread_connection = state; }

void guard_request_received() {
  connection_state* state = this_thread_connection;
  if (state == nullptr) return;
  std::lock_guard lock(guard_mutex);
  state->waiting = false;
}

void guard_stream_floor(uint64_t bytes, std::chrono::milliseconds window) {
  connection_state* state = this_thread_connection;
  if (state == nullptr) return;
  std::lock_guard lock(guard_mutex);
  state->floor_bytes = bytes;
  state->floor_window = window;
  state->window_start = steady::now();
  state->streamed = 0;
  state->streamed_at_window_start = 0;
}

void guard_streamed(uint64_t bytes) {
  connection_state* state = this_thread_connection;
  if (state == nullptr) return;
  std::lock_guard lock(guard_mutex);
  state->streamed += bytes;
}

void guard_answer_sent(connection_state* state) {
  if (state == nullptr) return;
  {
    std::lock_guard lock(guard_mutex);
    state->floor_bytes = 0;
    state->waiting = true;
    state->waiting_since = steady::now();
  }
  run_after_answer(state);
}

void guard_after_answer(void (*action)(), std::chrono::milliseconds delay) {
  connection_state* state = this_thread_connection;
  if (state == nullptr) {
    action();
    return;
  }
  std::lock_guard lock(guard_mutex);
  state->after_answer = action;
  state->after_answer_delay = delay;
}
