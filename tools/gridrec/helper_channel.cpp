/*
 * Sends kind-tagged messages to a descriptor named on the command line, and ends the process when
 * a SIGALRM timer runs out. take_report_fd has to come first, since messages sent before it are
 * dropped. The fault line and the watchdog's seconds are shared state: report_fault_line and
 * start_watchdog each rebuild the ready-made time-out line from both, so either may be called
 * first.
 */
#include "helper_channel.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "output_file.h"

namespace gridrec::channel {

namespace {

int report_fd = -1;
unsigned watchdog_seconds = 0;
// The time-out's line, made ready before the handler may need it.
char timeout_line[4096];
std::size_t timeout_length = 0;
int timeout_status = 4;
std::string fault_line;

void send(char kind, std::string_view text) noexcept {
  if (report_fd < 0) return;
  char head = kind;
  (void)write_all(report_fd, &head, 1);
  (void)write_all(report_fd, text.data(), text.size());
  (void)write_all(report_fd, "", 1);
}

// A time-out before any fault line was given still says what happened.
void prepare_timeout_line() {
  std::string text = fault_line.empty() ? "gridrec: the netCDF library stopped responding" : fault_line;
  text += " (no progress in " + std::to_string(watchdog_seconds) + " s)\n";
  // A text over 4096 bytes loses its end, the newline included.
  timeout_length = std::min(text.size(), sizeof timeout_line);
  std::memcpy(timeout_line, text.data(), timeout_length);
}

void on_timeout(int) {
  // _exit runs no destructors, so the temporary output has to go here.
  remove_temporary_output();
  (void)write_all(STDERR_FILENO, timeout_line, timeout_length);
  ::_exit(timeout_status);
}

}  // namespace

bool take_report_fd(int& argc, char**& argv) {
  constexpr std::string_view option = "--report-fd=";
  if (argc < 2 || !std::string_view(argv[1]).starts_with(option)) return false;
  const char* digits = argv[1] + option.size();
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(digits, &end, 10);
  // 0 to 2 are the standard streams, and F_GETFD fails on a descriptor that is not open.
  if (errno == 0 && end != digits && *end == '\0' && fd > 2 && fd < 1024 &&
      ::fcntl(static_cast<int>(fd), F_GETFD) != -1) {
    report_fd = static_cast<int>(fd);
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  }
  // The program's name moves into the option's slot: "prog --report-fd=5 import" becomes "prog
  // import", even when the number was refused.
  argv[1] = argv[0];
  --argc;
  ++argv;
  return true;
}

void report_temporary(const char* name) noexcept { send(temporary_kind, name); }

void report_fault_line(int status, const std::string& line) {
  // The remainder keeps the status to one character: status 4 and line "x" go out as "F4x" and a
  // NUL.
  send(fault_kind, std::to_string(status % 10) + line);
  fault_line = line;
  timeout_status = status;
  prepare_timeout_line();
}

std::optional<int> timeout_option(std::string_view cmd, const parsed_args& a, unsigned& seconds) {
  seconds = 60;
  const std::optional<std::string> v = a.value("--timeout");
  if (!v) return std::nullopt;
  const std::optional<std::int64_t> t = parse_integer(*v, 1, 86400);
  if (!t) return fail_usage(cmd, "--timeout takes whole seconds from 1 to 86400, not '" + *v + "'");
  seconds = static_cast<unsigned>(*t);
  return std::nullopt;
}

void start_watchdog(unsigned seconds) {
  watchdog_seconds = seconds;
  prepare_timeout_line();
  struct sigaction sa {};
  sa.sa_handler = on_timeout;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  progress();
}

void progress() noexcept {
  if (watchdog_seconds > 0) ::alarm(watchdog_seconds);
}

void stop_watchdog() noexcept {
  // With zero here, a later progress() does not set the alarm again.
  watchdog_seconds = 0;
  ::alarm(0);
}

}  // namespace gridrec::channel
