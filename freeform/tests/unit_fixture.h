// A unit entry over a real descriptor (pipe or file) for in-process tests of the reader.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "diag/diag.h"
#include "recio/unit.h"

namespace freeform_test {

// Owns the entry's buffer, name and descriptor.
struct unit_fixture {
  recio::unit_entry u;

  explicit unit_fixture(int fd, std::size_t capacity = 8192, std::size_t block = 131072) {
    u.number = -4;
    u.fd = fd;
    u.buf = static_cast<std::byte*>(diag::guarded_malloc(capacity));
    u.capacity = capacity;
    u.block_size = block;
  }
  ~unit_fixture() {
    diag::guarded_free(u.buf);
    if (u.fd >= 0) ::close(u.fd);
  }
  unit_fixture(const unit_fixture&) = delete;
  unit_fixture& operator=(const unit_fixture&) = delete;
};

inline void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

// A pipe holding the text, its write end closed. Returns the read end.
inline int pipe_with(const std::string& text) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  write_all(p[1], text);  // test texts stay below the pipe's capacity
  ::close(p[1]);
  return p[0];
}

// An unlinked temporary file holding the text, positioned at its start.
inline int file_with(const std::string& text) {
  char path[] = "/tmp/freeform_test.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(path);
  write_all(fd, text);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Everything still readable from the descriptor.
inline std::string drain(int fd) {
  std::string s;
  char b[4096];
  ssize_t n;
  while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
  return s;
}

}  // namespace freeform_test
