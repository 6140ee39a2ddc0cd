// Shared by the fuzz targets: running run-time code whose failures end the process, in-process.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/guarded_run.h"
#include "recio/recio.h"

namespace fuzz {

// A severe report jumps back to the innermost guard (reset_units empties the unit table after).
using diag::guarded::run_guarded;

// What the process would do at start-up, minus the signal handlers (libFuzzer and the
// sanitizers own those): reports go nowhere and carry no traceback, which keeps runs fast.
inline void start_in_process() {
  setenv("FOR_DISABLE_STACK_TRACE", "1", 1);
  setenv("FOR_DISABLE_DIAGNOSTIC_DISPLAY", "1", 1);
  diag::set_terminate_hook(diag::guarded::land);
  recio::create_preconnected_units();
  recio::read_size_settings();
}

// The exit sequence's closing of every unit, then the start-up table again: each input
// starts from a process that has not used any unit yet.
inline void reset_units() {
  (void)run_guarded([] {
    diag::mark_close_at_exit();
    recio::close_units_at_exit();
  });
  recio::create_preconnected_units();
}

// An environment built here and installed as the process's for one input. glibc's setenv
// keeps every string it ever made, so setting fuzzed values through it grows the process
// without bound over a long run.
class environment {
 public:
  void set(const std::string& name, const std::string& value) {
    unset(name);
    vars_.push_back(name + "=" + value);
  }
  void unset(const std::string& name) {
    std::erase_if(vars_, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
  }
  // These variables, and no others, are the environment until restore().
  void install() {
    ptrs_.clear();
    for (std::string& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
    saved_ = environ;
    environ = ptrs_.data();
  }
  void restore() { environ = saved_; }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
  char** saved_ = nullptr;
};

// Writes all bytes to fd; false on failure.
inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// An anonymous in-memory file (no link: the run-time treats it as a stream) holding the bytes,
// positioned at its start. -1 on failure.
inline int memory_file(const std::uint8_t* p, std::size_t n) {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!write_all(fd, p, n) || lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file of this process's scratch directory, removed with the directory at exit.
inline std::string scratch_file(const char* name) {
  // In memory where possible: truncating a file on a journalling disk costs milliseconds.
  static char dir[] = "/dev/shm/gridblend-fuzz.XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(dir)) {  // the shorter disk template fits the same array
      std::strcpy(dir, "/tmp/gridblend-fuzz.XXXXXX");
      if (!mkdtemp(dir)) abort();
    }
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)made;
  return std::string(dir) + "/" + name;
}

}  // namespace fuzz

// The libFuzzer entry points of a target whose first input byte picks the settings: start-up
// as the process would (start_in_process), empty inputs skipped, and every other input given to
// `int one_input(std::uint8_t mode, const std::uint8_t* rest, std::size_t rest_size)`.
#define FUZZ_TARGET_WITH_MODE_BYTE(one_input)                                         \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                               \
    fuzz::start_in_process();                                                        \
    return 0;                                                                        \
  }                                                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    if (size == 0) return 0;                                                         \
    return one_input(data[0], data + 1, size - 1);                                   \
  }
