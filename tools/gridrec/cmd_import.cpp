// gridrec import: the grids of a netCDF variable as a record file that gridblend reads.
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "grid_layout.h"
#include "output_file.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "import";

constexpr const char* help_text =
    "usage: gridrec import IN.nc OUT [--variable NAME] [--big-endian]\n"
    "\n"
    "Writes the grids of a netCDF file (classic or netCDF-4) as the record file OUT: each\n"
    "frame becomes 57 records of 25 grid rows, 608 bytes with their length fields. The\n"
    "variable taken is a 3-D int16 (short) one whose last two dimensions are 1425 rows and\n"
    "12 columns: the only such variable in the file's root group, or the one --variable names.\n"
    "Values are copied as stored (scale_factor, add_offset and _FillValue are not applied).\n"
    "IN.nc must be a regular file (netCDF cannot read a pipe); OUT may be - for standard\n"
    "output. OUT appears only once it is complete. gridrec export writes such files.\n"
    "\n"
    "  --variable NAME  the variable to take\n"
    "  --big-endian     write OUT big-endian\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 IN.nc could not be read or OUT not written;\n"
    "4 IN.nc is not a netCDF file or holds no suitable variable (nothing is written).\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// Frames read per library call: large requests, bounded memory.
constexpr std::size_t frames_per_batch = 64;

// An open netCDF file, closed on every path.
struct netcdf_input {
  int id = -1;
  ~netcdf_input() {
    if (id >= 0) nc_close(id);
  }
};

// A netCDF failure on IN: a system error is status 3, the library's verdict on the contents 4.
int fail_netcdf(const std::string& in, int s) {
  if (s > 0) return fail_system(cmd, "cannot read " + in, s);
  return fail(cmd, status::bad_content, in + ": " + nc_strerror(s));
}

struct variable_info {
  int id = -1;
  std::string name;
  nc_type type = NC_NAT;
  std::vector<std::size_t> lengths;
  std::vector<std::string> dims;
};

int inquire(int nc, int var, variable_info& v) {
  char name[NC_MAX_NAME + 1] = "";
  int ndims = 0;
  if (int s = nc_inq_var(nc, var, name, &v.type, &ndims, nullptr, nullptr)) return s;
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  if (int s = nc_inq_vardimid(nc, var, dimids.data())) return s;
  v.id = var;
  v.name = name;
  for (int d : dimids) {
    char dim_name[NC_MAX_NAME + 1] = "";
    std::size_t len = 0;
    if (int s = nc_inq_dim(nc, d, dim_name, &len)) return s;
    v.dims.emplace_back(dim_name);
    v.lengths.push_back(len);
  }
  return NC_NOERR;
}

bool grid_shaped(const variable_info& v) {
  return v.lengths.size() == 3 && v.lengths[1] == grid_rows && v.lengths[2] == grid_columns;
}

std::string type_name(int nc, nc_type t) {
  char name[NC_MAX_NAME + 1] = "";
  if (nc_inq_type(nc, t, name, nullptr) != NC_NOERR) return "type " + std::to_string(t);
  return name;
}

// "(frames, 1425, 12)": the shape a variable must have.
std::string grid_shape_text() {
  return "(frames, " + std::to_string(grid_rows) + ", " + std::to_string(grid_columns) + ")";
}

// "(time=3, y=1425, x=12)"
std::string shape_of(const variable_info& v) {
  std::string s = "(";
  for (std::size_t i = 0; i < v.dims.size(); ++i)
    s += (i ? ", " : "") + v.dims[i] + "=" + std::to_string(v.lengths[i]);
  return s + ")";
}

// Why `v` cannot be taken, or "".
std::string unsuitable(int nc, const variable_info& v) {
  if (!grid_shaped(v))
    return "variable '" + v.name + "' has the shape " + shape_of(v) +
           ", not " + grid_shape_text();
  if (v.type != NC_SHORT)
    return "variable '" + v.name + "' holds " + type_name(nc, v.type) +
           " values, not 16-bit integers (short)";
  return "";
}

struct chosen {
  variable_info var;
  std::string error;  // not empty: nothing can be taken
};

// The variable named, or the only 3-D short variable of grids in the root group.
chosen choose_variable(int nc, const std::optional<std::string>& wanted, int& nc_status) {
  chosen c;
  if (wanted) {
    int id = -1;
    if (nc_inq_varid(nc, wanted->c_str(), &id) != NC_NOERR) {
      c.error = "no variable '" + *wanted + "'";
      return c;
    }
    if ((nc_status = inquire(nc, id, c.var))) return c;
    c.error = unsuitable(nc, c.var);
    return c;
  }
  int count = 0;
  if ((nc_status = nc_inq_nvars(nc, &count))) return c;
  std::vector<variable_info> fit;
  std::string near_miss;  // a grid-shaped variable of another type, to name in the error
  for (int id = 0; id < count; ++id) {
    variable_info v;
    if ((nc_status = inquire(nc, id, v))) return c;
    if (unsuitable(nc, v).empty()) fit.push_back(std::move(v));
    else if (grid_shaped(v) && near_miss.empty()) near_miss = unsuitable(nc, v);
  }
  if (fit.size() == 1) {
    c.var = std::move(fit.front());
    return c;
  }
  if (fit.empty()) {
    c.error = "no 3-D variable of 16-bit integers (short) shaped " + grid_shape_text();
    if (!near_miss.empty()) c.error += ": " + near_miss;
    return c;
  }
  std::string names;
  for (const variable_info& v : fit) names += (names.empty() ? "" : ", ") + v.name;
  c.error = std::to_string(fit.size()) + " variables fit (" + names +
            "): choose one with --variable";
  return c;
}

// Where the records go: a file that appears once complete, or standard output as they come.
class record_sink {
 public:
  int open(const std::string& path) {
    to_stdout_ = path == "-";
    return to_stdout_ ? 0 : file_.open(path);
  }
  int write(std::span<const std::byte> b) {
    if (!to_stdout_) return file_.write(b);
    while (!b.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return 0;
  }
  int commit() { return to_stdout_ ? 0 : file_.commit(); }

 private:
  output_file file_;
  bool to_stdout_ = false;
};

// One batch of grids (native order) as records in `order`.
void encode_records(const std::vector<std::int16_t>& values, std::size_t frames,
                    recio::byte_order order, std::vector<std::byte>& out) {
  out.resize(frames * records_per_frame * record_bytes);
  const auto* from = reinterpret_cast<const std::byte*>(values.data());
  std::byte* p = out.data();
  for (std::size_t k = 0; k < frames * records_per_frame; ++k) {
    recio::encode_length(p, static_cast<std::int32_t>(record_payload), order);
    std::memcpy(p + recio::length_field_size, from + k * record_payload, record_payload);
    if (order != recio::byte_order::native)
      recio::swap_items16(p + recio::length_field_size, values_per_record);
    recio::encode_length(p + recio::length_field_size + record_payload,
                         static_cast<std::int32_t>(record_payload), order);
    p += record_bytes;
  }
}

}  // namespace

int run_import(std::span<char* const> args) {
  static constexpr option_spec spec[] = {{"--variable", true}, {"--big-endian", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN.nc and OUT");
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];
  const recio::byte_order order =
      a.has("--big-endian") ? recio::byte_order::big : recio::byte_order::native;
  if (in_path == "-")
    return fail_usage(cmd, "netCDF reads a regular file, not standard input: name IN.nc");
  if (auto refused = refuse_input_as_output(cmd, out_path, {in_path}, "the records")) return *refused;

  netcdf_input in;
  if (int s = nc_open(in_path.c_str(), NC_NOWRITE, &in.id)) {
    in.id = -1;
    return fail_netcdf(in_path, s);
  }
  int s = NC_NOERR;
  const chosen c = choose_variable(in.id, a.value("--variable"), s);
  if (s) return fail_netcdf(in_path, s);
  if (!c.error.empty()) return fail(cmd, status::bad_content, in_path + ": " + c.error);

  record_sink out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  const std::size_t frames = c.var.lengths[0];
  std::vector<std::int16_t> values(std::min(frames, frames_per_batch) * values_per_frame);
  std::vector<std::byte> records;
  for (std::size_t first = 0; first < frames; first += frames_per_batch) {
    const std::size_t n = std::min(frames_per_batch, frames - first);
    const std::size_t start[3] = {first, 0, 0}, count[3] = {n, grid_rows, grid_columns};
    if (int r = nc_get_vara_short(in.id, c.var.id, start, count, values.data()))
      return fail_netcdf(in_path, r);
    encode_records(values, n, order, records);
    if (int e = out.write(records)) return fail_system(cmd, "cannot write " + out_path, e);
  }
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace gridrec
