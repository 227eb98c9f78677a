/*
 * Turns results into JSON answers and requests into checked values. A URL number passes through
 * three stages: read_url_int cuts the last segment from the raw path, decode_path_segment resolves
 * its escapes, and parse_int accepts it or not. Failures on this way are answered with 400 here,
 * so a handler just returns.
 */
#include "service/http/responses.h"

#include <yder.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// `value` must be UTF-8: for other bytes json_string gives null and the member would be left out.
int send_simple_response(struct _u_response* response, int http_status, const char* field,
                         const char* value) {
  json_holder body(json_object());
  json_object_set_new(body.get(), field, json_string(value));
  ulfius_set_json_body_response(response, static_cast<unsigned int>(http_status), body.get());
  return 0;
}

int send_error_with_detail(struct _u_response* response, int http_status, const char* error,
                           const std::string& detail) {
  json_holder body(json_object());
  json_object_set_new(body.get(), "error", json_string(error));
  // Given with its length, so a NUL inside does not cut it. Null means the bytes are not UTF-8,
  // and console_text then makes them fit.
  json_t* text = json_stringn(detail.data(), detail.size());
  if (text == nullptr) text = json_string(console_text(detail).c_str());
  json_object_set_new(body.get(), "detail", text);
  ulfius_set_json_body_response(response, static_cast<unsigned int>(http_status), body.get());
  return 0;
}

int parse_int(const char* input, int* result) {
  if (input == nullptr || input[0] == '\0') return -1;
  // The white-space class of the POSIX locale, independent of any locale set.
  if (strchr(" \t\n\v\f\r", input[0]) != nullptr) return -1;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long value = strtol(input, &end, 10);
  // No digits at all, as in "-", or something after them, as in "12a".
  if (end == input || *end != '\0') return -1;
  // Never reduce to 32 bits: 4294967297 must not become id 1.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return -1;
  *result = static_cast<int>(value);
  return 0;
}

json_holder read_json_body(const struct _u_request* request) {
  return json_holder(ulfius_get_json_body_request(request, nullptr));
}

// The text belongs to `body` and is valid only as long as the caller keeps it.
const char* json_string_member(const json_t* body, const char* name) {
  if (body == nullptr || !json_is_object(body)) return nullptr;
  const json_t* member = json_object_get(body, name);
  if (member == nullptr || !json_is_string(member)) return nullptr;
  return json_string_value(member);
}

bool decode_path_segment(std::string_view raw, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      decoded += ' ';  // as the framework has always read it
    } else if (raw[i] != '%') {
      decoded += raw[i];
    } else {
      // Both digits must lie inside the segment: "%4" has size 2 and fails at i = 0, while "%41"
      // has size 3 and gives 'A'.
      if (i + 2 >= raw.size() || !isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        return false;
      }
      char hex[3] = {raw[i + 1], raw[i + 2], '\0'};
      char byte = static_cast<char>(strtol(hex, nullptr, 16));
      // A NUL would end the text early for parse_int, and "1%00x" would pass as 1.
      if (byte == '\0') return false;
      decoded += byte;
      i += 2;
    }
  }
  return true;
}

bool read_url_int(const struct _u_request* request, struct _u_response* response,
                  const char* name, int* value, std::optional<std::string>& rejected) {
  rejected.reset();
  // The parameter is the path's last segment, read from the raw path: the
  // framework's map turns a malformed escape such as %zz into a digit.
  std::string_view path = request->url_path != nullptr ? request->url_path : "";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view raw = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Counts as not given only if the framework has no value either; otherwise an empty segment goes
  // on to parse_int and is answered as invalid.
  if (u_map_get(request->map_url, name) == nullptr && raw.empty()) {
    std::string message = std::string("missing url parameter `") + name + "`";
    send_simple_response(response, 400, "error", message.c_str());
    return false;
  }
  std::string decoded;
  if (!decode_path_segment(raw, decoded) || parse_int(decoded.c_str(), value) != 0) {
    rejected = console_text(raw);
    std::string message = std::string("invalid url parameter `") + name + "`";
    send_simple_response(response, 400, "error", message.c_str());
    return false;
  }
  return true;
}

bool read_url_int(const struct _u_request* request, struct _u_response* response,
                  const char* name, int* value) {
  std::optional<std::string> rejected;
  if (read_url_int(request, response, name, value, rejected)) return true;
  if (rejected) {
    y_log_message(Y_LOG_LEVEL_WARNING, "invalid url parameter `%s`: %s", name, rejected->c_str());
  }
  return false;
}
