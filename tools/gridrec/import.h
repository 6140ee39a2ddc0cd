// gridrec import's entry in the helper gridrec-netcdf.
#pragma once

#include "cli.h"

namespace gridrec {

int run_import(const parsed_args& a);

}  // namespace gridrec
