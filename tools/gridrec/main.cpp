// gridrec: prepares, checks, shows, compares and converts the record files of gridblend.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "helpers.h"

namespace {

constexpr const char* help_text =
    "usage: gridrec COMMAND [ARGS] (gridrec help COMMAND, or COMMAND --help, for each)\n"
    "       gridrec --version\n"
    "\n"
    "Tools for the record files that gridblend reads and writes.\n"
    "\n"
    "  make OUT [--frames N] [--pattern smooth|random|ramp] [--seed S] [--big-endian]\n"
    "                      write a valid blend input\n"
    "  info FILE [--big-endian]\n"
    "                      check a file: records, lengths, anomalies, blend validity\n"
    "  dump FILE --frame F [--record J | --row I] [--csv]\n"
    "                      print the values of a frame, a record or a grid row\n"
    "  diff A B [--png D.png --frame F]\n"
    "                      compare two files record by record and value by value\n"
    "  swap IN OUT         rewrite a file in the other byte order\n"
    "  png FILE --frame F OUT.png [--min V --max V] [--cmap MAP] [--cell WxH]\n"
    "                      draw a frame as a picture\n"
    "  stats FILE [--png OUT.png]\n"
    "                      count, min, max, mean and deviation of each frame\n"
    "  series FILE --row R --col C\n"
    "                      one cell's value in every frame\n"
    "  export IN OUT.nc [--deflate N] [--time-units U] [--like T.nc] [--big-endian]\n"
    "                      write a file as the netCDF-4 variable kap(frame, row, col)\n"
    "  import IN.nc OUT [--variable NAME] [--index DIM=N]... [--big-endian]\n"
    "                      write the grids of a netCDF variable as a record file\n"
    "  weights [TEXT | -] [--inputs IN1 IN2]\n"
    "                      the two weights gridblend would read, exactly, with their bits;\n"
    "                      with --inputs, the elements of IN1 and IN2 it sets to 0 or wraps\n"
    "\n"
    "Options may be shortened to a unique prefix (--fr 3 for --frame 3) and given as\n"
    "--opt=value; -- ends the options. A file named - is standard input or output where\n"
    "the command can stream (see each command's help).\n"
    "\n"
    "Exit status: 0 success; 1 info: not a valid blend input, diff: the files differ;\n"
    "2 bad arguments; 3 a file could not be read or written; 4 a file's contents do not\n"
    "allow the operation.\n";

// export and import run in the helper gridrec-netcdf, which links the netCDF library.
int run_in_netcdf_helper(const char* name, std::span<char* const> args) {
  // The netCDF library pulls in GnuTLS, whose start-up (3 ms, a third of the helper's) sets up
  // TLS that local files never use; anything that does use it initialises it itself.
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  return gridrec::run_netcdf_helper(name, args);
}
int run_export(std::span<char* const> args) { return run_in_netcdf_helper("export", args); }
int run_import(std::span<char* const> args) { return run_in_netcdf_helper("import", args); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(help_text, stderr);
    return gridrec::status::usage;
  }
  const std::string_view name = argv[1];
  if (name == "--version") {
    std::puts("gridrec " GRIDREC_VERSION);
    return gridrec::finish_stdout("", gridrec::status::ok);
  }
  using runner = int (*)(std::span<char* const>);
  static constexpr struct {
    std::string_view name;
    runner run;
  } commands[] = {{"make", gridrec::run_make}, {"info", gridrec::run_info},
                  {"dump", gridrec::run_dump}, {"diff", gridrec::run_diff},
                  {"swap", gridrec::run_swap}, {"png", gridrec::run_png},
                  {"export", run_export}, {"import", run_import},
                  {"stats", gridrec::run_stats}, {"series", gridrec::run_series},
                  {"weights", gridrec::run_weights}};
  if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
    std::fputs(help_text, stdout);
    return gridrec::finish_stdout("", gridrec::status::ok);
  }
  // "help CMD" is "CMD --help"; anything after CMD is ignored.
  char help_option[] = "--help";
  char* help_args[] = {help_option};
  const bool asks_help = name == "help";
  const std::string_view wanted = asks_help ? std::string_view(argv[2]) : name;
  for (const auto& c : commands) {
    if (c.name != wanted) continue;
    return gridrec::run_command(
        wanted, c.run,
        asks_help ? std::span<char* const>(help_args)
                  : std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  std::fprintf(stderr, "gridrec: unknown command '%.*s' (see gridrec --help)\n",
               static_cast<int>(wanted.size()), wanted.data());
  return gridrec::status::usage;
}
