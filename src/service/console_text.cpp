/*
 * Rewrites a text byte by byte into printable ASCII.
 */
#include "service/console_text.h"

#include <cstdio>

std::string console_text(std::string_view text) {
  std::string shown;
  for (char c : text) {
    // As a negative char, 0xe9 would print as ffffffe9.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}
