// Implicit connection of a unit to a file: naming, opening, sizes and byte order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

namespace {

step_result store_name(unit_entry& u, const char* a, std::size_t na, const char* b, std::size_t nb) {
  if (na + nb > max_name_length) return {diag::err::file_name_error};
  auto* p = static_cast<char*>(diag::guarded_malloc(na + nb + 1));
  if (!p) return {diag::err::no_memory};
  std::memcpy(p, a, na);
  std::memcpy(p + na, b, nb);
  p[na + nb] = '\0';
  if (u.name) diag::guarded_free(u.name);
  u.name = p;
  return {};
}

int open_error(int e) noexcept {
  switch (e) {
    case ENOENT: return diag::err::file_not_found;
    case EACCES:
    case EROFS: return diag::err::permission_denied;
    case ENXIO: return diag::err::no_such_device;
    case ENOTDIR:
    case ENAMETOOLONG: return diag::err::file_name_error;
    default: return diag::err::open_failure;
  }
}

}  // namespace

step_result resolve_file_name(unit_entry& u, const char* raw) noexcept {
  const char* s = raw;
  while (*s == ' ') ++s;
  std::size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') --n;  // a C string holds no trailing NUL to trim
  if (n == 0) return {diag::err::file_name_error};

  if (n >= 2 && s[0] == '~' && s[1] == '/') {
    const char* home = std::getenv("HOME");
    if (!home) return store_name(u, s + 1, n - 1, "", 0);  // just drop the tilde
    const std::size_t nh = std::strlen(home);
    if (nh + n - 1 > max_name_length) return {diag::err::file_name_error};
    if (home[0] == '/') return store_name(u, home, nh, s + 1, n - 1);
    s += 1;  // a relative HOME still gets the working directory below
    n -= 1;
    char joined[2 * max_name_length + 2];
    std::memcpy(joined, home, nh);
    std::memcpy(joined + nh, s, n);
    joined[nh + n] = '\0';
    return resolve_file_name(u, joined);
  }
  if (s[0] == '/') return store_name(u, s, n, "", 0);

  char cwd[max_name_length];
  if (!getcwd(cwd, sizeof cwd)) return {diag::err::no_working_directory};
  std::size_t nc = std::strlen(cwd);
  if (nc == 0 || cwd[nc - 1] != '/') {
    if (nc + 1 >= sizeof cwd) return {diag::err::file_name_error};
    cwd[nc++] = '/';
  }
  return store_name(u, cwd, nc, s, n);
}

bool is_positionable(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  if (isatty(fd)) return false;
  return st.st_nlink > 0;
}

step_result open_unit_file(unit_entry& u, bool create) noexcept {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  // A FIFO or pipe (a named FIFO, /dev/fd/N of a process substitution) is opened in the
  // statement's direction only: holding its other end as well would keep a reader from ever
  // seeing the end of the data, and a writer from learning that its reader has gone. The
  // blocking open waits for the partner, as a shell redirection does.
  struct stat st;
  const bool fifo = ::stat(u.name, &st) == 0 && S_ISFIFO(st.st_mode);
  if (fifo) flags = (create ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  int fd;
  do fd = ::open(u.name, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    do fd = ::open(u.name, (flags & ~O_RDWR) | O_RDONLY, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) u.read_only = true;
  }
  if (fd < 0) {
    u.sys_errno = errno;
    return {open_error(errno)};
  }
  if (fifo && !create) u.read_only = true;
  u.fd = fd;
  u.positionable = is_positionable(fd);
  u.truncate_pending = u.positionable;
  return {};
}

bool grow_buffer(unit_entry& u, std::size_t n) noexcept {
  if (n <= u.capacity) return true;
  void* p = diag::guarded_realloc(u.buf, n);
  if (!p) return false;
  u.buf = static_cast<std::byte*>(p);
  u.capacity = n;
  return true;
}

const char* name_for_report(const unit_entry& u) noexcept {
  static char name[max_name_length + 1];
  const char* src = u.name ? u.name : diag::placeholder_name();
  std::size_t i = 0;
  for (; src[i] && i < max_name_length; ++i) name[i] = src[i];
  name[i] = '\0';
  return name;
}

void forget_connection(unit_entry& u) noexcept {
  if (u.name) diag::guarded_free(u.name);
  u.name = nullptr;
  if (u.buf) diag::guarded_free(u.buf);
  u.buf = nullptr;
  u.capacity = u.cursor = u.unread = 0;
  u.pending.store(0);
  u.flushing.store(false);
  u.flush_base = u.file_offset = 0;
  u.connected = false;
  u.read_only = u.positionable = u.truncate_pending = false;
  u.fd = -1;
}

void connect_data_unit(unit_entry& u, bool create) {
  char var[32];
  std::snprintf(var, sizeof var, "FORT%d", u.number);
  char fallback[32];
  const char* raw = std::getenv(var);  // set, even to an empty string, wins
  if (!raw) {
    std::snprintf(fallback, sizeof fallback, "fort.%d", u.number);
    raw = fallback;
  }
  u.formatted = false;
  step_result r = resolve_file_name(u, raw);
  if (!r.error) r = open_unit_file(u, create);
  if (!r.error) r = apply_size_settings(u);
  if (!r.error) r = apply_byte_order(u);
  if (r.error) fail_io_statement(u, r.error, disposition::discard);
  u.connected = true;
  diag::mark_close_at_exit();
}

// Completes a failed statement: kept out of line so that a traceback's first row is the
// statement routine that called it.
[[gnu::noinline]] void fail_io_statement(unit_entry& u, int error_number, disposition d) noexcept {
  const char* name = name_for_report(u);
  if (u.sys_errno) {
    diag::write_system_error_line(u.sys_errno);
    u.sys_errno = 0;
  }
  switch (d) {
    case disposition::keep: break;
    case disposition::release: release_unit(u); break;
    case disposition::discard:
      if (u.fd >= 1) ::close(u.fd);
      forget_connection(u);
      release_unit(u);
      break;
    case disposition::close:
      close_unit(u);
      release_unit(u);
      break;
  }
  diag::report_error(error_number, 2, u.number, name);
}

}  // namespace recio
