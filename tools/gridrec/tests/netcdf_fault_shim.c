/* Preloaded into gridrec-netcdf by the tests: makes a netCDF library call fail the way crafted
 * files make the real library fail (a crash, an abort, a fortified buffer overflow, an endless
 * loop) or return a status of its own (return:N). GRIDREC_TEST_FAULT names the fault, GRIDREC_TEST_FAULT_AT the call: open, read or
 * write. Built without the sanitizers, since a sanitized program preloads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

void __chk_fail(void) __attribute__((noreturn));

/* The status the call gives without running, for "return:N"; 0 to run it. */
static int fault_if(const char* call) {
  const char* at = getenv("GRIDREC_TEST_FAULT_AT");
  const char* fault = getenv("GRIDREC_TEST_FAULT");
  if (!at || !fault || strcmp(at, call) != 0) return 0;
  if (strncmp(fault, "return:", 7) == 0) return atoi(fault + 7);
  if (strcmp(fault, "segv") == 0) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  } else if (strcmp(fault, "abort") == 0) {
    abort();
  } else if (strcmp(fault, "fortify") == 0) {
    __chk_fail(); /* what a _FORTIFY_SOURCE check calls: "buffer overflow detected" */
  } else if (strcmp(fault, "stall") == 0) {
    for (volatile unsigned long spin = 0;; ++spin) {
    }
  }
  return 0;
}

typedef int (*open_fn)(const char*, int, int*);
typedef int (*get_fn)(int, int, const size_t*, const size_t*, short*);
typedef int (*put_fn)(int, int, const size_t*, const size_t*, const short*);

int nc_open(const char* path, int mode, int* ncidp) {
  const int status = fault_if("open");
  if (status) return status;
  return ((open_fn)dlsym(RTLD_NEXT, "nc_open"))(path, mode, ncidp);
}

int nc_get_vara_short(int ncid, int varid, const size_t* start, const size_t* count, short* ip) {
  const int status = fault_if("read");
  if (status) return status;
  return ((get_fn)dlsym(RTLD_NEXT, "nc_get_vara_short"))(ncid, varid, start, count, ip);
}

int nc_put_vara_short(int ncid, int varid, const size_t* start, const size_t* count,
                      const short* op) {
  const int status = fault_if("write");
  if (status) return status;
  return ((put_fn)dlsym(RTLD_NEXT, "nc_put_vara_short"))(ncid, varid, start, count, op);
}
