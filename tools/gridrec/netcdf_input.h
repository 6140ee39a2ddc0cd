// What gridrec import and export share to read netCDF files from elsewhere: opening one as a
// regular file, the checks it passes before the netCDF library sees it, and the grid's shape.
#pragma once

#include <netcdf.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gridrec {

// A descriptor closed on every path.
struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  fd_owner(fd_owner&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~fd_owner();
};

// `path` opened for reading, or -1 after reporting why as command `cmd` (status 3, or 2 for
// anything but a regular file: the library would wait for ever on a FIFO without a writer, or
// read a device without end).
fd_owner open_regular(std::string_view cmd, const std::string& path, int& code);

// Why the open file `fd` (reachable as `library_path`) must not reach the netCDF library, or
// "". Only the two formats that are checked here go on: classic files, whose header is read in
// full, and HDF5 files, whose links are.
std::string check_before_open(int fd, const std::string& library_path);

// A variable of an open file: its name, type and dimensions.
struct variable_info {
  int id = -1;
  std::string name;
  nc_type type = NC_NAT;
  std::vector<std::size_t> lengths;
  std::vector<std::string> dims;
  std::vector<int> dim_ids;
};

// Fills `v` for variable `var`; a netCDF status.
int inquire(int nc, int var, variable_info& v);

// The last two dimensions of `v` longer than 1 and not fixed (the grid's rows and columns),
// or -1s.
std::pair<int, int> grid_dims(const variable_info& v, const std::vector<bool>& fixed = {});

// Whether the last two dimensions of `v` longer than 1 are 1425 rows and 12 columns.
bool grid_shaped(const variable_info& v);

// The library's name of type `t` ("short"), or "type N".
std::string type_name(int nc, nc_type t);

}  // namespace gridrec
