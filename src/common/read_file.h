// Reading and writing whole files, for the service and the client alike.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_holder.h"

// What the open file `fd` holds from its position to its end, or none when
// a read fails or there are more than `limit` bytes.
inline std::optional<std::string> read_descriptor(int fd, size_t limit = SIZE_MAX) {
  std::string content;
  char chunk[16384];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    if (static_cast<size_t>(got) > limit - content.size()) return std::nullopt;
    content.append(chunk, static_cast<size_t>(got));
  }
}

// The whole content of the file at `path`, or none when there is no path or
// the file cannot be opened or read to its end.
inline std::optional<std::string> read_file(const char* path) {
  if (path == nullptr) return std::nullopt;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_descriptor(fd.get());
}

// Writes all of `content` at the position of `fd`; false with errno set
// when a write fails.
inline bool write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}
