// Runs a piece of the diagnostics in a forked child: reports end processes, redirect
// standard error and hold once-per-process state, so each case gets a fresh process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace diagtest {

struct child_result {
  int exit_status = -1;  // -1 when ended by a signal
  int term_signal = 0;
  std::string err;       // what the child wrote to its standard error
  std::string side;      // what the child wrote to side_fd
};

// The descriptor a child body may write notes to for the parent (not standard error).
inline constexpr int side_fd = 3;

// Every variable the diagnostics read is unset in the child, then `env` is applied.
// The child ends with status 0 when `body` returns; core dumps are off. A child still running
// after `timeout_seconds` is killed with SIGKILL and the test fails.
child_result run_child(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::function<void()>& body, int timeout_seconds = 60);

// A fresh empty directory under <cwd>/test-tmp, removed when the test passes and kept, with its
// path printed, when it fails.
std::filesystem::path fresh_dir(const std::string& name);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Writes text to the side channel (for child bodies).
void note(const std::string& text);

std::vector<std::string> split_lines(const std::string& text);

}  // namespace diagtest
