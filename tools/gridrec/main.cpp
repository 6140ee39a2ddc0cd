// gridrec: prepares, checks, shows, compares and converts the record files of gridblend.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"
#include "command.h"
#include "helpers.h"

namespace {

using gridrec::command;

// Every command, in the order of the overview.
constexpr const command* commands[] = {
#define GRIDREC_COMMAND(name) &gridrec::command_##name,
#include "command_list.h"
#undef GRIDREC_COMMAND
};

// gridrec --help: the commands' summaries between a head and a foot.
std::string overview() {
  std::string text =
      "usage: gridrec COMMAND [ARGS] (gridrec help COMMAND, or COMMAND --help, for each)\n"
      "       gridrec --version\n"
      "\n"
      "Tools for the record files that gridblend reads and writes.\n"
      "\n";
  for (const command* c : commands) text += c->summary;
  text +=
      "\n"
      "Options may be shortened to a unique prefix (--fr 3 for --frame 3) and given as\n"
      "--opt=value; -- ends the options. A file named - is standard input or output where\n"
      "the command can stream (see each command's help).\n"
      "\n"
      "Exit status: 0 success; 1 info: not a valid blend input, diff: the files differ;\n"
      "2 bad arguments; 3 a file could not be read or written; 4 a file's contents do not\n"
      "allow the operation.\n";
  return text;
}

// export and import run in the helper gridrec-netcdf, which links the netCDF library.
int run_in_netcdf_helper(std::string_view name, std::span<char* const> args) {
  // The netCDF library pulls in GnuTLS, whose start-up (3 ms, a third of the helper's) sets up
  // TLS that local files never use; anything that does use it initialises it itself.
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  return gridrec::run_netcdf_helper(name, args);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(overview().c_str(), stderr);
    return gridrec::status::usage;
  }
  const std::string_view name = argv[1];
  if (name == "--version") {
    std::puts("gridrec " GRIDREC_VERSION);
    return gridrec::finish_stdout("", gridrec::status::ok);
  }
  if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
    std::fputs(overview().c_str(), stdout);
    return gridrec::finish_stdout("", gridrec::status::ok);
  }
  // "help CMD" is "CMD --help"; anything after CMD is ignored.
  char help_option[] = "--help";
  char* help_args[] = {help_option};
  const bool asks_help = name == "help";
  const std::string_view wanted = asks_help ? std::string_view(argv[2]) : name;
  for (const command* c : commands) {
    if (c->name != wanted) continue;
    const auto args = asks_help ? std::span<char* const>(help_args)
                                : std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2));
    if (c->where == gridrec::runs_in::netcdf_helper)
      return gridrec::run_command(
          c->name, [c](std::span<char* const> a) { return run_in_netcdf_helper(c->name, a); }, args);
    return gridrec::run_command(
        c->name, [c](std::span<char* const> a) { return gridrec::run_parsed(*c, a); }, args);
  }
  std::fprintf(stderr, "gridrec: unknown command '%.*s' (see gridrec --help)\n",
               static_cast<int>(wanted.size()), wanted.data());
  return gridrec::status::usage;
}
