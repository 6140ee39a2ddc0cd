#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace gridrec {

namespace {

struct fd_handle {
  int fd = -1;
  ~fd_handle() {
    if (fd >= 0) ::close(fd);  // read-only: nothing to lose on close
  }
};

// Reads a descriptor that cannot be mapped to its end into an anonymous mapping that grows
// by a quarter at a time: mremap moves pages instead of copying them, so the peak stays near
// the size of the data. Returns 0 or errno; `failure` says when the stream itself was the
// trouble.
int read_all(int fd, void*& map, std::size_t& capacity, std::size_t& used,
             stream_failure& failure) {
  constexpr std::size_t first = std::size_t{1} << 20;
  // One byte past the limit tells a stream of exactly the limit from a longer one.
  constexpr std::size_t most = static_cast<std::size_t>(stream_limit) + 4096;
  used = 0;
  capacity = first;
  map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map = nullptr;
    capacity = 0;
    failure = stream_failure::no_memory;
    return 0;
  }
  for (;;) {
    if (used > stream_limit) {
      failure = stream_failure::too_long;
      return 0;
    }
    if (used == capacity) {
      const std::size_t grown = std::min(most, capacity + capacity / 4);
      void* p = ::mremap(map, capacity, grown, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) {
        failure = stream_failure::no_memory;
        return 0;
      }
      map = p;
      capacity = grown;
    }
    const ssize_t n = ::read(fd, static_cast<std::byte*>(map) + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    used += static_cast<std::size_t>(n);
  }
}

// "612 bytes", or one decimal in the largest binary unit it reaches: "1.2 GiB".
std::string size_text(std::uint64_t n) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return std::to_string(n) + " bytes";
  int u = 0;
  std::uint64_t unit = 1024;
  while (u + 1 < static_cast<int>(std::size(units)) && n / 1024 >= unit) {
    unit *= 1024;
    ++u;
  }
  // Tenths of the unit, rounded half up; computed in 128 bits, as n * 10 may not fit in 64.
  const auto tenths =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 10 + unit / 2) / unit);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[u];
}

}  // namespace

mapped_file::mapped_file(mapped_file&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      map_size_(std::exchange(o.map_size_, 0)) {}

mapped_file& mapped_file::operator=(mapped_file&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, map_size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
  }
  return *this;
}

mapped_file::~mapped_file() {
  if (map_) ::munmap(map_, map_size_);
}

std::string stream_failure_text(const open_result& r) {
  switch (r.stream) {
    case stream_failure::none:
      return "";
    case stream_failure::too_long:
      return std::string("more than ") + stream_limit_text +
             " from a pipe or device; save it to a regular file first";
    case stream_failure::no_memory:
      return "out of memory after " + std::to_string(r.stream_read >> 20) +
             " MiB from a pipe or device; save it to a regular file first";
  }
  return "";
}

std::string map_failure_text(const open_result& r) {
  if (!r.unmappable) return "";
  std::string text =
      "cannot map the file (" + size_text(r.file_size) + "): " + std::strerror(r.sys_errno);
  if (rlimit l; ::getrlimit(RLIMIT_AS, &l) == 0 && l.rlim_cur != RLIM_INFINITY)
    text += "; the memory limit (ulimit -v) is too small";
  return text;
}

open_result open_mapped(const std::string& path, bool whole) {
  open_result r;
  fd_handle h{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (h.fd < 0) {
    r.sys_errno = errno;
    return r;
  }
  struct stat st;
  if (::fstat(h.fd, &st) != 0) {
    r.sys_errno = errno;
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    r.sys_errno = EISDIR;
    return r;
  }
  mapped_file& f = r.file;
  if (S_ISREG(st.st_mode)) {
    f.size_ = static_cast<std::size_t>(st.st_size);
    // Files of /proc and sysfs report size 0 yet have contents: those are read as a stream.
    if (f.size_ != 0) {
      void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE | (whole ? MAP_POPULATE : 0), h.fd, 0);
      if (p != MAP_FAILED) {
        ::madvise(p, f.size_, MADV_SEQUENTIAL);
        f.map_ = p;
        f.map_size_ = f.size_;
        f.data_ = static_cast<const std::byte*>(p);
        return r;
      }
      if (errno == ENOMEM) {
        r.sys_errno = ENOMEM;
        r.unmappable = true;
        r.file_size = f.size_;
        f.size_ = 0;
        return r;
      }
    }
    f.size_ = 0;
  }
  std::size_t used = 0;
  const int e = read_all(h.fd, f.map_, f.map_size_, used, r.stream);
  if (e != 0 || r.stream != stream_failure::none) {
    r.sys_errno = e;
    r.stream_read = used;
    r.file = mapped_file{};  // releases what was read
    return r;
  }
  f.data_ = static_cast<const std::byte*>(f.map_);
  f.size_ = used;
  return r;
}

}  // namespace gridrec
