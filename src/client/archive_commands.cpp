// backup and restore: the archive of the root filesystem
// (common/backup_archive.h) streamed from the service to standard output,
// and one from standard input left in the initrd's memory for the service
// to check and write back onto the disk. Both check the archive as it
// passes, with the same code as the service.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/commands.h"
#include "client/curl_holder.h"
#include "client/input.h"
#include "client/progress.h"
#include "common/api_contract.h"
#include "common/backup_archive.h"
#include "common/json_holder.h"
#include "common/read_file.h"  // write_all
#include "common/shared_constants.h"
#include "common/ssh_public_key.h"  // escaped_for_terminal

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t chunk_bytes = 1 << 20;
// A backup stalls only where tar finds nothing to send for a while (a huge
// hole); a dead connection shows as this long without a byte.
constexpr long stall_seconds = 600;

// The figures of a transfer on standard error: redrawn every second on a
// terminal, a line every 10 s otherwise, and the last figures at the end.
struct transfer_meter {
  const char* what;
  steady::time_point start = steady::now();
  steady::time_point shown = start;
  bool drawn = false;

  void show(uint64_t done, uint64_t total, bool last = false) {
    const auto now = steady::now();
    const bool terminal = stderr_is_terminal();
    if (!last && now - shown < (terminal ? std::chrono::seconds(1) : std::chrono::seconds(10))) return;
    shown = now;
    const double seconds = std::chrono::duration<double>(now - start).count();
    std::string line = std::string(what) + ": " + format_bytes(done);
    if (total > 0) line += " of about " + format_bytes(total);
    if (seconds > 0.5) line += ", " + format_bytes(static_cast<uint64_t>(done / seconds)) + "/s";
    line += ", elapsed " + format_elapsed(static_cast<long>(seconds));
    if (terminal) {
      fprintf(stderr, "\r\033[K%s%s", line.c_str(), last ? "\n" : "");
      drawn = !last;
    } else {
      fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
  }
  // A line of its own after the redrawn one.
  void end_line() {
    if (drawn) fputc('\n', stderr);
    drawn = false;
  }
};

struct backup_transfer {
  CURL* curl = nullptr;
  archive_scan scan;
  bool streaming = false;  // a 200 came: the body is the archive
  bool write_failed = false;
  int write_error = 0;
  std::string error_body;
  uint64_t used = 0;
  uint64_t written = 0;
  transfer_meter meter{"backup"};
};

size_t backup_body(char* data, size_t size, size_t count, void* target) {
  backup_transfer& t = *static_cast<backup_transfer*>(target);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    if (t.error_body.size() < 64 * 1024) t.error_body.append(data, bytes);
    return bytes;
  }
  t.streaming = true;
  archive_feed(t.scan, data, bytes);
  // Past stdio, whose buffer would keep the archive's end for a flush: a
  // write that fails (a full disk) is seen here, and the transfer stops.
  if (!write_all(STDOUT_FILENO, std::string_view(data, bytes))) {
    t.write_error = errno;
    t.write_failed = true;
    return 0;
  }
  t.written += bytes;
  t.meter.show(t.written, t.used);
  return bytes;
}

size_t backup_header(char* data, size_t size, size_t count, void* target) {
  backup_transfer& t = *static_cast<backup_transfer*>(target);
  std::string line(data, size * count);
  const std::string name = std::string(backup_used_bytes_header) + ":";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    t.used = strtoull(line.c_str() + name.size(), nullptr, 10);
  }
  return size * count;
}

// {"password": ...} for an encrypted disk: read as unlock reads it; {} for
// a plain one.
int backup_body_text(const client_options& options, secret_text& body) {
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  if (code != exit_success) return code;
  // A disk with an incomplete copy needs no passphrase to be refused.
  bool incomplete = false;
  for (const std::string& message : state.messages) {
    incomplete = incomplete || message.find("holds an incomplete copy") != std::string::npos;
  }
  if (!state.encrypted || incomplete) {
    return body_result::ok == build_body({}, body) ? exit_success : exit_failure;
  }
  secret_text passphrase;
  input_result result = stdin_is_terminal() ? read_hidden_line("Passphrase: ", passphrase)
                                            : read_all_input(passphrase);
  if (result != input_result::ok) {
    complain("the disk is encrypted: give its passphrase on standard input, e.g. "
             "ssh root@HOST backup < passphrase-file > root.ARCHIVE");
    return exit_usage;
  }
  if (build_body({{"password", passphrase.view()}}, body) != body_result::ok) {
    complain("the passphrase cannot be sent: it is too long or not UTF-8.");
    return exit_usage;
  }
  return exit_success;
}

// The archive file the service reads, made anew for this archive.
unique_fd create_archive_file(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) return unique_fd();
  return unique_fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// What the service says about the archive: where it goes and its limit.
int fetch_restore_limits(const client_options& options, std::string& path, uint64_t& limit) {
  http_reply reply = request(options, "GET", restore_endpoint);
  if (!reply.answered || reply.status != 200) return report_failure(options, reply);
  json_holder answer(json_loadb(reply.body.data(), reply.body.size(), 0, nullptr));
  const char* where = json_string_value(json_object_get(answer.get(), "archive-path"));
  json_t* most = json_object_get(answer.get(), "archive-limit-bytes");
  if (where == nullptr || !json_is_integer(most) || json_integer_value(most) < 0) {
    complain("vessmark-api gave an answer this client does not understand.");
    return exit_failure;
  }
  path = where;
  limit = static_cast<uint64_t>(json_integer_value(most));
  return exit_success;
}

// One line of standard input, read byte by byte so that nothing after it
// is taken: the passphrase in front of the archive.
bool read_first_line(secret_text& line) {
  line.wipe();
  for (;;) {
    char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    if (line.length == secret_text::capacity) return false;
    line.data[line.length++] = c;
  }
}

// Standard input into the archive file, checked as it comes; 0 when it
// came whole, else the exit code after telling why, the file removed.
int receive_archive(const client_options& options, const std::string& path, uint64_t limit) {
  unique_fd file = create_archive_file(path.c_str());
  if (!file) {
    complain("cannot make %s for the archive: %s", path.c_str(), strerror(errno));
    return exit_failure;
  }
  archive_scan scan;
  std::vector<char> buffer(chunk_bytes);
  uint64_t received = 0;
  transfer_meter meter{"receiving the archive"};
  auto give_up = [&](int code) {
    meter.end_line();
    unlink(path.c_str());
    return code;
  };
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      complain("cannot read the archive from standard input: %s", strerror(errno));
      return give_up(exit_failure);
    }
    if (got == 0) break;
    received += static_cast<uint64_t>(got);
    if (received > limit) {
      complain("the archive is larger than this machine's free memory takes for a restore: at "
               "most %" PRIu64 " bytes (the archive and the copy unpacked from it are both held "
               "in memory). Nothing was changed.",
               limit);
      return give_up(exit_refused);
    }
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
    if (scan.phase == archive_phase::broken) break;
    if (!write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      complain("cannot keep the archive in %s: %s. Nothing was changed.", path.c_str(),
               strerror(errno));
      return give_up(exit_refused);
    }
    meter.show(received, 0);
  }
  if (!archive_finish(scan)) {
    complain("the archive is not whole: %s. Nothing was changed.",
             escaped_for_terminal(scan.problem).c_str());
    return give_up(exit_usage);
  }
  if (close_fd(file) != 0) {
    complain("cannot keep the archive in %s: %s. Nothing was changed.", path.c_str(),
             strerror(errno));
    return give_up(exit_refused);
  }
  meter.show(received, 0, true);
  tell(options, "The archive is whole: %" PRIu64 " bytes, SHA-256 %s.", received,
       archive_digest_hex(scan.digest).c_str());
  return exit_success;
}

// The archive waiting in memory, checked once more: 0 when it is whole.
int check_waiting_archive(const client_options& options, const std::string& path) {
  unique_fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    complain("no archive waits in memory: send it first with "
             "ssh root@HOST restore < root.ARCHIVE");
    return exit_usage;
  }
  archive_scan scan;
  std::vector<char> buffer(chunk_bytes);
  for (;;) {
    ssize_t got = read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
  }
  if (!archive_finish(scan)) {
    complain("the archive in memory is not whole: %s. Send it again.",
             escaped_for_terminal(scan.problem).c_str());
    return exit_usage;
  }
  tell(options, "An archive waits in memory: %" PRIu64 " bytes, SHA-256 %s.", scan.offset,
       archive_digest_hex(scan.digest).c_str());
  return exit_success;
}

constexpr const char* restore_explanation =
    "Restoring writes the archive back as the disk's root filesystem: whatever the\n"
    "disk holds now is replaced. The archive was checked whole; it is unpacked into\n"
    "memory and checked again before the disk is touched. It takes minutes. Then\n"
    "the machine restarts.";

// The request: the target, its passphrase and the operator's word.
int send_restore(const client_options& options, const std::string& target,
                 const secret_text& passphrase) {
  secret_text body;
  std::vector<std::pair<const char*, std::string_view>> members = {
      {"target", target}, {"replace-whole-root", "yes"}};
  if (target == "encrypted") members.push_back({"password", passphrase.view()});
  if (build_body(members, body) != body_result::ok) {
    complain("the passphrase cannot be sent: it is too long or not UTF-8.");
    return exit_usage;
  }
  return send_finishing_request(
      options, restore_endpoint, body, "Restoring the disk",
      target == "encrypted"
          ? "The disk is restored and encrypted. The machine restarts now; when it boots again, "
            "unlock it with `unlock`."
          : "The disk is restored as a plain disk. The machine restarts now.");
}

int restore(const client_options& options, std::string target) {
  std::string path;
  uint64_t limit = 0;
  int code = fetch_restore_limits(options, path, limit);
  if (code != exit_success) return code;
  secret_text passphrase;
  if (!stdin_is_terminal()) {
    const bool now = options.yes && !target.empty();
    if (now && target == "encrypted" && (!read_first_line(passphrase) || passphrase.length == 0)) {
      complain("restore encrypted --yes takes the new passphrase as the first line of standard "
               "input, before the archive.");
      return exit_usage;
    }
    code = receive_archive(options, path, limit);
    if (code != exit_success) return code;
    if (!now) {
      tell(options,
           "It waits in memory until the machine restarts. To write it onto the disk: "
           "ssh -t root@HOST restore");
      return exit_success;
    }
    return send_restore(options, target, passphrase);
  }
  code = check_waiting_archive(options, path);
  if (code != exit_success) return code;
  disk_state state;
  http_reply reply;
  code = fetch_disk_state(options, state, reply);
  if (code != exit_success) return code;
  tell(options, "%s", describe_disk_state(state).c_str());
  while (target.empty()) {
    std::string typed;
    if (read_visible_line("Restore to a plain or an encrypted disk? Type plain or encrypted: ",
                          typed) != input_result::ok) {
      complain("no answer; nothing was changed.");
      return exit_failure;
    }
    if (typed == "plain" || typed == "encrypted") target = typed;
  }
  tell(options, "%s", restore_explanation);
  code = confirm(options, "RESTORE");
  if (code != exit_success) return code;
  if (target == "encrypted") {
    code = ask_new_passphrase(passphrase);
    if (code != exit_success) return code;
  }
  return send_restore(options, target, passphrase);
}

}  // namespace

int command_backup(const client_options& options, const operand_list&) {
  if (isatty(STDOUT_FILENO)) {
    complain("backup writes the archive to standard output: send it to a file, e.g. "
             "ssh root@HOST backup > root.ARCHIVE");
    return exit_usage;
  }
  secret_text body;
  int code = backup_body_text(options, body);
  if (code != exit_success) return code;

  backup_transfer transfer;
  curl_holder curl(curl_easy_init());
  if (!curl) {
    complain("cannot set up an HTTP request.");
    return exit_failure;
  }
  transfer.curl = curl.get();
  const std::string url = options.url + std::string(backup_endpoint);
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // Fewer, larger pieces: each one is checked and written on its own.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, backup_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, backup_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_list_holder headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.length));
  fputs("Backing up the root filesystem; the archive goes to standard output.\n", stderr);
  CURLcode result = curl_easy_perform(handle);
  body.wipe();
  transfer.meter.end_line();
  if (!transfer.streaming) {
    http_reply reply;
    reply.answered = result == CURLE_OK;
    reply.not_listening = result == CURLE_COULDNT_CONNECT;
    reply.timed_out = result == CURLE_OPERATION_TIMEDOUT;
    reply.failure = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = transfer.error_body;
    return report_failure(options, reply);
  }
  if (transfer.write_failed) {
    complain("cannot write the archive to standard output: %s. The archive is not whole.",
             strerror(transfer.write_error));
    return exit_failure;
  }
  if (result != CURLE_OK || !archive_finish(transfer.scan)) {
    complain("the backup did not come whole (%s); the archive written is not usable. The "
             "service's log says why.",
             result != CURLE_OK ? escaped_for_terminal(error_text[0] != '\0' ? error_text
                                                                             : curl_easy_strerror(result))
                                      .c_str()
                                : escaped_for_terminal(transfer.scan.problem).c_str());
    return exit_refused;
  }
  transfer.meter.show(transfer.written, transfer.used, true);
  fprintf(stderr, "The archive is whole: %" PRIu64 " bytes, SHA-256 %s (in its trailer).\n",
          transfer.written, archive_digest_hex(transfer.scan.digest).c_str());
  return exit_success;
}

int command_restore(const client_options& options, const operand_list&) {
  return restore(options, "");
}

int command_restore_plain(const client_options& options, const operand_list&) {
  return restore(options, "plain");
}

int command_restore_encrypted(const client_options& options, const operand_list&) {
  return restore(options, "encrypted");
}
