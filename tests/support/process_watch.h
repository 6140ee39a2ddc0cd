// Watching a running program through /proc, for end-to-end tests that must act at a known
// moment (a signal while it waits in a system call, or once its handlers are installed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

inline constexpr long syscall_read = 0;
inline constexpr long syscall_write = 1;
inline constexpr long syscall_ppoll = 271;

// The text of /proc/<pid>/<what>, empty when the process is gone.
std::string proc_text(pid_t pid, const char* what);

// Whether the process sleeps in system call `number` on the file at `path` (for ppoll, in
// ppoll at all: its argument is the poll array, not a descriptor).
bool sleeps_in(pid_t pid, long number, const std::filesystem::path& path);

// Polls the condition until it holds or the limit passes.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether the caught-signal mask of /proc/<pid>/status has the bit of `sig`.
bool catches(pid_t pid, int sig);

std::string first_line(const std::string& s);

}  // namespace testsupport
