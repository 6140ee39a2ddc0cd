// Read-only views of whole files: mapped when the file can be mapped, read otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace gridrec {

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
  friend struct open_result open_mapped(const std::string& path);
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;             // the mapping to release, when the file was mapped
  std::vector<std::byte> copy_;     // the bytes, when it could not be mapped (a pipe)
};

struct open_result {
  mapped_file file;
  int sys_errno = 0;  // 0 on success
};

// Maps a regular file (read ahead sequentially); a pipe or device is read to its end.
open_result open_mapped(const std::string& path);

}  // namespace gridrec
