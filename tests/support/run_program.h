// Runs a built program the way a script would, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct run_options {
  std::string program;                        // default: the built gridblend
  std::vector<std::string> args;
  std::vector<std::string> env;               // "NAME=value"; the child starts from only these
  std::filesystem::path cwd;                  // default: the current directory
  std::optional<std::string> stdin_pipe;      // text given through a pipe
  std::optional<std::filesystem::path> stdin_file;  // a file opened as standard input
  bool stdin_closed = false;                  // descriptor 0 closed in the child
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
