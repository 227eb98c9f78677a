// Keeps slow clients from holding the service's connections. The idle
// timeout alone ends only a connection on which nothing moves: one byte
// every few seconds keeps a connection for ever, and enough of them fill the
// connection limit, so that an operator's request is refused. So every
// connection must hand over its whole request (header and body) within a
// deadline, counted from its start or from the end of its previous answer,
// and when the connection limit is reached, the connection that has waited
// longest for its request makes room for the new one. A request that a
// handler works on is never cut: a conversion takes minutes. An answer
// streamed for longer (a backup) can be given a floor instead: it must
// move so many bytes in every window of time, or its connection is cut, so
// that a reader that takes it slowly cannot hold what the stream holds.
//
// The framework gives no way to end a connection from outside, so the guard
// shuts its socket down; the connection's own thread then sees the end of
// its input and closes it as after any client's leaving.
#pragma once

#include <microhttpd.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>

// What the service keeps of each connection, as the framework's socket
// context.
struct connection_state {
  // The framework's record of a request whose header never reached it (see
  // main.cpp), released when the connection ends.
  void* pending_uri = nullptr;
  int fd = -1;
  dev_t device = 0;  // the socket's identity, checked before it is shut down
  ino_t inode = 0;
  std::chrono::steady_clock::time_point waiting_since;
  bool waiting = true;  // for its request: no handler has it
  bool cut = false;     // shut down by the guard, about to close
  // A streamed answer's floor (0: none): at least floor_bytes handed to the
  // framework in every floor_window, counted from window_start.
  uint64_t floor_bytes = 0;
  std::chrono::milliseconds floor_window{0};
  std::chrono::steady_clock::time_point window_start;
  uint64_t streamed = 0;
  uint64_t streamed_at_window_start = 0;
  // What a finishing handler asked to run once its answer is out.
  void (*after_answer)() = nullptr;
  std::chrono::milliseconds after_answer_delay{0};
};

struct connection_guard_limits {
  unsigned int connections;  // at most this many are kept
  std::chrono::milliseconds request_deadline;
};

// Starts the thread that ends connections past their deadline; stopped by
// stop_connection_guard, before the framework is.
void start_connection_guard(const connection_guard_limits& limits);
void stop_connection_guard();

// The framework's connection notices: a new connection (its state is made
// here, and an older waiting one may be shut down to make room), and its end.
connection_state* guard_new_connection(struct MHD_Connection* connection);
void guard_closed_connection(connection_state* state);

// A request's first line arrived on this thread's connection (the framework
// runs each connection on a thread of its own).
void guard_request_line(connection_state* state);
// A handler takes the request of this thread's connection: from now on
// nothing cuts it.
void guard_request_received();
// The answer of this thread's connection is a stream that must hand the
// framework at least `bytes` in every `window` from now on, until the
// answer has gone out; otherwise the guard logs and cuts the connection.
void guard_stream_floor(uint64_t bytes, std::chrono::milliseconds window);
// The stream of this thread's connection handed `bytes` more to the
// framework.
void guard_streamed(uint64_t bytes);
// The answer went out: the connection waits for its next request. Runs
// what the handler left for after its answer (guard_after_answer).
void guard_answer_sent(connection_state* state);

// A finishing handler's stop: `action` runs on this connection's thread once
// the answer has gone out, or once the connection ended without it, and
// `delay` after that. A handler goes on after it asked (its destructors free
// the copy in memory, which takes seconds on a large root), and the stop
// must not cut the answer that the framework sends only after the handler
// has returned. Without a connection on this thread, `action` runs at once.
void guard_after_answer(void (*action)(), std::chrono::milliseconds delay);
