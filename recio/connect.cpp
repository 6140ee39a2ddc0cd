// Implicit connection of a unit to a file: naming, opening, sizes and byte order.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "diag/diag.h"
#include "recio/recio_impl.h"
#include "recio/unit.h"

namespace recio {

namespace {

constexpr std::size_t pipe_read_capacity = 65536;  // what a Linux pipe holds by default
constexpr int wide_pipe_size = 1 << 20;              // the most an unprivileged process may ask

// Stores the concatenation of the parts as the unit's name.
status store_name(unit_entry& u, std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  if (n > max_name_length) return {diag::err::file_name_error};
  auto* name = static_cast<char*>(diag::guarded_malloc(n + 1));
  if (!name) return {diag::err::no_memory};
  std::size_t at = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;  // an empty part may have no storage at all
    std::memcpy(name + at, p.data(), p.size());
    at += p.size();
  }
  name[n] = '\0';
  if (u.name) diag::guarded_free(u.name);
  u.name = name;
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

// Takes a lock without waiting. False only when another open file holds a conflicting one;
// a file system without locks is used unlocked.
bool lock_or_busy(unit_entry& u, int operation) noexcept {
  int rc;
  do rc = ::flock(u.fd, operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    u.sys_errno = errno;
    return false;
  }
  return true;
}

// An output file must be neither a file this run reads (its first record would cut that file
// short), nor one that another run reads or writes (the reader would see two versions, the
// writers would mix their records), nor the file standard error was moved to (records and
// reports would mix). Only regular files are checked and locked: devices and pipes are shared
// by design. A descriptor the process inherited is not locked: the lock belongs to the open
// file, which the shell keeps open after the run, so it would outlive the run and refuse the
// next one.
status claim_output_file(unit_entry& u, const struct stat& st, bool lock) noexcept {
  if (diag::standard_error_moved_to(st)) return {diag::err::open_failure};
  if (!S_ISREG(st.st_mode)) return {};
  if (unit_on_same_file(u, st)) return {diag::err::open_failure};
  if (lock && !lock_or_busy(u, LOCK_EX)) return {diag::err::open_failure};
  return {};
}

// An input file shares its lock with other readers, so that another run cannot write it
// while this one reads it, and this run does not read a file another run is writing. The
// file was opened here by its name (even /dev/stdin gives a new open file), so the lock ends
// with this run. Nor may an input be the file standard error was moved to.
status claim_input_file(unit_entry& u, const struct stat& st) noexcept {
  if (diag::standard_error_moved_to(st)) return {diag::err::open_failure};
  if (S_ISREG(st.st_mode) && !lock_or_busy(u, LOCK_SH)) return {diag::err::open_failure};
  return {};
}

// The status of a unit's new descriptor. A file whose status cannot be read cannot be told
// from a pipe, nor checked against the other units: its connection fails (30).
status stat_connected(unit_entry& u, struct stat& st) noexcept {
  if (::fstat(u.fd, &st) == 0) return {};
  u.sys_errno = errno;
  return {diag::err::open_failure};
}

// Whether a file of this status may be positioned: neither a pipe, a socket nor a terminal,
// and with a link.
bool positionable_file(int fd, const struct stat& st) noexcept {
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return false;
  if (isatty(fd)) return false;
  return st.st_nlink > 0;
}

// Whether the output name is one of the process's descriptors, with that descriptor's file
// behind the name (device and inode), and not a descriptor this run opened for a unit.
// A descriptor whose status cannot be read fails the connection (30) rather than have the
// name opened again as a file of its own, which would cut the shell's file.
status inherited_descriptor_output(unit_entry& u, int fd, bool& inherited) noexcept {
  inherited = false;
  if (fd < 0 || (fd > 2 && unit_with_descriptor(fd))) return {};
  struct stat named, held;
  if (::stat(u.name, &named) != 0) return {};
  if (::fstat(fd, &held) != 0) {
    u.sys_errno = errno;
    return {diag::err::open_failure};
  }
  inherited = named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  return {};
}

// Writes go to a duplicate of the descriptor: its offset and append mode are the ones the
// shell set (`>>`, `1<>`), so nothing before that offset is cut off, now or after a record.
status connect_to_descriptor(unit_entry& u, int held) noexcept {
  const int fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);  // never 0..2, which close_unit keeps
  if (fd < 0) {
    u.sys_errno = errno;
    return {diag::err::open_failure};
  }
  u.fd = fd;
  struct stat st;
  if (const status r = stat_connected(u, st); r.error) return r;
  const int flags = ::fcntl(fd, F_GETFL);
  u.read_only = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
  u.pipe = S_ISFIFO(st.st_mode);
  u.positionable = positionable_file(fd, st);
  u.truncate_pending = false;
  if (u.positionable) {
    // Where the first record lands: the end in append mode, the current offset otherwise.
    const off_t at = (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    u.file_offset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  return claim_output_file(u, st, false);
}

}  // namespace

// A data unit on a pipe: with a small pipe, and a reader that takes little per request, the
// program and the process at the other end trade places every few records. A wider pipe and
// bigger reads let each run longer. Both are best effort: the defaults work, only slower.
void widen_pipe(unit_entry& u, bool create) noexcept {
  const int now = ::fcntl(u.fd, F_GETPIPE_SZ);
  if (now >= 0 && now < wide_pipe_size) (void)::fcntl(u.fd, F_SETPIPE_SZ, wide_pipe_size);
  if (!create) (void)grow_buffer(u, pipe_read_capacity);
}

status resolve_file_name(unit_entry& u, const char* raw) noexcept {
  std::string_view s = raw;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);  // a C string holds no trailing NUL
  if (s.empty()) return {diag::err::file_name_error};

  // The tilde is replaced once, by HOME exactly as it stands: what HOME holds is never
  // trimmed or expanded again.
  std::string_view home;
  if (s.size() >= 2 && s[0] == '~' && s[1] == '/') {
    if (const char* h = std::getenv("HOME")) home = h;  // unset: the tilde is just dropped
    s.remove_prefix(1);
    if (home.size() + s.size() > max_name_length) return {diag::err::file_name_error};
  }
  const char first = home.empty() ? s.front() : home.front();
  if (first == '/') return store_name(u, {home, s});

  char cwd[max_name_length];
  if (!getcwd(cwd, sizeof cwd)) return {diag::err::no_working_directory};
  std::size_t nc = std::strlen(cwd);
  if (nc == 0 || cwd[nc - 1] != '/') {
    if (nc + 1 >= sizeof cwd) return {diag::err::file_name_error};
    cwd[nc++] = '/';
  }
  return store_name(u, {std::string_view(cwd, nc), home, s});
}

bool is_positionable(int fd) noexcept {
  struct stat st;
  return ::fstat(fd, &st) == 0 && positionable_file(fd, st);
}

status open_unit_file(unit_entry& u, bool create) noexcept {
  const int named_fd = descriptor_named(u.name);
  if (diag::standard_descriptor_closed_at_start(named_fd)) {
    // What stands on it now is /dev/null (or a file of this run): the shell would say this.
    u.sys_errno = EBADF;
    return {diag::err::open_failure};
  }
  if (create) {
    bool inherited;
    const status r = inherited_descriptor_output(u, named_fd, inherited);
    if (r.error) return r;
    if (inherited) return connect_to_descriptor(u, named_fd);
  }

  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  // A FIFO or pipe (a named FIFO, /dev/fd/N of a process substitution) is opened in the
  // statement's direction only: holding its other end as well would keep a reader from ever
  // seeing the end of the data, and a writer from learning that its reader has gone. The
  // blocking open waits for the partner, as a shell redirection does.
  struct stat named;
  const bool fifo = ::stat(u.name, &named) == 0 && S_ISFIFO(named.st_mode);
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
  struct stat st;
  if (const status r = stat_connected(u, st); r.error) return r;
  u.pipe = S_ISFIFO(st.st_mode);
  u.positionable = positionable_file(fd, st);
  u.truncate_pending = u.positionable;
  return create ? claim_output_file(u, st, true) : claim_input_file(u, st);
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
  u.named_file = u.read_only = u.positionable = u.pipe = u.truncate_pending = u.cut_owed = false;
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
  status r = resolve_file_name(u, raw);
  if (!r.error) r = open_unit_file(u, create);
  if (!r.error) r = apply_size_settings(u);
  if (!r.error) r = apply_byte_order(u);
  if (!r.error && u.pipe) widen_pipe(u, create);
  if (r.error) fail_io_statement(u, r.error, disposition::discard);
  u.connected = true;
  diag::mark_close_at_exit();
}

// Completes a failed statement: kept out of line so that a traceback's first row is the
// statement routine that called it.
[[gnu::noinline]] [[noreturn]] void fail_io_statement(unit_entry& u, int error_number,
                                                      disposition d) noexcept {
  if (d != disposition::keep && d != disposition::release && d != disposition::discard &&
      d != disposition::close)
    diag::report_error(diag::err::internal_check, 2, __FILE_NAME__, __LINE__);
  const char* name = name_for_report(u);
  if (u.sys_errno) {
    diag::write_system_error_line(u.sys_errno);
    u.sys_errno = 0;
  }
  switch (d) {
    case disposition::keep:
    case disposition::release: break;
    case disposition::discard:
      if (u.fd >= 1) ::close(u.fd);
      forget_connection(u);
      break;
    case disposition::close: (void)close_unit(u); break;
  }
  diag::report_error(error_number, 2, u.number, name);
  // Only a severe report ends a statement; any other number here is a fault of this program.
  diag::report_error(diag::err::internal_check, 2, __FILE_NAME__, __LINE__);
  __builtin_unreachable();  // a severe report does not return
}

}  // namespace recio
