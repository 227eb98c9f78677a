#include "service/keys/authorized_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/read_file.h"

namespace {

std::mutex store_mutex;

std::string without_newlines(const char* text) {
  std::string result;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '\n') result += *c;
  }
  return result;
}

store_result read_store(const char* store, std::string& content) {
  std::optional<std::string> text = read_file(store);
  if (!text) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not open authorized_keys file for reading");
    return store_result::unreadable;
  }
  content = std::move(*text);
  return store_result::ok;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the store whole: the machine is never without it, and a failed
// write leaves it exactly as it was.
store_result write_store(const char* store, const std::string& content) {
  std::string tmp_path = std::string(store) + ".tmp";
  unique_fd fd(open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not open authorized_keys tmp file for writing");
    return store_result::tmp_unopenable;
  }
  int error = 0;
  if (fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), content) || fsync(fd.get()) != 0) {
    error = errno;
  }
  if (close_fd(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(tmp_path.c_str(), store) != 0) error = errno;
  if (error != 0) {
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not write authorized_keys: %s", strerror(error));
    unlink(tmp_path.c_str());
    return store_result::write_failed;
  }
  unique_fd directory(open(directory_of(store).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || fsync(directory.get()) != 0) {
    // The new store is in place; only its durability across a power cut is in doubt.
    y_log_message(Y_LOG_LEVEL_ERROR, "Could not flush the directory of authorized_keys");
  }
  return store_result::ok;
}

// The keys a store text holds: its lines that are not empty.
std::size_t key_count(std::string_view content) {
  std::size_t keys = 0;
  std::size_t position = 0;
  while (position < content.size()) {
    std::size_t newline = content.find('\n', position);
    std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    if (end > position) ++keys;
    position = end + 1;
  }
  return keys;
}

// A store that already passes a limit (written outside the service) may
// still shrink or keep its size.
bool grows_past_limits(const std::string& before, const std::string& after) {
  const std::size_t keys_before = key_count(before), keys_after = key_count(after);
  if (keys_after > max_stored_keys && keys_after > keys_before) return true;
  return after.size() > max_store_bytes && after.size() > before.size();
}

store_result write_within_limits(const char* store, const std::string& before,
                                 const std::string& after) {
  if (grows_past_limits(before, after)) {
    y_log_message(Y_LOG_LEVEL_ERROR, "authorized_keys would hold %zu keys in %zu bytes: refused",
                  key_count(after), after.size());
    return store_result::full;
  }
  return write_store(store, after);
}

}  // namespace

std::string store_limits_text() {
  return "the initrd's authorized_keys holds at most " + std::to_string(max_stored_keys) +
         " keys in " + std::to_string(max_store_bytes / 1024) +
         " KiB; delete a key first (`ssh-keys delete ID`)";
}

std::unique_lock<std::mutex> lock_authorized_keys() { return std::unique_lock(store_mutex); }

void add_ssh_command(std::string& ssh_key_with_command, const char* ssh_key) {
  constexpr size_t prefix_length = sizeof forced_command_prefix - 1;
  if (strncmp(forced_command_prefix, ssh_key, prefix_length) == 0) {
    ssh_key_with_command = ssh_key;
  } else {
    ssh_key_with_command = std::string(forced_command_prefix) + " " + ssh_key;
  }
}

store_result replace_ssh_key(int id, const char* ssh_key, const char* store) {
  std::string content;
  store_result result = read_store(store, content);
  if (result != store_result::ok) return result;

  // Every other byte is copied as it is, line endings included; the empty
  // text after a final newline counts as one more line.
  std::string rewritten;
  rewritten.reserve(content.size() + strlen(ssh_key));
  size_t position = 0;
  for (int line_number = 1;; ++line_number) {
    size_t newline = content.find('\n', position);
    size_t end = newline == std::string::npos ? content.size() : newline;
    if (line_number == id) {
      rewritten += without_newlines(ssh_key);
    } else {
      rewritten.append(content, position, end - position);
    }
    if (newline == std::string::npos) break;
    rewritten += '\n';
    position = newline + 1;
  }
  return write_within_limits(store, content, rewritten);
}

store_result append_ssh_key(const char* key_line, const char* store) {
  std::string content;
  store_result result = read_store(store, content);
  if (result != store_result::ok) return result;
  // A last line without its newline must not swallow the new key.
  std::string appended = content;
  if (!appended.empty() && appended.back() != '\n') appended += '\n';
  appended += without_newlines(key_line);
  appended += '\n';
  return write_within_limits(store, content, appended);
}

json_holder readAuthorizedKeysToJson(const char* store) {
  std::optional<std::string> content = read_file(store);
  if (!content) return nullptr;
  json_holder keys(json_object());
  std::string_view rest = *content;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    size_t newline = rest.find('\n');
    bool ended = newline != std::string_view::npos;
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(ended ? newline + 1 : rest.size());
    // A line is listed when, with its newline, it is longer than one
    // character, counted up to its first NUL byte.
    size_t nul = line.find('\0');
    std::string_view text = line.substr(0, nul);
    size_t length = nul != std::string_view::npos ? nul : line.size() + (ended ? 1 : 0);
    if (length <= 1) continue;
    json_t* value = json_stringn(text.data(), text.size());  // none for bytes that are not UTF-8
    if (value != nullptr) {
      json_object_set_new(keys.get(), std::to_string(line_number).c_str(), value);
    }
  }
  return keys;
}
