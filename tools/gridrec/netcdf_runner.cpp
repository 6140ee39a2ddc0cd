// Runs gridrec-netcdf as a child process and waits for it. The netCDF library and HDF5 under it
// read files the user did not write; when a crafted file makes them crash, abort or loop, the
// user gets one line and a status from gridrec instead of a raw signal, and no temporary file
// stays behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "helper_channel.h"
#include "helpers.h"
#include "output_file.h"

namespace gridrec {

namespace {

// What the library may map and allocate while it reads a file: far above what any real file
// needs (a batch of frames is 2 MB), far below what would bring the machine to swap.
constexpr rlim_t import_address_space = rlim_t{4} << 30;
// Standard error and reports kept from the helper; past this they are dropped.
constexpr std::size_t kept_bytes = 64 * 1024;

volatile pid_t running_child = 0;

// A stopping signal sent to gridrec alone reaches the helper, which removes its temporary file
// and ends by it; gridrec then ends by it too.
void forward_signal(int sig) {
  if (running_child > 0) ::kill(running_child, sig);
}

void install_forwarding() { handle_unless_ignored({SIGINT, SIGTERM, SIGHUP}, forward_signal); }

void write_text(int fd, const std::string& text) { (void)write_all(fd, text.data(), text.size()); }

// In the child: becomes the helper, or reports why not and ends with status 3.
[[noreturn]] void become_helper(std::string_view cmd, const std::vector<std::string>& paths,
                                std::vector<char*>& argv, int report_fd, int err_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gridrec killed outright: no orphan goes on writing
  ::dup2(err_fd, STDERR_FILENO);
  ::fcntl(report_fd, F_SETFD, 0);
  // A crash is reported in a line; a core file in the user's folder is not what they asked for.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#ifndef GRIDBLEND_SANITIZED  // the sanitizers reserve terabytes of address space
  if (cmd == "import") {
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && (as.rlim_cur == RLIM_INFINITY || as.rlim_cur > import_address_space)) {
      as.rlim_cur = import_address_space;
      ::setrlimit(RLIMIT_AS, &as);
    }
  }
#endif
  // The installed helper first; the build tree's only when that one does not exist.
  int installed_error = 0;
  for (const std::string& p : paths) {
    ::execv(p.c_str(), argv.data());
    if (errno != ENOENT && errno != ENOTDIR) {
      fail_system(cmd, "cannot run " + p, errno);
      ::_exit(status::file_error);
    }
    if (!installed_error) installed_error = errno;
  }
  fail_system(cmd, "cannot run " + paths.front(), installed_error);
  ::_exit(status::file_error);
}

struct child_output {
  std::string err, reports;
};

// Reads the helper's standard error and reports until it has closed both.
void collect(int err_fd, int report_fd, child_output& out) {
  pollfd fds[2] = {{err_fd, POLLIN, 0}, {report_fd, POLLIN, 0}};
  std::string* into[2] = {&out.err, &out.reports};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (into[i]->size() < kept_bytes)
        into[i]->append(buf, std::min(static_cast<std::size_t>(n), kept_bytes - into[i]->size()));
    }
  }
}

// The reports of one kind, in the order they came.
std::vector<std::string> reports_of(const std::string& reports, char kind) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < reports.size();) {
    const std::size_t end = reports.find('\0', at);
    if (end == std::string::npos) break;
    if (reports[at] == kind) found.push_back(reports.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return found;
}

std::string signal_name(int sig) {
  const char* name = ::strsignal(sig);
  return name ? name : "signal " + std::to_string(sig);
}

// Signals that the helper's own handlers meet by removing their temporary file and ending by
// the signal: a user's or the system's request, passed on unchanged.
bool requested_stop(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGXFSZ || sig == SIGPIPE;
}

// The loader could not start the helper (under a small ulimit -v, say): its message says why.
bool failed_to_load(int wait_status, const std::string& err, std::string& why) {
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 127) return false;
  constexpr std::string_view marker = "error while loading shared libraries: ";
  const std::size_t at = err.find(marker);
  if (at == std::string::npos) return false;
  why = err.substr(at + marker.size());
  why = why.substr(0, why.find('\n'));
  return true;
}

}  // namespace

int run_netcdf_helper(std::string_view cmd, std::span<char* const> args) {
  const std::vector<std::string> paths = helper_paths("gridrec-netcdf");
  if (paths.empty()) return fail_system(cmd, "cannot find the folder of /proc/self/exe", errno);
  int err_pipe[2], report_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_system(cmd, "cannot make a pipe", errno);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail_system(cmd, "cannot make a pipe", errno);

  const std::string report_option = "--report-fd=" + std::to_string(report_pipe[1]);
  const std::string name(cmd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("gridrec-netcdf"));
  argv.push_back(const_cast<char*>(report_option.c_str()));
  argv.push_back(const_cast<char*>(name.c_str()));
  for (char* a : args) argv.push_back(a);
  argv.push_back(nullptr);

  install_forwarding();
  // A stopping signal that arrives before the child's pid is known waits until it is, so it
  // is passed on rather than lost.
  sigset_t stopping, before;
  sigemptyset(&stopping);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, sig);
  ::sigprocmask(SIG_BLOCK, &stopping, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {  // the helper's own, not gridrec's forwarding
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) ::signal(sig, SIG_DFL);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    become_helper(cmd, paths, argv, report_pipe[1], err_pipe[1]);
  }
  if (pid > 0) running_child = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fail_system(cmd, "cannot start the netCDF helper", errno);
  ::close(err_pipe[1]);
  ::close(report_pipe[1]);

  child_output out;
  collect(err_pipe[0], report_pipe[0], out);
  ::close(err_pipe[0]);
  ::close(report_pipe[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  running_child = 0;

  std::string why;
  if (failed_to_load(ws, out.err, why))
    return fail(cmd, status::file_error, "cannot start the netCDF helper: " + why);
  if (WIFEXITED(ws)) {
    write_text(STDERR_FILENO, out.err);
    return WEXITSTATUS(ws);
  }
  const int sig = WTERMSIG(ws);
  // The helper removes its own temporary files on the signals it handles; after a fault only
  // gridrec can.
  for (const std::string& t : reports_of(out.reports, channel::temporary_kind))
    ::unlink(t.c_str());
  if (requested_stop(sig)) {
    write_text(STDERR_FILENO, out.err);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 128 + sig;  // not reached unless the signal is blocked
  }
  const std::vector<std::string> faults = reports_of(out.reports, channel::fault_kind);
  if (faults.empty() || faults.back().size() < 2)
    return fail(cmd, status::bad_content, "the netCDF helper ended by " + signal_name(sig));
  const std::string& f = faults.back();
  const std::string line = f.substr(1) + " (" + signal_name(sig) + ")\n";
  write_text(STDERR_FILENO, line);
  return f[0] - '0';
}

}  // namespace gridrec
