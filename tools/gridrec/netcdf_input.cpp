/*
 * Takes a netCDF file from path to grid in stages. The descriptor from open_regular feeds
 * check_before_open, and an empty string from that lets the library open the file. inquire then
 * copies a variable's description into a variable_info, and grid_dims and grid_shaped work on that
 * record alone, without calling the library.
 */
#include "netcdf_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "classic_header.h"
#include "cli.h"
#include "grid_layout.h"
#include "hdf5_checks.h"

namespace gridrec {

fd_owner::~fd_owner() {
  if (fd >= 0) ::close(fd);
}

fd_owner open_regular(std::string_view cmd, const std::string& path, int& code) {
  // O_NONBLOCK makes opening a FIFO return at once, so the type check below gets to refuse it.
  fd_owner f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    code = fail_system(cmd, "cannot read " + path, errno);
    return f;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    code = fail_system(cmd, "cannot read " + path, errno);
    return fd_owner();
  }
  if (!S_ISREG(st.st_mode)) {
    code = fail_usage(cmd, path + " is not a regular file, and netCDF reads only those");
    return fd_owner();
  }
  ::fcntl(f.fd, F_SETFL, 0);  // reads of a regular file block anyway; plain from here on
  return f;
}

std::string check_before_open(int fd, const std::string& library_path) {
  const classic_check classic = check_classic_file(fd);
  if (classic.sys_errno != 0) return "cannot be read: " + std::string(std::strerror(classic.sys_errno));
  // A classic file ends here, with an empty error when its header passed; the HDF5 check is for
  // the rest.
  if (classic.is_classic) return classic.error;
  bool is_hdf5 = false;
  std::string why = check_hdf5_structure(library_path, is_hdf5);
  if (!is_hdf5) return "not a netCDF file (neither the classic format nor HDF5)";
  return why;
}

int inquire(int nc, int var, variable_info& v) {
  char name[NC_MAX_NAME + 1] = "";
  int ndims = 0;
  if (int s = nc_inq_var(nc, var, name, &v.type, &ndims, nullptr, nullptr)) return s;
  // The library checks the rank against NC_MAX_VAR_DIMS when it reads the file.
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  if (int s = nc_inq_vardimid(nc, var, dimids.data())) return s;
  v.id = var;
  v.name = name;
  v.dim_ids = dimids;
  // Names and lengths are appended, so `v` must come in fresh or they no longer line up with
  // dim_ids.
  for (int d : dimids) {
    char dim_name[NC_MAX_NAME + 1] = "";
    std::size_t len = 0;
    if (int s = nc_inq_dim(nc, d, dim_name, &len)) return s;
    v.dims.emplace_back(dim_name);
    v.lengths.push_back(len);
  }
  return NC_NOERR;
}

std::pair<int, int> grid_dims(const variable_info& v, const std::vector<bool>& fixed) {
  std::pair<int, int> found{-1, -1};
  // Searches from the last dimension back: lengths {5, 1425, 1, 12} give {1, 3}. With a single
  // candidate only `second` is set, so `first` tells whether both were found.
  for (int i = static_cast<int>(v.lengths.size()) - 1; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    // A `fixed` shorter than the rank leaves the remaining dimensions free.
    if (v.lengths[k] == 1 || (k < fixed.size() && fixed[k])) continue;
    if (found.second < 0) {
      found.second = i;
    } else {
      found.first = i;
      break;
    }
  }
  return found;
}

bool grid_shaped(const variable_info& v) {
  const auto [row, col] = grid_dims(v);
  // The column is found before the row, so row >= 0 vouches for both indexes.
  return row >= 0 && v.lengths[static_cast<std::size_t>(row)] == geometry::rows &&
         v.lengths[static_cast<std::size_t>(col)] == geometry::columns;
}

std::string type_name(int nc, nc_type t) {
  char name[NC_MAX_NAME + 1] = "";
  if (nc_inq_type(nc, t, name, nullptr) != NC_NOERR) return "type " + std::to_string(t);
  return name;
}

}  // namespace gridrec
