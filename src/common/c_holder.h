// Owners for C resources, so that every acquisition is released exactly once
// on every path without hand-written clean-up. Each area declares its own
// holders in one line beside the library it wraps:
//   using crypt_holder = c_holder<crypt_device, crypt_free>;
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>

// Releases a pointer with the C function F. F must have external linkage: a
// static inline library function gets a named wrapper first, so that the
// holder is the same type in every file.
template <auto F>
struct c_deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

template <class T, auto F>
using c_holder = std::unique_ptr<T, c_deleter<F>>;

// Memory the C library allocated for the caller (strdup, vasprintf,
// realpath, json_dumps).
using text_holder = c_holder<char, free>;

// A file descriptor; -1 is the empty value.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (unless it is `fd` itself) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Closes `fd` now and returns what close(2) returned, for a writer that must
// know its data reached the file. `fd` is empty afterwards either way: the
// descriptor is gone even when close fails, so it is never closed twice.
inline int close_fd(unique_fd& fd) {
  int descriptor = fd.release();
  return descriptor < 0 ? 0 : ::close(descriptor);
}
