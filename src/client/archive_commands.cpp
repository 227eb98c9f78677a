// backup and restore: the archive of the root filesystem
// (common/backup_archive.h) streamed from the service to standard output,
// and one from standard input left in the initrd's memory for the service
// to check and write back onto the disk. Both check the archive as it
// passes, with the same code as the service.
#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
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
#include "common/read_file.h"  // write_all, read_file
#include "common/shared_constants.h"
#include "common/ssh_public_key.h"  // escaped_for_terminal

namespace {

using steady = std::chrono::steady_clock;

// Read size for an archive on its way through: 1 << 20 bytes is 1 MiB, used both for standard
// input and for rereading the kept file, so the buffer stays the same size however large the
// archive is.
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
  // True while the cursor stands at the end of a redrawn line without a newline; the next message
  // would otherwise run on in that line.
  bool drawn = false;

  // Drops the call when the last output is less than 1 s (terminal) or 10 s old, so callers can
  // call it for every piece of data. `last` overrides that and ends the line. The speed is the
  // average since the start: 300 MiB after 10 s shows as 30 MiB/s. A `total` of 0 means unknown
  // and leaves the "of about" part out.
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

// Header lines come one by one, without a terminating NUL, hence the copy into a string. Names
// compare without regard to case, as HTTP asks. strtoull skips the blank after the colon and stops
// at the line end; a value that is no number gives 0, which the meter takes as unknown.
size_t backup_header(char* data, size_t size, size_t count, void* target) {
  backup_transfer& t = *static_cast<backup_transfer*>(target);
  std::string line(data, size * count);
  const std::string name = std::string(backup_used_bytes_header) + ":";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    t.used = strtoull(line.c_str() + name.size(), nullptr, 10);
  }
  return size * count;
}

// Whether the state names a disk marked by an interrupted conversion.
bool holds_incomplete_copy(const disk_state& state) {
  for (const std::string& message : state.messages) {
    if (message.find("holds an incomplete copy") != std::string::npos) return true;
  }
  return false;
}

// {"password": ...} for an encrypted disk: read as unlock reads it, and
// refused at once when standard input holds none; {} for a plain one.
int backup_body_text(const client_options& options, secret_text& body) {
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  if (code != exit_success) return code;
  // A disk with an incomplete copy needs no passphrase to be refused.
  if (!state.encrypted || holds_incomplete_copy(state)) {
    return body_result::ok == build_body({}, body) ? exit_success : exit_failure;
  }
  if (stdin_is_terminal()) return passphrase_body(false, body);
  return piped_passphrase_body(body, "The disk is encrypted: give its passphrase on standard "
                                     "input, e.g. ssh root@HOST backup < passphrase-file > "
                                     "root.ARCHIVE");
}

// The archive file the service reads, made anew for this archive.
unique_fd create_archive_file(const char* path) {
  // Removing the old file first lets O_EXCL insist on a new one: an archive kept earlier, or a
  // link standing at that path, is not written into. A failure other than a missing file gives an
  // empty holder, and the caller tells the reason from errno.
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
  // A negative limit would turn into a huge unsigned number below and lift the limit, so it counts
  // as an answer not understood, like a missing path.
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
  // False at the end of input before a newline, on a read error, or when the line has more than
  // `capacity` bytes. An empty line returns true with length 0, so the caller must test for that
  // itself.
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

// What the client checked of an archive: the service restores only that.
struct archive_identity {
  uint64_t bytes = 0;
  std::string sha256;
};

std::string described(const archive_identity& archive) {
  return std::to_string(archive.bytes) + " bytes, SHA-256 " + archive.sha256;
}

// Beside the archive: the file an upload is written into until it came
// whole, the lock that lets one upload run at a time, and what an upload
// with --replace replaced, for the restore on the terminal to tell.
std::string upload_path(const std::string& path) { return path + ".part"; }
std::string lock_path(const std::string& path) { return path + ".lock"; }
std::string replaced_path(const std::string& path) { return path + ".replaced"; }

// The archive file at `path` read through the check: true when it is
// whole, with `archive` filled; otherwise `problem` says why (empty: there
// is none).
bool read_waiting_archive(const std::string& path, archive_identity& archive, std::string& problem) {
  problem.clear();
  unique_fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  archive_scan scan;
  std::vector<char> buffer(chunk_bytes);
  for (;;) {
    ssize_t got = read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    archive_feed(scan, buffer.data(), static_cast<size_t>(got));
  }
  if (!archive_finish(scan)) {
    problem = scan.problem;
    return false;
  }
  archive = {scan.offset, archive_digest_hex(scan.digest)};
  return true;
}

// Standard input into the archive file, checked as it comes; 0 when it
// came whole (`archive` says what came), else the exit code after telling
// why, nothing kept. It is written beside the archive's path and put there
// only once whole, where it never takes the place of another unless
// --replace says so.
int receive_archive(const client_options& options, const std::string& path, uint64_t limit,
                    archive_identity& archive) {
  unique_fd lock(open(lock_path(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    complain("another archive is being sent into memory now; one is taken at a time. Nothing "
             "was changed.");
    return exit_refused;
  }
  archive_identity waiting;
  std::string ignored;
  if (read_waiting_archive(path, waiting, ignored)) {
    if (!options.replace) {
      complain("an archive already waits in memory: %s. It is not replaced: write it onto the "
               "disk with ssh -t root@HOST restore, or send another in its place with restore "
               "--replace. Nothing was changed.",
               described(waiting).c_str());
      return exit_refused;
    }
    // Its memory is freed before the new one comes; the restore on the
    // terminal tells that it was replaced.
    std::string note = described(waiting) + "\n";
    unique_fd noted(create_archive_file(replaced_path(path).c_str()));
    if (!noted || !write_all(noted.get(), note) || close_fd(noted) != 0 || unlink(path.c_str()) != 0) {
      complain("cannot replace the archive that waits in memory: %s. Nothing was changed.",
               strerror(errno));
      return exit_refused;
    }
    tell(options, "The archive that waited in memory (%s) is removed.", described(waiting).c_str());
  } else {
    // None, or one that is not whole (no restore takes it): the place is
    // free, and nothing was replaced.
    unlink(path.c_str());
    unlink(replaced_path(path).c_str());
  }
  const std::string part = upload_path(path);
  unique_fd file = create_archive_file(part.c_str());
  if (!file) {
    complain("cannot make %s for the archive: %s", part.c_str(), strerror(errno));
    return exit_failure;
  }
  archive_scan scan;
  std::vector<char> buffer(chunk_bytes);
  uint64_t received = 0;
  transfer_meter meter{"receiving the archive"};
  auto give_up = [&](int code) {
    meter.end_line();
    unlink(part.c_str());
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
      complain("cannot keep the archive in %s: %s. Nothing was changed.", part.c_str(),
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
  if (close_fd(file) != 0 ||
      renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    complain("cannot keep the archive in %s: %s. Nothing was changed.", path.c_str(),
             strerror(errno));
    return give_up(exit_refused);
  }
  meter.show(received, 0, true);
  archive = {received, archive_digest_hex(scan.digest)};
  tell(options, "The archive is whole: %s.", described(archive).c_str());
  return exit_success;
}

// The archive waiting in memory, checked once more: 0 when it is whole.
int check_waiting_archive(const client_options& options, const std::string& path,
                          archive_identity& archive) {
  std::string problem;
  if (!read_waiting_archive(path, archive, problem)) {
    if (problem.empty()) {
      complain("no archive waits in memory: send it first with "
               "ssh root@HOST restore < root.ARCHIVE");
      return exit_usage;
    }
    complain("the archive in memory is not whole: %s. Send it again.",
             escaped_for_terminal(problem).c_str());
    return exit_usage;
  }
  tell(options, "An archive waits in memory: %s.", described(archive).c_str());
  std::optional<std::string> replaced = read_file(replaced_path(path).c_str());
  if (replaced) {
    while (!replaced->empty() && replaced->back() == '\n') replaced->pop_back();
    tell(options, "It was sent with --replace in place of another archive (%s): make sure it "
         "is the one you sent.", escaped_for_terminal(*replaced).c_str());
  }
  return exit_success;
}

constexpr const char* restore_explanation =
    "Restoring writes the archive back as the disk's root filesystem: whatever the\n"
    "disk holds now is replaced. The archive was checked whole; it is unpacked into\n"
    "memory and checked again before the disk is touched. It takes minutes. Then\n"
    "the machine restarts.";

// The request: the target, its passphrase and the operator's word.
int send_restore(const client_options& options, const std::string& target,
                 const secret_text& passphrase, const archive_identity& archive) {
  secret_text body;
  std::vector<std::pair<const char*, std::string_view>> members = {
      {"target", target}, {"replace-whole-root", "yes"}, {"archive-sha256", archive.sha256}};
  if (target == "encrypted") members.push_back({"password", passphrase.view()});
  if (build_body(members, body, {{"archive-bytes", archive.bytes}}) != body_result::ok) {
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
  // Asked before the archive is sent or anything is typed: the service
  // refuses a whole encrypted disk only once the restore starts.
  disk_state state;
  http_reply reply;
  int code = fetch_disk_state(options, state, reply);
  if (code != exit_success) return code;
  if (state.encrypted && !holds_incomplete_copy(state)) {
    complain("the disk is encrypted and whole; a restore writes onto a plain disk or onto one "
             "whose conversion was interrupted. Decrypt it first (`remove`; its files stay), "
             "then restore. Nothing was sent or changed.");
    return exit_refused;
  }
  std::string path;
  uint64_t limit = 0;
  code = fetch_restore_limits(options, path, limit);
  if (code != exit_success) return code;
  secret_text passphrase;
  if (!stdin_is_terminal()) {
    // No restore writes onto a whole encrypted disk: its archive would only
    // take memory.
    disk_state state;
    http_reply reply;
    code = fetch_disk_state(options, state, reply);
    if (code != exit_success) return code;
    if (state.encrypted && !holds_incomplete_copy(state)) {
      complain("the disk is encrypted and whole; a restore writes onto a disk whose conversion "
               "was interrupted, or onto a plain disk. Nothing was changed.");
      return exit_refused;
    }
    const bool now = options.yes && !target.empty();
    if (now && target == "encrypted" && (!read_first_line(passphrase) || passphrase.length == 0)) {
      complain("restore encrypted --yes takes the new passphrase as the first line of standard "
               "input, before the archive.");
      return exit_usage;
    }
    archive_identity archive;
    code = receive_archive(options, path, limit, archive);
    if (code != exit_success) return code;
    if (!now) {
      tell(options,
           "It waits in memory until the machine restarts. To write it onto the disk: "
           "ssh -t root@HOST restore");
      return exit_success;
    }
    return send_restore(options, target, passphrase, archive);
  }
  archive_identity archive;
  code = check_waiting_archive(options, path, archive);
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
  return send_restore(options, target, passphrase, archive);
}

}  // namespace

int command_backup(const client_options& options, const operand_list&) {
  // Under `ssh -t` standard output and standard error are the same
  // terminal, which the local ssh writes to its own standard output: a
  // redirected one gets this text, and ssh's exit status 2 is all that
  // shows. A terminal would also change the archive's bytes.
  if (isatty(STDOUT_FILENO)) {
    complain("backup writes the archive to standard output, which is a terminal here: run it "
             "without -t and send it to a file, e.g. ssh root@HOST backup > root.ARCHIVE "
             "(with `ssh -t ... > FILE` this text is what lands in FILE). Nothing was sent.");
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
