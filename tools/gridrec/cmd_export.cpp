// gridrec export: a record file of whole frames as a netCDF-4 file, for the tools of the field
// (xarray, CDO, NCO, ncview, GDAL).
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "grid_layout.h"
#include "helper_channel.h"
#include "output_file.h"
#include "record_walk.h"
#include "recio/record_format.h"

#ifndef GRIDREC_VERSION
#define GRIDREC_VERSION "1.0.0"
#endif

namespace gridrec {

namespace {

constexpr std::string_view cmd = "export";

constexpr const char* help_text =
    "usage: gridrec export IN OUT.nc [--deflate N] [--fill-value V] [--big-endian]\n"
    "                      [--timeout SECONDS]\n"
    "\n"
    "Writes the record file IN as the netCDF-4 file OUT.nc: the int16 variable\n"
    "kap(frame, row, col) holds every frame of IN as a grid of 1425 rows and 12 columns, with\n"
    "the 1-based coordinate variables frame, row and col and CF-1.10 global attributes\n"
    "(title, source, history). IN must be whole frames of 57 records of 600 bytes each, as\n"
    "gridblend reads and writes them; IN may be - for standard input. OUT.nc must be a\n"
    "regular file (netCDF cannot write to a pipe); it appears only once it is complete, and\n"
    "replaces an existing file as the other commands do (its mode is kept, a file you may not\n"
    "write is refused).\n"
    "\n"
    "  --deflate N      compress kap at level N, 1 (fast) to 9 (small), with the shuffle\n"
    "                   filter, one chunk per frame; 0 (the default) stores it uncompressed\n"
    "  --fill-value V   kap's _FillValue, -32768 to 32767: the value that netCDF4-python,\n"
    "                   xarray and CDO all read as missing. By default, a value IN does not\n"
    "                   hold (-32768 if free, else the lowest free one), so they all read\n"
    "                   every value as stored, -32767 included; IN holding every value gets\n"
    "                   -32768 and a note\n"
    "  --big-endian     IN is big-endian\n"
    "  --timeout SECONDS\n"
    "                   give up when the netCDF library makes no progress for this long\n"
    "                   (default 60)\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 IN could not be read or OUT.nc not written\n"
    "(a full disk, or the netCDF library crashing or stopping responding); 4 IN is not whole\n"
    "frames of 600-byte records, or is a netCDF or HDF5 file (nothing is written).\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// Frames written per library call: a batch that stays in the processor's cache while it is
// gathered and written (16 frames write 11 MB in ~2 ms less than 64 do).
constexpr std::uint64_t frames_per_batch = 16;

// The number of whole frames in `file`, or why it is not made of them; `stray` bytes after
// the last record, too few for a length field, are left out as gridblend never reads them.
struct frame_count {
  std::uint64_t frames = 0;
  std::size_t stray = 0;
  std::string error;
};

// Whether `records` is a plain run of records, each one subrecord of 600 payload bytes as its
// leading length field says: gridblend never reads the trailing one, so neither does export.
bool plain_records(std::span<const std::byte> records, recio::byte_order order) {
  if (records.size() % record_bytes != 0) return false;
  for (std::size_t at = 0; at < records.size(); at += record_bytes)
    if (recio::decode_length(&records[at], order) != record_payload) return false;
  return true;
}

// Why a file that is not a plain run of records cannot be exported. Counts only: a record
// of millions of tiny subrecords is named without keeping or joining them.
std::string record_fault(std::span<const std::byte> file, recio::byte_order order) {
  record_walker w(file, order, walk_keep::counts);
  record r;
  while (w.next(r)) {
    if (r.subrecords != 1 || r.payload_size != record_payload) {
      std::string e = "record " + std::to_string(r.number) + " has " +
                      std::to_string(r.payload_size) + " payload bytes";
      if (r.subrecords != 1) e += " in " + std::to_string(r.subrecords) + " subrecords";
      if (r.eof_mark) e += " (an end-of-file mark)";
      return e + ", not " + std::to_string(record_payload) + " in one";
    }
  }
  if (w.stop().kind != anomaly_kind::none) return framing_fault(file, order);
  return "the records are not all of " + std::to_string(record_payload) + " bytes";
}

frame_count count_frames(std::span<const std::byte> file, recio::byte_order order) {
  const std::size_t rest = file.size() % record_bytes;
  const bool has_record = file.size() >= record_bytes;
  const std::size_t stray = has_record && rest < recio::length_field_size ? rest : 0;
  if (!plain_records(file.first(file.size() - stray), order))
    return {0, 0, record_fault(file, order)};
  const std::uint64_t records = file.size() / record_bytes;
  if (records % records_per_frame != 0)
    return {0, 0, "the file holds " + std::to_string(records) +
                      " records, not a whole number of frames of " + std::to_string(records_per_frame)};
  return {records / records_per_frame, stray, ""};
}

// A netCDF file created under a temporary name beside its destination and renamed into place
// by commit(); until then the destructor gives it up and removes it. The temporary file is made
// by output_file, so export replaces files as the other commands do: a file the user may not
// write is refused, the replaced file's mode (and, for root, owner) is kept, a long name is
// shortened, and a stopping signal removes it.
class netcdf_output {
 public:
  netcdf_output() = default;
  netcdf_output(const netcdf_output&) = delete;
  netcdf_output& operator=(const netcdf_output&) = delete;
  ~netcdf_output() {
    if (id_ >= 0) nc_abort(id_);
  }

  // Returns a netCDF status (an errno value when positive).
  int create(const std::string& path, bool cached) {
    if (int e = file_.claim(path)) return e;
    // The library truncates the claimed file in place, so its mode and owner stay.
    // Uncompressed chunks are written whole and once, so they need no cache: with one, HDF5
    // holds the whole variable (11 MB for 328 frames) until the close. Compressed ones keep
    // the default, which a smaller cache makes three times slower to write.
    if (!cached) nc_set_chunk_cache(0, 1, 0.0f);
    const int s = nc_create(file_.temporary().c_str(), NC_NETCDF4 | NC_CLOBBER, &id_);
    if (s != NC_NOERR) id_ = -1;
    return s;
  }
  int id() const noexcept { return id_; }
  int commit() {
    const int s = nc_close(std::exchange(id_, -1));
    if (s != NC_NOERR) return s;
    return file_.commit();
  }

 private:
  output_file file_;
  int id_ = -1;
};

// "2024-05-01T12:00:00Z gridrec export a.dat a.nc": a line of the history attribute.
std::string history_line(std::span<char* const> args) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  std::string line = std::string(stamp) + "gridrec export";
  for (const char* a : args) line += std::string(" ") + a;
  return line;
}

struct export_options {
  std::string in, out, in_name;
  recio::byte_order order = recio::byte_order::native;
  int deflate = 0;
  std::int16_t fill = 0;  // kap's _FillValue
};

struct ids {
  int kap = -1, frame = -1, row = -1, col = -1;
};

int put_text(int nc, int var, const char* name, const std::string& text) {
  return nc_put_att_text(nc, var, name, text.size(), text.c_str());
}

// Dimensions, variables and attributes; the file stays in define mode on return.
int define_layout(int nc, const export_options& o, const std::string& history,
                  ids& v) {
  int old_mode = 0, s = nc_set_fill(nc, NC_NOFILL, &old_mode);  // every value is written
  int dim[3];
  // frame is the record dimension, so that ncrcat and ncra join and average exports along it.
  if (!s) s = nc_def_dim(nc, "frame", NC_UNLIMITED, &dim[0]);
  if (!s) s = nc_def_dim(nc, "row", grid_rows, &dim[1]);
  if (!s) s = nc_def_dim(nc, "col", grid_columns, &dim[2]);
  if (!s) s = nc_def_var(nc, "frame", NC_INT, 1, &dim[0], &v.frame);
  if (!s) s = nc_def_var(nc, "row", NC_INT, 1, &dim[1], &v.row);
  if (!s) s = nc_def_var(nc, "col", NC_INT, 1, &dim[2], &v.col);
  if (!s) s = nc_def_var(nc, "kap", NC_SHORT, 3, dim, &v.kap);
  // A variable on the unlimited dimension is chunked: one frame a chunk, read and written whole.
  const std::size_t chunk[3] = {1, grid_rows, grid_columns};
  if (!s) s = nc_def_var_chunking(nc, v.kap, NC_CHUNKED, chunk);
  if (!s && o.deflate > 0) s = nc_def_var_deflate(nc, v.kap, 1, 1, o.deflate);
  if (!s) s = put_text(nc, v.frame, "long_name", "frame number");
  if (!s) s = put_text(nc, v.row, "long_name", "grid row");
  if (!s) s = put_text(nc, v.col, "long_name", "grid column");
  if (!s) s = put_text(nc, v.kap, "long_name", "grid value");
  if (!s) s = nc_put_att_short(nc, v.kap, "_FillValue", NC_SHORT, 1, &o.fill);
  if (!s) s = put_text(nc, NC_GLOBAL, "Conventions", "CF-1.10");
  if (!s) s = put_text(nc, NC_GLOBAL, "title", "grid values of the record file " + o.in_name);
  if (!s) s = put_text(nc, NC_GLOBAL, "source", "gridrec " GRIDREC_VERSION);
  if (!s) s = put_text(nc, NC_GLOBAL, "history", history);
  return s;
}

int put_coordinate(int nc, int var, std::size_t n) {
  if (n == 0) return NC_NOERR;
  std::vector<int> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<int>(i + 1);
  // put_vara, not put_var: that one writes the unlimited dimension's current length, 0 here.
  const std::size_t start = 0;
  return nc_put_vara_int(nc, var, &start, &n, values.data());
}

// A value that no grid of `file` (plain records) holds, for _FillValue: -32768 when it is
// free, else the lowest free one. Readers mask the values equal to _FillValue (and without
// one, netCDF4-python masks -32767), so a value the data lacks keeps every stored value.
// nullopt when the grids hold all 65536.
std::optional<std::int16_t> free_value(std::span<const std::byte> file, recio::byte_order order) {
  std::vector<bool> seen(65536);
  for (std::size_t at = 0; at + record_bytes <= file.size(); at += record_bytes) {
    const std::byte* p = file.data() + at + recio::length_field_size;
    for (std::size_t k = 0; k < record_payload; k += 2) {
      const auto a = static_cast<unsigned>(p[k]), b = static_cast<unsigned>(p[k + 1]);
      seen[order == recio::byte_order::big ? (a << 8 | b) : (b << 8 | a)] = true;
    }
  }
  for (int v = -32768; v <= 32767; ++v)
    if (!seen[static_cast<std::uint16_t>(v)]) return static_cast<std::int16_t>(v);
  return std::nullopt;
}

// The grids, a batch of frames at a time, in this machine's byte order; `file` is plain records.
int put_frames(int nc, int var, std::span<const std::byte> file, recio::byte_order order,
               std::uint64_t frames) {
  std::vector<std::int16_t> batch(std::min(frames, frames_per_batch) * values_per_frame);
  const std::byte* from = file.data() + recio::length_field_size;
  for (std::uint64_t first = 0; first < frames; first += frames_per_batch) {
    const std::uint64_t n = std::min(frames_per_batch, frames - first);
    auto* to = reinterpret_cast<std::byte*>(batch.data());
    for (std::uint64_t k = 0; k < n * records_per_frame; ++k) {
      std::memcpy(to, from, record_payload);
      to += record_payload;
      from += record_bytes;
    }
    if (order != recio::byte_order::native)
      recio::swap_items16(reinterpret_cast<std::byte*>(batch.data()), n * values_per_frame);
    const std::size_t start[3] = {first, 0, 0}, count[3] = {n, grid_rows, grid_columns};
    if (int s = nc_put_vara_short(nc, var, start, count, batch.data())) return s;
    channel::progress();
  }
  return NC_NOERR;
}

// Why a library call on OUT failed. HDF5 reports a full disk as "HDF error"; the system's own
// reason is named when the failed write left it in errno, or when the file system is full.
std::string write_failure(const std::string& out, int s, int sys) {
  if (s > 0) return std::strerror(s);
  if (sys == ENOSPC || sys == EDQUOT || sys == EFBIG || sys == EIO || sys == EROFS)
    return std::string(std::strerror(sys)) + " (" + nc_strerror(s) + ")";
  const std::size_t slash = out.rfind('/');
  struct statvfs fs {};
  if (::statvfs(slash == std::string::npos ? "." : out.substr(0, slash + 1).c_str(), &fs) == 0 &&
      fs.f_bavail == 0)
    return std::string(std::strerror(ENOSPC)) + " (" + nc_strerror(s) + ")";
  return nc_strerror(s);
}

// A failed netCDF call on OUT: status 3.
int fail_netcdf(const std::string& what, const std::string& out, int s) {
  const int sys = errno;
  return fail(cmd, status::file_error, what + ": " + write_failure(out, s, sys));
}

}  // namespace

int run_export(std::span<char* const> args) {
  static constexpr option_spec spec[] = {
      {"--deflate", true}, {"--big-endian", false}, {"--timeout", true},
      {"--fill-value", true}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN and OUT.nc");
  export_options o;
  o.in = a.positional[0];
  o.out = a.positional[1];
  if (auto v = a.value("--deflate")) {
    const auto level = parse_integer(*v, 0, 9);
    if (!level) return fail_usage(cmd, "--deflate takes a level from 0 to 9, not '" + *v + "'");
    o.deflate = static_cast<int>(*level);
  }
  if (a.has("--big-endian")) o.order = recio::byte_order::big;
  std::optional<std::int16_t> fill;
  if (auto v = a.value("--fill-value")) {
    const auto f = parse_integer(*v, -32768, 32767);
    if (!f) return fail_usage(cmd, "--fill-value takes an integer from -32768 to 32767, not '" + *v + "'");
    fill = static_cast<std::int16_t>(*f);
  }
  unsigned timeout = 0;
  if (const std::optional<int> refused = channel::timeout_option(cmd, a, timeout)) return *refused;
  if (o.out == "-")
    return fail_usage(cmd, "netCDF writes a regular file, not standard output: name OUT.nc");
  if (struct stat st; ::stat(o.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail_usage(cmd, o.out + " is not a regular file, and netCDF writes only those");
  if (auto refused = refuse_input_as_output(cmd, o.out, {o.in}, "the netCDF file")) return *refused;
  o.in_name = o.in == "-" ? "standard input" : o.in;

  int code = 0;
  auto in = open_records(cmd, o.in, code);
  if (!in) return code;
  const frame_count fc = count_frames(in->bytes(), o.order);
  if (!fc.error.empty()) return fail(cmd, status::bad_content, o.in_name + ": " + fc.error);
  note_stray_bytes(cmd, o.in_name, fc.stray);
  if (!fill) fill = free_value(in->bytes().first(fc.frames * records_per_frame * record_bytes), o.order);
  const bool every_value = !fill;
  if (every_value) fill = -32768;
  o.fill = *fill;

  channel::start_watchdog(timeout);
  channel::report_fault_line(status::file_error, "gridrec export: cannot write " + o.out +
                                                     ": the netCDF library failed");
  netcdf_output out;
  if (int s = out.create(o.out, o.deflate > 0)) return fail_netcdf("cannot create " + o.out, o.out, s);
  ids v;
  const std::string write_error = "cannot write " + o.out;
  if (int s = define_layout(out.id(), o, history_line(args), v))
    return fail_netcdf(write_error, o.out, s);
  if (int s = nc_enddef(out.id())) return fail_netcdf(write_error, o.out, s);
  if (int s = put_coordinate(out.id(), v.frame, fc.frames)) return fail_netcdf(write_error, o.out, s);
  if (int s = put_coordinate(out.id(), v.row, grid_rows)) return fail_netcdf(write_error, o.out, s);
  if (int s = put_coordinate(out.id(), v.col, grid_columns)) return fail_netcdf(write_error, o.out, s);
  if (int s = put_frames(out.id(), v.kap, in->bytes(), o.order, fc.frames))
    return fail_netcdf(write_error, o.out, s);
  if (int s = out.commit()) return fail_netcdf(write_error, o.out, s);
  // Told once the file is written, so that a failure stays one line.
  if (every_value)
    std::fprintf(stderr, "gridrec export: %s holds every 16-bit value; -32768 is the _FillValue, "
                         "so readers show it as missing (choose another with --fill-value)\n",
                 o.in_name.c_str());
  return status::ok;
}

}  // namespace gridrec
