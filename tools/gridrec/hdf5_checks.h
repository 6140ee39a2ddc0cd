// Checks of a netCDF-4 (HDF5) file made with HDF5 itself, before and after the netCDF library
// reads it: the library copies names into fixed buffers, follows links into other files and
// round in cycles, and reads values kept outside the file or never written as if they were
// there.
#pragma once

#include <cstdint>
#include <string>

namespace gridrec {

// Why the HDF5 file at `path` must not be handed to the netCDF library, or "": a name longer
// than netCDF allows, a link to another file or a user-defined link, a soft link to a group, or
// groups that hold one another. `is_hdf5` is false (and the result "") when HDF5 cannot open
// the file: then it is not an HDF5 file, and the netCDF library says what it is.
std::string check_hdf5_structure(const std::string& path, bool& is_hdf5);

// Why the values of the root-group dataset of the netCDF variable `name` cannot be imported,
// or "": they are kept in other files (external or virtual storage), or some were never
// written (chunks not allocated), which the netCDF library would hand back as fill values.
std::string check_hdf5_storage(const std::string& path, const std::string& name);

}  // namespace gridrec
