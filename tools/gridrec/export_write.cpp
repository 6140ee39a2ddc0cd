// gridrec export, in the helper gridrec-netcdf: counting the frames, the fill value and the
// masks the grid variable keeps, and writing the netCDF-4 file; run_export ties the pieces
// together (the options in export_options.cpp, the template in export_template.cpp).
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "command.h"
#include "export.h"
#include "export_impl.h"
#include "grid_layout.h"
#include "hdf5_checks.h"
#include "helper_channel.h"
#include "netcdf_input.h"
#include "output_file.h"
#include "record_walk.h"
#include "recio/record_format.h"

#ifndef GRIDREC_VERSION
#error "GRIDREC_VERSION comes from the project version (tools/gridrec/CMakeLists.txt)"
#endif

namespace gridrec::exporting {

namespace {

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
    if (recio::decode_length(&records[at], order) != geometry::payload_bytes) return false;
  return true;
}

// Why a file that is not a plain run of records cannot be exported. Counts only: a record
// of millions of tiny subrecords is named without keeping or joining them.
std::string record_fault(std::span<const std::byte> file, recio::byte_order order) {
  record_walker w(file, order, walk_keep::counts);
  record r;
  while (w.next(r)) {
    if (r.subrecords != 1 || r.payload_size != geometry::payload_bytes) {
      std::string e = "record " + std::to_string(r.number) + " has " +
                      std::to_string(r.payload_size) + " payload bytes";
      if (r.subrecords != 1) e += " in " + std::to_string(r.subrecords) + " subrecords";
      if (r.eof_mark) e += " (an end-of-file mark)";
      return e + ", not " + std::to_string(geometry::payload_bytes) + " in one";
    }
  }
  if (w.stop().kind != anomaly_kind::none) return framing_fault(file, order);
  return "the records are not all of " + std::to_string(geometry::payload_bytes) + " bytes";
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

}  // namespace

void set_attribute(std::vector<attribute>& list, attribute a) {
  for (attribute& b : list)
    if (b.name == a.name) {
      b = std::move(a);
      return;
    }
  list.push_back(std::move(a));
}

int put_attribute(int nc, int var, const attribute& a) {
  if (a.type == NC_STRING) {
    std::vector<const char*> p;
    for (const std::string& s : a.strings) p.push_back(s.c_str());
    return nc_put_att_string(nc, var, a.name.c_str(), p.size(), p.data());
  }
  return nc_put_att(nc, var, a.name.c_str(), a.type, a.length, a.values.data());
}


namespace {

// --- the grid variable's fill and masks ----------------------------------------------------

// The 16-bit values that the grids of `file` (plain records) hold.
std::vector<bool> held_values(std::span<const std::byte> file, recio::byte_order order) {
  std::vector<bool> seen(65536);
  for (std::size_t at = 0; at + record_bytes <= file.size(); at += record_bytes) {
    const std::byte* p = file.data() + at + recio::length_field_size;
    for (std::size_t k = 0; k < geometry::payload_bytes; k += 2) {
      const auto a = static_cast<unsigned>(p[k]), b = static_cast<unsigned>(p[k + 1]);
      seen[order == recio::byte_order::big ? (a << 8 | b) : (b << 8 | a)] = true;
    }
  }
  return seen;
}

bool holds(const std::vector<bool>& seen, double v) {
  return v >= -32768 && v <= 32767 && v == std::floor(v) &&
         seen[static_cast<std::uint16_t>(static_cast<std::int16_t>(v))];
}

// A value that no grid holds, for _FillValue: -32768 when it is free, else the lowest free
// one. Readers mask the values equal to _FillValue (and without one, netCDF4-python masks
// -32767), so a value the data lacks keeps every stored value. nullopt when all 65536 are held.
std::optional<std::int16_t> free_value(const std::vector<bool>& seen) {
  for (int v = -32768; v <= 32767; ++v)
    if (!seen[static_cast<std::uint16_t>(v)]) return static_cast<std::int16_t>(v);
  return std::nullopt;
}

// The template's missing_value and valid range, kept only when no value IN holds falls under
// them: netCDF4-python masks those values, and a copied attribute must not hide real data.
// Returns the notes for those dropped.
std::vector<std::string> drop_masking(std::vector<attribute>& list, const std::vector<bool>& seen,
                                      const std::string& template_path, const std::string& in_name) {
  int low = 32768, high = -32769;
  for (int v = -32768; v <= 32767; ++v)
    if (seen[static_cast<std::uint16_t>(v)]) {
      low = std::min(low, v);
      high = std::max(high, v);
    }
  const bool empty = low > high;
  std::vector<std::string> notes;
  std::erase_if(list, [&](const attribute& a) {
    const bool missing = a.name == "missing_value";
    if (!missing && a.name != "valid_min" && a.name != "valid_max" && a.name != "valid_range") return false;
    const auto values = a.as_numbers();
    bool masks = !values || values->empty() || (a.name == "valid_range" && values->size() != 2);
    if (!masks && !empty) {
      const std::vector<double>& v = *values;
      if (missing) masks = std::any_of(v.begin(), v.end(), [&](double x) { return holds(seen, x); });
      else if (a.name == "valid_min") masks = low < v[0];
      else if (a.name == "valid_max") masks = high > v[0];
      else masks = low < v[0] || high > v[1];
    }
    if (masks)
      notes.push_back(template_path + "'s " + a.name + " is left out: it would mask values " +
                      in_name + " holds" + (values ? "" : " (it is not a number)"));
    return masks;
  });
  return notes;
}

// The template's attributes that name other variables, without the names of those that
// `present` lacks: a reference to nothing makes readers warn or fail. `list` belongs to the
// variable `var`. Returns the notes for the names dropped.
std::vector<std::string> drop_dangling(std::vector<attribute>& list, const std::string& var,
                                       const std::vector<std::string>& present,
                                       const std::string& template_path, const std::string& out) {
  const auto has = [&](std::string_view n) { return std::find(present.begin(), present.end(), n) != present.end(); };
  std::vector<std::string> notes;
  std::erase_if(list, [&](attribute& a) {
    const std::string_view name = a.name;
    const bool pairs = name == "cell_measures", mapping = name == "grid_mapping";
    if (!pairs && !mapping && name != "coordinates" && name != "bounds" && name != "ancillary_variables")
      return false;
    const auto text = a.as_text();
    if (!text) return false;
    std::vector<std::string> w = words_of(*text), kept, lost;
    // Labelled lists: "area: cell_area" and "crs: lat lon", where a label stands for the names
    // after it; a label whose variable is gone takes them along, and one left bare goes too.
    const bool labelled = pairs || std::any_of(w.begin(), w.end(), [](const std::string& n) { return n.back() == ':'; });
    std::vector<std::string> group;
    bool group_lost = false;
    const auto close_group = [&] {
      if (group.size() > 1 && !group_lost) kept.insert(kept.end(), group.begin(), group.end());
      group.clear();
    };
    for (const std::string& n : w) {
      if (labelled && n.back() == ':') {
        close_group();
        group = {n};
        // A measure ("area:") is a word of the conventions; a mapping's label is a variable.
        group_lost = mapping && !has(std::string_view(n).substr(0, n.size() - 1));
        if (group_lost) lost.push_back(n.substr(0, n.size() - 1));
      } else if (!has(n)) {
        if (!group_lost) lost.push_back(n);
      } else if (labelled) {
        (group.empty() ? kept : group).push_back(n);
      } else {
        kept.push_back(n);
      }
    }
    close_group();
    if (lost.empty()) return false;
    const std::string where = template_path + "'s " + a.name + " of " + var;
    if (kept.empty()) {
      std::string names;
      for (const std::string& n : lost) names += (names.empty() ? "" : ", ") + n;
      notes.push_back(where + " is left out: " + out + " has no variable " + names);
      return true;
    }
    for (const std::string& n : lost) notes.push_back(where + " loses " + n + ": " + out + " has no variable " + n);
    std::string joined;
    for (const std::string& n : kept) joined += (joined.empty() ? "" : " ") + n;
    if (a.type == NC_STRING) a.strings = {joined};
    else a = attribute::text(a.name, joined);
    return false;
  });
  return notes;
}

// --- writing -----------------------------------------------------------------------------

struct ids {
  int grid = -1, record = -1, row = -1, col = -1;
  std::vector<int> copied;
};

int put_text(int nc, int var, const char* name, const std::string& text) {
  return nc_put_att_text(nc, var, name, text.size(), text.c_str());
}

// Dimensions, variables and attributes; the file stays in define mode on return. An attribute
// the library refuses is named in `refused`: only a template's can be (a classic file may hold
// names that netCDF-4 keeps for itself).
int define_layout(int nc, const export_options& o, ids& v, std::string& refused) {
  const auto put = [&](int var, const attribute& a) {
    const int s = put_attribute(nc, var, a);
    if (s < 0) refused = a.name;
    return s;
  };
  int old_mode = 0, s = nc_set_fill(nc, NC_NOFILL, &old_mode);  // every value is written
  int dim[3];
  // The record dimension, so that ncrcat and ncra join and average exports along it; named
  // time when it holds times, as CDO takes a time axis only from the variable of its name.
  const char* record = o.time ? "time" : "frame";
  if (!s) s = nc_def_dim(nc, record, NC_UNLIMITED, &dim[0]);
  if (!s) s = nc_def_dim(nc, o.row_dim.c_str(), geometry::rows, &dim[1]);
  if (!s) s = nc_def_dim(nc, o.col_dim.c_str(), geometry::columns, &dim[2]);
  if (!s) s = nc_def_var(nc, record, o.time ? NC_DOUBLE : NC_INT, 1, &dim[0], &v.record);
  if (!o.like) {
    if (!s) s = nc_def_var(nc, "row", NC_INT, 1, &dim[1], &v.row);
    if (!s) s = nc_def_var(nc, "col", NC_INT, 1, &dim[2], &v.col);
  } else {
    for (const copied_variable& c : o.like->variables) {
      int d[2] = {c.dims.empty() ? -1 : dim[1 + c.dims[0]], c.dims.size() > 1 ? dim[1 + c.dims[1]] : -1};
      int id = -1;
      if (!s) s = nc_def_var(nc, c.name.c_str(), c.type, static_cast<int>(c.dims.size()), d, &id);
      for (const attribute& a : c.attributes)
        if (!s) s = put(id, a);
      v.copied.push_back(id);
    }
  }
  if (!s) s = nc_def_var(nc, o.grid_name.c_str(), NC_SHORT, 3, dim, &v.grid);
  // A variable on the unlimited dimension is chunked: one frame a chunk, read and written whole.
  const std::size_t chunk[3] = {1, geometry::rows, geometry::columns};
  if (!s) s = nc_def_var_chunking(nc, v.grid, NC_CHUNKED, chunk);
  if (!s && o.deflate > 0) s = nc_def_var_deflate(nc, v.grid, 1, 1, o.deflate);
  if (o.time) {
    if (!s) s = put_text(nc, v.record, "standard_name", "time");
    if (!s) s = put_text(nc, v.record, "long_name", "time");
    if (!s) s = put_text(nc, v.record, "units", o.time->units);
    if (!s) s = put_text(nc, v.record, "calendar", o.time->calendar);
    if (!s) s = put_text(nc, v.record, "axis", "T");
  } else {
    if (!s) s = put_text(nc, v.record, "long_name", "frame number");
  }
  if (!o.like) {
    if (!s) s = put_text(nc, v.row, "long_name", "grid row");
    if (!s) s = put_text(nc, v.col, "long_name", "grid column");
  }
  for (const attribute& a : o.grid_attributes)
    if (!s) s = put(v.grid, a);
  if (!s) s = nc_put_att_short(nc, v.grid, "_FillValue", NC_SHORT, 1, &o.fill);
  for (const attribute& a : o.global_attributes)
    if (!s) s = put(NC_GLOBAL, a);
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

// The frames' times; put_vara, as the record dimension's length is 0 until written.
int put_times(int nc, int var, const std::vector<double>& times) {
  if (times.empty()) return NC_NOERR;
  const std::size_t start = 0, count = times.size();
  return nc_put_vara_double(nc, var, &start, &count, times.data());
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
      std::memcpy(to, from, geometry::payload_bytes);
      to += geometry::payload_bytes;
      from += record_bytes;
    }
    if (order != recio::byte_order::native)
      recio::swap_items16(reinterpret_cast<std::byte*>(batch.data()), n * values_per_frame);
    const std::size_t start[3] = {first, 0, 0}, count[3] = {n, geometry::rows, geometry::columns};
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

}  // namespace gridrec::exporting

namespace gridrec {

int run_export(std::span<char* const> args) {
  using namespace exporting;
  // The history attribute names the arguments as given: this command reads them itself.
  const parsed_args a = parse_args(args, command_export.options);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, command_export.help))
    return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN and OUT.nc");
  export_options o;
  o.in = a.positional[0];
  o.out = a.positional[1];
  if (auto v = a.value("--deflate")) {
    const auto level = parse_integer(*v, 0, 9);
    if (!level) return fail_usage(cmd, "--deflate takes a level from 0 to 9, not '" + *v + "'");
    o.deflate = static_cast<int>(*level);
  }
  o.order = byte_order_option(a);
  std::optional<std::int16_t> fill;
  if (auto v = a.value("--fill-value")) {
    const auto f = parse_integer(*v, -32768, 32767);
    if (!f) return fail_usage(cmd, "--fill-value takes an integer from -32768 to 32767, not '" + *v + "'");
    fill = static_cast<std::int16_t>(*f);
  }
  if (auto units = a.value("--time-units")) {
    time_axis t;
    t.units = *units;
    if (!time_units_form(t.units))
      return fail_usage(cmd, "--time-units takes CF time units, UNIT since DATE, such as \"days since "
                             "2000-01-01\" (UNIT seconds, minutes, hours or days), not '" + t.units + "'");
    for (auto [option, into] : {std::pair{"--time-start", &t.start}, std::pair{"--time-step", &t.step}})
      if (auto v = a.value(option)) {
        const auto n = parse_number(*v);
        if (!n) return fail_usage(cmd, std::string(option) + " takes a finite number, not '" + *v + "'");
        *into = *n;
      }
    if (auto c = a.value("--calendar")) {
      if (!known_calendar(*c))
        return fail_usage(cmd, "--calendar takes a CF calendar (standard, gregorian, proleptic_gregorian, "
                               "julian, noleap, 365_day, all_leap, 366_day, 360_day), not '" + *c + "'");
      t.calendar = *c;
    }
    o.time = t;
  } else {
    for (const char* option : {"--time-start", "--time-step", "--calendar"})
      if (a.has(option)) return fail_usage(cmd, std::string(option) + " needs --time-units");
  }
  std::vector<attribute> given_global, given_variable;
  if (std::string why = parse_attributes(a, "--attr", false, given_global); !why.empty())
    return fail_usage(cmd, why);
  if (std::string why = parse_attributes(a, "--var-attr", true, given_variable); !why.empty())
    return fail_usage(cmd, why);
  const std::optional<std::string> name = a.value("--name");
  if (name)
    if (const std::string why = name_problem(*name); !why.empty())
      return fail_usage(cmd, "--name: the name '" + *name + "' " + why);
  const std::optional<std::string> like_path = a.value("--like");
  unsigned timeout = 0;
  if (const std::optional<int> refused = channel::timeout_option(cmd, a, timeout)) return *refused;
  if (o.out == "-")
    return fail_usage(cmd, "netCDF writes a regular file, not standard output: name OUT.nc");
  if (struct stat st; ::stat(o.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail_usage(cmd, o.out + " is not a regular file, and netCDF writes only those");
  if (auto refused = refuse_input_as_output(cmd, o.out, {o.in}, "the netCDF file")) return *refused;
  if (like_path == "-")
    return fail_usage(cmd, "--like reads a regular file, not standard input: name TEMPLATE.nc");
  if (like_path)
    if (auto refused = refuse_input_as_output(cmd, o.out, {*like_path}, "the netCDF file")) return *refused;
  o.in_name = o.in == "-" ? "standard input" : o.in;

  // The template first: it is read under a limit of memory that a mapped IN would spoil.
  like_template like;
  if (like_path) {
    channel::start_watchdog(timeout);
    channel::report_fault_line(status::bad_content,
                               "gridrec export: " + *like_path +
                                   ": the netCDF library failed on this file; nothing was written");
    if (int s = read_template(*like_path, name, like)) return s;
    // IN is read without the library, however long it takes.
    channel::stop_watchdog();
    o.like = &like;
    o.grid_name = like.grid_name;
    o.row_dim = like.row_dim;
    o.col_dim = like.col_dim;
  }
  if (name) o.grid_name = *name;
  // The grid variable must not take the name of a dimension or of another variable.
  const std::string record = o.time ? "time" : "frame";
  std::vector<std::string> taken = {record, o.row_dim, o.col_dim};
  for (const copied_variable& c : like.variables) taken.push_back(c.name);
  if (!like_path) taken.insert(taken.end(), {"row", "col"});
  if (std::find(taken.begin(), taken.end(), o.grid_name) != taken.end()) {
    const std::string why = "the grid variable cannot be named '" + o.grid_name +
                            "', which names a dimension or another variable of OUT.nc";
    if (name) return fail_usage(cmd, why);
    return fail(cmd, status::bad_content, *like_path + ": " + why);
  }
  if (like_path && (o.row_dim == record || o.col_dim == record))
    return fail(cmd, status::bad_content,
                *like_path + ": the grid's dimension '" + record + "' would be the frames' too");
  for (const copied_variable& c : like.variables)
    if (c.name == record)
      return fail(cmd, status::bad_content,
                  *like_path + ": its variable '" + c.name + "' would be the frames' too");

  // Attributes: export's own, then the template's, then those given; history gains a line.
  o.global_attributes = {attribute::text("Conventions", "CF-1.10"),
                         attribute::text("title", "grid values of the record file " + o.in_name),
                         attribute::text("source", "gridrec " GRIDREC_VERSION),
                         attribute::text("history", "")};
  // A template's variable keeps its own attributes, with no long_name it lacked.
  if (!like_path) o.grid_attributes = {attribute::text("long_name", "grid value")};
  std::string earlier_history;
  for (const std::vector<attribute>* list : {&like.global_attributes, &given_global})
    for (const attribute& g : *list) {
      if (g.name != "history") set_attribute(o.global_attributes, g);
      else if (auto text = g.as_text()) earlier_history = *text;
    }
  std::string history = history_line(args);
  if (!earlier_history.empty()) history += "\n" + earlier_history;
  set_attribute(o.global_attributes, attribute::text("history", history));

  int code = 0;
  auto in = open_records(cmd, o.in, code);
  if (!in) return code;
  const frame_count fc = count_frames(in->bytes(), o.order);
  if (!fc.error.empty()) return fail(cmd, status::bad_content, o.in_name + ": " + fc.error);
  note_stray_bytes(cmd, o.in_name, fc.stray);
  std::vector<double> times;
  if (o.time) {
    std::string why;
    times = frame_times(*o.time, fc.frames, why);
    if (!why.empty()) return fail_usage(cmd, why);
  }
  const std::vector<bool> seen =
      held_values(in->bytes().first(fc.frames * records_per_frame * record_bytes), o.order);
  std::vector<std::string> notes;
  if (!fill && like.fill) {
    const auto v = like.fill->as_numbers();
    if (like.fill->type == NC_SHORT && v && v->size() == 1 && !holds(seen, v->front()))
      fill = static_cast<std::int16_t>(v->front());
    else
      notes.push_back(*like_path + "'s _FillValue is left out: " +
                      (like.fill->type == NC_SHORT ? "it is a value " + o.in_name + " holds"
                                                   : "it is not a 16-bit integer"));
  }
  if (!fill) fill = free_value(seen);
  const bool every_value = !fill;
  if (every_value) fill = -32768;
  o.fill = *fill;
  for (const attribute& g : like.grid_attributes) set_attribute(o.grid_attributes, g);
  for (std::string& n : drop_masking(o.grid_attributes, seen, like.path, o.in_name))
    notes.push_back(std::move(n));
  if (like_path) {
    // The names OUT.nc will have; the template's time is there only with --time-units.
    std::vector<std::string> present = {record, o.grid_name};
    for (const copied_variable& c : like.variables) present.push_back(c.name);
    for (std::string& n : drop_dangling(o.grid_attributes, o.grid_name, present, like.path, o.out))
      notes.push_back(std::move(n));
    for (copied_variable& c : like.variables)
      for (std::string& n : drop_dangling(c.attributes, c.name, present, like.path, o.out))
        notes.push_back(std::move(n));
  }
  for (const attribute& g : given_variable) set_attribute(o.grid_attributes, g);

  channel::start_watchdog(timeout);
  channel::report_fault_line(status::file_error, "gridrec export: cannot write " + o.out +
                                                     ": the netCDF library failed");
  netcdf_output out;
  if (int s = out.create(o.out, o.deflate > 0)) return fail_netcdf("cannot create " + o.out, o.out, s);
  ids v;
  const std::string write_error = "cannot write " + o.out;
  std::string refused;
  if (int s = define_layout(out.id(), o, v, refused)) {
    if (!refused.empty() && like_path)
      return fail(cmd, status::bad_content, *like_path + ": its attribute '" + refused +
                                                "' cannot be written to a netCDF-4 file (" +
                                                nc_strerror(s) + ")");
    return fail_netcdf(write_error, o.out, s);
  }
  if (int s = nc_enddef(out.id())) return fail_netcdf(write_error, o.out, s);
  if (o.time) {
    if (int s = put_times(out.id(), v.record, times)) return fail_netcdf(write_error, o.out, s);
  } else if (int s = put_coordinate(out.id(), v.record, fc.frames)) {
    return fail_netcdf(write_error, o.out, s);
  }
  if (!o.like) {
    if (int s = put_coordinate(out.id(), v.row, geometry::rows)) return fail_netcdf(write_error, o.out, s);
    if (int s = put_coordinate(out.id(), v.col, geometry::columns)) return fail_netcdf(write_error, o.out, s);
  } else {
    for (std::size_t k = 0; k < like.variables.size(); ++k)
      if (int s = nc_put_var(out.id(), v.copied[k], like.variables[k].values.data()))
        return fail_netcdf(write_error, o.out, s);
  }
  if (int s = put_frames(out.id(), v.grid, in->bytes(), o.order, fc.frames))
    return fail_netcdf(write_error, o.out, s);
  if (int s = out.commit()) return fail_netcdf(write_error, o.out, s);
  // Told once the file is written, so that a failure stays one line.
  for (const std::string& n : notes) std::fprintf(stderr, "gridrec export: %s\n", n.c_str());
  if (every_value)
    std::fprintf(stderr, "gridrec export: %s holds every 16-bit value; -32768 is the _FillValue, "
                         "so readers show it as missing (choose another with --fill-value)\n",
                 o.in_name.c_str());
  return status::ok;
}

}  // namespace gridrec
