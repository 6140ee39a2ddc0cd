// Any bytes as a netCDF file for gridrec's classic header check, in memory and through pread on
// an in-memory file: the two must agree, and a file called sound must hold what its header says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "classic_header.h"

namespace {

// An anonymous in-memory file holding the bytes; -1 on failure. (fuzz_support.h brings the
// run-time's headers, which this plain target does not link.)
int memory_file(const std::uint8_t* p, std::size_t n) {
  const int fd = memfd_create("classic", MFD_CLOEXEC);
  for (std::size_t done = 0; fd >= 0 && done < n;) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const gridrec::classic_check mem = gridrec::check_classic_bytes(bytes);

  const int fd = memory_file(data, size);
  if (fd < 0) abort();
  const gridrec::classic_check file = gridrec::check_classic_file(fd);
  ::close(fd);
  if (file.is_classic != mem.is_classic || file.error != mem.error ||
      file.data_end != mem.data_end || file.sys_errno != 0)
    abort();

  const bool magic = size >= 4 && std::memcmp(data, "CDF", 3) == 0 &&
                     (data[3] == 1 || data[3] == 2 || data[3] == 5);
  if (mem.is_classic != magic) abort();
  if (!mem.is_classic && !mem.error.empty()) abort();
  if (mem.is_classic && mem.error.empty() && (mem.data_end > size || mem.header_bytes > size)) abort();
  return 0;
}
