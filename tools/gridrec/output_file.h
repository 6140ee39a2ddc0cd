// A file written under a temporary name beside its destination and renamed into place only
// once complete, so that a failed run never leaves a half-written output behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace gridrec {

class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();  // removes the temporary file unless commit() succeeded

  // Creates the temporary file. Returns 0 or errno.
  int open(const std::string& path);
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
};

}  // namespace gridrec
