#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace gridrec {

namespace {

struct fd_handle {
  int fd = -1;
  ~fd_handle() {
    if (fd >= 0) ::close(fd);  // read-only: nothing to lose on close
  }
};

// Reads a descriptor that cannot be mapped to its end. Returns 0 or errno.
int read_all(int fd, std::vector<std::byte>& out) {
  std::size_t used = 0;
  out.resize(1 << 16);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

}  // namespace

mapped_file::mapped_file(mapped_file&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      copy_(std::move(o.copy_)) {}

mapped_file& mapped_file::operator=(mapped_file&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    map_ = std::exchange(o.map_, nullptr);
    copy_ = std::move(o.copy_);
  }
  return *this;
}

mapped_file::~mapped_file() {
  if (map_) ::munmap(map_, size_);
}

open_result open_mapped(const std::string& path) {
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
      void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, h.fd, 0);
      if (p != MAP_FAILED) {
        ::madvise(p, f.size_, MADV_SEQUENTIAL);
        f.map_ = p;
        f.data_ = static_cast<const std::byte*>(p);
        return r;
      }
    }
    f.size_ = 0;
  }
  if (int e = read_all(h.fd, f.copy_); e != 0) {
    r.sys_errno = e;
    return r;
  }
  f.data_ = f.copy_.data();
  f.size_ = f.copy_.size();
  return r;
}

}  // namespace gridrec
