// The HTTP server: the endpoint table under api_prefix, every handler behind
// the body-size guard, and the framework started on libmicrohttpd with the
// connection limits (connection_guard.h).
#pragma once

#include <netinet/in.h>
#include <ulfius.h>

#include <chrono>
#include <vector>

#include "service/lifecycle.h"  // end_flag

struct endpoint_row {
  const char* method;
  const char* pattern;
  int (*handler)(const struct _u_request*, struct _u_response*, void*);
  void* user_data;
};

// The endpoints; the finishing ones get the flag they set.
std::vector<endpoint_row> endpoint_table(end_flag* reboot, end_flag* shutdown);

// Registers `rows` and `default_row` on `instance`, each behind the guard
// that refuses a body the framework had to cut. The rows are the guard's
// user data: they must live as long as the server.
void add_endpoints(struct _u_instance* instance, const std::vector<endpoint_row>& rows,
                   const endpoint_row& default_row);

// Poll instead of select (no limit at descriptor 1024), one thread per
// connection, an idle timeout, a deadline for each request and a connection
// limit; TLS when `key` is given. ulfius's result.
int start_server(struct _u_instance* instance, struct sockaddr_in* bind_address, const char* key,
                 const char* certificate);

// Stops the framework, which waits for every request thread to end: true
// once it has stopped within `most`. Otherwise false: a request thread
// still runs, and the framework is left as it is, to end with the process.
bool stop_server_within(struct _u_instance* instance, std::chrono::milliseconds most);
