// Commands that run as helper programs: export and import need the netCDF library, weights
// needs gridblend's run-time; gridrec itself links neither and replaces itself with the helper.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gridrec {

// Replaces this process with the helper program `helper` (a file name such as
// "gridrec-netcdf"), run with `args` after its own name. Returns only on failure, after
// reporting "gridrec CMD: cannot run PATH: reason", with status 3.
int exec_helper(std::string_view cmd, const char* helper, const std::vector<const char*>& args);

// The helper's paths, in the order they are tried: installed in the libexec folder beside the
// bin folder, then in the build tree beside gridrec. Empty when gridrec's folder is unknown.
std::vector<std::string> helper_paths(const char* helper);

// Runs `gridrec-netcdf CMD ARGS` as a child and waits for it: its status and stopping signals
// pass through; a crash, an abort or a time-out of the library becomes one line on standard
// error and the status the helper named for it, and its temporary files are removed.
int run_netcdf_helper(std::string_view cmd, std::span<char* const> args);

}  // namespace gridrec
