/*
 * Carries out one HTTP request with libcurl and builds the JSON bodies that such requests send. A
 * caller has build_body fill a secret_text, then passes it to http_send, which lends the buffer to
 * libcurl for the transfer and gathers the answer in an http_reply. Failures come back as values:
 * a body_result from building, and flags with an error text from sending. Nothing is kept between
 * calls, since each request sets up its own handle.
 */
#include "client/http.h"

#include <string.h>

#include <cstring>

#include "client/curl_holder.h"
#include "common/json_holder.h"

namespace {

// Called by libcurl for each piece of the answer, so it appends. Returning any other number than
// the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

// An answer with any HTTP status, 403 or 500 included, counts as answered; judging the status is
// left to the caller. After a failed transfer the body may hold a part of the answer, so check
// `answered` first.
http_reply http_send(const std::string& base_url, const char* method, const std::string& path,
                     const secret_text* body, long timeout_seconds) {
  http_reply reply;
  curl_holder curl(curl_easy_init());
  if (!curl) {
    reply.failure = "cannot set up an HTTP request";
    return reply;
  }
  const std::string url = base_url + path;
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Only replaces the verb. With a body, POSTFIELDS below makes libcurl send it as for a POST,
  // while PUT or DELETE stays on the request line.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // The service is on loopback: a proxy from the environment must not see
  // passphrases.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits the connecting phase alone, so an unlimited request still gives up after 10 seconds
  // when no connection comes about.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
  // A handler that works for an hour sends nothing meanwhile: no low-speed
  // limit, and keepalive probes that find a peer that is gone.
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);

  curl_list_holder headers;
  if (body != nullptr) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list != nullptr) {
      // "Expect:" with no value stops libcurl from sending that header and waiting for a 100
      // Continue. A failed append returns null and leaves the old list intact, so the list is
      // replaced only on success.
      curl_slist* longer = curl_slist_append(list, "Expect:");
      if (longer != nullptr) list = longer;
    }
    // The holder lives until the function returns, because libcurl uses the list during the
    // transfer without copying it.
    headers.reset(list);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // Not copied by the library: the body stays in the wiped buffer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->length));
  } else if (strcmp(method, "POST") == 0) {
    // Without these two options the request would be named POST but be handled like a GET, with no
    // Content-Length.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) {
    reply.answered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }
  reply.not_listening = code == CURLE_COULDNT_CONNECT;
  reply.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // libcurl does not fill the buffer for every error; the general text for the code stands in
  // then.
  reply.failure = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return reply;
}

body_result build_body(const std::vector<std::pair<const char*, std::string_view>>& members,
                       secret_text& body,
                       const std::vector<std::pair<const char*, uint64_t>>& numbers) {
  // Errors leave the loops by break, not return, so that the wiping at the end is reached on each
  // path.
  body.wipe();
  json_holder object(json_object());
  body_result result = body_result::ok;
  for (const auto& [name, value] : members) {
    if (memchr(value.data(), '\0', value.size()) != nullptr) {
      // The service reads texts up to their first NUL.
      result = body_result::has_nul;
      break;
    }
    json_t* text = json_stringn(value.data(), value.size());
    if (text == nullptr) {
      result = body_result::not_utf8;
      break;
    }
    json_object_set_new(object.get(), name, text);
  }
  for (const auto& [name, number] : numbers) {
    // JSON integers are signed 64-bit in the library; a larger value would turn negative in the
    // cast.
    if (number > static_cast<uint64_t>(INT64_MAX)) {
      result = body_result::too_long;
      break;
    }
    json_object_set_new(object.get(), name, json_integer(static_cast<json_int_t>(number)));
  }
  if (result == body_result::ok) {
    // Returns the size the text needs, even when it does not fit the buffer, and 0 on failure. A
    // password of abc gives {"password":"abc"}, so length becomes 18.
    size_t needed = json_dumpb(object.get(), body.data, secret_text::capacity, JSON_COMPACT);
    if (needed == 0 || needed > max_request_body) {
      result = body_result::too_long;
    } else {
      body.length = needed;
    }
  }
  const char* name;
  json_t* value;
  json_object_foreach(object.get(), name, value) {
    if (!json_is_string(value)) continue;
    explicit_bzero(const_cast<char*>(json_string_value(value)), json_string_length(value));
  }
  if (result != body_result::ok) body.wipe();
  return result;
}

std::string host_and_port(const std::string& base_url) {
  size_t start = base_url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = base_url.find('/', start);
  return base_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
