/* Preloaded into vessmark-api in the power-cut tests: every line the
 * service logs is first written, as "point N LINE", to the control disk of
 * vm-nbd, synchronously, so that the journal of the disk's writes holds the
 * start of each step exactly where it came: before any write of the step.
 * Programs the service runs do not inherit it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int control = -1;
static unsigned long count;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static char sector[512] __attribute__((aligned(4096)));

__attribute__((constructor)) static void start(void) {
  const char *device = getenv("VM_POINTS_DEVICE");
  if (device != NULL) control = open(device, O_WRONLY | O_DIRECT | O_SYNC | O_CLOEXEC);
  unsetenv("LD_PRELOAD");
  unsetenv("VM_POINTS_DEVICE");
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  (void)flag;
  char *text = NULL;
  va_list args;
  va_start(args, format);
  int length = vasprintf(&text, format, args);
  va_end(args);
  if (length < 0) return length;
  if (control >= 0) {
    pthread_mutex_lock(&mutex);
    memset(sector, 0, sizeof sector);
    snprintf(sector, sizeof sector - 1, "point %lu %s", ++count, text);
    for (char *c = sector; *c != '\0'; ++c) {
      if (*c == '\n' || *c == '\r' || *c == ':') *c = ' ';
    }
    if (pwrite(control, sector, sizeof sector, 0) != (ssize_t)sizeof sector) {
      fputs("vm-points: cannot write a point\n", stderr);
    }
    pthread_mutex_unlock(&mutex);
  }
  fputs(text, stream);
  free(text);
  return length;
}
