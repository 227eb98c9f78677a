// One small owner per C resource, so that every acquisition is released
// exactly once on every path without hand-written clean-up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <blkid/blkid.h>
#include <curl/curl.h>
#include <jansson.h>
#include <libcryptsetup.h>
#include <unistd.h>

struct json_release {
  void operator()(json_t* value) const noexcept { json_decref(value); }
};
using json_holder = std::unique_ptr<json_t, json_release>;

struct crypt_release {
  void operator()(crypt_device* cd) const noexcept { crypt_free(cd); }
};
using crypt_holder = std::unique_ptr<crypt_device, crypt_release>;

struct file_release {
  void operator()(FILE* file) const noexcept { fclose(file); }
};
using file_holder = std::unique_ptr<FILE, file_release>;

struct blkid_probe_release {
  void operator()(blkid_struct_probe* probe) const noexcept { blkid_free_probe(probe); }
};
using blkid_probe_holder = std::unique_ptr<blkid_struct_probe, blkid_probe_release>;

// Texts allocated by the C library (malloc, getline, vasprintf).
struct text_release {
  void operator()(char* text) const noexcept { free(text); }
};
using text_holder = std::unique_ptr<char, text_release>;

// A file descriptor; -1 is the empty value.
struct fd_release {
  struct pointer {
    int fd = -1;
    pointer() = default;
    pointer(int value) : fd(value) {}
    pointer(std::nullptr_t) {}
    explicit operator bool() const { return fd >= 0; }
    friend bool operator==(pointer a, pointer b) { return a.fd == b.fd; }
  };
  void operator()(pointer p) const noexcept { close(p.fd); }
};
using fd_holder = std::unique_ptr<int, fd_release>;
inline int fd_of(const fd_holder& holder) { return holder.get().fd; }

struct curl_release {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using curl_holder = std::unique_ptr<CURL, curl_release>;

struct curl_list_release {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using curl_list_holder = std::unique_ptr<curl_slist, curl_list_release>;

// The growing buffer of getline(), freed once whatever it was grown to.
struct line_buffer {
  char* data = nullptr;
  size_t capacity = 0;
  line_buffer() = default;
  line_buffer(const line_buffer&) = delete;
  line_buffer& operator=(const line_buffer&) = delete;
  ~line_buffer() { free(data); }
};
