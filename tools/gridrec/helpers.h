// Commands that run as helper programs: export and import need the netCDF library, weights
// needs gridblend's run-time; gridrec itself links neither and replaces itself with the helper.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace gridrec {

// Replaces this process with the helper program `helper` (a file name such as
// "gridrec-netcdf"), run with `args` after its own name. Returns only on failure, after
// reporting "gridrec CMD: cannot run PATH: reason", with status 3.
int exec_helper(std::string_view cmd, const char* helper, const std::vector<const char*>& args);

// gridrec weights [TEXT | -]: the two weights gridblend would read, exactly.
int run_weights(std::span<char* const> args);

}  // namespace gridrec
