// Read-only views of whole files: mapped when the file can be mapped, read otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace gridrec {

// A pipe or device cannot be mapped: it is read into memory, up to this many bytes. Past it
// the command stops and asks for a regular file, which is mapped whatever its size.
inline constexpr std::uint64_t stream_limit = std::uint64_t{1} << 30;
inline constexpr const char* stream_limit_text = "1 GiB";

class mapped_file {
 public:
  mapped_file() = default;
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  mapped_file(mapped_file&& o) noexcept;
  mapped_file& operator=(mapped_file&& o) noexcept;
  ~mapped_file();

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

 private:
  friend struct open_result open_mapped(const std::string& path, bool whole);
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;  // the mapping to release: of the file, or anonymous holding a pipe's bytes
  std::size_t map_size_ = 0;
};

enum class stream_failure {
  none,
  too_long,  // a pipe or device gave more than stream_limit bytes
  no_memory, // its bytes outgrew the memory the process may have
};

struct open_result {
  mapped_file file;
  int sys_errno = 0;  // 0 on success
  stream_failure stream = stream_failure::none;  // set (with sys_errno 0) when a stream failed
  std::uint64_t stream_read = 0;                 // bytes read from it before that
  // A regular file that could not be mapped for lack of address space (sys_errno ENOMEM):
  // reading it as a stream would only fail later, and name the wrong cause.
  bool unmappable = false;
  std::uint64_t file_size = 0;  // its size
};

// "more than 1 GiB from a pipe or device; save it to a regular file first" and the like;
// "" when `r` did not fail that way.
std::string stream_failure_text(const open_result& r);

// "cannot map the file (1.2 GiB): Cannot allocate memory; the memory limit (ulimit -v) is
// too small" (the limit named only when one is set); "" when `r` did not fail that way.
std::string map_failure_text(const open_result& r);

// Maps a regular file (read ahead sequentially); a pipe or device, or a file its file system
// cannot map, is read to its end, up to stream_limit bytes, into an anonymous mapping grown
// in place.
// `whole`: the caller reads every byte at once (diff compares whole files), so the pages are
// faulted in by the kernel up front instead of one by one.
open_result open_mapped(const std::string& path, bool whole = false);

}  // namespace gridrec
