// gridrec export's entry in the helper gridrec-netcdf.
#pragma once

#include <span>

namespace gridrec {

// Reads its arguments itself: the file's history attribute names them as given.
int run_export(std::span<char* const> args);

}  // namespace gridrec
