// Internals of diag/, shared by its files and its tests only.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "diag/diag.h"

namespace diag {

// --- Error table ---------------------------------------------------------------------------

struct table_row {
  int number;
  severity sev;
  const char* text;
};

// Row numbers of the texts the reporting machinery itself uses.
namespace row {
inline constexpr int prefix_plain = 450;  // 450..454: one prefix per severity, in its order
inline constexpr int prefix_info = 451;
inline constexpr int prefix_warning = 452;
inline constexpr int prefix_error = 453;
inline constexpr int prefix_severe = 454;
static_assert(prefix_severe == prefix_plain + static_cast<int>(severity::severe));
inline constexpr int system_error_prefix = 455;
inline constexpr int no_report_buffer = 503;
inline constexpr int unknown_name = 513;
}  // namespace row

inline constexpr std::size_t max_table_rows = 64;

// The row of an error number (low 16 bits), or nullptr.
const table_row* find_row(int number) noexcept;
std::span<const table_row> table_rows() noexcept;

// --- Message texts -------------------------------------------------------------------------

// The catalog a translation is looked up in: catopen("gridblend"), message set 1, message
// number = error number.
inline constexpr const char* catalog_name = "gridblend";

// Prefix template of a severity ("%i" stands for the error number). async-signal-safe
const char* prefix_template(severity sev) noexcept;
// Prefix of the system-error line, at most 16 characters. async-signal-safe
const char* system_error_prefix() noexcept;
// Start-up: tries the catalog now when the environment names one (NLSPATH, or LANG with a
// locale other than C), so that signal reports, which cannot open it, have its texts.
void open_named_catalog() noexcept;

// --- Text formatting (async-signal-safe, no allocation) ------------------------------------

// Room for the longest number text: a sign and max_number_digits digits (64 bits in octal
// take 22).
inline constexpr int max_number_digits = 24;
inline constexpr std::size_t number_text_size = max_number_digits + 1;

// The one number-to-text routine of the reports, the traceback and the exception dump: writes
// `magnitude` in `base` (8 or 16; any other is 10), after a '-' when `negative`, with leading
// zeros up to `min_digits` digits (cut to max_number_digits; 0 prints no digit for a zero)
// into `out`. Returns the length; no NUL is added.
std::size_t format_number(char (&out)[number_text_size], unsigned long long magnitude, bool negative,
                          unsigned base, bool upper, int min_digits) noexcept;

// Decimal text of a signed number, through format_number.
std::size_t format_decimal(char (&out)[number_text_size], long long v) noexcept;

// A fixed buffer with bounded appends; `limit` caps the text length below the capacity so
// that room can be kept back for a closing notice.
struct text_buf {
  char* p;
  std::size_t cap;        // bytes, the terminating NUL included
  std::size_t len = 0;
  std::size_t limit;      // text never grows past this
  bool cut = false;       // an append did not fit
  int flush_fd = -1;      // >= 0: a full buffer is written here and emptied instead of cutting

  text_buf(char* buf, std::size_t capacity) noexcept
      : p(buf), cap(capacity), limit(capacity ? capacity - 1 : 0) {}
  void put(char c) noexcept;
  void put(const char* s) noexcept;
  void put(const char* s, std::size_t n) noexcept;
  // "%-W.Ps" (left) or "%W.Ps" (right); precision < 0: no cut.
  void put_field(const char* s, int width, int precision, bool left) noexcept;
  // Hexadecimal with leading zeros to `digits`.
  void put_hex(std::uint64_t v, int digits, bool upper) noexcept;
  void put_decimal(long long v) noexcept;
  const char* c_str() noexcept;  // NUL-terminates in place
  void flush() noexcept;         // writes the text to flush_fd (if set) and empties the buffer
};

// Fills a printf-style template from report arguments. Arguments are matched by position,
// not by type: a number given for %s prints in decimal and a text given for %d prints as
// text, so a wrong catalog template cannot read a bad pointer.
void fill_template(text_buf& b, const char* t, int count, const report_arg* args) noexcept;

// The one write-everything loop: writes all of [p, p+n), retrying on EINTR and short writes;
// errors are ignored.
void write_raw(int fd, const char* p, std::size_t n) noexcept;

// --- Reports ---------------------------------------------------------------------------------

inline constexpr std::size_t report_buffer_size = 16384;
inline constexpr int report_buffer_count = 4;  // nesting depth of reports (signal during a report)

// A buffer from the static pool, or nullptr when all are in use. async-signal-safe
char* acquire_report_buffer() noexcept;
void release_report_buffer(char* b) noexcept;

// Whether the open file fd is one a unit holds (the lifecycle hook); such a file takes no
// report. async-signal-safe
bool file_held_by_unit(int fd) noexcept;

// Ends the process after a severe report (exit sequence, then exit with the number).
[[noreturn]] void terminate_after_severe(int number) noexcept;

// --- Signal context record -----------------------------------------------------------------

// The signal being reported, filled by the signal handler and read by the traceback.
struct signal_context {
  const siginfo_t* info = nullptr;
  const ucontext_t* context = nullptr;
  int trap = 0;  // 1 while a trapping floating-point class of SIGFPE is reported
};

// The record exists from start-up until the exit sequence releases it; setting it without a
// record does nothing, so reports after the release carry no context. All async-signal-safe.
void create_signal_context_record() noexcept;
void release_signal_context_record() noexcept;
void set_signal_context(const siginfo_t* info, const void* ucontext, int trap) noexcept;
void clear_signal_context() noexcept;
signal_context current_signal_context() noexcept;

// --- Traceback -----------------------------------------------------------------------------

// Appends the traceback to a report. Without a signal context, frames are left out up to
// and including the one whose instruction address is `skip_through` (0: none left out).
void append_traceback(text_buf& b, const signal_context* ctx, std::uintptr_t skip_through) noexcept;

// What the image lookup knows of the executable, gathered once per traceback.
struct exe_facts {
  bool path_read = false;
  int read_errno = 0;             // why the path could not be read
  const char* path = nullptr;
  std::uintptr_t entry = 0, size = 0;
};

// Image name of an address: `loader_name` is what the loader reported (nullptr: no object).
// The result is the last path component of `loader_name` or `exe.path`, or "Unknown".
const char* choose_image(std::uintptr_t addr, const char* loader_name, const exe_facts& exe) noexcept;

// Test seam: called once per listed frame while the stack is walked.
extern void (*traceback_frame_probe)();

}  // namespace diag
