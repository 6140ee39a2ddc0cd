// gridrec-netcdf: the helper that runs `gridrec export` and `gridrec import`, the only
// commands that need the netCDF library (and the many libraries it loads).
//   gridrec-netcdf export|import ARGS...
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "cli.h"
#include "commands.h"
#include "output_file.h"

namespace {

// Input files are mapped: one that shrinks under us faults on access instead of reading short.
void on_bus_error(int) {
  static const char message[] = "gridrec: an input file shrank while it was being read\n";
  gridrec::remove_temporary_output();
  ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  ::_exit(gridrec::status::file_error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: gridrec-netcdf export|import ARGS (run through gridrec)\n", stderr);
    return gridrec::status::usage;
  }
  const std::string_view name = argv[1];
  int (*run)(std::span<char* const>) = name == "export"   ? gridrec::run_export
                                       : name == "import" ? gridrec::run_import
                                                          : nullptr;
  if (!run) {
    std::fprintf(stderr, "gridrec-netcdf: unknown command '%s'\n", argv[1]);
    return gridrec::status::usage;
  }
  gridrec::install_cleanup_handlers();
  struct sigaction sa {};
  sa.sa_handler = on_bus_error;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);

  int code = run(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "gridrec %s: cannot write standard output: %s\n", argv[1],
                 std::strerror(errno));
    code = gridrec::status::file_error;
  }
  return code;
}
