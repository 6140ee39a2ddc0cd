// Finding and running the helper programs: installed in the libexec folder beside the bin
// folder, or in the build tree beside gridrec. Never through PATH or the environment.
#include "helpers.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli.h"

#ifndef GRIDREC_LIBEXEC_FROM_BIN
#define GRIDREC_LIBEXEC_FROM_BIN "../libexec/gridrec"
#endif

namespace gridrec {

namespace {

// The folder of this program's file, "" when it cannot be told.
std::string own_directory() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace

std::vector<std::string> helper_paths(const char* helper) {
  const std::string dir = own_directory();
  if (dir.empty()) return {};
  return {dir + "/" GRIDREC_LIBEXEC_FROM_BIN "/" + helper, dir + "/" + helper};
}

int exec_helper(std::string_view cmd, const char* helper, const std::vector<const char*>& args) {
  const std::vector<std::string> paths = helper_paths(helper);
  if (paths.empty()) return fail_system(cmd, "cannot find the folder of /proc/self/exe", errno);
  const std::string& installed = paths[0];
  const std::string& beside = paths[1];
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  ::execv(installed.c_str(), argv.data());
  const int installed_error = errno;
  if (installed_error == ENOENT || installed_error == ENOTDIR) {
    ::execv(beside.c_str(), argv.data());
    // A build-tree helper that exists but cannot run is the fault to name; else the missing
    // installed one.
    if (errno != ENOENT && errno != ENOTDIR)
      return fail_system(cmd, "cannot run " + beside, errno);
  }
  return fail_system(cmd, "cannot run " + installed, installed_error);
}

}  // namespace gridrec
