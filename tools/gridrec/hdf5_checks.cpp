/*
 * Uses the HDF5 library directly to refuse files whose layout gridrec does not follow or whose
 * values are not all stored. One check walks the links of the whole file, the other looks at the
 * storage of a single variable. Each opens the file for itself and returns an empty string when it
 * has no objection, otherwise a phrase for the caller's message. The identifiers close themselves,
 * so the checks can return at any point.
 */
#include "hdf5_checks.h"

#include <hdf5.h>
#include <netcdf.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace gridrec {

namespace {

// An HDF5 identifier closed on every path.
struct hdf5_id {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  hdf5_id(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  hdf5_id(const hdf5_id&) = delete;
  hdf5_id& operator=(const hdf5_id&) = delete;
  // A failed open leaves a negative id, which must not be closed. Locals are destroyed in reverse
  // order, so a dataset closes before its file.
  ~hdf5_id() {
    if (id >= 0) close(id);
  }
};

// HDF5 prints its error stack on every failed call unless told not to; gridrec says it in a line.
void silence_hdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

struct walk_state {
  std::set<haddr_t> groups;  // addresses of the groups seen, the root first
  std::string error;
};

std::string last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// H5Lvisit calls this for each link, with the name as a path from the starting group. Returning 0
// continues the walk; 1 stops it, with the reason left in error.
herr_t visit_link(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  auto& s = *static_cast<walk_state*>(data);
  const std::size_t length = last_component(name).size();
  if (length > NC_MAX_NAME) {
    s.error = "a name of " + std::to_string(length) + " bytes is longer than netCDF allows (" +
              std::to_string(NC_MAX_NAME) + ")";
    return 1;
  }
  const std::string shown = std::string(name).substr(0, 64);
  // Link kinds are sorted out before the object lookup below, because that lookup would follow an
  // external link into the other file.
  if (info->type == H5L_TYPE_EXTERNAL) {
    s.error = "'" + shown + "' links to an object in another file, which gridrec does not follow";
    return 1;
  }
  if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
    s.error = "'" + shown + "' is a user-defined link, which gridrec does not follow";
    return 1;
  }
  H5O_info_t object{};
  if (H5Oget_info_by_name2(group, name, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
    s.error = "'" + shown + "' links to nothing that can be read";
    return 1;
  }
  // Other objects may be reached by several names; only groups are tracked.
  if (object.type != H5O_TYPE_GROUP) return 0;
  if (info->type == H5L_TYPE_SOFT) {
    s.error = "'" + shown + "' is a soft link to a group, which gridrec does not follow";
    return 1;
  }
  // insert reports false for an address already in the set. The root's address is put in before
  // the walk, so a link back to the root is caught too.
  if (!s.groups.insert(object.addr).second) {
    s.error = "the group '" + shown + "' is also found elsewhere in the file (its groups form a cycle)";
    return 1;
  }
  return 0;
}

}  // namespace

std::string check_hdf5_structure(const std::string& path, bool& is_hdf5) {
  silence_hdf5();
  hdf5_id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  // A file HDF5 cannot open is not reported as an error: the text stays empty and the caller must
  // look at is_hdf5.
  is_hdf5 = file.id >= 0;
  if (!is_hdf5) return "";
  walk_state s;
  H5O_info_t root{};
  if (H5Oget_info2(file.id, &root, H5O_INFO_BASIC) < 0) return "its root group cannot be read";
  s.groups.insert(root.addr);
  // A negative result with no error text means the library itself failed. When visit_link stops
  // the walk the result is positive, and its text is returned below.
  if (H5Lvisit(file.id, H5_INDEX_NAME, H5_ITER_NATIVE, visit_link, &s) < 0 && s.error.empty())
    return "its groups cannot be read";
  return s.error;
}

std::string check_hdf5_storage(const std::string& path, const std::string& name) {
  silence_hdf5();
  hdf5_id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) return "the file cannot be opened again";
  // The netCDF library stores a variable that shares a dimension's name under this prefix.
  std::string stored = name;
  if (H5Lexists(file.id, stored.c_str(), H5P_DEFAULT) <= 0) stored = "_nc4_non_coord_" + name;
  hdf5_id data(H5Dopen2(file.id, stored.c_str(), H5P_DEFAULT), H5Dclose);
  if (data.id < 0) return "variable '" + name + "' cannot be opened as an HDF5 dataset";
  hdf5_id plist(H5Dget_create_plist(data.id), H5Pclose);
  if (plist.id < 0) return "the storage of variable '" + name + "' cannot be read";
  const H5D_layout_t layout = H5Pget_layout(plist.id);
  if (layout == H5D_VIRTUAL)
    return "variable '" + name + "' keeps its values in other files (virtual storage), which gridrec does not read";
  if (H5Pget_external_count(plist.id) != 0)
    return "variable '" + name + "' keeps its values in an external file, which gridrec does not read";
  if (layout != H5D_CHUNKED) {
    H5D_space_status_t status{};
    if (H5Dget_space_status(data.id, &status) < 0) return "the storage of variable '" + name + "' cannot be read";
    // Compact storage keeps the values in the dataset's header, so it is exempt from the
    // allocation test.
    if (status != H5D_SPACE_STATUS_ALLOCATED && layout != H5D_COMPACT)
      return "the values of variable '" + name + "' were never written";
    return "";
  }
  hdf5_id space(H5Dget_space(data.id), H5Sclose);
  const int rank = space.id >= 0 ? H5Sget_simple_extent_ndims(space.id) : -1;
  // The rank must be positive before it is cast to a vector size; -1 stands for a dataspace that
  // could not be opened.
  if (rank <= 0 || rank > H5S_MAX_RANK) return "the shape of variable '" + name + "' cannot be read";
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) < 0 ||
      H5Pget_chunk(plist.id, rank, chunk.data()) != rank)
    return "the chunks of variable '" + name + "' cannot be read";
  // Every chunk must hold written values; the count of chunks is at most the count of values.
  hsize_t expected = 1;
  for (int i = 0; i < rank; ++i) {
    if (chunk[static_cast<std::size_t>(i)] == 0) return "the chunks of variable '" + name + "' cannot be read";
    // Rounds up, so a partly filled last chunk counts: 1425 rows in chunks of 100 give 1524 / 100
    // = 15. A dimension of length 0 gives 0, and then no chunk is expected at all.
    const hsize_t n = (dims[static_cast<std::size_t>(i)] + chunk[static_cast<std::size_t>(i)] - 1) /
                      chunk[static_cast<std::size_t>(i)];
    // Tested by division before multiplying, since the unsigned product would wrap silently; n = 0
    // must be skipped to avoid dividing by zero.
    if (n != 0 && expected > ~hsize_t{0} / n) return "variable '" + name + "' has more chunks than can be counted";
    expected *= n;
  }
  hsize_t written = 0;
  if (H5Dget_num_chunks(data.id, space.id, &written) < 0)
    return "the chunks of variable '" + name + "' cannot be counted";
  // With 15 chunks expected and 12 written, the message reports 3 of 15.
  if (written < expected)
    return "variable '" + name + "' has " + std::to_string(expected - written) + " of its " +
           std::to_string(expected) +
           " chunks never written; gridrec takes only values that are in the file, not fill values";
  return "";
}

}  // namespace gridrec
