/*
 * Forks child processes and reports how they ended and what they wrote. run_program prepares
 * paths, arguments and environment in the parent, then the child rearranges descriptors, signals,
 * identity and limits before executing a program; run_child calls a function in the forked copy
 * instead. Captured output goes to files in a fresh scratch directory, so a child never blocks on
 * a parent that is not draining a pipe. Both reap through wait_until first, and only then read
 * those files and delete the directory.
 */
#include "run_program.h"
#include "scratch_dirs.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#ifndef GRIDBLEND_BINARY
// execve does no PATH search, so this bare name means a file in the child's working directory.
#define GRIDBLEND_BINARY "gridblend"
#endif

namespace testsupport {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string; run_program relies on this for the
// peak-memory file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

bool others_can_reach(const fs::path& p) {
  const fs::path abs = fs::absolute(p);
  // The path must be absolute: the walk ends at the root, whose parent is itself.
  for (fs::path dir = abs.parent_path();; dir = dir.parent_path()) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (dir == dir.root_path()) break;
  }
  struct stat st;
  return stat(abs.c_str(), &st) == 0 && (st.st_mode & (S_IXOTH | S_IROTH));
}

fs::path make_test_dir(const std::string& name) { return make_scratch_dir(name); }

run_result run_program(const run_options& o) {
  const fs::path dir = make_test_dir("run");
  const fs::path out_path = dir / "stdout", err_path = dir / "stderr";
  int pipe_fds[2] = {-1, -1};
  if (o.stdin_pipe) {
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    // The pipe holds up to 64 KiB; test inputs are small.
    const std::string& t = *o.stdin_pipe;
    // The whole text is written before the fork, while nobody reads, so it must fit the pipe's
    // buffer.
    if (!t.empty() && write(pipe_fds[1], t.data(), t.size()) != static_cast<ssize_t>(t.size()))
      throw std::runtime_error("stdin text too long for a pipe");
  }
  int file_fd = -1;
  if (o.stdin_file) {
    // Opened before the fork so that parent and child share one file offset; the lseek after the
    // run then shows how far the child read.
    file_fd = open(o.stdin_file->c_str(), O_RDONLY);
    if (file_fd < 0) throw std::runtime_error("cannot open stdin file");
  }
  const fs::path rss_path = dir / "max_rss";
  std::vector<std::string> argv_s;
  if (o.measure_rss) argv_s = {GRIDBLEND_RSS_LAUNCHER, rss_path.string()};
  argv_s.push_back(o.program.empty() ? std::string(GRIDBLEND_BINARY) : o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  // These pointers refer into argv_s, which must not change from here on.
  for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = o.cwd.empty() ? fs::current_path().string() : o.cwd.string();

  int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (o.stdout_file && o.stdout_open == stdout_mode::append) out_flags = O_WRONLY | O_CREAT | O_APPEND;
  // Existing bytes stay and writing starts at offset 0, so a shorter output leaves the old tail in
  // place.
  if (o.stdout_file && o.stdout_open == stdout_mode::read_write) out_flags = O_RDWR | O_CREAT;
  const fs::path& out_target = o.stdout_file ? *o.stdout_file : out_path;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Opened before the identity change and chdir: an unprivileged program can still write here,
    // and a relative stdout_file is resolved against the parent's directory.
    int out = open(out_target.c_str(), out_flags, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Failed setup steps end with their own statuses, seen in exit_status: 250 descriptors, 251
    // chdir, 252 execve, 253 identity, 254 limits.
    if (out < 0 || err < 0) _exit(250);
    if (o.stdin_pipe) {
      dup2(pipe_fds[0], 0);
      close(pipe_fds[0]);
      // If the child kept this write end, its own read of standard input would never reach end of
      // file.
      close(pipe_fds[1]);
    } else if (o.stdin_file) {
      dup2(file_fd, 0);
      close(file_fd);
    } else if (o.stdin_closed) {
      close(0);
    } else {
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      if (nul > 0) close(nul);
    }
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (o.stdout_closed) close(1);
    // Writing to a pipe without a reader raises SIGPIPE, or fails with EPIPE where that signal is
    // ignored.
    for (const int fd : {1, 2}) {
      if (!(fd == 1 ? o.stdout_broken_pipe : o.stderr_broken_pipe)) continue;
      int ends[2];
      if (pipe(ends) != 0) _exit(250);
      close(ends[0]);  // the reader is gone before the program starts
      dup2(ends[1], fd);
      close(ends[1]);
    }
    // Ignored signals and the signal mask survive execve, so the test runner's settings are
    // cleared before the requested ones are applied.
    for (int s = 1; s < 65; ++s) signal(s, SIG_DFL);
    for (int s : o.ignored_signals) signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.as_nobody && geteuid() == 0) {
      // Groups go first, since after setuid the process may no longer change them.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(253);
    }
    // Zero is a real limit. Soft and hard values are equal, and a launcher started for measure_rss
    // is bound by them too.
    if (o.file_size_limit >= 0) {
      const struct rlimit fsize = {static_cast<rlim_t>(o.file_size_limit), static_cast<rlim_t>(o.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(254);
    }
    if (o.address_space_limit >= 0) {
      const struct rlimit as = {static_cast<rlim_t>(o.address_space_limit), static_cast<rlim_t>(o.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &as) != 0) _exit(254);
    }
    if (chdir(cwd.c_str()) != 0) _exit(251);
    execve(argv[0], argv.data(), envp.data());
    _exit(252);
  }
  if (o.stdin_pipe) close(pipe_fds[1]);
  // The callback runs before the deadline is computed, so its time is not counted. It must not
  // reap the child, or wait_until throws.
  if (o.while_running) o.while_running(pid);

  // The wait's result is dropped: a run killed at the timeout shows up as term_signal SIGKILL.
  int status = 0;
  struct rusage usage {};  // of the direct child; the program's own figure comes from the launcher
  (void)wait_until(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds),
                   &usage);
  run_result r;
  if (o.measure_rss) {
    const std::string rss = read_file(rss_path);
    r.max_rss_kib = rss.empty() ? -1 : std::stol(rss);
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  if (!o.stdout_file) r.out = read_file(out_path);
  r.err = read_file(err_path);
  if (o.stdin_pipe) {
    // Keeps the read from blocking if another process still holds a write end.
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char b[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], b, sizeof b)) > 0) r.stdin_left.append(b, static_cast<size_t>(n));
    close(pipe_fds[0]);
  }
  if (file_fd >= 0) {
    r.stdin_offset = lseek(file_fd, 0, SEEK_CUR);
    close(file_fd);
  }
  fs::remove_all(dir);
  return r;
}

bool wait_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
                ::rusage* usage) {
  auto pause = std::chrono::microseconds(50);  // short at first: most children end at once
  for (;;) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, usage);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait leaves no zombie. A child that exited just
      // before the kill keeps its own status, yet the result is still false.
      while (::wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 50, 100, 200, 400, 800, 1600 and then 2000 microseconds.
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// Uses write directly because run_child ends with _exit, which flushes no stdio buffers. Partial
// writes continue where they stopped; an error drops the rest silently.
void note(const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n) {
    const ssize_t w = ::write(side_fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
// Empty text gives no lines.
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

// The body works on a copy of the caller's memory, so its results come back only through the exit
// status, standard error and side_fd. Standard output is inherited, not captured.
child_result run_child(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::function<void()>& body, int timeout_seconds) {
  const fs::path dir = make_test_dir("child");
  const fs::path err_path = dir / "stderr", side_path = dir / "side";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int side = ::open(side_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err_fd < 0 || side < 0) throw std::runtime_error("cannot create child output files");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(err_fd, 2);
    ::dup2(side, side_fd);
    // With err_fd 3 and side 4, descriptor 3 has just become the side channel, so closing err_fd
    // would cut it off.
    if (err_fd != 2 && err_fd != side_fd) ::close(err_fd);
    if (side != 2 && side != side_fd) ::close(side);
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::clearenv();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // The _exit after a normal return skips exit handlers inherited from the test program, which
    // would otherwise run in the child as well.
    body();
    ::_exit(0);
  }
  ::close(err_fd);
  ::close(side);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // ADD_FAILURE does not return, so the output of a killed child is still collected.
  if (!wait_until(pid, status, deadline))
    ADD_FAILURE() << "child " << pid << " still ran after " << timeout_seconds << " s: killed";
  child_result r;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.err = read_file(err_path);
  r.side = read_file(side_path);
  fs::remove_all(dir);
  return r;
}

}  // namespace testsupport
