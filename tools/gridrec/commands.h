// The subcommands of gridrec. Each takes the arguments after its name and returns the exit
// status (see cli.h).
#pragma once

#include <span>

namespace gridrec {

int run_make(std::span<char* const> args);
int run_info(std::span<char* const> args);
int run_dump(std::span<char* const> args);
int run_diff(std::span<char* const> args);
int run_swap(std::span<char* const> args);
int run_png(std::span<char* const> args);
int run_export(std::span<char* const> args);
int run_import(std::span<char* const> args);
int run_stats(std::span<char* const> args);
int run_series(std::span<char* const> args);

}  // namespace gridrec
