// What the service accepts from a request, shared with the client so that
// it can refuse the same input before sending it.
#pragma once

#include <cstddef>
#include <string_view>

#include "shared_constants.h"  // max_request_body

inline constexpr const char* body_too_large_message = "request body too large";

// A key text may end in one newline (dropped when stored); any other
// control character could end the store's line early in the SSH server
// (a carriage return does) and smuggle in a key without the forced command.
inline bool ssh_key_text_acceptable(std::string_view key) {
  if (!key.empty() && key.back() == '\n') key.remove_suffix(1);
  for (char c : key) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}
