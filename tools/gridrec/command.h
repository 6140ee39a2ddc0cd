// What gridrec knows of each command. Every cmd_NAME.cpp defines `command_NAME`; the list of
// names is gridrec_commands in CMakeLists.txt, which generates command_list.h from it.
#pragma once

#include <span>
#include <string_view>

#include "cli.h"

namespace gridrec {

// Where a command runs: in gridrec itself, or in the helper gridrec-netcdf, which links the
// netCDF library that gridrec does not.
enum class runs_in { gridrec, netcdf_helper };

struct command {
  std::string_view name;
  const char* summary;  // its lines in gridrec --help, from "  NAME" to the last newline
  const char* help;     // gridrec NAME --help
  std::span<const option_spec> options;
  runs_in where = runs_in::gridrec;
  // Runs it on the parsed arguments, after --help and usage errors are answered; null where
  // the command runs in the other program.
  int (*run)(const parsed_args& a) = nullptr;
  // Instead of run: a command that reads its arguments itself.
  int (*run_args)(std::span<char* const> args) = nullptr;
};

// Parses `args` by the options of `c`, then answers --help or a usage error, or runs it.
int run_parsed(const command& c, std::span<char* const> args);

// In the helper gridrec-netcdf, a run function stands in the command's entry; in gridrec the
// entry only names the helper.
#ifdef GRIDREC_NETCDF_HELPER
#define GRIDREC_HELPER_RUN(f) f
#else
#define GRIDREC_HELPER_RUN(f) nullptr
#endif

// `command_NAME` for each registered command.
#define GRIDREC_COMMAND(name) extern const command command_##name;
#include "command_list.h"
#undef GRIDREC_COMMAND

}  // namespace gridrec
