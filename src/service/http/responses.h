// The answer, body and URL parameter rules that every handler follows.
#pragma once

#include <ulfius.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/json_holder.h"
#include "service/console_text.h"  // for the details of answers

// Sets a one-member JSON object {field: value} with the given status.
int send_simple_response(struct _u_response* response, int http_status, const char* field,
                         const char* value);

// Sets {"error": error, "detail": detail} with the given status; `detail`
// says what was found. A detail that is not UTF-8 is sent through
// console_text.
int send_error_with_detail(struct _u_response* response, int http_status, const char* error,
                           const std::string& detail);

// Strict base-10 parse of a whole text into an int: optional sign, no
// leading white space, nothing after the digits, and within int's range.
// Returns 0 and stores the value, or -1 and leaves *result untouched.
int parse_int(const char* input, int* result);

// The request body parsed as JSON, or empty when absent or not JSON.
json_holder read_json_body(const struct _u_request* request);

// The string value of member `name` of `body`, or nullptr when body is not
// an object, lacks the member, or the member is not a string.
const char* json_string_member(const json_t* body, const char* name);

// Decodes the percent-escapes of one raw URL path segment. False for a
// malformed escape ('%' not followed by two hex digits) or an escaped NUL.
bool decode_path_segment(std::string_view raw, std::string& decoded);

// Reads the URL parameter `name` ("slot", "id"), the path's last segment,
// as an int; a malformed escape in it makes it invalid. On failure the 400
// answer is already set on `response` and false is returned; `rejected`
// then holds a parameter that is not an int as it came (escapes undecoded,
// through console_text), and is empty for a missing one. Logs nothing: the
// caller says where the line goes.
bool read_url_int(const struct _u_request* request, struct _u_response* response,
                  const char* name, int* value, std::optional<std::string>& rejected);

// read_url_int that logs a rejected parameter at WARNING.
bool read_url_int(const struct _u_request* request, struct _u_response* response,
                  const char* name, int* value);
