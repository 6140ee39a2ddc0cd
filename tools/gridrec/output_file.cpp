#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "status.h"
#include "helper_channel.h"

namespace gridrec {

namespace {

constexpr std::size_t buffer_size = std::size_t{1} << 20;

// The temporary names being written, kept where a signal handler can read them: a slot's name
// is complete whenever its flag is set.
constexpr int temp_slots = 4;
char temp_names[temp_slots][PATH_MAX + 1];
volatile sig_atomic_t temp_in_use[temp_slots];

int remember_temp(const std::string& name) {
  if (name.size() > PATH_MAX) return -1;
  for (int i = 0; i < temp_slots; ++i) {
    if (temp_in_use[i]) continue;
    std::memcpy(temp_names[i], name.c_str(), name.size() + 1);
    temp_in_use[i] = 1;
    channel::report_temporary(temp_names[i]);
    return i;
  }
  return -1;
}

void forget_temp(int slot) {
  if (slot >= 0) temp_in_use[slot] = 0;
}

void on_fatal_signal(int sig) {
  remove_temporary_output();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // blocked while we run: delivered, with its usual action, on return
}

void on_out_of_memory() {
  static const char message[] = "gridrec: out of memory\n";
  remove_temporary_output();
  ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  ::_exit(status::file_error);
}

// The temporary name beside `path`, its last component shortened to stay within NAME_MAX.
std::string temporary_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string suffix = ".gridrec-" + std::to_string(::getpid()) + ".tmp";
  if (base.size() + suffix.size() > NAME_MAX) base.resize(NAME_MAX - suffix.size());
  return dir + base + suffix;
}

}  // namespace

void remove_temporary_output() noexcept {
  for (int i = 0; i < temp_slots; ++i)
    if (temp_in_use[i]) ::unlink(temp_names[i]);
}

int write_all(int fd, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const std::byte*>(data);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

void handle_unless_ignored(std::initializer_list<int> signals, void (*handler)(int)) {
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

void install_cleanup_handlers() {
  std::set_new_handler(on_out_of_memory);
  handle_unless_ignored({SIGINT, SIGTERM, SIGHUP, SIGXFSZ}, on_fatal_signal);
}

output_file::~output_file() {
  if (stream_) std::fclose(stream_);
  else if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  forget_temp(slot_);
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
    // Replacing is writing: a file we may not write is refused, as cp refuses it.
    if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  const bool replacing = ::stat(path_.c_str(), &st) == 0;
  temp_ = temporary_name(path_);
  slot_ = remember_temp(temp_);
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int e = errno;
    forget_temp(std::exchange(slot_, -1));
    temp_.clear();
    return e;
  }
  if (replacing) {
    // The replacement keeps the owner (when we may give it) and the mode of the file it replaces.
    if (::geteuid() == 0) (void)!::fchown(fd_, st.st_uid, st.st_gid);
    if (::fchmod(fd_, st.st_mode & 0777) != 0) return errno;
  }
  return 0;
}

int output_file::claim(const std::string& path) {
  if (int e = open(path)) return e;
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return errno;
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
  } else if (fd_ >= 0) {
    e = flush();
    if (::close(fd_) != 0 && e == 0) e = errno;
  }
  fd_ = -1;
  if (e) return e;
  if (!temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) return errno;
  committed_ = true;
  forget_temp(std::exchange(slot_, -1));
  return 0;
}

}  // namespace gridrec
