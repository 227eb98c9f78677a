// Requests to vessmark-api over loopback HTTP, and the JSON bodies they carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/terminal.h"
#include "common/api_contract.h"
#include "common/shared_constants.h"  // default_base_url

inline constexpr long normal_timeout_seconds = 300;
// Encrypting or decrypting copies the whole disk twice within one request,
// which takes as long as the root is large: no limit (0). The progress
// shown meanwhile comes from the status, which has its own; a connection
// whose peer is gone ends through TCP keepalive.
inline constexpr long conversion_timeout_seconds = 0;

struct http_reply {
  bool answered = false;  // an HTTP status came back
  bool not_listening = false;  // nothing accepted the connection
  bool timed_out = false;
  std::string failure;  // the transfer's own error text when not answered
  long status = 0;
  std::string body;
};

// `body` null sends no body (a POST then sends an empty one).
// `timeout_seconds` 0: the request may take any time.
http_reply http_send(const std::string& base_url, const char* method, const std::string& path,
                     const secret_text* body, long timeout_seconds);

enum class body_result { ok, not_utf8, has_nul, too_long };

// A compact JSON object of string members and integer `numbers`, written
// into `body`. Every copy that the JSON library made of the texts is wiped
// before it is freed.
body_result build_body(const std::vector<std::pair<const char*, std::string_view>>& members,
                       secret_text& body,
                       const std::vector<std::pair<const char*, uint64_t>>& numbers = {});

// "127.0.0.1:8000" out of "http://127.0.0.1:8000/vessmark/v0".
std::string host_and_port(const std::string& base_url);
