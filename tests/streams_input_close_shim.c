/* Test-only library for LD_PRELOAD: close() fails for one file, named by
   GRIDBLEND_CLOSE_FAULT="<errno>:<absolute path>". The descriptor is really closed first, as
   Linux does when a close is interrupted, so only the result is false. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int close(int fd) {
  static int (*real_close)(int);
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int fail = 0;
  long code = 0;
  const char* fault = getenv("GRIDBLEND_CLOSE_FAULT");
  if (fault && fd > 2) {
    char* end;
    code = strtol(fault, &end, 10);
    if (*end == ':') {
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0) {
        target[n] = '\0';
        fail = strcmp(target, end + 1) == 0;
      }
    }
  }
  const int rc = real_close(fd);
  if (!fail) return rc;
  errno = (int)code;
  return -1;
}
