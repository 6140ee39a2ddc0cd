// One run-time report: "forrtl: <severity> (<n>): <message>", the traceback, the log file and
// standard error, then what the severity asks for. The whole path is async-signal-safe: a
// signal handler reports through it.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace diag {

namespace {

// Reports never allocate: a nested report (a signal during one) takes the next buffer.
alignas(64) char pool_[report_buffer_count][report_buffer_size];
std::atomic<bool> in_use_[report_buffer_count];
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<bool> fort0_done_{false};
std::atomic<bool> fort0_moved_{false};  // descriptor 2 is the FORT0 file
std::atomic<terminate_hook> terminate_hook_{nullptr};

struct report_switches {
  bool debugger, disable_trace, force_trace;
};

// Either spelling turns the switch on.
bool debugger_present() noexcept {
  return env_switch("FOR__IS_DEBUGGER_PRESENT") || env_switch("FOR_DEBUGGER_IS_PRESENT");
}

report_switches read_switches() noexcept {
  return {debugger_present(), env_switch("FOR_DISABLE_STACK_TRACE"), env_switch("FOR_FORCE_STACK_TRACE")};
}

// Opens a report destination for appending. O_NONBLOCK keeps a FIFO without a reader (or a
// device that waits for its line) from holding the report for ever: such a file counts as
// one that cannot be opened. Writes then block as usual.
int open_destination(const char* name, int extra_flags) noexcept {
  int fd;
  do fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | extra_flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A destination open on a file that a unit holds (an input, the output, the weights) is
// closed again and counts as one that cannot be opened: report text must never land among
// records. Returns fd, or -1 when it was closed.
int unless_unit_file(int fd) noexcept {
  if (fd < 0 || !file_held_by_unit(fd)) return fd;
  ::close(fd);
  return -1;
}

// Standard error moves to the FORT0 file at the first report of the process. When that file
// cannot be opened the reports are lost, but descriptor 2 goes to /dev/null rather than stay
// free: the next file the run opens would take it and receive the reports. When FORT0 names
// a unit's file, descriptor 2 stays as it is: the reports keep going where they went so far.
void redirect_standard_error_once() noexcept {
  if (fort0_done_.exchange(true)) return;
  const char* name = std::getenv("FORT0");
  if (!name) return;
  int fd = open_destination(name, 0);
  if (fd >= 0 && unless_unit_file(fd) < 0) return;
  const bool moved = fd >= 0;
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) return;  // not even /dev/null: standard error stays where it was
  if (fd != 2) {
    const bool done = ::dup2(fd, 2) == 2;
    ::close(fd);
    if (!done) return;
  }
  fort0_moved_.store(moved);
}

void append_to_log(const char* text, std::size_t n) noexcept {
  const char* name = std::getenv("FOR_DIAGNOSTIC_LOG_FILE");
  if (!name) return;
  const int fd = unless_unit_file(open_destination(name, O_CLOEXEC));
  if (fd < 0) return;  // silently: the report still reaches standard error
  write_raw(fd, text, n);
  ::close(fd);
}

void write_buffer_notice(int n) noexcept {
  char line[512];
  text_buf b{line, sizeof line};
  const report_arg num[2] = {report_arg(n), report_arg(n)};
  fill_template(b, lookup_message(row::no_report_buffer).text, 2, num);
  b.limit = sizeof line;  // the newline always fits
  b.put('\n');
  write_raw(2, line, b.len);
}

bool wants_traceback(severity sev, const report_switches& s, const signal_context& ctx) noexcept {
  if (s.force_trace) return true;
  if (s.disable_trace || s.debugger) return false;
  return sev == severity::error || sev == severity::severe || ctx.trap == 1;
}

}  // namespace

char* acquire_report_buffer() noexcept {
  for (int i = 0; i < report_buffer_count; ++i)
    if (!in_use_[i].exchange(true)) return pool_[i];
  return nullptr;
}

void release_report_buffer(char* b) noexcept {
  for (int i = 0; i < report_buffer_count; ++i)
    if (pool_[i] == b) in_use_[i].store(false);
}

void write_system_error_line(int sys_errno) noexcept {
  const int saved = errno;
  char line[512];
  text_buf b{line, sizeof line};
  b.put(system_error_prefix());
  b.put(": ");
  // The default-locale text, whatever the locale: strerror would translate and is not
  // safe in a handler.
  if (const char* d = strerrordesc_np(sys_errno)) b.put(d);
  else {
    b.put("Unknown error ");
    b.put_decimal(sys_errno);
  }
  b.limit = sizeof line;
  b.put('\n');
  write_raw(2, line, b.len);
  errno = saved;
}

// noinline: the return address identifies the caller's frame, the last one the traceback
// leaves out.
[[gnu::noinline]] void report_error(int number, int count, report_arg a, report_arg b,
                                    report_arg c) noexcept {
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const int saved_errno = errno;
  const report_switches sw = read_switches();
  const int n = number & 0xFFFF;
  const message m = lookup_message(n);
  char* buf = acquire_report_buffer();
  redirect_standard_error_once();
  if (!buf) {
    write_buffer_notice(n);
  } else {
    text_buf t{buf, report_buffer_size};
    const report_arg num[1] = {report_arg(n)};
    fill_template(t, prefix_template(m.sev), 1, num);
    const report_arg args[3] = {a, b, c};
    if (count == 0) t.put(m.text);
    else fill_template(t, m.text, count, args);
    t.put('\n');
    const signal_context ctx = current_signal_context();
    if (wants_traceback(m.sev, sw, ctx)) {
      const bool has_context = ctx.info || ctx.context;
      append_traceback(t, has_context ? &ctx : nullptr, caller);
    }
    append_to_log(buf, t.len);
    if (!env_switch("FOR_DISABLE_DIAGNOSTIC_DISPLAY")) write_raw(2, buf, t.len);
    release_report_buffer(buf);
    if (sw.debugger && m.sev == severity::error) raise(SIGINT);
  }
  errno = saved_errno;
  if (m.sev == severity::severe) terminate_after_severe(n);
}

bool standard_error_moved_to(const struct stat& st) noexcept {
  if (!fort0_moved_.load() || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return false;
  struct stat now;
  return ::fstat(2, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

void set_terminate_hook(terminate_hook hook) noexcept { terminate_hook_.store(hook); }

void terminate_after_severe(int number) noexcept {
  if (terminate_hook hook = terminate_hook_.load()) hook(number);
  run_exit_sequence();
  if (debugger_present()) raise(SIGABRT);
  if (env_switch("plover_dump_flag") || env_switch("kestrel_dump_flag")) abort();
  _exit(number & 0xFFFF);  // not exit(): this may run in a signal handler
}

}  // namespace diag
