#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gridrec {

namespace {

constexpr std::size_t buffer_size = std::size_t{1} << 20;

// Writes everything: a short write is a loop, not an error. Returns 0 or errno.
int write_all(int fd, const std::byte* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace

output_file::~output_file() {
  if (stream_) std::fclose(stream_);
  else if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

int output_file::open(const std::string& path) {
  path_ = path;
  buf_.reserve(buffer_size);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe is written in place: renaming over it would replace it.
      fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      return fd_ < 0 ? errno : 0;
    }
    // Through a symbolic link, the file it names is the one replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path_ = real;
      std::free(real);
    }
  }
  temp_ = path_ + ".gridrec-" + std::to_string(::getpid()) + ".tmp";
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    return e;
  }
  return 0;
}

int output_file::flush() {
  const int e = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return e;
}

int output_file::write(std::span<const std::byte> b) {
  if (buf_.size() + b.size() > buffer_size) {
    if (int e = flush()) return e;
    if (b.size() >= buffer_size) return write_all(fd_, b.data(), b.size());
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
  return 0;
}

std::FILE* output_file::stream() {
  if (!stream_ && fd_ >= 0) stream_ = ::fdopen(fd_, "wb");
  return stream_;
}

int output_file::commit() {
  int e = 0;
  if (stream_) {
    if (std::fclose(stream_) != 0) e = errno;
    stream_ = nullptr;
  } else {
    e = flush();
    if (::close(fd_) != 0 && e == 0) e = errno;
  }
  fd_ = -1;
  if (e) return e;
  if (!temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) return errno;
  committed_ = true;
  return 0;
}

}  // namespace gridrec
