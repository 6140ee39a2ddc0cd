// End-to-end tests of gridrec export and import: the netCDF files are checked and made by an
// independent reader and writer (ncdump and the netCDF4 Python module).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gridrec_run.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using gridrec_test::contains;
using testsupport::make_input;
using testsupport::read_file;
using testsupport::record_of;
using testsupport::write_file;

// A fixed path, so the interpreter that SetUp() probes for its modules is the one that later runs
// the scripts. The other programs are looked up with find_in_path().
constexpr const char* python = "/usr/bin/python3";
// The offsets below step through a record file in units of this size. A record is a 4-byte length
// field, 25 rows of 12 two-byte values (600 bytes) and a closing 4-byte length field, 608 bytes
// together.
constexpr std::size_t record_bytes = blend::geometry::record_bytes;
constexpr long records_per_frame = blend::geometry::records_per_frame;
// A frame is 57 records of 25 rows, which gives its 1425 rows of 12 columns. The Python scripts
// spell 1425 and 12 as literals, so a change of geometry has to be made there as well, or the
// expected grids no longer match.
constexpr long rows_per_record = blend::geometry::rows_per_record, rows = blend::geometry::rows, columns = blend::geometry::columns;

// Writes the netCDF files of the import cases and reads back what export wrote. Values of
// written grids follow value_at() below.
constexpr const char* helper_script = R"PY(
import sys
import numpy as np
import netCDF4

def grid(n):
    i = np.arange(n * 1425 * 12, dtype=np.int64).reshape(n, 1425, 12)
    return ((i * 7 + 3) % 65536).astype(np.uint16).view(np.int16)

def write(path, fmt, variables, frame_len=2, unlimited=False, extra=None):
    ds = netCDF4.Dataset(path, "w", format=fmt)
    ds.createDimension("time", None if unlimited else frame_len)
    ds.createDimension("y", 1425)
    ds.createDimension("x", 12)
    ds.createDimension("x11", 11)
    for name, dtype, dims, kw in variables:
        v = ds.createVariable(name, dtype, dims, **kw)
        shape = [frame_len if d == "time" else len(ds.dimensions[d]) for d in dims]
        v[tuple(slice(0, n) for n in shape)] = grid(frame_len).reshape(-1)[: int(np.prod(shape))].reshape(shape)
    if extra:
        extra(ds)
    ds.close()

def read(path, cells):
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    kap = ds["kap"]
    print("model", ds.data_model)
    print("dims", " ".join("%s=%d%s" % (d.name, len(d), "*" if d.isunlimited() else "")
                           for d in ds.dimensions.values()))
    print("kap", kap.dtype, ",".join(kap.dimensions), kap.long_name)
    for name in ("frame", "row", "col"):
        print(name, ds[name].dtype, ",".join(str(x) for x in ds[name][:]))
    f = kap.filters()
    print("filters", bool(f["zlib"]), bool(f["shuffle"]), f["complevel"])
    print("chunking", kap.chunking())
    for a in ("Conventions", "title", "source", "history"):
        print(a, getattr(ds, a))
    for k in range(0, len(cells), 3):
        fr, row, col = (int(x) - 1 for x in cells[k:k + 3])
        print("cell", int(kap[fr, row, col]))
    ds.close()

kind, path = sys.argv[1], sys.argv[2]
if kind == "read":
    read(path, sys.argv[3:])
elif kind == "netcdf4":   # another name, an unlimited frame dimension, compression, a bystander
    write(path, "NETCDF4", [("temperature", "i2", ("time", "y", "x"),
                             dict(zlib=True, complevel=6, shuffle=True)),
                            ("lat", "f4", ("y",), {})], frame_len=3, unlimited=True)
elif kind == "classic":
    write(path, "NETCDF3_CLASSIC", [("grid", "i2", ("time", "y", "x"), {})])
elif kind == "int32":
    write(path, "NETCDF4", [("kap", "i4", ("time", "y", "x"), {})])
elif kind == "float":
    write(path, "NETCDF4_CLASSIC", [("kap", "f4", ("time", "y", "x"), {})])
elif kind == "shape":
    write(path, "NETCDF4", [("kap", "i2", ("time", "y", "x11"), {})])
elif kind == "flat":
    write(path, "NETCDF4", [("kap", "i2", ("y", "x"), {})])
elif kind == "two":
    write(path, "NETCDF4", [("a", "i2", ("time", "y", "x"), {}), ("b", "i2", ("time", "y", "x"), {})])
elif kind == "squeezed":  # length-1 dimensions first, and between the rows and the columns
    def squeezed(ds):
        ds.createDimension("one", 1)
        ds.createDimension("lev", 1)
        v = ds.createVariable("kap", "i2", ("one", "time", "y", "lev", "x"))
        v[:] = grid(2).reshape(1, 2, 1425, 1, 12)
    write(path, "NETCDF4", [], extra=squeezed)
elif kind == "ensemble":  # kap(member, time, y, x): member m holds grid(2) + m * 1000
    def ensemble(ds):
        ds.createDimension("member", 3)
        v = ds.createVariable("kap", "i2", ("member", "time", "y", "x"))
        for m in range(3):
            v[m] = (grid(2).astype(np.int64) + m * 1000).astype(np.int16)
    write(path, "NETCDF4", [], extra=ensemble)
elif kind == "ensemble_last":  # the same ensemble as kap(time, y, x, member)
    def ensemble_last(ds):
        ds.createDimension("member", 3)
        v = ds.createVariable("kap", "i2", ("time", "y", "x", "member"))
        for m in range(3):
            v[:, :, :, m] = (grid(2).astype(np.int64) + m * 1000).astype(np.int16)
    write(path, "NETCDF4", [], extra=ensemble_last)
elif kind == "member":    # member N of the ensemble on its own, kap(time, y, x)
    def member(ds):
        v = ds.createVariable("kap", "i2", ("time", "y", "x"))
        v[:] = (grid(2).astype(np.int64) + int(sys.argv[3]) * 1000).astype(np.int16)
    write(path, "NETCDF4", [], extra=member)
)PY";

// The value the helper script writes at 0-based frame f, row i, column c.
std::int16_t value_at(long f, long i, long c) {
  // Numbers the cells in storage order, the column running fastest and then the row. The first
  // cell of the second frame (f = 1, i = 0, c = 0) has index 17100, and 17100 * 7 + 3 = 119703
  // leaves 54167 after the modulus. Since 7 is odd, no value repeats within 65536 consecutive
  // cells, so a cell read from the wrong place shows up as a wrong value.
  const long index = (f * rows + i) * columns + c;
  // Reinterprets the 16 bits as signed, as view(np.int16) does in the script: 54167 becomes 54167
  // - 65536 = -11369. The formula, here and in both scripts, has to stay the same.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((index * 7 + 3) % 65536));
}

// The record file of `frames` such grids.
std::string records_of_script_grid(long frames, bool big = false) {
  // Grows by one framed record per pass of the middle loop, frame after frame, so zero frames give
  // an empty string. The flag `big` goes to record_of() with the values and leaves the values
  // themselves unchanged.
  std::string out;
  for (long f = 0; f < frames; ++f)
    for (long j = 0; j < records_per_frame; ++j) {
      // A fresh vector for each record, because record_of() frames whatever it is handed: 25 rows
      // of 12 columns make the 300 values of one record.
      std::vector<std::int16_t> v;
      // Row r of record j is row 25 * j + r of the frame, so record 1 starts at 0-based row 25,
      // which the 1-based helpers below call row 26.
      for (long r = 0; r < rows_per_record; ++r)
        for (long c = 0; c < columns; ++c) v.push_back(value_at(f, rows_per_record * j + r, c));
      out += record_of(v, big);
    }
  return out;
}

// Value at 1-based frame f, row i, column c of a little-endian record file of 600-byte records.
std::int16_t cell_of(const std::string& file, long f, long i, long c) {
  // Skips whole records first, then the 4-byte leading length field, then two bytes per value
  // within the record. For frame 2, row 700, column 5 that is record 57 + 699 / 25 = 84, so 84 *
  // 608 + 4 + 2 * (24 * 12 + 4) = 51660. Nothing is range-checked: f, i and c have to start at 1
  // and lie inside the file.
  const std::size_t at = static_cast<std::size_t>(((f - 1) * records_per_frame + (i - 1) / rows_per_record)) * record_bytes +
                         4 + 2 * static_cast<std::size_t>(((i - 1) % rows_per_record) * columns + (c - 1));
  // The bytes go through uint8_t because a plain char may be signed, and a sign-extended low byte
  // would overwrite the high one in the OR. The bytes 0x34 0xff give 0xff34, which is -204 as a
  // 16-bit integer.
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(file[at]) |
                                   static_cast<std::uint8_t>(file[at + 1]) << 8);
}

// Looks a program up in the manner of a shell and returns the first executable match. An empty
// string means that it was not found, which the callers take as "not installed" and answer with a
// skip or a failure.
std::string find_in_path(const std::string& name) {
  // getenv() returns null for an unset variable, and a string stream cannot be built from null,
  // hence the fallback list of directories on the next line.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  // Empty entries, as in "/usr/bin::/bin", are passed over. Joined with the name they would give a
  // bare relative path, looked up in the directory the tests happen to run in.
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return fs::path(d) / name;
  return "";
}

// Builds the list in the form in which the helper script prints a coordinate variable, so the two
// can be compared as text: one_to(3) is "1,2,3", and one_to(0) is empty.
std::string one_to(long n) {
  std::string s;
  for (long k = 1; k <= n; ++k) {
    // The comma goes before each number but the first, so that the list has no comma at its end.
    if (k > 1) s += ',';
    s += std::to_string(k);
  }
  return s;
}

// Writes the templates of --like (and crafted ones), compares an export with its template, and
// shows what xarray decodes. Template grids follow value_at(), as the helper script's do.
constexpr const char* meta_script = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
import numpy as np
import netCDF4

def grid(n):
    i = np.arange(n * 1425 * 12, dtype=np.int64).reshape(n, 1425, 12)
    return ((i * 7 + 3) % 65536).astype(np.uint16).view(np.int16)

def template(path, fmt="NETCDF4", x_len=12, second=False, huge=0, many=0, reserved=False,
             narrow=False, mapping=None):
    ds = netCDF4.Dataset(path, "w", format=fmt)
    ds.createDimension("time", None)
    ds.createDimension("y", 1425)
    ds.createDimension("x", x_len)
    ds.Conventions = "CF-1.8"
    ds.title = "an original"
    ds.institution = "somewhere"
    ds.history = "2020-01-01 made by hand\n2020-01-02 fixed"
    ds.setncattr("answer", np.int32(42))
    if fmt == "NETCDF4":
        ds.setncattr_string("note", "a string attribute")
    if huge:
        ds.setncattr("big", "x" * huge)
    y = ds.createVariable("y", "f8", ("y",))
    y[:] = np.arange(1425) * 1000.0
    y.units = "m"
    y.standard_name = "projection_y_coordinate"
    x = ds.createVariable("x", "f8", ("x",))
    x[:] = np.arange(x_len) * 500.0
    x.units = "m"
    lat = ds.createVariable("lat", "f4", ("y", "x"))
    lat[:] = np.linspace(40, 60, 1425 * x_len).reshape(1425, x_len)
    lat.units = "degrees_north"
    lat.standard_name = "latitude"
    lon = ds.createVariable("lon", "f4", ("y", "x"))
    lon[:] = np.linspace(-10, 10, 1425 * x_len).reshape(1425, x_len)
    lon.units = "degrees_east"
    lon.standard_name = "longitude"
    t = ds.createVariable("time", "f8", ("time",))
    t.units = "days since 1990-01-01"
    data = grid(2)[:, :, :x_len]
    held = set(np.unique(data).tolist())
    free = max(v for v in range(-32768, 32768) if v not in held)
    v = ds.createVariable("tas", "i2", ("time", "y", "x"), fill_value=np.int16(free))
    v.set_auto_maskandscale(False)  # the grids as stored, scale_factor or not
    v.units = "K"
    v.standard_name = "air_temperature"
    v.coordinates = "lat lon"
    v.scale_factor = np.float32(0.5)
    v.missing_value = np.int16(data[0, 0, 0])     # a value the grids hold
    v.valid_range = np.array([-32768, 32767], "i2")
    if narrow:  # a missing value the grids lack, and a range that they pass
        v.missing_value = np.int16(free - 1 if free - 1 not in held else free)
        v.valid_range = np.array([-100, 100], "i2")
        v.valid_max = np.int16(32767)
    for k in range(many):
        v.setncattr("a%d" % k, "x")
    if reserved:  # a name that netCDF-4 keeps for itself, free in a classic file
        v.setncattr("_NCProperties", "x")
    if mapping:  # references to variables export copies (crs) and to those it does not
        ds.createDimension("nv", 4)
        b = ds.createVariable("lat_bnds", "f4", ("y", "x", "nv"))
        b[:] = 0
        lat.bounds = "lat_bnds"
        crs = ds.createVariable("crs", "i4", ())
        crs.grid_mapping_name = "lambert_conformal_conic"
        crs.standard_parallel = np.array([30.0, 60.0])
        crs.longitude_of_central_meridian = 10.0
        crs.assignValue(7)
        v.grid_mapping = mapping
        v.coordinates = "time lat lon"
        v.cell_measures = "area: cell_area"
        v.ancillary_variables = "tas_status"
    v[0:2] = data
    t[0:2] = [0, 1]
    if second:
        w = ds.createVariable("pr", "i2", ("time", "y", "x"))
        w[0:2] = data
    ds.close()

def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)

def compare(tpl_path, out_path):
    """Prints what differs between the export and its template, then "done"."""
    t, o = netCDF4.Dataset(tpl_path), netCDF4.Dataset(out_path)
    t.set_auto_maskandscale(False)
    o.set_auto_maskandscale(False)
    print("dims", " ".join(o.dimensions))
    print("variables", " ".join(o.variables))
    print("tas", o["tas"].dtype, ",".join(o["tas"].dimensions))
    for n in t.ncattrs():
        if n == "history":
            first, rest = o.history.split("\n", 1)
            if rest != t.history or " gridrec export " not in first:
                print("history differs:", repr(o.history))
        elif n not in o.ncattrs() or not same(t.getncattr(n), o.getncattr(n)):
            print("global", n, "differs")
    for n in t["tas"].ncattrs():
        if n == "missing_value":
            if n in o["tas"].ncattrs():
                print("missing_value kept")
        elif n not in o["tas"].ncattrs() or not same(t["tas"].getncattr(n), o["tas"].getncattr(n)):
            print("tas", n, "differs")
    for n in o["tas"].ncattrs():
        if n not in t["tas"].ncattrs():
            print("tas", n, "added")
    for name in ("y", "x", "lat", "lon"):
        tv, ov = t[name], o[name]
        if tv.dimensions != ov.dimensions or not same(tv[:], ov[:]):
            print(name, "values differ")
        if {a: str(tv.getncattr(a)) for a in tv.ncattrs()} != {a: str(ov.getncattr(a)) for a in ov.ncattrs()}:
            print(name, "attributes differ")
    import xarray
    x = xarray.open_dataset(out_path)
    print("xarray coordinates", " ".join(sorted(x["tas"].coords)))
    print("done")

REFERRING = ("coordinates", "bounds", "grid_mapping", "cell_measures", "ancillary_variables")

def references(tpl_path, out_path):
    """Names the references of the export to variables it lacks, how crs was copied, and what
    xarray takes for coordinates."""
    t, o = netCDF4.Dataset(tpl_path), netCDF4.Dataset(out_path)
    for v in o.variables.values():
        for a in REFERRING:
            if a not in v.ncattrs():
                continue
            for n in str(v.getncattr(a)).split():
                if a == "cell_measures" and n.endswith(":"):
                    continue  # a measure, not a variable
                if n.rstrip(":") not in o.variables:
                    print("dangling", v.name, a, n)
    c = o["crs"]
    attrs = lambda v: {a: str(v.getncattr(a)) for a in v.ncattrs()}
    print("crs", c.dtype, c.dimensions, c.getValue(), "same attributes" if attrs(c) == attrs(t["crs"]) else "other attributes")
    for a in ("coordinates", "grid_mapping", "cell_measures", "ancillary_variables"):
        print(a, o["tas"].getncattr(a) if a in o["tas"].ncattrs() else "-")
    print("lat bounds", o["lat"].getncattr("bounds") if "bounds" in o["lat"].ncattrs() else "-")
    import xarray
    x = xarray.open_dataset(out_path, decode_cf=True)
    print("xarray coordinates", " ".join(sorted(x["tas"].coords)))

def times(path):
    import xarray
    x = xarray.open_dataset(path)
    print(" ".join(x.indexes["time"].strftime("%Y-%m-%dT%H")), x["time"].encoding["calendar"])

kind, path = sys.argv[1], sys.argv[2]
if kind == "template":
    template(path)
elif kind == "two":
    template(path, second=True)
elif kind == "shape":
    template(path, x_len=11)
elif kind == "huge":
    template(path, huge=2 << 20)
elif kind == "many":
    template(path, many=1001)
elif kind == "classic":
    template(path, fmt="NETCDF3_CLASSIC")
elif kind == "narrow":
    template(path, narrow=True)
elif kind == "reserved":
    template(path, fmt="NETCDF3_CLASSIC", reserved=True)
elif kind == "mapping":
    template(path, mapping=sys.argv[3])
elif kind == "references":
    references(path, sys.argv[3])
elif kind == "compare":
    compare(path, sys.argv[3])
elif kind == "times":
    times(path)
elif kind == "read":
    ds = netCDF4.Dataset(path)
    v = ds[sys.argv[3]]
    for a in sys.argv[4:]:
        print(a, (v if a[0] != ":" else ds).getncattr(a.lstrip(":")))
)PY";

// Gives each test its own directory holding the two Python scripts, and runs gridrec and the other
// programs with that directory at hand, so tests can use bare file names. A typical test lets a
// script or make_input() produce an input, runs gridrec on it, and then compares bytes, or text
// printed by ncdump or a script. Both scripts print plain lines, which makes their output order
// part of the contract with the tests.
class netcdf_bridge : public ::testing::Test {
 protected:
  // Stays empty until SetUp() has found what the tests need. TearDown() relies on that to tell
  // whether there is a directory to remove.
  fs::path dir;
  // The full path found by SetUp(). A test body does not run when it is empty, so tests can use it
  // without checking.
  std::string ncdump;

  // GTEST_SKIP() returns from this function, and GoogleTest then leaves out the test body but
  // still calls TearDown(). The checks therefore come before the directory is made, and a skipped
  // test leaves nothing on disk.
  void SetUp() override {
    ncdump = find_in_path("ncdump");
    if (ncdump.empty()) GTEST_SKIP() << "ncdump (netcdf-bin) is not installed";
    // Imports the modules in a process of their own, since a missing module then shows as a
    // non-zero exit status. Looking for the package's files would not prove that this interpreter
    // can load it.
    testsupport::run_options probe;
    probe.program = python;
    probe.args = {"-c", "import netCDF4, numpy"};
    probe.timeout_seconds = 60;
    // The order matters: the probe is started only once the interpreter is known to be there and
    // executable.
    if (::access(python, X_OK) != 0 || testsupport::run_program(probe).exit_status != 0)
      GTEST_SKIP() << "the netCDF4 module of " << python << " (python3-netcdf4) is not installed";
    // From here on there is something to clean up. The scripts are written into the same directory
    // as the data, so entries() lists them too; tests compare that list with an earlier one
    // instead of with a fixed set of names.
    dir = testsupport::make_test_dir("netcdf");
    write_file(dir / "helper.py", helper_script);
    write_file(dir / "meta.py", meta_script);
  }
  void TearDown() override {
    // SetUp() skipped before it made a directory, so there is nothing to keep or remove.
    if (dir.empty()) return;
    // A failed test keeps its inputs and outputs, so the files behind a failed comparison can be
    // looked at with ncdump or a hex viewer. A test that passed or was skipped later on has its
    // directory removed.
    if (HasFailure()) std::cerr << "test files kept in " << dir << "\n";
    else fs::remove_all(dir);
  }

  // Used for the files that the scripts are told to write. Arguments to gridrec mostly stay bare
  // names instead, because its messages, title and history repeat a name as it was given, and the
  // expected texts would otherwise contain the directory.
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Runs gridrec on the files in the test directory. The first argument is the subcommand, and
  // `stdin_file` is passed by the tests that give "-" as the input.
  testsupport::run_result gridrec(const std::vector<std::string>& args,
                                  std::optional<fs::path> stdin_file = std::nullopt) {
    testsupport::run_options o;
    o.stdin_file = stdin_file;
    // Keeps a hung command from stopping the whole test run; the same limit holds for the other
    // programs in tool().
    o.timeout_seconds = 120;
    return gridrec_test::gridrec(args, dir, std::move(o));
  }
  // Runs a program other than gridrec with the test directory as its working directory, so
  // "out.nc" means the same file here as in the gridrec() call before it.
  testsupport::run_result tool(const std::string& program, const std::vector<std::string>& args) {
    testsupport::run_options o;
    o.program = program;
    o.args = args;
    o.cwd = dir;
    o.timeout_seconds = 120;
    return testsupport::run_program(o);
  }
  // Runs the helper script; its standard output.
  std::string script(const std::vector<std::string>& args) {
    // The interpreter's first argument is the script itself. The kind and the path that follow
    // become sys.argv[1] and sys.argv[2], and the rest depends on the kind.
    std::vector<std::string> all = {path("helper.py")};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = tool(python, all);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string. After a failure the caller goes on with
    // whatever was printed, and the traceback is in the failure message.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  // Runs the script of export's metadata; its standard output.
  std::string meta(const std::vector<std::string>& args) {
    // The same calling pattern as script(), with the script that knows templates and references.
    std::vector<std::string> all = {path("meta.py")};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = tool(python, all);
    // Non-fatal for the same reason as in script(): this function has to return a value.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  // The names in the test directory, to show that nothing (no temporary either) was left.
  std::vector<std::string> entries() const {
    // Names only, without contents. Tests that care about a file's bytes read it as well, since an
    // overwritten file would leave this list unchanged.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // directory_iterator promises no order, so without the sort two listings of an unchanged
    // directory could compare unequal.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Checks the exit status here and leaves the form of the message to the shared helper. In the
  // cases below, 2 stands for arguments that cannot be used, 3 for a file that cannot be read or
  // created, and 4 for an input whose contents do not fit.
  void expect_one_error_line(const testsupport::run_result& r, const std::string& command,
                             int status, const std::string& part) {
    EXPECT_EQ(r.exit_status, status) << r.err;
    // The qualification is needed: an unqualified call would find this member function and not the
    // one in gridrec_test.
    gridrec_test::expect_one_error_line(r, command, part);
  }
};

// --- export, read back independently ------------------------------------------------------

TEST_F(netcdf_bridge, export_reads_back_with_its_layout_attributes_and_values) {
  // Three frames' worth of records, so that the unlimited dimension is longer than one and a
  // mix-up between frames can be seen.
  const std::string in = make_input(11, 3 * records_per_frame);
  write_file(dir / "in.dat", in);
  const auto r = gridrec({"export", "in.dat", "out.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const auto header = tool(ncdump, {"-h", "out.nc"});
  // Fatal, because every line looked for below would be reported missing if ncdump could not read
  // the file at all.
  ASSERT_EQ(header.exit_status, 0) << header.err;
  // Looks for single lines of ncdump's text, where "short" is the 16-bit type and UNLIMITED marks
  // the record dimension. The expected kap:long_name stops at the equals sign, so its wording is
  // free to change.
  for (const std::string line :
       {"frame = UNLIMITED ; // (3 currently)", "row = 1425 ;", "col = 12 ;", "short kap(frame, row, col) ;",
        "int frame(frame) ;", "int row(row) ;", "int col(col) ;", ":Conventions = \"CF-1.10\" ;",
        ":source = \"gridrec " GRIDREC_VERSION "\" ;", "kap:long_name = "})
    EXPECT_TRUE(contains(header.out, line)) << line << " in:\n" << header.out;

  // Corners and a few inner cells of every frame, against the record file.
  const long cells[][3] = {{1, 1, 1}, {1, 1, 12}, {1, 25, 12}, {1, 26, 1}, {2, 700, 5},
                           {2, 1425, 12}, {3, 1, 1}, {3, 1000, 7}, {3, 1425, 1}};
  // The cells are passed as a flat list of 1-based numbers, which the script takes three at a time
  // and lowers by one. Rows 25 and 26 were chosen because column 12 of row 25 ends the first
  // record and column 1 of row 26 starts the second.
  std::vector<std::string> args = {"read", "out.nc"};
  for (const auto& c : cells)
    for (long x : c) args.push_back(std::to_string(x));
  // Split into lines, because the script prints one fact per line in a fixed order.
  std::stringstream lines(script(args));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Twelve fixed lines come first: the model, the dimensions, kap, three coordinates, the filters,
  // the chunking and four global attributes. One line per cell follows. The check is fatal because
  // the indexes below would otherwise run past the end of the vector.
  ASSERT_EQ(got.size(), 12u + std::size(cells)) << lines.str();
  EXPECT_EQ(got[0], "model NETCDF4");
  EXPECT_EQ(got[1], "dims frame=3* row=1425 col=12");  // frame is the record dimension
  // rfind() with position 0 tests for a prefix, so this pins the type and the order of the
  // dimensions but not the long_name printed after them.
  EXPECT_EQ(got[2].rfind("kap int16 frame,row,col ", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "frame int32 1,2,3");
  EXPECT_EQ(got[4], "row int32 " + one_to(1425));
  EXPECT_EQ(got[5], "col int32 " + one_to(12));
  // Without --deflate neither compression nor shuffling is on. The variable is still stored in
  // chunks, one frame in each, since netCDF-4 needs chunks for a variable with an unlimited
  // dimension.
  EXPECT_EQ(got[6], "filters False False 0");
  EXPECT_EQ(got[7], "chunking [1, 1425, 12]");
  EXPECT_EQ(got[8], "Conventions CF-1.10");
  EXPECT_EQ(got[9], "title grid values of the record file in.dat");
  EXPECT_EQ(got[10], "source gridrec " GRIDREC_VERSION);
  // The history line starts with the time of the run, so the comparison begins at the "Z" that
  // ends the time stamp.
  EXPECT_TRUE(contains(got[11], "Z gridrec export in.dat out.nc")) << got[11];
  // The expected numbers come from the bytes of the record file through cell_of(), so neither
  // gridrec nor a netCDF library has a part in making them.
  for (std::size_t k = 0; k < std::size(cells); ++k)
    EXPECT_EQ(got[12 + k], "cell " + std::to_string(cell_of(in, cells[k][0], cells[k][1],
                                                            cells[k][2])))
        << "frame " << cells[k][0] << " row " << cells[k][1] << " col " << cells[k][2];

  // Values agree with ncdump too (its own formatting of the first row of frame 1).
  const auto data = tool(ncdump, {"-v", "kap", "out.nc"});
  // ncdump is a second reader, independent of the Python module, so an error shared by the script
  // and the expected values would show here.
  ASSERT_EQ(data.exit_status, 0) << data.err;
  // The first two values are enough to settle the byte order and where the data start; ncdump
  // separates values with a comma and a space.
  const std::string first = std::to_string(cell_of(in, 1, 1, 1)) + ", " +
                            std::to_string(cell_of(in, 1, 1, 2)) + ", ";
  EXPECT_TRUE(contains(data.out, "kap =\n  " + first)) << data.out.substr(0, 2000);
}

// Asks for compression alone and expects shuffling with it. The two lines of the script's output
// are matched as one text, which works because it prints the filters right before the chunking.
TEST_F(netcdf_bridge, deflate_compresses_with_shuffle_one_chunk_per_frame) {
  write_file(dir / "in.dat", make_input(5, 2 * records_per_frame));
  const auto r = gridrec({"export", "in.dat", "out.nc", "--deflate", "9"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string out = script({"read", "out.nc"});
  EXPECT_TRUE(contains(out, "filters True True 9\nchunking [1, 1425, 12]\n")) << out;
}

// --- import of files written elsewhere ------------------------------------------------------

TEST_F(netcdf_bridge, import_takes_the_grid_variable_of_netcdf4_and_classic_files) {
  // `kind` selects both the branch of the helper script and the file name, `frames` is what the
  // import should find, and `big` says in which byte order the expected record file is built.
  struct import_case {
    std::string kind;
    long frames;
    std::vector<std::string> options;
    bool big;
  };
  // The netcdf4 file names its variable "temperature" and also holds a float variable, so the
  // first case shows that the grid is found by type and shape and not by name. The flat file has
  // no time dimension and receives the first 17100 values, which is why it has to equal frame 0
  // alone. The squeezed file has dimensions of length 1 that need no option to be passed over.
  const import_case cases[] = {
      // kind        frames  options                             big-endian output
      {"netcdf4",    3,      {},                                 false},
      {"netcdf4",    3,      {"--variable", "temperature"},      false},
      {"classic",    2,      {},                                 false},
      {"classic",    2,      {"--big-endian"},                   true},
      {"flat",       1,      {},                                 false},  // (1425, 12): one frame
      {"squeezed",   2,      {},                                 false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.options.empty() ? "" : " " + c.options[0]));
    script({c.kind, path(c.kind + ".nc")});
    // The cases share one output name, so a run that wrote nothing could otherwise be compared
    // with the previous case's file.
    fs::remove(dir / "out.dat");
    std::vector<std::string> args = {"import", c.kind + ".nc", "out.dat"};
    // The options go after both file names, so these cases also show that gridrec accepts them
    // there.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = gridrec(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string got = read_file(dir / "out.dat");
    // A separate check of the size tells a wrong number of frames from wrong values. Three frames
    // are 171 records of 608 bytes, 103968 bytes.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.frames * records_per_frame) * record_bytes);  // frames >= 0
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both files, tens of
    // thousands of binary bytes, when they differ.
    EXPECT_TRUE(got == records_of_script_grid(c.frames, c.big));
  }
}

// Each refusal is run against an output file that already exists. It has to keep its contents, and
// the directory has to keep its list of names, so a command that truncates first or leaves a
// temporary file behind fails here.
TEST_F(netcdf_bridge, import_refuses_what_it_cannot_take_and_writes_nothing) {
  for (const char* kind : {"int32", "float", "shape", "two"})
    script({kind, path(std::string(kind) + ".nc")});
  write_file(dir / "text.nc", "this is not a netCDF file\n");
  write_file(dir / "old.dat", "the previous contents");
  // Taken after the inputs and the old output exist, and before the first command runs.
  const std::vector<std::string> before = entries();

  // The first element of `args` is the input and the others are options; the loop puts the output
  // name between them.
  struct bad_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Several files appear twice because the message depends on whether a variable was named.
  // Without --variable, shape.nc gives "no variable of 16-bit integers"; with it, the message
  // shows the shape of that variable. A file that does not exist ends with status 3, one that
  // exists but is no netCDF file with 4.
  const bad_case cases[] = {
      // arguments after "import" and OUT                status  message
      {{"int32.nc"},                                    4, "'kap' holds int values, not 16-bit integers"},
      {{"float.nc"},                                    4, "'kap' holds float values"},
      {{"float.nc", "--variable", "kap"},               4, "'kap' holds float values"},
      {{"shape.nc"},                                    4, "no variable of 16-bit integers (short) shaped (frames, 1425, 12)"},
      {{"shape.nc", "--variable", "kap"},               4, "shape (time=2, y=1425, x11=11), not (frames, 1425, 12)"},
      {{"two.nc"},                                      4, "2 variables fit (a, b): choose one with --variable"},
      {{"two.nc", "--variable", "c"},                   4, "no variable 'c'"},
      {{"text.nc"},                                     4, "text.nc: not a netCDF file"},
      {{"missing.nc"},                                  3, "cannot read missing.nc: No such file"},
      {{"-"},                                           2, "not standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    std::vector<std::string> args = {"import", c.args[0], "old.dat"};
    // Skips the input, which is already in place, and appends the options after OUT.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    expect_one_error_line(gridrec(args), "import", c.status, c.message);
    EXPECT_EQ(read_file(dir / "old.dat"), "the previous contents");
    EXPECT_EQ(entries(), before);
  }
  // The choice made, the same file imports.
  const auto r = gridrec({"import", "two.nc", "b.dat", "--variable", "b"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "b.dat") == records_of_script_grid(2));
}

// Each member is also written as a plain three-dimensional file and imported from there. That
// result is the reference for what --index has to extract from the four-dimensional files, so the
// test needs no formula for the members.
TEST_F(netcdf_bridge, import_index_picks_one_member_of_an_ensemble) {
  script({"ensemble", path("ens.nc")});
  script({"ensemble_last", path("ens_last.nc")});
  for (const std::string m : {"0", "1", "2"}) {
    SCOPED_TRACE("member " + m);
    // Writes the script's two frames with m * 1000 added, wrapped to 16 bits in the same way as in
    // the ensemble files.
    script({"member", path("member" + m + ".nc"), m});
    const auto own = gridrec({"import", "member" + m + ".nc", "own" + m + ".dat"});
    ASSERT_EQ(own.exit_status, 0) << own.err;
    // Positions count from 0, so member=0 is the first of the three members, although the frames,
    // rows and columns that gridrec itself writes count from 1.
    const auto picked = gridrec({"import", "ens.nc", "picked" + m + ".dat", "--index", "member=" + m});
    ASSERT_EQ(picked.exit_status, 0) << picked.err;
    EXPECT_EQ(picked.err, "");
    const std::string got = read_file(dir / ("picked" + m + ".dat"));
    // Two frames, 114 records or 69312 bytes: the other two members must not end up in the output
    // as further frames.
    EXPECT_EQ(got.size(), 2 * records_per_frame * record_bytes);
    EXPECT_TRUE(got == read_file(dir / ("own" + m + ".dat")));
    // The member dimension after the columns.
    const auto last = gridrec({"import", "ens_last.nc", "last" + m + ".dat", "--index", "member=" + m});
    // With the member dimension last, neighbouring columns of one grid lie three values apart in
    // the variable, so a reader that assumed one contiguous block per frame would mix the members.
    ASSERT_EQ(last.exit_status, 0) << last.err;
    EXPECT_TRUE(read_file(dir / ("last" + m + ".dat")) == got);
  }
  // The members differ, so the comparison above tells them apart.
  EXPECT_FALSE(read_file(dir / "own0.dat") == read_file(dir / "own1.dat"));
  // Member 0 adds nothing to the grid, which ties the reference files themselves to value_at().
  EXPECT_TRUE(read_file(dir / "own0.dat") == records_of_script_grid(2));
  // Fixing the frame dimension as well leaves one grid: frame 1 of member 2.
  const auto one = gridrec({"import", "ens.nc", "one.dat", "--index", "member=2", "--index", "time=1"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  // time=1 is the second frame, so the expected bytes start after the first 57 records, at 57 *
  // 608 = 34656.
  EXPECT_TRUE(read_file(dir / "one.dat") ==
              read_file(dir / "own2.dat").substr(records_per_frame * record_bytes));
}

// Tells apart two kinds of refusal. An extra dimension without an --index is a matter of the file
// and ends with 4, while an index that is malformed, repeated, out of range or aimed at the rows
// or columns is a matter of the arguments and ends with 2.
TEST_F(netcdf_bridge, import_refuses_extra_dimensions_and_bad_indexes) {
  script({"ensemble", path("ens.nc")});
  script({"shape", path("shape.nc")});
  write_file(dir / "old.dat", "the previous contents");
  // The two netCDF files and the old output are part of this list, so it changes only if a command
  // adds or removes something.
  const std::vector<std::string> before = entries();
  // Unlike in the test above, the input has a field of its own, because an option list may be
  // empty here.
  struct bad_case {
    std::vector<std::string> args;  // after "import IN old.dat"
    std::string in;
    int status;
    std::string message;
  };
  // ens.nc has three members, so member=3 is the first position past the end. Rows and columns
  // cannot be fixed even when the member is, since the grid needs both in full. In the last case
  // the index is a good one, but the remaining shape still has 11 columns, so the file is at fault
  // and the status is 4.
  const bad_case cases[] = {
      // options                                       IN          status  message
      {{},                                             "ens.nc",   4, "ens.nc: variable 'kap' has the shape (member=3, time=2, y=1425, x=12), "
                                                                      "not (frames, 1425, 12): pick one position of each extra dimension with --index DIM=N"},
      {{"--variable", "kap"},                          "ens.nc",   4, "pick one position of each extra dimension with --index DIM=N"},
      {{"--index", "member=3"},                        "ens.nc",   2, "--index member=3 is out of range: dimension 'member' has 3 positions (0 to 2)"},
      {{"--index", "ens=0"},                           "ens.nc",   2, "--index ens: variable 'kap' has no dimension 'ens'; its dimensions are (member=3, time=2, y=1425, x=12)"},
      {{"--index", "y=0", "--index", "member=0"},      "ens.nc",   2, "dimension 'y' of variable 'kap' holds the grid's rows"},
      {{"--index", "x=5", "--index", "member=0"},      "ens.nc",   2, "dimension 'x' of variable 'kap' holds the grid's columns"},
      {{"--index", "member"},                          "ens.nc",   2, "--index takes DIM=N, a dimension's name and a position from 0: not 'member'"},
      {{"--index", "member=-1"},                       "ens.nc",   2, "not 'member=-1'"},
      {{"--index", "=1"},                              "ens.nc",   2, "not '=1'"},
      {{"--index", "member=1", "--index", "member=2"}, "ens.nc",   2, "--index member given twice"},
      {{"--variable", "kap", "--index", "time=0"},     "shape.nc", 4, "shape (time=2, y=1425, x11=11), not (frames, 1425, 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + c.message);
    // OUT is the existing old.dat in each case, which is what the check of its contents below
    // depends on.
    std::vector<std::string> args = {"import", c.in, "old.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_one_error_line(gridrec(args), "import", c.status, c.message);
    EXPECT_EQ(read_file(dir / "old.dat"), "the previous contents");
    EXPECT_EQ(entries(), before);
  }
}

// The field's tools: files that CDO and NCO wrote from an exported file import as it was.
TEST_F(netcdf_bridge, import_takes_back_what_cdo_settaxis_and_ncecat_write) {
  // `package` is used only in the message about a missing program, since a program and the package
  // that brings it can differ: ncecat comes with nco.
  struct field_tool {
    std::string program;
    std::string package;
    std::vector<std::string> args;  // then IN and OUT
    std::string shape;              // kap's dimensions in its output, as ncdump prints them
  };
  // ncecat puts a new dimension of length 1 in front of the others, so its output has four
  // dimensions. The import has to accept that without --index.
  const field_tool tools[] = {
      // frame is the record dimension, so CDO takes it as the time axis and keeps the shape.
      {"cdo", "cdo", {"-s", "settaxis,2000-01-01,00:00:00,1day"}, "short kap(frame, row, col)"},
      {"ncecat", "nco", {}, "short kap(record, frame, row, col)"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.program);
    // Looked up per tool, so a machine with one of the two still tests that one.
    const std::string program = find_in_path(t.program);
    if (program.empty()) {
      // CI installs the test packages: a missing tool there is a fault, not a reason to skip.
      const char* ci = std::getenv("CI");
      // ADD_FAILURE() records the failure without leaving the function, so the other tool is still
      // tried. GTEST_SKIP() would end the whole test here.
      if (ci && std::string(ci) == "true") ADD_FAILURE() << t.program << " (" << t.package << ") is not installed";
      else std::cerr << "skipped: " << t.program << " (" << t.package << ") is not installed\n";
      continue;
    }
    // The byte order concerns the record files alone. Export needs the option to read big-endian
    // records, and import needs it again to write them, as the netCDF file between them does not
    // say which order the records had.
    for (const bool big : {false, true}) {
      SCOPED_TRACE(big ? "big-endian" : "little-endian");
      const std::string in = make_input(21, 3 * records_per_frame, big);
      write_file(dir / "in.dat", in);
      std::vector<std::string> ex = {"export", "in.dat", "mid.nc"};
      if (big) ex.push_back("--big-endian");
      const auto e = gridrec(ex);
      ASSERT_EQ(e.exit_status, 0) << e.err;
      // Removes the output of the round before. ncecat asks before it overwrites an existing file,
      // and no one is there to answer.
      fs::remove(dir / "tool.nc");
      std::vector<std::string> args = t.args;
      // The tools expect the input and then the output after their own options.
      args.insert(args.end(), {"mid.nc", "tool.nc"});
      const auto r = tool(program, args);
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      // Confirms that the tool produced the shape this case is about. If another version of it
      // kept or changed the dimensions differently, the round trip could pass without having
      // tested the import of that shape.
      EXPECT_TRUE(contains(tool(ncdump, {"-h", "tool.nc"}).out, t.shape));
      std::vector<std::string> im = {"import", "tool.nc", "back.dat"};
      if (big) im.push_back("--big-endian");
      const auto i = gridrec(im);
      ASSERT_EQ(i.exit_status, 0) << i.err;
      EXPECT_EQ(i.err, "");
      // The whole file has to match, length fields included, so neither the tool nor the two
      // conversions may change the number of frames or a value.
      EXPECT_TRUE(read_file(dir / "back.dat") == in);
    }
  }
}

// --- export then import ---------------------------------------------------------------------

TEST_F(netcdf_bridge, export_then_import_gives_back_the_same_bytes) {
  // `big` stands apart from the export options because it also decides how the input is made and
  // whether the import gets --big-endian.
  struct trip {
    long frames;
    std::vector<std::string> export_options;
    bool big;
  };
  // Crosses both byte orders with and without compression. The empty input is a case of its own:
  // zero records are a whole number of frames, so export has to write a valid file with no frames,
  // and import has to turn that back into an empty file.
  const trip trips[] = {
      // frames  export options               big-endian on both sides
      {2,        {},                          false},
      {2,        {"--deflate", "4"},          false},
      {2,        {"--big-endian"},            true},
      {3,        {"--big-endian", "--deflate", "1"}, true},
      {0,        {},                          false},  // an empty file: an unlimited frame of 0
  };
  for (const auto& t : trips) {
    SCOPED_TRACE(std::to_string(t.frames) + " frames" + (t.big ? " big-endian" : "") +
                 (t.export_options.empty() ? "" : " " + t.export_options.back()));
    // With zero frames this asks for zero records and so gives the empty input.
    const std::string in = make_input(3, t.frames * records_per_frame, t.big);
    write_file(dir / "in.dat", in);
    std::vector<std::string> args = {"export", "in.dat", "mid.nc"};
    args.insert(args.end(), t.export_options.begin(), t.export_options.end());
    const auto e = gridrec(args);
    ASSERT_EQ(e.exit_status, 0) << e.err;
    std::vector<std::string> back = {"import", "mid.nc", "back.dat"};
    // Left out here, the option would make the import write little-endian records, and the
    // comparison would fail although the values are right.
    if (t.big) back.push_back("--big-endian");
    const auto i = gridrec(back);
    ASSERT_EQ(i.exit_status, 0) << i.err;
    EXPECT_TRUE(read_file(dir / "back.dat") == in);
  }
}

// Only the record file can be a stream. "-" is accepted as the input of export and as the output
// of import, and refused on the netCDF side.
TEST_F(netcdf_bridge, dash_streams_the_record_file_and_the_netcdf_side_needs_a_file) {
  const std::string in = make_input(9, 2 * records_per_frame);
  write_file(dir / "in.dat", in);
  // The test feeds in.dat to the command's standard input, so the command has no file name to
  // report and its title says "standard input" instead.
  const auto e = gridrec({"export", "-", "mid.nc"}, dir / "in.dat");
  ASSERT_EQ(e.exit_status, 0) << e.err;
  EXPECT_TRUE(contains(script({"read", "mid.nc"}), "title grid values of the record file standard input\n"));
  const auto i = gridrec({"import", "mid.nc", "-"});
  ASSERT_EQ(i.exit_status, 0) << i.err;
  // Standard output has to carry the records and nothing else; a progress line or a note printed
  // there would corrupt the stream.
  EXPECT_TRUE(i.out == in);

  const std::vector<std::string> before = entries();
  expect_one_error_line(gridrec({"export", "in.dat", "-"}), "export", 2, "not standard output");
  // A device accepts writes without an error, so without this check the export could seem to
  // succeed and leave no file.
  expect_one_error_line(gridrec({"export", "in.dat", "/dev/null"}), "export", 2,
                        "/dev/null is not a regular file");
  EXPECT_EQ(entries(), before);
}

// --- export refusals ------------------------------------------------------------------------

TEST_F(netcdf_bridge, export_refuses_anything_but_whole_frames_of_600_byte_records) {
  // One good frame from which the bad inputs are cut and pasted, so each differs from an
  // acceptable file in a single respect.
  const std::string frame = make_input(4, records_per_frame);
  // 299 values are 598 bytes, correctly framed but one value short.
  const std::string short_record = record_of(std::vector<std::int16_t>(299, 1));
  struct bad_case {
    std::string name;
    std::string bytes;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // The short record replaces record 11, and the message counts from 1. The split record holds 600
  // bytes in total but in two pieces of 300, with a negative length marking the continuation, and
  // is refused although nothing is missing. Cutting 5 bytes removes the last record's trailing
  // field and one byte of its payload. Layout errors end with 4, a bad option value with 2 and an
  // unreadable input with 3.
  const bad_case cases[] = {
      {"56 records", frame.substr(0, 56 * record_bytes), {}, 4,
       "holds 56 records, not a whole number of frames of 57"},
      {"a frame and a record", frame + frame.substr(0, record_bytes), {}, 4, "holds 58 records"},
      {"a short record", frame.substr(0, 10 * record_bytes) + short_record +
                             frame.substr(11 * record_bytes), {}, 4,
       "record 11 has 598 payload bytes, not 600 in one"},
      {"a split record", frame.substr(0, record_bytes) +
                             testsupport::subrecord(-300, std::string(300, 'a'), 300) +
                             testsupport::subrecord(300, std::string(300, 'b'), -300) +
                             frame.substr(2 * record_bytes), {}, 4,
       "record 2 has 600 payload bytes in 2 subrecords"},
      {"a cut file", frame.substr(0, frame.size() - 5), {}, 4, "the framing breaks"},
      {"the wrong order", frame, {"--big-endian"}, 4, "try"},
      {"a bad deflate level", frame, {"--deflate", "10"}, 2, "--deflate takes a level from 0 to 9"},
      {"no input", "", {"--", "missing.dat"}, 3, "cannot read missing.dat"},
  };
  write_file(dir / "out.nc", "the previous contents");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the list of names is taken, so the input's own appearance in the first round
    // does not count as a change.
    write_file(dir / "in.dat", c.bytes);
    const std::vector<std::string> before = entries();
    std::vector<std::string> args = {"export", "in.dat", "out.nc"};
    // "--" is a marker of this table and is not passed on: the element after it takes the place of
    // in.dat as the input name.
    if (!c.options.empty() && c.options[0] == "--") args = {"export", c.options[1], "out.nc"};
    else args.insert(args.end(), c.options.begin(), c.options.end());
    expect_one_error_line(gridrec(args), "export", c.status, c.message);
    EXPECT_EQ(read_file(dir / "out.nc"), "the previous contents");
    EXPECT_EQ(entries(), before);
  }
  // A good input again, so that the missing output directory is the one reason left for the
  // refusal.
  write_file(dir / "in.dat", frame);
  expect_one_error_line(gridrec({"export", "in.dat", "nodir/out.nc"}), "export", 3,
                        "cannot create nodir/out.nc: No such file or directory");
}

// Records are read by their leading length fields, as gridblend reads them: a trailing field
// that disagrees, and one to three bytes after the last record, do not stop an export.
TEST_F(netcdf_bridge, export_reads_records_by_their_leading_fields) {
  // These are also the expected result of the round trip, whatever was done to the copy that is
  // exported.
  const std::string frames = make_input(6, 2 * records_per_frame);
  std::string mismatched = frames;
  // Overwrites the trailing length field of the sixth record, at offset 604 of its 608 bytes, with
  // 601. The leading field still says 600, so a reader that follows the leading fields finds the
  // next record where it expects it.
  mismatched.replace(5 * record_bytes + 604, 4, testsupport::length_field(601));
  struct accepted_case {
    std::string name;
    std::string bytes;
    bool on_stdin;
    std::string note;  // the whole of standard error
  };
  // Up to three stray bytes cannot hold a 4-byte length field, so they are ignored with a note.
  // The note counts them and changes between singular and plural, and the mismatched trailing
  // field adds no note of its own.
  const accepted_case accepted[] = {
      {"a trailing field of 601", mismatched, false, ""},
      {"3 stray bytes", frames + "xyz", false,
       "gridrec export: in.dat: 3 stray bytes after the last record are ignored\n"},
      {"1 stray byte on standard input", frames + "x", true,
       "gridrec export: standard input: 1 stray byte after the last record is ignored\n"},
      {"stray bytes and a trailing mismatch", mismatched + "zz", false,
       "gridrec export: in.dat: 2 stray bytes after the last record are ignored\n"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.dat", c.bytes);
    // The stream case checks that the leftover is also noticed when the size of the input is not
    // known from a file.
    const auto e = c.on_stdin ? gridrec({"export", "-", "mid.nc"}, dir / "in.dat")
                              : gridrec({"export", "in.dat", "mid.nc"});
    ASSERT_EQ(e.exit_status, 0) << e.err;
    EXPECT_EQ(e.err, c.note);
    const auto i = gridrec({"import", "mid.nc", "back.dat"});
    ASSERT_EQ(i.exit_status, 0) << i.err;
    // The comparison is with the original frames and not with the bytes exported: import writes
    // its own framing, so the trailing field is 600 again and the stray bytes are gone.
    EXPECT_TRUE(read_file(dir / "back.dat") == frames) << "the grids differ from the records";
  }
  // Anything else that stops the framing is refused as before, and writes nothing.
  const std::string refused[] = {frames + "wxyz", "ab"};
  // Four extra bytes are long enough to be read as a length field, so "wxyz" counts as the start
  // of a broken record. "ab" holds no complete record at all, so there is nothing its bytes could
  // be stray after.
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    write_file(dir / "in.dat", bytes);
    // Makes sure that the file checked for below could only come from this command.
    fs::remove(dir / "out.nc");
    expect_one_error_line(gridrec({"export", "in.dat", "out.nc"}), "export", 4, "in.dat: ");
    EXPECT_FALSE(fs::exists(dir / "out.nc"));
  }
}

// Help is a success and goes to standard output, starting with the usage line. Missing arguments
// are an error with status 2 and a single line that names the arguments expected.
TEST_F(netcdf_bridge, both_commands_have_help) {
  for (const std::string c : {"export", "import"}) {
    const auto r = gridrec({c, "--help"});
    EXPECT_EQ(r.exit_status, 0) << c;
    EXPECT_EQ(r.out.rfind("usage: gridrec " + c, 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit status")) << c;
  }
  expect_one_error_line(gridrec({"import", "a.nc"}), "import", 2, "expected IN.nc and OUT");
  expect_one_error_line(gridrec({"export", "a.dat"}), "export", 2, "expected IN and OUT.nc");
}

}  // namespace

// --- the field's tools: CDO, NCO, netCDF4-python and xarray read exports alike -------------

// The three readers' view of cells of kap: netCDF4-python and xarray with their defaults
// (masking and decoding on), a masked cell as "--" or "nan".
constexpr const char* readers_script = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
import netCDF4, numpy, xarray
path, cells = sys.argv[1], [int(x) - 1 for x in sys.argv[2:]]
ds = netCDF4.Dataset(path)
kap = ds["kap"][:]
x = xarray.open_dataset(path)["kap"].values
for k in range(0, len(cells), 3):
    f, r, c = cells[k:k + 3]
    a = kap[f, r, c]
    b = x[f, r, c]
    print("--" if numpy.ma.is_masked(a) else int(a),
          "nan" if b != b else int(b))
ds.close()
)PY";

// Adds the programs and the Python module that users work with on top of the base checks. They
// have a fixture of their own so that the tests above still run on a machine that has nothing but
// ncdump and the netCDF4 module.
class field_tools : public netcdf_bridge {
 protected:
  // Full paths, filled by SetUp() through need(); a test body does not run unless all three were
  // found.
  std::string cdo, ncrcat, ncks;

  // Under CI the tools are installed by packages.txt, so a missing one is a failure there.
  void need(std::string& found, const std::string& name, const char* package) {
    // Stores the result in the member first, so that after a failure or a skip the caller can see
    // from the empty string that the program is missing.
    found = find_in_path(name);
    if (!found.empty()) return;
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << name << " (" << package << ") is not installed";
    GTEST_SKIP() << name << " (" << package << ") is not installed";
  }
  void SetUp() override {
    // A skip inside the base function returns from that function alone and not from this one.
    // Without the check on the next line the setup would go on with an empty `dir` and write
    // readers.py to the wrong place.
    netcdf_bridge::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // The tuples hold pointers because the loop copies them. need() has to fill the members of the
    // fixture and not copies of them.
    for (auto [found, name, package] : {std::tuple{&cdo, "cdo", "cdo"},
                                        std::tuple{&ncrcat, "ncrcat", "nco"},
                                        std::tuple{&ncks, "ncks", "nco"}}) {
      need(*found, name, package);
      // FAIL() and GTEST_SKIP() in need() leave only need(), so this function has to stop by
      // itself.
      if (found->empty()) return;
    }
    // A probe apart from the base class's, since xarray is needed by these tests alone and a
    // missing one should be named in the message.
    testsupport::run_options probe;
    probe.program = python;
    probe.args = {"-c", "import xarray"};
    probe.timeout_seconds = 60;
    if (testsupport::run_program(probe).exit_status != 0) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "xarray (python3-xarray) is not installed";
      GTEST_SKIP() << "xarray (python3-xarray) is not installed";
    }
    // Written last, when `dir` is known to exist and the tests are going to run.
    write_file(dir / "readers.py", readers_script);
  }
  // `cdo -s ARGS...`'s standard output, trimmed.
  std::string cdo_says(const std::vector<std::string>& args) {
    // -s silences CDO's own report of what it processed, which would otherwise mix with the
    // answer.
    std::vector<std::string> all = {"-s"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = tool(cdo, all);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Blanks and newlines go from both ends, so a single number can be compared as text. Spacing
    // inside the text stays, and tests that read several dates use words() for it.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
  }
  void expect_imports_back(const std::string& nc, const std::string& original) {
    // Passes no --variable and no --big-endian, so `nc` must hold one grid variable and `original`
    // must be little-endian.
    const auto r = gridrec({"import", nc, nc + ".dat"});
    // The fatal check ends this helper and not the test that called it, which goes on with its
    // next statement.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / (nc + ".dat")) == original) << nc << " does not import back";
  }
};

// Sets 1-based frame f, row i, column c of a little-endian record file.
void set_cell(std::string& file, long f, long i, long c, std::int16_t v) {
  // The same offset as in cell_of(), which reads back what this writes; the two have to be changed
  // together. The file must already be long enough, since a cell past its end is not appended.
  const std::size_t at = static_cast<std::size_t>(((f - 1) * records_per_frame + (i - 1) / rows_per_record)) * record_bytes +
                         4 + 2 * static_cast<std::size_t>(((i - 1) % rows_per_record) * columns + (c - 1));
  // Low byte first. The value passes through uint16_t so that the shift on the next line brings in
  // zeros and not copies of the sign: -32767 is 0x8001 and is stored as 0x01 0x80.
  file[at] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
  file[at + 1] = static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
}

// Depends on the frame being the unlimited dimension. CDO counts it as time steps, and ncrcat
// joins files along it, which would not work with a dimension of fixed length.
TEST_F(field_tools, cdo_counts_frames_as_time_steps_and_ncrcat_joins_exports) {
  const std::string a = make_input(3, 3 * records_per_frame), b = make_input(4, 2 * records_per_frame);
  write_file(dir / "a.dat", a);
  write_file(dir / "b.dat", b);
  ASSERT_EQ(gridrec({"export", "a.dat", "a.nc"}).exit_status, 0);
  // Compressed on purpose while a.nc is not, so the join covers inputs that are stored
  // differently.
  ASSERT_EQ(gridrec({"export", "b.dat", "b.nc", "--deflate", "3"}).exit_status, 0);
  EXPECT_EQ(cdo_says({"ntime", "a.nc"}), "3");
  EXPECT_EQ(cdo_says({"nlevel", "a.nc"}), "1");

  // -O lets ncrcat overwrite without asking, so it cannot stop at a prompt.
  const auto cat = tool(ncrcat, {"-O", "a.nc", "b.nc", "ab.nc"});
  ASSERT_EQ(cat.exit_status, 0) << cat.err;
  // The three frames of the first file and the two of the second.
  EXPECT_EQ(cdo_says({"ntime", "ab.nc"}), "5");
  // The joined file is the two record files, one after the other.
  expect_imports_back("ab.nc", a + b);
  expect_imports_back("a.nc", a);
  expect_imports_back("b.nc", b);
}

// A fill value tells readers which number means "missing". If export declared a value that the
// data hold, netCDF4-python and xarray would hide real results, so the test puts the likely
// candidates into the data and compares what the readers show.
TEST_F(field_tools, the_three_readers_agree_on_every_value_and_on_the_fill_value) {
  std::string in = make_input(9, 2 * records_per_frame);
  // Turns a running number into 1-based coordinates. A frame has 17100 cells, a multiple of 12, so
  // k % columns is the right column in the second frame too. The values stay between -1000 and
  // 1000, which leaves the rest of the 16-bit range free for the chosen ones.
  for (long k = 0; k < 2 * rows * columns; ++k)  // small values, then a few chosen ones
    set_cell(in, k / (rows * columns) + 1, k % (rows * columns) / columns + 1, k % columns + 1,
             static_cast<std::int16_t>(k % 2001 - 1000));
  // The extremes and netCDF's default fill for short, all legitimately computed values.
  set_cell(in, 1, 1, 1, -32767);
  // With -32768 and -32767 both in the data, the lowest value still free is -32766.
  set_cell(in, 1, 700, 3, -32768);
  set_cell(in, 2, 1425, 12, 32767);
  set_cell(in, 2, 2, 2, -32767);
  write_file(dir / "in.dat", in);
  // Read in groups of three: the four chosen cells, and then an ordinary one at frame 1, row 5,
  // column 5.
  const std::vector<std::string> cells = {"1", "1", "1", "1", "700", "3", "2", "1425", "12",
                                          "2", "2", "2", "1", "5", "5"};
  // The ordinary cell is number 4 * 12 + 4 = 52 and so holds 52 - 1000 = -948. It has to be
  // visible in both cases, whatever is masked around it.
  const std::string other = std::to_string(cell_of(in, 1, 5, 5));

  struct fill_case {
    std::vector<std::string> options;
    std::string fill;      // ncdump's line
    std::string readers;   // each reader's view of `cells`, netCDF4-python then xarray
    std::string cdo_miss;  // CDO's count of missing values, per frame
  };
  // In the second case -32767 is declared missing although the data hold it, once in each frame,
  // so CDO reports "1 1" and the two Python readers mask the first and the fourth cell. The -32768
  // next to it stays an ordinary value.
  const fill_case cases[] = {
      // -32768 is taken, so the lowest free value: nothing is masked anywhere.
      {{}, "kap:_FillValue = -32766s ;",
       "-32767 -32767\n-32768 -32768\n32767 32767\n-32767 -32767\n" + other + " " + other + "\n",
       "0 0"},
      // A chosen value is missing in all three alike.
      {{"--fill-value", "-32767"}, "kap:_FillValue = -32767s ;",
       "-- nan\n-32768 -32768\n32767 32767\n-- nan\n" + other + " " + other + "\n", "1 1"},
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(c.fill);
    std::vector<std::string> args = {"export", "in.dat", "out.nc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = gridrec(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto header = tool(ncdump, {"-h", "out.nc"});
    EXPECT_TRUE(contains(header.out, c.fill)) << header.out;
    // The reader script takes the file and then the cells, and prints one line per cell with both
    // readers' answers side by side.
    std::vector<std::string> read = {path("readers.py"), "out.nc"};
    read.insert(read.end(), cells.begin(), cells.end());
    const auto seen = tool(python, read);
    ASSERT_EQ(seen.exit_status, 0) << seen.err;
    EXPECT_EQ(seen.out, c.readers);
    // cdo info: one line per frame, the missing count in the sixth column.
    std::stringstream info(cdo_says({"info", "out.nc"}));
    std::string line, miss;
    std::getline(info, line);  // the header
    for (std::string f, w; std::getline(info, line);) {
      std::stringstream words(line);
      // Each word overwrites the one before, so `f` ends up as the seventh of the words between
      // blanks. `f` and `w` are declared in the outer loop and keep their values from line to
      // line.
      for (int k = 0; k < 7 && words >> w; ++k) f = w;
      miss += (miss.empty() ? "" : " ") + f;
    }
    EXPECT_EQ(miss, c.cdo_miss);
    // The choice of a fill value is only a label: the stored numbers are the same in both cases,
    // including those that readers show as missing.
    expect_imports_back("out.nc", in);
  }
}

// The case in which no free value exists. The export still succeeds, but it has to say on standard
// error which real value readers will take for missing.
TEST_F(field_tools, data_holding_every_value_is_told_which_one_reads_as_missing) {
  // Three frames have 51300 cells, too few for the 65536 values, so it takes four. The 2864 cells
  // left over keep what make_input() put there.
  std::string in = make_input(2, 4 * records_per_frame);
  // 4 frames hold 68400 values: make them every int16 value, each at least once.
  for (long k = 0; k < 65536; ++k) {
    // k = 65535, the last value, falls into frame 65535 / 17100 + 1 = 4, within the file.
    const long f = k / (rows * columns) + 1, i = k % (rows * columns) / columns + 1;
    // Runs from -32768 for k = 0 to 32767 for k = 65535.
    set_cell(in, f, i, k % columns + 1, static_cast<std::int16_t>(k - 32768));
  }
  write_file(dir / "in.dat", in);
  const auto r = gridrec({"export", "in.dat", "out.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "holds every 16-bit value; -32768 is the _FillValue")) << r.err;
  EXPECT_TRUE(contains(tool(ncdump, {"-h", "out.nc"}).out, "kap:_FillValue = -32768s ;"));
  // One more than the largest 16-bit integer. It has to be refused as an argument and not wrapped
  // round to -32768.
  const auto bad = gridrec({"export", "in.dat", "x.nc", "--fill-value", "32768"});
  expect_one_error_line(bad, "export", 2, "--fill-value takes an integer from -32768 to 32767");
}

// --- export's metadata: CF times, attributes, names, and a template to look like ----------

class export_metadata : public field_tools {
 protected:
  // The words of `text`, one space apart: CDO pads its columns.
  static std::string words(const std::string& text) {
    // Extraction with >> skips runs of blanks and newlines alike, so dates that CDO spreads over
    // several lines also end up on one.
    std::stringstream in(text);
    std::string out;
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  }
};

// Checks the decoded dates and not just the attributes, with two readers that each have their own
// calendar arithmetic. Frame k is given the time start + (k - 1) * step, and start and step are 0
// and 1 when no option sets them.
TEST_F(export_metadata, time_units_give_cdo_and_xarray_the_dates_of_each_calendar) {
  const std::string in = make_input(8, 3 * records_per_frame);
  write_file(dir / "in.dat", in);
  // The two expectations differ in detail: CDO is asked for dates alone, while the script prints
  // dates with hours and the calendar that xarray found.
  struct time_case {
    std::vector<std::string> options;
    std::string cdo_dates;  // cdo showdate
    std::string xarray;     // the decoded times, and the calendar
  };
  // In the last case the times are -6, 6 and 18 hours from 06:00 on 31 December: midnight and noon
  // of that day, then midnight of 1 January. In the 360-day case, day 29 is 30 January and the
  // next day is 1 February, since there is no 31st. Without --calendar the export is read as
  // "standard".
  const time_case cases[] = {
      {{"--time-units", "days since 2000-01-01"},
       "2000-01-01 2000-01-02 2000-01-03", "2000-01-01T00 2000-01-02T00 2000-01-03T00 standard"},
      // 2000 is a leap year, except in a calendar without leap days.
      {{"--time-units", "days since 2000-02-28", "--calendar", "proleptic_gregorian"},
       "2000-02-28 2000-02-29 2000-03-01", "2000-02-28T00 2000-02-29T00 2000-03-01T00 proleptic_gregorian"},
      {{"--time-units", "days since 2000-02-28", "--calendar", "noleap"},
       "2000-02-28 2000-03-01 2000-03-02", "2000-02-28T00 2000-03-01T00 2000-03-02T00 noleap"},
      // Every month has 30 days.
      {{"--time-units", "days since 2000-01-01", "--calendar", "360_day", "--time-start", "29"},
       "2000-01-30 2000-02-01 2000-02-02", "2000-01-30T00 2000-02-01T00 2000-02-02T00 360_day"},
      // CDO names each date once.
      {{"--time-units", "hours since 1999-12-31 06:00:00", "--time-start", "-6", "--time-step", "12"},
       "1999-12-31 2000-01-01", "1999-12-31T00 1999-12-31T12 2000-01-01T00 standard"},
  };
  for (const time_case& c : cases) {
    SCOPED_TRACE(c.xarray);
    std::vector<std::string> args = {"export", "in.dat", "out.nc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = gridrec(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The frames still count as time steps when they carry real times.
    EXPECT_EQ(cdo_says({"ntime", "out.nc"}), "3");
    EXPECT_EQ(words(cdo_says({"showdate", "out.nc"})), c.cdo_dates);
    EXPECT_EQ(meta({"times", "out.nc"}), c.xarray + "\n");
    const std::string header = tool(ncdump, {"-h", "out.nc"}).out;
    // With time units, the record dimension and its coordinate are called time and not frame, and
    // the coordinate is a double, so that fractions of a unit and negative starts can be stored.
    for (const std::string line : {"time = UNLIMITED ; // (3 currently)", "double time(time) ;",
                                   "short kap(time, row, col) ;", "time:standard_name = \"time\" ;",
                                   "time:axis = \"T\" ;"})
      EXPECT_TRUE(contains(header, line)) << line << " in:\n" << header;
    // Renaming the record dimension must not hide the grid: import is given no hint about the new
    // name.
    expect_imports_back("out.nc", in);
  }
}

// The attribute "comment=one=two" shows that the text is split at the first equals sign, so that a
// value may contain further ones.
TEST_F(export_metadata, attributes_and_a_name_show_in_ncks_and_import_finds_the_variable) {
  const std::string in = make_input(12, 2 * records_per_frame);
  write_file(dir / "in.dat", in);
  const auto r = gridrec({"export", "in.dat", "out.nc", "--name", "tas", "--var-attr", "units=K",
                          "--var-attr", "standard_name=air_temperature", "--var-attr",
                          "long_name=near-surface air temperature", "--attr", "institution=ACME",
                          "--attr", "comment=one=two", "--attr", "history=an earlier step"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A reader from another package than ncdump; -m makes ncks print the metadata of the variables
  // without their data.
  const auto vars = tool(ncks, {"-m", "out.nc"});
  ASSERT_EQ(vars.exit_status, 0) << vars.err;
  for (const std::string line : {"short tas(frame,row,col) ;", "tas:units = \"K\" ;",
                                 "tas:standard_name = \"air_temperature\" ;",
                                 "tas:long_name = \"near-surface air temperature\" ;"})
    EXPECT_TRUE(contains(vars.out, line)) << line << " in:\n" << vars.out;
  // The default name must be gone altogether, including from attributes that could mention the
  // variable.
  EXPECT_FALSE(contains(vars.out, "kap")) << vars.out;
  const std::string globals = tool(ncdump, {"-h", "out.nc"}).out;  // ncks shows a newline apart
  EXPECT_TRUE(contains(globals, ":institution = \"ACME\" ;")) << globals;
  EXPECT_TRUE(contains(globals, ":comment = \"one=two\" ;")) << globals;
  // The given history is the earlier one: this command comes first.
  EXPECT_TRUE(contains(globals, " gridrec export in.dat out.nc --name tas")) << globals;
  // ncdump writes a line break inside an attribute as a backslash and an n, and those two
  // characters are what this literal matches. The quote after the text shows that nothing follows
  // the earlier history.
  EXPECT_TRUE(contains(globals, "\\nan earlier step\" ;")) << globals;
  // The import is not told the variable's name, so it has to find "tas" by type and shape.
  expect_imports_back("out.nc", in);
}

// These arguments are wrong whatever the input holds, so the status is 2 throughout. The input
// itself is good, which leaves the option as the one possible reason for each refusal.
TEST_F(netcdf_bridge, export_refuses_bad_times_names_and_attributes_that_write_nothing) {
  write_file(dir / "in.dat", make_input(2, 2 * records_per_frame));
  write_file(dir / "out.nc", "the previous contents");
  // Includes the old out.nc, which each command in the loop below is told to write.
  const std::vector<std::string> before = entries();
  const std::string days = "days since 2000-01-01";
  struct bad_case {
    std::vector<std::string> options;
    std::string message;
  };
  // A double has about 16 significant digits, so 1e300 + 1 is 1e300 again and the first two frames
  // would share a time. --var-attr stores text, which is why attributes that must be numbers are
  // turned away. "row" and "frame" are taken by the coordinates, while "time" is refused only in
  // combination with --time-units, which creates a variable of that name.
  const bad_case cases[] = {
      {{"--time-units", "days"},                                 "--time-units takes CF time units"},
      {{"--time-units", "months since 2000-01-01"},              "not 'months since 2000-01-01'"},
      {{"--time-units", "days since 2000-13-01"},                "not 'days since 2000-13-01'"},
      {{"--time-units", "days after 2000-01-01"},                "not 'days after"},
      {{"--time-units", days, "--time-step", "0"},               "--time-step 0 gives every frame the same time"},
      {{"--time-units", days, "--time-start", "1e300"},          "frames 1 and 2 get the same time"},
      {{"--time-units", days, "--time-start", "inf"},            "--time-start takes a finite number, not 'inf'"},
      {{"--time-units", days, "--time-step", "1x"},              "--time-step takes a finite number"},
      {{"--time-units", days, "--calendar", "gregorian_proleptic"}, "--calendar takes a CF calendar"},
      {{"--calendar", "noleap"},                                 "--calendar needs --time-units"},
      {{"--time-start", "3"},                                    "--time-start needs --time-units"},
      {{"--var-attr", "_FillValue=3"},                           "give it with --fill-value"},
      {{"--var-attr", "missing_value=3"},                        "missing_value is a number of the variable's type"},
      {{"--var-attr", "scale_factor=2"},                         "scale_factor is a number"},
      {{"--attr", "_NCProperties=x"},                            "begins with '_'"},
      {{"--attr", "a/b=1"},                                      "the name 'a/b' holds '/'"},
      {{"--attr", "=1"},                                         "--attr takes NAME=VALUE, not '=1'"},
      {{"--attr", "units"},                                      "--attr takes NAME=VALUE"},
      {{"--attr", "bad\xff=1"},                                  "is not UTF-8"},
      {{"--name", "row"},                                        "cannot be named 'row'"},
      {{"--name", "frame"},                                      "cannot be named 'frame'"},
      {{"--name", "time", "--time-units", days},                 "cannot be named 'time'"},
      {{"--name", "tas "},                                       "ends in a space"},
      {{"--name", std::string(300, 'k')},                        "longer than netCDF's 256 bytes"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"export", "in.dat", "out.nc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    expect_one_error_line(gridrec(args), "export", 2, c.message);
    EXPECT_EQ(read_file(dir / "out.nc"), "the previous contents");
    EXPECT_EQ(entries(), before);
  }
}

// The path of netCDF users: import a file, blend, export it to look like the original.
TEST_F(export_metadata, like_a_template_copies_its_names_attributes_and_coordinates) {
  // Creates two frames in a 16-bit variable "tas" with float coordinates around it. The
  // missing_value is the first cell of the data, 0 * 7 + 3 = 3, so it is certain to be a value the
  // grids hold.
  meta({"template", path("tpl.nc")});
  const auto i = gridrec({"import", "tpl.nc", "in.dat"});
  ASSERT_EQ(i.exit_status, 0) << i.err;
  // Fatal, because the rest of the test takes in.dat for the template's own stored integers. They
  // must come through without the template's scale_factor applied, or export would later scale
  // them a second time in readers' eyes.
  ASSERT_TRUE(read_file(dir / "in.dat") == records_of_script_grid(2));
  const auto e = gridrec({"export", "in.dat", "out.nc", "--like", "tpl.nc"});
  ASSERT_EQ(e.exit_status, 0) << e.err;
  // The template's missing_value is a value the grids hold: left out, as said.
  EXPECT_EQ(e.err, "gridrec export: tpl.nc's missing_value is left out: it would mask values in.dat holds\n");
  // The script prints a line for each difference, so an exact match of these five lines means that
  // it found none. No time units were given, so "frame" takes the place of the template's time
  // dimension and the template's time variable is not copied.
  EXPECT_EQ(meta({"compare", "tpl.nc", "out.nc"}),
            "dims frame y x\n"
            "variables frame y x lat lon tas\n"
            "tas int16 frame,y,x\n"
            "xarray coordinates frame lat lon x y\n"
            "done\n");
  expect_imports_back("out.nc", read_file(dir / "in.dat"));

  // What is given wins over the template; times and a template go together.
  const auto o = gridrec({"export", "in.dat", "over.nc", "--like", "tpl.nc", "--name", "t2m",
                          "--var-attr", "units=degC", "--attr", "title=a blend",
                          "--time-units", "days since 2000-01-01"});
  ASSERT_EQ(o.exit_status, 0) << o.err;
  // Checks an overridden and an inherited attribute at both levels: units and title come from the
  // command line, standard_name and institution from the template.
  EXPECT_EQ(meta({"read", "over.nc", "t2m", "units", "standard_name", ":title", ":institution"}),
            "units degC\nstandard_name air_temperature\n:title a blend\n:institution somewhere\n");
  EXPECT_TRUE(contains(tool(ncdump, {"-h", "over.nc"}).out, "short t2m(time, y, x) ;"));
  // The template counts its days from 1990, so these dates can only come from --time-units on the
  // command line.
  EXPECT_EQ(words(cdo_says({"showdate", "over.nc"})), "2000-01-01 2000-01-02");
  expect_imports_back("over.nc", read_file(dir / "in.dat"));

  // A missing_value and a valid_max that mask nothing are kept; a valid_range that masks is not.
  meta({"narrow", path("narrow.nc")});
  const auto n = gridrec({"export", "in.dat", "narrow-out.nc", "--like", "narrow.nc"});
  ASSERT_EQ(n.exit_status, 0) << n.err;
  // An exact match: one note for the valid_range of -100 to 100, and none for the two attributes
  // that are harmless for this data.
  EXPECT_EQ(n.err, "gridrec export: narrow.nc's valid_range is left out: it would mask values in.dat holds\n");
  // Compared as printed text from both files, so the test does not have to know which number the
  // script picked as the missing value.
  const std::string kept = meta({"read", "narrow.nc", "tas", "missing_value", "valid_max"});
  EXPECT_EQ(meta({"read", "narrow-out.nc", "tas", "missing_value", "valid_max"}), kept);
  EXPECT_FALSE(contains(tool(ncdump, {"-h", "narrow-out.nc"}).out, "valid_range"));

  // Data holding the template's _FillValue gets a value it lacks, and the note.
  std::string held = read_file(dir / "in.dat");
  // Cuts off "_FillValue " with its 11 characters, which leaves the number and the line break. The
  // script picks the largest value the grids lack. That is 32767, which the formula first reaches
  // at cell 51492, past the 34200 cells of two frames.
  const std::string fill = meta({"read", "tpl.nc", "tas", "_FillValue"}).substr(11);
  // Puts the template's fill value into the first cell, so that following the template would now
  // hide a real value. stoi() stops at the line break that `fill` still carries.
  set_cell(held, 1, 1, 1, static_cast<std::int16_t>(std::stoi(fill)));
  write_file(dir / "held.dat", held);
  const auto h = gridrec({"export", "held.dat", "held.nc", "--like", "tpl.nc"});
  ASSERT_EQ(h.exit_status, 0) << h.err;
  EXPECT_TRUE(contains(h.err, "tpl.nc's _FillValue is left out: it is a value held.dat holds\n")) << h.err;
  const std::string chosen = meta({"read", "held.nc", "tas", "_FillValue"});
  // `chosen` ends in a line break as well, so both sides have the same form and the comparison can
  // only differ in the number.
  EXPECT_NE(chosen, "_FillValue " + fill) << chosen;
  // Replacing the fill value must not touch the cell that holds the old one.
  expect_imports_back("held.nc", held);
}

// A template's attributes that name variables: its grid mapping is copied, and the names of
// what is not copied (bounds, cell measures, the template's time) are dropped, each with a note.
TEST_F(export_metadata, like_a_template_copies_its_grid_mapping_and_drops_references_to_nothing) {
  // The same two grids as in the template, made directly, so this test does not depend on an
  // import.
  write_file(dir / "in.dat", records_of_script_grid(2));
  const std::string time_units = "days since 2000-01-01";
  // The fields from `coordinates` to `xarray` are pieces of the script's output, while
  // `mapping_note` is an extra line on standard error, empty when none is expected.
  struct reference_case {
    std::string grid_mapping;
    std::vector<std::string> options;
    std::string coordinates;     // of tas, in the export
    std::string kept_mapping;    // tas's grid_mapping, in the export
    std::string xarray;          // the coordinates xarray decodes
    std::string mapping_note;    // on a coordinate of the mapping the export lacks
  };
  // The template's tas names "time lat lon" as its coordinates. Export has a variable called time
  // only with --time-units, so in the other cases that name has to go. In the form "crs: lat lon
  // height" the names after the colon are coordinates of the mapping. height does not exist, so it
  // alone is dropped and the mapping stays.
  const reference_case cases[] = {
      {"crs", {}, "lat lon", "crs", "frame lat lon x y", ""},
      {"crs", {"--time-units", time_units}, "time lat lon", "crs", "lat lon time x y", ""},
      {"crs: lat lon", {}, "lat lon", "crs: lat lon", "frame lat lon x y", ""},
      {"crs: lat lon height", {}, "lat lon", "crs: lat lon", "frame lat lon x y",
       "tpl.nc's grid_mapping of tas loses height: out.nc has no variable height"},
  };
  for (const reference_case& c : cases) {
    SCOPED_TRACE(c.grid_mapping + (c.options.empty() ? "" : ", with times"));
    // Rewrites the template for each case with another grid_mapping text; out.nc is replaced along
    // with it by the export.
    meta({"mapping", path("tpl.nc"), c.grid_mapping});
    std::vector<std::string> args = {"export", "in.dat", "out.nc", "--like", "tpl.nc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto e = gridrec(args);
    ASSERT_EQ(e.exit_status, 0) << e.err;
    // The script would print a "dangling" line for each name that leads nowhere, so the exact
    // match also rules those out. The 7 is the value stored in the scalar crs, which has to be
    // copied along with its attributes.
    EXPECT_EQ(meta({"references", "tpl.nc", "out.nc"}),
              "crs int32 () 7 same attributes\n"
              "coordinates " + c.coordinates + "\n"
              "grid_mapping " + c.kept_mapping + "\n"
              "cell_measures -\n"
              "ancillary_variables -\n"
              "lat bounds -\n"
              "xarray coordinates " + c.xarray + "\n");
    // These four are expected in each case, as the template refers to the same absent variables
    // each time; the lines that depend on the case are added below.
    std::vector<std::string> notes = {
        "tpl.nc's missing_value is left out: it would mask values in.dat holds",
        "tpl.nc's cell_measures of tas is left out: out.nc has no variable cell_area",
        "tpl.nc's ancillary_variables of tas is left out: out.nc has no variable tas_status",
        "tpl.nc's bounds of lat is left out: out.nc has no variable lat_bnds"};
    // With time units the name stays valid, and a note about it would be wrong.
    if (c.options.empty()) notes.push_back("tpl.nc's coordinates of tas loses time: out.nc has no variable time");
    if (!c.mapping_note.empty()) notes.push_back(c.mapping_note);
    // Each note is looked for by itself, so the order in which export reports them is left open.
    for (const std::string& n : notes)
      EXPECT_TRUE(contains(e.err, "gridrec export: " + n + "\n")) << n << " in:\n" << e.err;
    // Counting the lines rules out further notes: five in the first and third case, four with
    // times and six with the unknown height.
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), static_cast<long>(notes.size())) << e.err;
    // What is left out concerns attributes, so the grids have to come back unchanged in spite of
    // the notes.
    expect_imports_back("out.nc", read_file(dir / "in.dat"));
  }
}

// A template is read before anything is written, so a bad one must leave the old output as it was,
// with one line saying why. The same template kinds are used again at the end, where they can be
// followed.
TEST_F(netcdf_bridge, export_refuses_a_template_it_cannot_follow_in_one_line) {
  for (const char* kind : {"shape", "huge", "many", "two", "classic", "reserved"})
    meta({kind, path(std::string(kind) + ".nc")});
  // A classic file cut short: its header places data past its end.
  const std::string classic = read_file(dir / "classic.nc");
  // The first half still contains the header, so the file is recognised as netCDF and the fault
  // shows only when the data it promises are compared with what is there.
  write_file(dir / "cut.nc", classic.substr(0, classic.size() / 2));
  write_file(dir / "text.nc", "not a netCDF file\n");
  write_file(dir / "in.dat", records_of_script_grid(2));
  write_file(dir / "out.nc", "the previous contents");
  // Taken once the templates, the input and the old output have been written.
  const std::vector<std::string> before = entries();
  struct bad_case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // The tas variable has seven attributes of its own, so 1001 more give the 1008 in the message,
  // above the limit of 1000. The big attribute has 2 MiB against a limit of 1 MiB. "_NCProperties"
  // is allowed in a classic file but reserved in netCDF-4, so the template can be read and still
  // not be followed. Using out.nc as its own template is refused as a matter of arguments, with
  // status 2.
  const bad_case cases[] = {
      {{"--like", "shape.nc"},   4, "shape.nc: no variable is shaped (..., 1425, 12)"},
      {{"--like", "huge.nc"},    4, "huge.nc: attribute 'big' of the file is longer than export's limit of 1 MiB"},
      {{"--like", "many.nc"},    4, "many.nc: variable 'tas' has 1008 attributes, more than export's 1000"},
      {{"--like", "two.nc"},     4, "two.nc: 2 variables are shaped (..., 1425, 12) (tas, pr): name the one to follow with --name"},
      {{"--like", "cut.nc"},     4, "cut.nc: "},
      {{"--like", "reserved.nc"}, 4, "reserved.nc: its attribute '_NCProperties' cannot be written to a netCDF-4 file"},
      {{"--like", "text.nc"},    4, "text.nc: not a netCDF file"},
      {{"--like", "in.dat"},     4, "in.dat: not a netCDF file"},
      {{"--like", "missing.nc"}, 3, "cannot read missing.nc: No such file or directory"},
      {{"--like", "."},          2, ". is not a regular file"},
      {{"--like", "-"},          2, "--like reads a regular file, not standard input"},
      {{"--like", "out.nc"},     2, "out.nc is the input out.nc"},
      // lat(y, x) is a coordinate to copy, so its name is taken.
      {{"--like", "classic.nc", "--name", "lat"}, 2, "cannot be named 'lat'"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"export", "in.dat", "out.nc"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The input in.dat fits in each case, so the message must come from the template or from the
    // name chosen.
    expect_one_error_line(gridrec(args), "export", c.status, c.message);
    EXPECT_EQ(read_file(dir / "out.nc"), "the previous contents");
    EXPECT_EQ(entries(), before);
  }
  // The same classic template whole is followed, and --name picks one of two.
  const auto whole = gridrec({"export", "in.dat", "out.nc", "--like", "classic.nc"});
  // Shows that the refusals of cut.nc and of the name "lat" were not aimed at the classic format
  // itself.
  EXPECT_EQ(whole.exit_status, 0) << whole.err;
  // With a template, --name does two things: it selects which of the variables to follow and names
  // the one in the export.
  const auto named = gridrec({"export", "in.dat", "pr.nc", "--like", "two.nc", "--name", "pr"});
  EXPECT_EQ(named.exit_status, 0) << named.err;
  // The dimensions y and x keep the template's names, while the record dimension is "frame"
  // because no time units were given.
  EXPECT_TRUE(contains(tool(ncdump, {"-h", "pr.nc"}).out, "short pr(frame, y, x) ;"));
}
