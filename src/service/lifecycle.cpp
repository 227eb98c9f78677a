#include "service/lifecycle.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yder.h>

#include <cstdio>


int prepare_stop_fifo(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISFIFO(st.st_mode)) return 0;
    // A stale regular file would end the service at once.
    if (remove(path) != 0) return -1;
  }
  return mkfifo(path, 0600);
}

unique_fd wait_for_stop_request(const char* path) {
  unique_fd fd(open(path, O_RDONLY));
  if (fd) {
    char buffer[4];
    ssize_t ignored = read(fd.get(), buffer, sizeof buffer);
    (void)ignored;  // whatever the read returns, the wait is over
  }
  return fd;
}

void stop_server() {
  y_log_message(Y_LOG_LEVEL_INFO, "Stopping vessmark-api server...");
  unique_fd fd(open(stop_fifo_path, O_WRONLY));
  if (fd) {
    ssize_t ignored = write(fd.get(), "stop", 5);
    (void)ignored;
  }
}

void reboot_initrd(bool restart) {
  // reboot(2) can end its caller with status 0 (a power-off the machine cannot do): a child
  // calls it, so the service never exits, which the boot scripts take as "go on with the boot".
  pid_t child = vfork();
  if (child == 0) {
    reboot(restart ? LINUX_REBOOT_CMD_RESTART : LINUX_REBOOT_CMD_POWER_OFF);
    _exit(0);
  }
  for (;;) pause();
}
