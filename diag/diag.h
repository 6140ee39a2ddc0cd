// diag: run-time diagnostics and the process lifecycle.
// Everything here that a signal handler may reach is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

namespace diag {

// Error numbers this program raises.
namespace err {
inline constexpr int internal_check = 8;
inline constexpr int permission_denied = 9;
inline constexpr int end_of_file = 24;
inline constexpr int close_error = 28;
inline constexpr int file_not_found = 29;
inline constexpr int open_failure = 30;
inline constexpr int write_error = 38;
inline constexpr int read_error = 39;
inline constexpr int no_memory = 41;
inline constexpr int no_such_device = 42;
inline constexpr int file_name_error = 43;
inline constexpr int inconsistent_open = 46;
inline constexpr int write_read_only = 47;
inline constexpr int list_syntax = 59;
inline constexpr int input_conversion = 64;
inline constexpr int floating_invalid = 65;
inline constexpr int record_overflow = 66;
inline constexpr int too_much_data = 67;
inline constexpr int sigint = 69;
inline constexpr int integer_overflow = 70;
inline constexpr int integer_divide = 71;
inline constexpr int floating_overflow = 72;
inline constexpr int floating_divide = 73;
inline constexpr int floating_underflow = 74;
inline constexpr int floating_exception = 75;
inline constexpr int sigabrt = 76;
inline constexpr int sigterm = 78;
inline constexpr int sigquit = 79;
inline constexpr int bad_endian_setting = 96;
inline constexpr int buffer_no_memory = 98;
inline constexpr int bad_fmt_recl = 99;
inline constexpr int bad_ufmt_recl = 100;
inline constexpr int bad_blocksize = 106;
inline constexpr int bad_buffercount = 107;
inline constexpr int no_working_directory = 121;
inline constexpr int bounds_sigtrap = 138;
inline constexpr int floating_inexact = 140;
inline constexpr int bounds = 154;
inline constexpr int illegal_instruction = 168;
inline constexpr int sigsegv = 174;
}  // namespace err

enum class severity : int { plain = 0, info = 1, warning = 2, error = 3, severe = 4 };

struct message {
  severity sev;
  const char* text;  // printf-style template
};

// One argument of a report: an integer or a text.
struct report_arg {
  bool is_text = false;
  long long number = 0;
  const char* text = nullptr;
  constexpr report_arg() = default;
  constexpr report_arg(int n) : number(n) {}
  constexpr report_arg(long long n) : number(n) {}
  constexpr report_arg(const char* s) : is_text(true), text(s) {}
};

// On when set, non-empty, and starting with t/T/y/Y or all digits with a non-zero value mod 2^32.
// async-signal-safe
bool env_switch(const char* name) noexcept;

// Severity and template of an error number (low 16 bits used); unknown numbers give a
// severe row with a generic text.
message lookup_message(int number) noexcept;

// The name shown for a unit that has none: "Unknown" in double quotes.
const char* placeholder_name() noexcept;

// Issues one report. Returns for plain..error; a severe report terminates the process.
// async-signal-safe
void report_error(int number, int count, report_arg a = {}, report_arg b = {},
                  report_arg c = {}) noexcept;

// Writes "forrtl: <strerror text>\n" to standard error. async-signal-safe
void write_system_error_line(int sys_errno) noexcept;

// Whether FORT0 has moved standard error to the regular file or FIFO `st` describes (same
// device and inode): no unit may then use that file. async-signal-safe
bool standard_error_moved_to(const struct stat& st) noexcept;

// --- Process lifecycle -------------------------------------------------------------------

// Functions of the layers above that start-up and the exit sequence call; diag depends on
// no other library, so main wires them in.
struct lifecycle_hooks {
  void (*create_preconnected_units)() = nullptr;
  void (*read_size_settings)() = nullptr;
  void (*close_units_at_exit)() = nullptr;  // ascending unit order, reports failed closes
  // Whether a unit holds the file `st` describes (same device and inode): such a file is no
  // report destination. Runs inside reports, so async-signal-safe and allocation-free.
  bool (*unit_holds_file)(const struct stat& st) = nullptr;
};

// Runs once at process entry; a second call does nothing.
void start_up(const lifecycle_hooks& hooks) noexcept;

// Whether descriptor fd (0, 1 or 2) was closed when start-up ran. False before start-up.
bool standard_descriptor_closed_at_start(int fd) noexcept;

// Set whenever a unit entry is created or taken and whenever an open completes.
void mark_close_at_exit() noexcept;

// Closes every connected unit once; a nested run closes nothing. async-signal-safe
void run_exit_sequence() noexcept;

// Exit sequence, then process end with the status.
[[noreturn]] void request_exit(int status) noexcept;

// Allocation guard: a signal that lands inside is deferred until the guard is left.
void enter_alloc_guard() noexcept;
void leave_alloc_guard() noexcept;
void* guarded_malloc(std::size_t n) noexcept;
void* guarded_realloc(void* p, std::size_t n) noexcept;
void guarded_free(void* p) noexcept;

// Output section: a write to a regular file and what completes it (cutting back a torn
// record, the truncation after the first record). A signal that lands inside is handled when
// the outermost section is left, so no record is left half written. async-signal-safe
void enter_output_section() noexcept;
void leave_output_section() noexcept;

// True once a signal is ending the run (being reported, or held until the closing at exit
// is over): output must then not wait for a consumer. async-signal-safe
bool signal_ending_run() noexcept;

// Brackets the pipe writes of a unit's flush at exit. While a handled signal ends the run,
// a SIGPIPE they raise is dropped: what the departed consumer cannot take is dropped with
// it. Any other SIGPIPE, or one with no handled signal, takes its default action.
// async-signal-safe
void enter_exit_pipe_writes() noexcept;
void leave_exit_pipe_writes() noexcept;

// Test seam: replaces the process end after a severe report (fuzzers and in-process tests
// unwind instead of exiting). nullptr restores the real termination.
using terminate_hook = void (*)(int number);
void set_terminate_hook(terminate_hook hook) noexcept;

}  // namespace diag
