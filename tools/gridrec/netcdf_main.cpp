// gridrec-netcdf: the helper that runs `gridrec export` and `gridrec import`, the only
// commands that need the netCDF library (and the many libraries it loads). gridrec runs it as
// a child and waits for it (netcdf_runner.cpp).
//   gridrec-netcdf [--report-fd=N] export|import ARGS...
#include <cstdio>
#include <span>
#include <string_view>

#include <unistd.h>

#include "cli.h"
#include "command.h"
#include "helper_channel.h"

int main(int argc, char** argv) {
  gridrec::channel::take_report_fd(argc, argv);
  if (argc < 2) {
    std::fputs("usage: gridrec-netcdf export|import ARGS (run through gridrec)\n", stderr);
    return gridrec::status::usage;
  }
  const std::string_view name = argv[1];
  const gridrec::command* found = nullptr;
  for (const gridrec::command* c : {&gridrec::command_export, &gridrec::command_import})
    if (c->name == name) found = c;
  if (!found) {
    std::fprintf(stderr, "gridrec-netcdf: unknown command '%s'\n", argv[1]);
    return gridrec::status::usage;
  }
  const int code = gridrec::run_command(
      name, [found](std::span<char* const> a) { return gridrec::run_parsed(*found, a); },
      std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  // HDF5's exit handlers flush and close what a failed run left open, and on a full disk they
  // crash doing it; every file has been closed or given up by now, so they are skipped.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
