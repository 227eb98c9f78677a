// Reading a whole file, for the service and the client alike.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "c_holder.h"

// The whole content of the file at `path`, or none when there is no path or
// the file cannot be opened or read to its end.
inline std::optional<std::string> read_file(const char* path) {
  if (path == nullptr) return std::nullopt;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char chunk[16384];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(chunk, static_cast<size_t>(got));
  }
}
