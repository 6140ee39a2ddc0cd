// One free-form read statement on the standard-input unit: connection at first use, the
// statement's records and values, and the report of any failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "freeform/freeform.h"
#include "freeform/list_scanner_impl.h"
#include "freeform/text_records_impl.h"
#include "recio/unit.h"

namespace freeform {

namespace {

using detail::record_source;

// Stores a copy of the text as the unit's name. False when out of memory.
bool set_name(recio::unit_entry& u, const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  auto* p = static_cast<char*>(diag::guarded_malloc(n + 1));
  if (!p) return false;
  std::memcpy(p, text, n + 1);
  if (u.name) diag::guarded_free(u.name);
  u.name = p;
  return true;
}

// "/proc/<pid>/fd/<fd>": the name of a standard input that is not a terminal.
void format_proc_name(char* out, int fd) noexcept {
  char digits[24];
  int n = 0;
  for (long v = static_cast<long>(::getpid()); v > 0 || n == 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t len = 0;
  for (const char* s = "/proc/"; *s; ++s) out[len++] = *s;
  while (n > 0) out[len++] = digits[--n];
  for (const char* s = "/fd/"; *s; ++s) out[len++] = *s;
  out[len++] = static_cast<char>('0' + fd);
  out[len] = '\0';
}

// Takes over descriptor 0 as it stands: no dup, no repositioning, and no lock: a lock belongs
// to the open file, which the shell may keep open after the run, so it would outlive the run
// and refuse the next one. (A FOR_READ name, even /dev/stdin, is opened anew and locked.)
recio::status connect_standard_input(recio::unit_entry& u) noexcept {
  constexpr int stdin_fd = STDIN_FILENO;
  u.fd = stdin_fd;
  u.read_only = true;
  u.positionable = recio::is_positionable(stdin_fd);
  const char* tty = ::isatty(stdin_fd) ? ::ttyname(stdin_fd) : nullptr;
  char proc_name[48];
  if (!tty) format_proc_name(proc_name, stdin_fd);
  if (!set_name(u, tty ? tty : proc_name)) return {diag::err::no_memory};
  return {};
}

// The first statement connects the unit to FOR_READ's file, or to standard input; a failure
// returns the unit to its preconnected state.
void connect_input_unit(recio::unit_entry& u) noexcept {
  const char* for_read = std::getenv("FOR_READ");  // set, even empty, names the file
  u.named_file = for_read != nullptr;
  recio::status r;
  if (for_read) {
    r = recio::resolve_file_name(u, for_read);
    if (!r.error) r = recio::open_unit_file(u, /*create=*/false);
  } else {
    r = connect_standard_input(u);
  }
  u.formatted = true;
  if (!r.error) r = recio::apply_size_settings(u);
  if (r.error) recio::fail_io_statement(u, r.error, recio::disposition::discard);
  u.connected = true;
  diag::mark_close_at_exit();
}

// A writer may hand a pipe or FIFO a line in pieces; only a regular file's short read is its end.
record_source source_of(const recio::unit_entry& u) noexcept {
  if (u.named_file) {
    struct stat st;
    const bool regular = ::fstat(u.fd, &st) == 0 && S_ISREG(st.st_mode);
    return regular ? record_source::named_file : record_source::named_stream;
  }
  return u.positionable ? record_source::stdin_seekable : record_source::stdin_stream;
}

// The statement's records and values on a connected unit: 0 or the error it ends with.
// Whatever follows the last value stays unread (or, for a named file, in the buffer).
status read_statement(recio::unit_entry& u, record_source source,
                      std::span<float* const> items) noexcept {
  detail::text_records records(u, source);
  detail::list_scanner scanner(records);
  if (const status e = scanner.begin(); !e.ok()) return e;
  char* text_area = static_cast<char*>(diag::guarded_malloc(detail::text_area_size));
  if (!text_area) return {diag::err::no_memory};
  const status e = scanner.read_items(items, text_area);
  diag::guarded_free(text_area);
  return e;
}

}  // namespace

void free_form_read(int unit_number, std::span<float* const> items) {
  recio::unit_entry& u = recio::begin_statement(unit_number, connect_input_unit);
  if (const status e = read_statement(u, source_of(u), items); !e.ok())
    recio::fail_io_statement(u, e.error, recio::disposition::release);
}

status free_form_read_file(int fd, std::span<float* const> items) noexcept {
  recio::unit_entry u;
  u.number = recio::stdin_unit;
  u.fd = fd;
  u.positionable = true;
  status e = recio::connect_private_reader(u, /*formatted=*/true);
  if (e.ok()) e = read_statement(u, record_source::stdin_seekable, items);
  (void)recio::close_unit(u);
  return e;
}

}  // namespace freeform
