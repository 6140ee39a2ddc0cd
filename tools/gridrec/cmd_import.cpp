// gridrec import: the grids of a netCDF variable as a record file that gridblend reads.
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
#include <utility>
#include <vector>

#include "classic_header.h"
#include "cli.h"
#include "commands.h"
#include "grid_layout.h"
#include "hdf5_checks.h"
#include "helper_channel.h"
#include "output_file.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "import";

constexpr const char* help_text =
    "usage: gridrec import IN.nc OUT [--variable NAME] [--big-endian] [--timeout SECONDS]\n"
    "\n"
    "Writes the grids of a netCDF file (classic or netCDF-4) as the record file OUT: each\n"
    "frame becomes 57 records of 25 grid rows, 608 bytes with their length fields. The\n"
    "variable taken is a 3-D int16 (short) one whose last two dimensions are 1425 rows and\n"
    "12 columns: the only such variable in the file's root group, or the one --variable names.\n"
    "Values are copied as stored (scale_factor, add_offset and _FillValue are not applied).\n"
    "IN.nc must be a regular file (netCDF cannot read a pipe); OUT may be - for standard\n"
    "output. OUT appears only once it is complete. gridrec export writes such files.\n"
    "\n"
    "The file is checked before its values are copied: a classic file must hold all the data\n"
    "its header places, a netCDF-4 file's variable must keep its values in the file itself\n"
    "(not in external or virtual storage) and have every chunk written (frames never written\n"
    "would come back as fill values, which import does not invent), names must be within\n"
    "netCDF's 256 bytes, and OUT's file system must have room for the records.\n"
    "\n"
    "  --variable NAME    the variable to take\n"
    "  --big-endian       write OUT big-endian\n"
    "  --timeout SECONDS  give up when the netCDF library makes no progress for this long,\n"
    "                     opening the file or reading a batch of frames (default 60)\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments, or IN.nc is not a regular file; 3 IN.nc could\n"
    "not be read or OUT not written; 4 IN.nc is not a netCDF file, holds no suitable variable,\n"
    "fails the checks above, or makes the netCDF library crash or stop responding (nothing\n"
    "is written).\n";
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

// A descriptor closed on every path.
struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  fd_owner(fd_owner&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

// IN.nc opened for reading, or -1 after reporting why. Anything but a regular file is refused at
// once: the library would wait for ever on a FIFO without a writer, or read a device without end.
fd_owner open_regular(const std::string& path, int& code) {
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

// Why the file must not reach the netCDF library, or "". Only the two formats that are checked
// here go on: classic files, whose header is read in full, and HDF5 files, whose links are.
std::string check_before_open(int fd, const std::string& library_path) {
  const classic_check classic = check_classic_file(fd);
  if (classic.sys_errno != 0) return "cannot be read: " + std::string(std::strerror(classic.sys_errno));
  if (classic.is_classic) return classic.error;
  bool is_hdf5 = false;
  std::string why = check_hdf5_structure(library_path, is_hdf5);
  if (!is_hdf5) return "not a netCDF file (neither the classic format nor HDF5)";
  return why;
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

int run_import(std::span<char* const> args) {
  static constexpr option_spec spec[] = {
      {"--variable", true}, {"--big-endian", false}, {"--timeout", true}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN.nc and OUT");
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];
  const recio::byte_order order =
      a.has("--big-endian") ? recio::byte_order::big : recio::byte_order::native;
  unsigned timeout = 0;
  if (const std::optional<int> refused = channel::timeout_option(cmd, a, timeout)) return *refused;
  if (in_path == "-")
    return fail_usage(cmd, "netCDF reads a regular file, not standard input: name IN.nc");
  if (auto refused = refuse_input_as_output(cmd, out_path, {in_path}, "the records")) return *refused;

  int code = 0;
  const fd_owner in_fd = open_regular(in_path, code);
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
  const chosen c = choose_variable(in.id, a.value("--variable"), s);
  if (s) return fail_netcdf(in_path, s);
  if (!c.error.empty()) return fail(cmd, status::bad_content, in_path + ": " + c.error);
  if (int format = 0; nc_inq_format(in.id, &format) == NC_NOERR &&
                      (format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC)) {
    if (const std::string why = check_hdf5_storage(library_path, c.var.name); !why.empty())
      return fail(cmd, status::bad_content, in_path + ": " + why);
  }
  const std::size_t frames = c.var.lengths[0];
  if (const std::string why = check_room(out_path, frames); !why.empty())
    return fail(cmd, status::file_error, "cannot write " + out_path + ": " + why);
  channel::progress();

  record_sink out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  std::vector<std::int16_t> values(std::min(frames, frames_per_batch) * values_per_frame);
  std::vector<std::byte> records;
  for (std::size_t first = 0; first < frames; first += frames_per_batch) {
    const std::size_t n = std::min(frames_per_batch, frames - first);
    const std::size_t start[3] = {first, 0, 0}, count[3] = {n, grid_rows, grid_columns};
    if (int r = nc_get_vara_short(in.id, c.var.id, start, count, values.data()))
      return fail_netcdf(in_path, r);
    encode_records(values, n, order, records);
    if (int e = out.write(records)) return fail_system(cmd, "cannot write " + out_path, e);
    channel::progress();
  }
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace gridrec
