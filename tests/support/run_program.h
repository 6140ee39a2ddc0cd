// Runs a built program the way a script would, for end-to-end tests, or a piece of the
// run-time in a forked child, for tests of code that ends the process. Every wait has a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// How standard output is opened on a file, as the shell's `>`, `>>` and `1<>` open it.
enum class stdout_mode { truncate, append, read_write };

struct run_options {
  std::string program;                        // default: the built gridblend
  std::vector<std::string> args;
  std::vector<std::string> env;               // "NAME=value"; the child starts from only these
  std::filesystem::path cwd;                  // default: the current directory
  std::optional<std::string> stdin_pipe;      // text given through a pipe
  std::optional<std::filesystem::path> stdin_file;  // a file opened as standard input
  bool stdin_closed = false;                  // descriptor 0 closed in the child
  // Standard output on this file instead of the captured run_result::out (left empty).
  std::optional<std::filesystem::path> stdout_file;
  stdout_mode stdout_open = stdout_mode::truncate;  // how stdout_file is opened
  bool stdout_closed = false;                 // descriptor 1 closed in the child
  bool stdout_broken_pipe = false;            // descriptor 1 a pipe whose reader is gone
  bool stderr_broken_pipe = false;            // descriptor 2 likewise (run_result::err stays empty)
  std::vector<int> ignored_signals;           // set to SIG_IGN in the child before exec
  std::function<void(pid_t)> while_running;   // called in the parent after the fork
  int timeout_seconds = 300;                  // then the child is killed with SIGKILL
  bool as_nobody = false;                     // drop to uid/gid 65534 when run as root
  bool measure_rss = false;                   // run through a launcher to get the peak memory
  long long file_size_limit = -1;             // RLIMIT_FSIZE of the child in bytes (ulimit -f); -1: kept
  long long address_space_limit = -1;         // RLIMIT_AS of the child in bytes (ulimit -v); -1: kept
};

struct run_result {
  int exit_status = -1;   // -1 when ended by a signal
  int term_signal = 0;    // the signal that ended it, 0 otherwise
  std::string out, err;
  std::string stdin_left;  // what the child left unread in a stdin pipe
  std::int64_t stdin_offset = -1;  // final offset of a stdin file
  long max_rss_kib = 0;            // peak resident memory of the program (measure_rss)
};

run_result run_program(const run_options& o);

// --- A function in a forked child --------------------------------------------------------------

struct child_result {
  int exit_status = -1;  // -1 when ended by a signal
  int term_signal = 0;
  std::string err;       // what the child wrote to its standard error
  std::string side;      // what the child wrote to side_fd
};

// The descriptor a child body may write notes to for the parent (not standard error).
inline constexpr int side_fd = 3;

// Runs `body` in a forked child whose environment holds only `env` (so no variable of the
// caller's shell steers the run-time), with core dumps off. The child ends with status 0 when
// `body` returns. A child still running after `timeout_seconds` is killed with SIGKILL and the
// test fails.
child_result run_child(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::function<void()>& body, int timeout_seconds = 60);

// Writes text to the side channel (for child bodies).
void note(const std::string& text);

// Reaps the child, or kills (SIGKILL) and reaps it once the deadline has passed: false then.
bool wait_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
                ::rusage* usage = nullptr);

std::vector<std::string> split_lines(const std::string& text);

// A fresh empty directory for one test: <cwd>/test-tmp/<name>.<pid>.<n>, removed when the test
// passes and kept, with its path printed, when it fails (see scratch_dirs.h).
std::filesystem::path make_test_dir(const std::string& name);

// Whether an unprivileged user can reach a path: every directory above it searchable by others,
// and the path itself searchable or readable by others. Tests that run the program as that
// user skip themselves when the build tree lies below a private directory.
bool others_can_reach(const std::filesystem::path& p);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace testsupport
