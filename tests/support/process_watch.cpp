/*
 * Observes another process through its /proc entries, so that a test can act once that process has
 * reached a given state. The probes answer from a snapshot, with empty text or false when the
 * entry is absent, and wait_for repeats a condition until it holds or the limit passes.
 */
#include "process_watch.h"

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "run_program.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string proc_text(pid_t pid, const char* what) {
  const fs::path p = fs::path("/proc") / std::to_string(pid) / what;
  std::error_code ec;
  return fs::exists(p, ec) ? read_file(p) : std::string();
}

bool sleeps_in(pid_t pid, long number, const fs::path& path) {
  const std::string stat = proc_text(pid, "stat");
  // The command name in parentheses may itself contain ')', so the last one is taken; the state
  // letter follows one space later.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
  std::istringstream sc(proc_text(pid, "syscall"));
  long nr = -1;
  std::string arg_hex;
  if (!(sc >> nr >> arg_hex) || nr != number) return false;
  // The first argument of ppoll is a pointer, so there is no descriptor to compare.
  if (number == syscall_ppoll) return true;
  const long fd = std::strtol(arg_hex.c_str(), nullptr, 16);
  std::error_code ec;
  const fs::path target =
      fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec);
  return !ec && target == path;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool catches(pid_t pid, int sig) {
  const std::string status = proc_text(pid, "status");
  const std::size_t p = status.find("SigCgt:\t");
  if (p == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + p + 8, nullptr, 16);
  // Signal n is bit n - 1: SIGTERM, 15, is caught when hex 4000 is set.
  return (mask >> (sig - 1)) & 1u;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace testsupport
