// gridrec import, in the helper gridrec-netcdf: the grids of a netCDF variable as a record
// file that gridblend reads.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "classic_header.h"
#include "cli.h"
#include "import.h"
#include "grid_layout.h"
#include "hdf5_checks.h"
#include "helper_channel.h"
#include "netcdf_input.h"
#include "output_file.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "import";


// Frames read per library call: large requests, bounded memory.
constexpr std::size_t frames_per_batch = 64;

// An open netCDF file, closed on every path.
struct netcdf_input {
  int id = -1;
  ~netcdf_input() {
    if (id >= 0) nc_close(id);
  }
};

// Failures of the system while reading: status 3. Any other code from the library, positive
// ones included, is its verdict on the file's contents: status 4.
bool system_failure(int s) {
  switch (s) {
    case EIO: case ENOMEM: case ENOSPC: case EMFILE: case ENFILE: case EACCES: case EPERM:
    case ENOENT: case ESTALE: case ENXIO: case ETIMEDOUT: case EINTR:
      return true;
    default:
      return false;
  }
}

int fail_netcdf(const std::string& in, int s) {
  if (s > 0 && system_failure(s)) return fail_system(cmd, "cannot read " + in, s);
  const std::string why = s < 0 ? nc_strerror(s) : "error " + std::to_string(s) + " of the netCDF library";
  return fail(cmd, status::bad_content, in + ": not a netCDF file or no suitable variable (" + why + ")");
}

// One --index DIM=N: position N (0-based) of the dimension DIM.
struct index_choice {
  std::string dim;
  std::size_t position = 0;
};

// The --index values, or a usage error in `error`.
std::vector<index_choice> parse_indexes(const parsed_args& a, std::string& error) {
  std::vector<index_choice> out;
  for (const std::string& text : a.every_value("--index")) {
    const std::size_t eq = text.rfind('=');
    const auto n = eq == std::string::npos
                       ? std::nullopt
                       : parse_integer(std::string_view(text).substr(eq + 1), 0, INT64_MAX);
    if (eq == std::string::npos || eq == 0 || !n) {
      error = "--index takes DIM=N, a dimension's name and a position from 0: not '" + text + "'";
      return {};
    }
    const std::string dim = text.substr(0, eq);
    for (const index_choice& c : out)
      if (c.dim == dim) {
        error = "--index " + dim + " given twice";
        return {};
      }
    out.push_back({dim, static_cast<std::size_t>(*n)});
  }
  return out;
}

// How the grids of a variable are read: per dimension, a fixed position (an --index, or 0 of a
// length-1 dimension) or the whole of it (frames, rows, columns).
struct read_plan {
  std::vector<std::size_t> fixed;  // the position of each dimension not read whole
  int frame_dim = -1;              // -1: the variable holds one grid
  int row_dim = -1, col_dim = -1;
  std::size_t frames = 0;
  std::string error;               // not empty: the variable cannot be read so
  int error_status = status::ok;
};

// "(frames, 1425, 12)": the shape a variable must have once squeezed and indexed.
std::string grid_shape_text() {
  return "(frames, " + std::to_string(geometry::rows) + ", " + std::to_string(geometry::columns) + ")";
}

// "(time=3, y=1425, x=12)"
std::string shape_of(const variable_info& v) {
  std::string s = "(";
  for (std::size_t i = 0; i < v.dims.size(); ++i)
    s += (i ? ", " : "") + v.dims[i] + "=" + std::to_string(v.lengths[i]);
  return s + ")";
}

// Length-1 dimensions are dropped wherever they are, each --index fixes its dimension, and what
// is left must be (frames, 1425, 12), or (1425, 12) for one frame.
read_plan plan_read(int nc, const variable_info& v, const std::vector<index_choice>& indexes) {
  read_plan p;
  const std::size_t rank = v.lengths.size();
  std::vector<bool> fixed(rank, false);
  p.fixed.assign(rank, 0);
  // The rows and columns cannot be fixed; a dimension after them can (kap(frame, row, col,
  // member)), so they are looked for among the others.
  const auto [row, col] = grid_shaped(v) ? grid_dims(v) : std::pair<int, int>{-1, -1};
  for (const index_choice& c : indexes) {
    bool found = false;
    for (std::size_t i = 0; i < rank; ++i) {
      if (v.dims[i] != c.dim) continue;
      found = true;
      if (static_cast<int>(i) == row || static_cast<int>(i) == col) {
        p.error = "--index " + c.dim + ": dimension '" + c.dim + "' of variable '" + v.name +
                  "' holds the grid's " + (static_cast<int>(i) == row ? "rows" : "columns") +
                  "; --index picks a position of an extra dimension";
        p.error_status = status::usage;
        return p;
      }
      if (c.position >= v.lengths[i]) {
        p.error = "--index " + c.dim + "=" + std::to_string(c.position) +
                  " is out of range: dimension '" + c.dim + "' has " +
                  std::to_string(v.lengths[i]) + " positions" +
                  (v.lengths[i] ? " (0 to " + std::to_string(v.lengths[i] - 1) + ")" : "");
        p.error_status = status::usage;
        return p;
      }
      fixed[i] = true;
      p.fixed[i] = c.position;
    }
    if (!found) {
      p.error = "--index " + c.dim + ": variable '" + v.name + "' has no dimension '" + c.dim +
                "'; its dimensions are " + shape_of(v);
      p.error_status = status::usage;
      return p;
    }
  }
  std::vector<int> left;  // dimensions read whole
  for (std::size_t i = 0; i < rank; ++i)
    if (!fixed[i] && v.lengths[i] != 1) left.push_back(static_cast<int>(i));
  std::tie(p.row_dim, p.col_dim) = grid_dims(v, fixed);
  const bool grid_last = p.row_dim >= 0 &&
                         v.lengths[static_cast<std::size_t>(p.row_dim)] == geometry::rows &&
                         v.lengths[static_cast<std::size_t>(p.col_dim)] == geometry::columns;
  if (!grid_last || left.size() > 3) {
    p.error = "variable '" + v.name + "' has the shape " + shape_of(v) + ", not " + grid_shape_text();
    if (grid_last) p.error += ": pick one position of each extra dimension with --index DIM=N";
    p.error_status = status::bad_content;
    return p;
  }
  if (v.type != NC_SHORT) {
    p.error = "variable '" + v.name + "' holds " + type_name(nc, v.type) +
              " values, not 16-bit integers (short)";
    p.error_status = status::bad_content;
    return p;
  }
  p.frame_dim = left.size() == 3 ? left[0] : -1;
  p.frames = left.size() == 3 ? v.lengths[static_cast<std::size_t>(left[0])] : 1;
  return p;
}

struct chosen {
  variable_info var;
  read_plan plan;
  std::string error;  // not empty: nothing can be taken
  int error_status = status::bad_content;
};

// The variable named, or the only variable of the root group that holds grids of 16-bit
// integers once squeezed and indexed.
chosen choose_variable(int nc, const std::optional<std::string>& wanted,
                       const std::vector<index_choice>& indexes, int& nc_status) {
  chosen c;
  const auto refuse = [&c](const read_plan& p) {
    c.error = p.error;
    c.error_status = p.error_status;
  };
  if (wanted) {
    int id = -1;
    if (nc_inq_varid(nc, wanted->c_str(), &id) != NC_NOERR) {
      c.error = "no variable '" + *wanted + "'";
      return c;
    }
    if ((nc_status = inquire(nc, id, c.var))) return c;
    c.plan = plan_read(nc, c.var, indexes);
    if (!c.plan.error.empty()) refuse(c.plan);
    return c;
  }
  int count = 0;
  if ((nc_status = nc_inq_nvars(nc, &count))) return c;
  std::vector<std::pair<variable_info, read_plan>> fit;
  std::vector<read_plan> near;  // grid-shaped variables that cannot be read, to name in the error
  for (int id = 0; id < count; ++id) {
    variable_info v;
    if ((nc_status = inquire(nc, id, v))) return c;
    read_plan p = plan_read(nc, v, indexes);
    if (p.error.empty()) fit.emplace_back(std::move(v), std::move(p));
    else if (grid_shaped(v)) near.push_back(std::move(p));
  }
  if (fit.size() == 1) {
    c.var = std::move(fit.front().first);
    c.plan = std::move(fit.front().second);
    return c;
  }
  if (fit.empty()) {
    if (near.size() == 1) {  // the one candidate: its own reason
      refuse(near.front());
      return c;
    }
    c.error = "no variable of 16-bit integers (short) shaped " + grid_shape_text();
    if (!near.empty()) c.error += ": " + near.front().error;
    return c;
  }
  std::string names;
  for (const auto& f : fit) names += (names.empty() ? "" : ", ") + f.first.name;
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
    recio::encode_length(p, static_cast<std::int32_t>(geometry::payload_bytes), order);
    std::memcpy(p + recio::length_field_size, from + k * geometry::payload_bytes, geometry::payload_bytes);
    if (order != recio::byte_order::native)
      recio::swap_items16(p + recio::length_field_size, values_per_record);
    recio::encode_length(p + recio::length_field_size + geometry::payload_bytes,
                         static_cast<std::int32_t>(geometry::payload_bytes), order);
    p += record_bytes;
  }
}

// Why OUT has no room for `frames` frames of records, or "". Checked before the first record,
// so that a file declaring far more frames than it holds cannot fill the disk.
std::string check_room(const std::string& out_path, std::size_t frames) {
  const std::uint64_t frame_bytes = std::uint64_t{records_per_frame} * record_bytes;
  if (frames > UINT64_MAX / frame_bytes) return "the variable has too many frames to write";
  const std::uint64_t needed = frames * frame_bytes;
  struct statvfs fs {};
  if (out_path == "-") {
    struct stat st {};
    // A pipe takes what its reader takes; a file on standard output must fit where it is.
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatvfs(STDOUT_FILENO, &fs) != 0)
      return "";
  } else {
    const std::size_t slash = out_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : out_path.substr(0, slash + 1);
    if (::statvfs(dir.c_str(), &fs) != 0) return "";  // creating OUT will say what is wrong
  }
  const std::uint64_t room = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  // A margin for the file system's own blocks, and for other writers meanwhile.
  const std::uint64_t margin = (std::uint64_t{1} << 20) + needed / 100;
  if (needed + margin <= room) return "";
  return std::to_string(frames) + " frames take " + std::to_string(needed >> 20) +
         " MiB, and the file system has " + std::to_string(room >> 20) + " MiB free";
}

}  // namespace

int run_import(const parsed_args& a) {
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN.nc and OUT");
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];
  const recio::byte_order order = byte_order_option(a);
  unsigned timeout = 0;
  if (const std::optional<int> refused = channel::timeout_option(cmd, a, timeout)) return *refused;
  std::string index_error;
  const std::vector<index_choice> indexes = parse_indexes(a, index_error);
  if (!index_error.empty()) return fail_usage(cmd, index_error);
  if (in_path == "-")
    return fail_usage(cmd, "netCDF reads a regular file, not standard input: name IN.nc");
  if (auto refused = refuse_input_as_output(cmd, out_path, {in_path}, "the records")) return *refused;

  int code = 0;
  const fd_owner in_fd = open_regular(cmd, in_path, code);
  if (in_fd.fd < 0) return code;
  // The library is handed the file checked here, by a name that it cannot take for a URL.
  const std::string library_path = "/proc/self/fd/" + std::to_string(in_fd.fd);
  channel::start_watchdog(timeout);
  channel::report_fault_line(status::bad_content,
                             "gridrec import: " + in_path +
                                 ": the netCDF library failed on this file; nothing was written");
  if (const std::string why = check_before_open(in_fd.fd, library_path); !why.empty())
    return fail(cmd, status::bad_content, in_path + ": " + why);

  netcdf_input in;
  if (int s = nc_open(library_path.c_str(), NC_NOWRITE, &in.id)) {
    in.id = -1;
    return fail_netcdf(in_path, s);
  }
  int s = NC_NOERR;
  const chosen c = choose_variable(in.id, a.value("--variable"), indexes, s);
  if (s) return fail_netcdf(in_path, s);
  if (!c.error.empty()) {
    if (c.error_status == status::usage) return fail_usage(cmd, in_path + ": " + c.error);
    return fail(cmd, c.error_status, in_path + ": " + c.error);
  }
  if (int format = 0; nc_inq_format(in.id, &format) == NC_NOERR &&
                      (format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC)) {
    if (const std::string why = check_hdf5_storage(library_path, c.var.name); !why.empty())
      return fail(cmd, status::bad_content, in_path + ": " + why);
  }
  const std::size_t frames = c.plan.frames;
  if (const std::string why = check_room(out_path, frames); !why.empty())
    return fail(cmd, status::file_error, "cannot write " + out_path + ": " + why);
  channel::progress();

  record_sink out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  std::vector<std::int16_t> values(std::min(frames, frames_per_batch) * values_per_frame);
  std::vector<std::byte> records;
  // A hyperslab per batch: the fixed dimensions at their position, frames, rows and columns
  // whole; the library hands the values back as (frames, 1425, 12).
  std::vector<std::size_t> start = c.plan.fixed, count(start.size(), 1);
  count[static_cast<std::size_t>(c.plan.row_dim)] = geometry::rows;
  count[static_cast<std::size_t>(c.plan.col_dim)] = geometry::columns;
  for (std::size_t first = 0; first < frames; first += frames_per_batch) {
    const std::size_t n = std::min(frames_per_batch, frames - first);
    if (c.plan.frame_dim >= 0) {
      start[static_cast<std::size_t>(c.plan.frame_dim)] = first;
      count[static_cast<std::size_t>(c.plan.frame_dim)] = n;
    }
    if (int r = nc_get_vara_short(in.id, c.var.id, start.data(), count.data(), values.data()))
      return fail_netcdf(in_path, r);
    encode_records(values, n, order, records);
    if (int e = out.write(records)) return fail_system(cmd, "cannot write " + out_path, e);
    channel::progress();
  }
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace gridrec
