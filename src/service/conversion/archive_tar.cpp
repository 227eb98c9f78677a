/*
 * Runs tar as a child process whose archive data passes through a socket pair and whose messages
 * collect in a memory file. After start_archive_tar the caller reads or writes run.stream, then
 * calls finish_archive_tar for the wait status and messages, or stop_archive_tar to kill the
 * child. A pid of -1 means that no child is left to wait for, which makes the destructor harmless
 * after either.
 */
#include "service/conversion/archive_tar.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

using spawn_actions_holder =
    c_holder<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy>;

// What tar may say before the rest is cut.
constexpr size_t most_message_bytes = 64 * 1024;

// The error is a parameter because the posix_spawn functions return it instead of setting errno.
int failed(std::string& detail, const char* what, int error) {
  detail = std::string(what) + " " + archive_program + ": " + strerror(error);
  return -error;
}

}  // namespace

tar_run::~tar_run() { stop_archive_tar(*this); }

int start_archive_tar(bool create, const char* directory, tar_run& run, std::string& detail) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return failed(detail, "cannot run", errno);
  }
  // `theirs` is closed here on return; a copy kept open would hide tar's exit from a reader of
  // `ours`.
  unique_fd ours(sockets[0]), theirs(sockets[1]);
  // Each side only one way: the service never reads what it sent.
  shutdown(ours.get(), create ? SHUT_WR : SHUT_RD);
  // A pipe could fill up and block tar while the service is busy with the stream; a memory file
  // needs no reader.
  unique_fd messages(memfd_create("vessmark-tar-messages", MFD_CLOEXEC));
  if (!messages) return failed(detail, "cannot run", errno);
  posix_spawn_file_actions_t actions;
  if (int r = posix_spawn_file_actions_init(&actions); r != 0) return failed(detail, "cannot run", r);
  spawn_actions_holder actions_holder(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), create ? STDOUT_FILENO : STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, messages.get(), STDERR_FILENO);
  std::vector<char*> arguments = {const_cast<char*>(archive_program)};
  if (create) {
    for (const char* option : archive_create_options) arguments.push_back(const_cast<char*>(option));
  } else {
    for (const char* option : archive_extract_options) arguments.push_back(const_cast<char*>(option));
  }
  // `arguments` points into this string, so it has to live until posix_spawn returns.
  const std::string in = std::string("--directory=") + directory;
  arguments.push_back(const_cast<char*>(in.c_str()));
  arguments.push_back(const_cast<char*>("--file=-"));
  if (create) arguments.push_back(const_cast<char*>("."));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  if (int r = posix_spawn(&pid, archive_program, &actions, nullptr, arguments.data(), environ);
      r != 0) {
    return failed(detail, "cannot run", r);
  }
  run.pid = pid;
  run.stream = std::move(ours);
  run.messages = std::move(messages);
  return 0;
}

int finish_archive_tar(tar_run& run, std::string& messages) {
  // Closed before the wait: an extracting tar reads until its input ends, and waitpid would
  // otherwise block for ever.
  run.stream.reset();
  messages.clear();
  if (run.pid < 0) return -ECHILD;
  int status = 0;
  while (waitpid(run.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int error = errno;
      messages = std::string("cannot wait for ") + archive_program + ": " + strerror(error);
      run.pid = -1;
      return -error;
    }
  }
  run.pid = -1;
  std::string text(most_message_bytes, '\0');
  // Read from offset 0 explicitly, because the child shares this file offset and its writes have
  // moved it to the end.
  ssize_t got = run.messages ? pread(run.messages.get(), text.data(), text.size(), 0) : 0;
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  messages = std::move(text);
  run.messages.reset();
  // This is the raw status from waitpid, to be taken apart with WIFEXITED and its kin; negative
  // values are errors.
  return status;
}

void stop_archive_tar(tar_run& run) {
  run.stream.reset();
  if (run.pid < 0) return;
  kill(run.pid, SIGKILL);
  // The killed child is still waited for, so that it does not remain as a zombie.
  int status;
  while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.pid = -1;
  run.messages.reset();
}
