// gridrec-netcdf: the helper that runs `gridrec export` and `gridrec import`, the only
// commands that need the netCDF library (and the many libraries it loads).
//   gridrec-netcdf export|import ARGS...
#include <cstdio>
#include <span>
#include <string_view>

#include "cli.h"
#include "commands.h"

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
  return gridrec::run_command(name, run,
                              std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
}
