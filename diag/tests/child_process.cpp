/*
 * Forks a child that runs one body under a prepared environment, then gathers how it ended and
 * what it wrote. Both outputs go to files in a scratch directory rather than pipes, so the child
 * cannot block on a full pipe while the parent only polls for its end. The parent reads the files
 * after the child is reaped and then removes the directory.
 */
#include "child_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/support/scratch_dirs.h"

namespace diagtest {

namespace fs = std::filesystem;

namespace {

// Cleared in the child before the case's own settings are applied, so values from the shell that
// started the tests cannot change a report.
constexpr const char* diagnostic_variables[] = {
    "FORT0", "FOR_DIAGNOSTIC_LOG_FILE", "FOR_DISABLE_DIAGNOSTIC_DISPLAY", "FOR_DISABLE_STACK_TRACE",
    "FOR_FORCE_STACK_TRACE", "FOR_ENABLE_VERBOSE_STACK_TRACE", "TBK_ENABLE_VERBOSE_STACK_TRACE",
    "FOR__IS_DEBUGGER_PRESENT", "FOR_DEBUGGER_IS_PRESENT", "plover_dump_flag", "kestrel_dump_flag",
    "LANG", "LC_ALL", "LC_MESSAGES", "NLSPATH"};

// Reaps the child, or kills it once the deadline has passed; false then.
bool wait_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(50);  // short at first: most children end at once
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL does not reap: this blocking wait does, and it fills status for the caller. It is
      // repeated when a signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Doubles from 50 to 3200 microseconds, then stays at 5000, so a long-running child costs few
    // wake-ups.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

fs::path fresh_dir(const std::string& name) { return testsupport::make_scratch_dir(name); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Unbuffered, so a note survives a body that ends by a signal. Short writes are continued; an
// error drops the rest.
void note(const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n) {
    ssize_t w = ::write(side_fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, while "a\n\nb"
// gives three.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

child_result run_child(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::function<void()>& body, int timeout_seconds) {
  const fs::path dir = fresh_dir("child");
  const fs::path err_path = dir / "stderr", side_path = dir / "side";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int side = ::open(side_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err_fd < 0 || side < 0) throw std::runtime_error("cannot create child output files");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(err_fd, 2);
    ::dup2(side, side_fd);
    // A descriptor that already has number 2 or 3 is one of the targets now and must stay open.
    // With err_fd 3 and side 4, only 4 is closed.
    if (err_fd != 2 && err_fd != side_fd) ::close(err_fd);
    if (side != 2 && side != side_fd) ::close(side);
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const char* v : diagnostic_variables) ::unsetenv(v);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    body();
    ::_exit(0);
  }
  ::close(err_fd);
  ::close(side);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  if (!wait_until(pid, status, deadline))
    ADD_FAILURE() << "child " << pid << " still ran after " << timeout_seconds << " s: killed";
  // Only one of the two fields is set: status 24 leaves term_signal at 0, and SIGABRT leaves
  // exit_status at -1.
  child_result r;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.err = read_file(err_path);
  r.side = read_file(side_path);
  fs::remove_all(dir);
  return r;
}

}  // namespace diagtest
