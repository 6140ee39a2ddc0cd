// A file written under a temporary name beside its destination and renamed into place only
// once complete, so that a failed run never leaves a half-written output behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace gridrec {

// Writes everything: a short write is a loop, not an error. Returns 0 or errno.
// Async-signal-safe.
int write_all(int fd, const void* data, std::size_t n) noexcept;

// Sets `handler` for each of `signals` that is not ignored (as under nohup, which stays so).
void handle_unless_ignored(std::initializer_list<int> signals, void (*handler)(int));

// Installs handlers so that SIGINT, SIGTERM, SIGHUP and SIGXFSZ remove the temporary file of
// the output being written before the program ends with the signal's usual action, and makes
// running out of memory a one-line failure (status 3) instead of an abort. Call first in main.
void install_cleanup_handlers();
// Removes the temporary file being written, if any. Async-signal-safe: for fatal-signal handlers.
void remove_temporary_output() noexcept;

class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();  // removes the temporary file unless commit() succeeded

  // Creates the temporary file. An existing file at `path` must be writable by us (EACCES
  // otherwise, as cp refuses it) and its mode is kept by the replacement. Returns 0 or errno.
  int open(const std::string& path);
  // open() for a library that creates and writes the file itself by name: the temporary file
  // is made (with the replaced file's mode and owner) and closed; write it through
  // temporary(), then commit(). Returns 0 or errno.
  int claim(const std::string& path);
  // The name being written until commit(); the destination itself for a device or a pipe.
  const std::string& temporary() const noexcept { return temp_.empty() ? path_ : temp_; }
  // Buffers bytes and writes them in large requests. Returns 0 or errno.
  int write(std::span<const std::byte> b);
  // The temporary file as a stdio stream for a library that writes itself (nullptr on failure);
  // use either this or write(), not both.
  std::FILE* stream();
  // Flushes, closes and renames into place. Returns 0 or errno.
  int commit();

 private:
  int flush();
  std::string path_, temp_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  std::vector<std::byte> buf_;
  bool committed_ = false;
  int slot_ = -1;  // where a signal handler finds temp_
};

}  // namespace gridrec
