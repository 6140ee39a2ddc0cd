/* Test-only library for LD_PRELOAD: fstat() and ftruncate() fail for one file.
     GRIDBLEND_FSTAT_FAULT="<errno>:<absolute path>"            every fstat of that file fails
     GRIDBLEND_FTRUNCATE_FAULT="<errno>:<times>:<absolute path>" its first <times> ftruncates
                                                                 fail (0: every one)
   The file is told by the descriptor's link in /proc/self/fd, so it fails however it was
   opened. A failing call does nothing else. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Whether fd is open on the file `path`. */
static int names_file(int fd, const char* path) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, path) == 0;
}

/* Parses "<number>:" at *s into *out and moves past it; 0 when it is not there. */
static int take_number(const char** s, long* out) {
  char* end;
  *out = strtol(*s, &end, 10);
  if (end == *s || *end != ':') return 0;
  *s = end + 1;
  return 1;
}

int fstat(int fd, struct stat* st) {
  static int (*real_fstat)(int, struct stat*);
  if (!real_fstat) real_fstat = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  const char* fault = getenv("GRIDBLEND_FSTAT_FAULT");
  long code;
  if (fault && take_number(&fault, &code) && names_file(fd, fault)) {
    errno = (int)code;
    return -1;
  }
  return real_fstat(fd, st);
}

int ftruncate(int fd, off_t length) {
  static int (*real_ftruncate)(int, off_t);
  static long failed;
  if (!real_ftruncate) real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
  const char* fault = getenv("GRIDBLEND_FTRUNCATE_FAULT");
  long code, times;
  if (fault && take_number(&fault, &code) && take_number(&fault, &times) &&
      (times == 0 || failed < times) && names_file(fd, fault)) {
    ++failed;
    errno = (int)code;
    return -1;
  }
  return real_ftruncate(fd, length);
}
