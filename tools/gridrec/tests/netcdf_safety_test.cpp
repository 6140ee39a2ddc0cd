// gridrec import and export on files and faults that no honest run meets: crafted and cut
// netCDF files, a library that crashes, aborts or loops, a full disk, stopping signals, a
// helper that cannot load. Each ends by itself with one line and a status, writes no output
// and leaves no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gridrec_run.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gridrec_test::contains;
using testsupport::make_input;
using testsupport::read_file;
using testsupport::run_options;
using testsupport::run_result;
using testsupport::write_file;

// An absolute path, since SetUp tests it with access(), which does no search of PATH, before it
// runs the interpreter.
constexpr const char* python = "/usr/bin/python3";
// The size of one frame in a record file. It has to equal FRAME in the script below, 1425 * 12 * 2
// = 34200 bytes: the test of cut files expects a crafted file of 3 frames to import as 3 *
// frame_bytes.
constexpr std::uint64_t frame_bytes = blend::geometry::records_per_frame * blend::geometry::record_bytes;

// Makes the crafted files: classic headers written byte by byte, HDF5 files with h5py, sound
// files with the netCDF4 module.
constexpr const char* crafted_script = R"PY(
import sys
import numpy as np

ROWS, COLS = 1425, 12
FRAME = ROWS * COLS * 2

def classic(path, version=1, numrecs=2, records_present=None, dim_names=("time", "y", "x"),
            var_name="kap", frame_len=0):
    """A classic file with kap(time, y, x) of shorts; time is the record dimension unless
    frame_len gives it a fixed length."""
    w = 8 if version == 5 else 4
    def n(x):
        return (x & ((1 << (8 * w)) - 1)).to_bytes(w, "big")
    def name(s):
        b = s.encode()
        return n(len(b)) + b + b"\0" * (-len(b) % 4)
    def tag(t):
        return t.to_bytes(4, "big")
    dims = tag(10) + n(3) + name(dim_names[0]) + n(frame_len) + name(dim_names[1]) + n(ROWS) \
        + name(dim_names[2]) + n(COLS)
    absent = b"\0" * (2 * w)
    begin_width = 4 if version == 1 else 8
    def header(begin):
        var = name(var_name) + n(3) + n(0) + n(1) + n(2) + absent + tag(3) + n(FRAME) \
            + begin.to_bytes(begin_width, "big")
        return b"CDF" + bytes([version]) + n(numrecs) + dims + absent + tag(11) + n(1) + var
    head = header(0)
    head = header(len(head))
    present = numrecs if records_present is None else records_present
    if frame_len:
        present = frame_len if records_present is None else records_present
    data = (np.arange(present * ROWS * COLS) % 30000).astype(">i2").tobytes()
    with open(path, "wb") as f:
        f.write(head + data)

def sound(path, fmt, frames=3):
    import netCDF4
    ds = netCDF4.Dataset(path, "w", format=fmt)
    ds.createDimension("time", None)
    ds.createDimension("y", ROWS)
    ds.createDimension("x", COLS)
    v = ds.createVariable("kap", "i2", ("time", "y", "x"))
    v[0:frames] = (np.arange(frames * ROWS * COLS) % 30000).astype("i2").reshape(frames, ROWS, COLS)
    ds.close()

def grid(frames):
    return (np.arange(frames * ROWS * COLS) % 30000).astype("<i2").reshape(frames, ROWS, COLS)

def hdf5(path, kind, other):
    import h5py
    if kind == "h5_long_name":
        with h5py.File(path, "w") as f:
            f.create_dataset("k" * 5000, data=grid(2))
    elif kind == "h5_external":
        with open(other, "wb") as g:
            g.write(b"SECRET!!" * (2 * FRAME // 8))
        with h5py.File(path, "w") as f:
            f.create_dataset("kap", shape=(2, ROWS, COLS), dtype="<i2",
                             external=[(other, 0, h5py.h5f.UNLIMITED)])
    elif kind == "h5_virtual":
        with h5py.File(other, "w") as g:
            g.create_dataset("kap", data=grid(2))
        layout = h5py.VirtualLayout(shape=(2, ROWS, COLS), dtype="<i2")
        layout[:] = h5py.VirtualSource(other, "kap", shape=(2, ROWS, COLS))
        with h5py.File(path, "w", libver="latest") as f:
            f.create_virtual_dataset("kap", layout)
    elif kind == "h5_external_link":
        with h5py.File(other, "w") as g:
            g.create_dataset("kap", data=grid(2))
        with h5py.File(path, "w") as f:
            f["kap"] = h5py.ExternalLink(other, "/kap")
    elif kind == "h5_cycle":
        with h5py.File(path, "w") as f:
            f.create_dataset("kap", data=grid(2))
            f.create_group("g")["back"] = f["/"]
    elif kind == "h5_external_lat":  # a coordinate a template would copy, kept in another file
        with open(other, "wb") as g:
            g.write(b"SECRET!!" * (ROWS * COLS * 4 // 8))
        with h5py.File(path, "w") as f:
            f.create_dataset("kap", data=grid(2))
            f.create_dataset("lat", shape=(ROWS, COLS), dtype="<f4",
                             external=[(other, 0, h5py.h5f.UNLIMITED)])
    elif kind == "h5_unwritten":
        with h5py.File(path, "w") as f:
            f.create_dataset("kap", shape=(10**9, ROWS, COLS), maxshape=(None, ROWS, COLS),
                             chunks=(1, ROWS, COLS), dtype="<i2")
    elif kind == "nc4_partly_written":
        import netCDF4
        ds = netCDF4.Dataset(path, "w")
        ds.createDimension("time", None)
        ds.createDimension("y", ROWS)
        ds.createDimension("x", COLS)
        v = ds.createVariable("kap", "i2", ("time", "y", "x"))
        v[0:2] = grid(2)
        v[5] = grid(1)[0]
        ds.close()

kind, path = sys.argv[1], sys.argv[2]
other = sys.argv[3] if len(sys.argv) > 3 else ""
if kind == "classic_long_var":
    classic(path, var_name="k" * 5000)
elif kind == "classic_long_dim":
    classic(path, dim_names=("time", "y" * 300, "x"))
elif kind == "classic_count_huge":
    classic(path, numrecs=0x7FFFFFFF, records_present=1)
elif kind == "classic_count_streaming":
    classic(path, numrecs=0xFFFFFFFF, records_present=1)
elif kind == "cdf5_count_negative":
    classic(path, version=5, numrecs=-5, records_present=1)
elif kind == "classic_fixed_huge":
    classic(path, frame_len=10**9, records_present=1, version=2)
elif kind == "classic_frames":
    classic(path, numrecs=int(other))
elif kind.startswith("sound_"):
    sound(path, kind[len("sound_"):])
else:
    hdf5(path, kind, other)
)PY";

// A tmpfs of `size` mounted for a test, or the reason it cannot be.
struct tmpfs_mount {
  // The mount point while the tmpfs is mounted, and empty when the mount failed; the destructor
  // goes by this alone.
  fs::path where;
  // Empty when the mount worked. A test checks it right after construction and skips with this
  // text, because mount() needs privileges that a normal user or a container often lacks.
  std::string refusal;
  // Creates the directory if need be and mounts on it. A refused mount does not throw: the
  // directory stays as a plain one on the surrounding disk, so a test that went on regardless
  // would have no size limit at all.
  tmpfs_mount(const fs::path& at, const std::string& size) : where(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      refusal = std::string("mounting a tmpfs is not allowed here (") + std::strerror(errno) + ")";
      where.clear();
    }
  }
  // A copy would hold the same mount point and unmount it a second time.
  tmpfs_mount(const tmpfs_mount&) = delete;
  tmpfs_mount& operator=(const tmpfs_mount&) = delete;
  // MNT_DETACH takes the mount out of the tree even if something still has it open. The object is
  // a local of the test body, so this runs before TearDown, whose remove_all could not delete a
  // directory that is still a mount point.
  ~tmpfs_mount() {
    if (!where.empty()) ::umount2(where.c_str(), MNT_DETACH);
  }
};

// Gives each test a scratch directory of its own with the crafting script in it. craft makes an
// input there, gridrec runs the program with that directory as its place of work, which is why the
// tests name files relative to it, and temporaries looks for what the run left behind.
class netcdf_safety : public ::testing::Test {
 protected:
  // Stays empty until SetUp has found the Python modules. googletest calls TearDown after a
  // skipped SetUp too, and there the empty path means there is nothing to remove.
  fs::path dir;

  // Probes by importing the modules in a real interpreter, since their being installed cannot be
  // told from the path of python3. The directory is made only after the probe, so a skipped test
  // leaves none.
  void SetUp() override {
    run_options probe;
    probe.program = python;
    probe.args = {"-c", "import netCDF4, h5py, numpy"};
    probe.timeout_seconds = 60;
    // The access() check comes first and cuts the condition short, so run_program is not asked to
    // start an interpreter that does not exist.
    if (::access(python, X_OK) != 0 || testsupport::run_program(probe).exit_status != 0)
      GTEST_SKIP() << "the netCDF4 and h5py modules of " << python
                   << " (python3-netcdf4, python3-h5py) are not installed";
    dir = testsupport::make_test_dir("netcdf_safety");
    fs::permissions(dir, fs::perms::all);  // the unprivileged runs create files here
    write_file(dir / "crafted.py", crafted_script);
  }
  // A failed test keeps its directory, with the crafted inputs and the script, so that the failing
  // command can be run again by hand.
  void TearDown() override {
    if (dir.empty()) return;
    if (HasFailure()) std::cerr << "test files kept in " << dir << "\n";
    else fs::remove_all(dir);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Runs crafted.py to make the file `name` of the given kind. `other` is the script's third
  // argument and depends on the kind: the path of the second file for external, virtual and linked
  // data, or the number of frames for classic_frames. The remaining kinds ignore it. ASSERT_EQ
  // returns from craft only; the calling test records the failure and carries on.
  void craft(const std::string& kind, const std::string& name, const std::string& other = "") {
    run_options o;
    o.program = python;
    o.args = {path("crafted.py"), kind, path(name)};
    if (!other.empty()) o.args.push_back(other);
    o.cwd = dir;
    o.timeout_seconds = 120;
    const run_result r = testsupport::run_program(o);
    ASSERT_EQ(r.exit_status, 0) << kind << ": " << r.err;
  }

  // Runs gridrec. A sanitized helper leaves faults to their signal, and ends by SIGABRT when the
  // sanitizer itself catches the library at fault, as a released helper would end by the fault;
  // a preloaded shim needs the sanitizer's check of the library order off.
  run_result gridrec(const std::vector<std::string>& args, run_options o = {}) const {
    // A limit of 300 s is taken to mean that the caller set none, and becomes 60 s. A caller that
    // asks for exactly 300 therefore gets 60 as well; any other value is kept.
    if (o.timeout_seconds == 300) o.timeout_seconds = 60;
    // Added behind the caller's own variables, so a test can set LD_PRELOAD and still get these
    // options. Leak detection is off because its report would add lines to the error output and
    // change the exit status, both of which the tests compare.
    o.env.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:abort_on_error=1:"
                    "verify_asan_link_order=0:detect_leaks=0");
    return gridrec_test::gridrec(args, dir, std::move(o));
  }

  // Names in the test directory that hold ".gridrec-": temporary files left behind.
  std::vector<std::string> temporaries(const fs::path& where = {}) const {
    std::vector<std::string> found;
    // Looks at one directory without descending. Files left in a subdirectory are not seen from
    // here, so the tests that write into "small" check that directory with is_empty instead.
    for (const auto& e : fs::directory_iterator(where.empty() ? dir : where))
      if (contains(e.path().filename().string(), ".gridrec-")) found.push_back(e.path().filename());
    return found;
  }
};

// --- import: files that make the library itself fail ------------------------------------------

// Found by the mutation run below (see tests/data/README.md): the library crashes or loops on
// them, and gridrec turns that into one line and status 4.
TEST_F(netcdf_safety, files_that_crash_or_hang_the_library_end_in_one_line) {
  // `ends` is the cause in brackets that closes the error line: the name of the signal that ended
  // the helper, or the time without progress.
  struct known {
    const char* name;
    const char* ends;
  };
#ifdef GRIDBLEND_SANITIZED
  // The sanitizer sees the library's overlapping copy before it faults, and aborts.
  constexpr const char* crash = "(Aborted)";
#else
  constexpr const char* crash = "(Segmentation fault)";
#endif
  // The "2 s" in the loop cases is the value passed as --timeout below; change the two together.
  for (const known& k : {known{"hdf5_crash_1.nc", crash},
                         known{"hdf5_loop_1.nc", "(no progress in 2 s)"},
                         known{"hdf5_loop_2.nc", "(no progress in 2 s)"},
                         known{"hdf5_loop_3.nc", "(no progress in 2 s)"},
                         known{"hdf5_loop_4.nc", "(no progress in 2 s)"}}) {
    SCOPED_TRACE(k.name);
    run_options gunzip;
    gunzip.program = "/bin/gzip";
    // The files are stored compressed. gzip -dc writes the plain bytes to its standard output,
    // which run_program collects in file.out, and from there they go to the scratch directory
    // under their own name.
    gunzip.args = {"-dc", std::string(GRIDREC_TEST_DATA "/") + k.name + ".gz"};
    gunzip.timeout_seconds = 30;
    const run_result file = testsupport::run_program(gunzip);
    ASSERT_EQ(file.exit_status, 0) << file.err;
    write_file(dir / k.name, file.out);
    run_options o;
    // Far above the 2 s that gridrec is given for its helper. If gridrec failed to stop a looping
    // helper, this outer limit would end the run and the status check would fail, instead of the
    // test hanging.
    o.timeout_seconds = 30;
    const run_result r = gridrec({"import", k.name, "out.dat", "--timeout", "2"}, o);
    EXPECT_EQ(r.exit_status, 4) << r.term_signal << r.err;
    // Compares the whole error output, not a part of it, so an extra line from the library, the
    // loader or the helper fails the test too.
    EXPECT_EQ(r.err, "gridrec import: " + std::string(k.name) +
                         ": the netCDF library failed on this file; nothing was written " + k.ends + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// --- import: crafted files ------------------------------------------------------------------

TEST_F(netcdf_safety, import_refuses_crafted_files_at_once_with_one_line) {
  struct crafted {
    const char* kind;
    int status;
    const char* says;
  };
  // The claims are far larger than the files. classic_count_huge says 2147483647 records and holds
  // one. h5_unwritten claims 10^9 frames of 34200 bytes, some 34 TB, without a single chunk
  // stored. nc4_partly_written writes frames 0, 1 and 5, which stretches the time dimension to 6
  // and leaves chunks 2, 3 and 4 missing: "3 of its 6".
  const crafted cases[] = {
      {"classic_long_var", 4, "a variable name of 5000 bytes is longer than netCDF allows (256)"},
      {"classic_long_dim", 4, "a dimension name of 300 bytes is longer than netCDF allows (256)"},
      {"classic_count_huge", 4, "cut short"},
      {"classic_count_streaming", 4, "the record count is not set"},
      {"cdf5_count_negative", 4, "the record count is negative"},
      {"classic_fixed_huge", 4, "cut short"},
      {"h5_long_name", 4, "a name of 5000 bytes is longer than netCDF allows (256)"},
      {"h5_external", 4, "keeps its values in an external file"},
      {"h5_virtual", 4, "keeps its values in other files (virtual storage)"},
      {"h5_external_link", 4, "links to an object in another file"},
      {"h5_cycle", 4, "its groups form a cycle"},
      {"h5_unwritten", 4, "has 1000000000 of its 1000000000 chunks never written"},
      {"nc4_partly_written", 4, "has 3 of its 6 chunks never written"},
  };
  for (const crafted& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string in = std::string(c.kind) + ".nc";
    // Each kind gets its own second file name, though only the kinds with data elsewhere create
    // it. The path is absolute, so the link stored in the crafted file does not depend on where
    // the reader runs.
    craft(c.kind, in, path(std::string(c.kind) + ".other"));
    const auto start = std::chrono::steady_clock::now();
    const run_result r = gridrec({"import", in, "out.dat"});
    // Shows that the refusal comes from comparing the claims with the file, not from working
    // through them: going over the frames that h5_unwritten or classic_fixed_huge announce would
    // take far longer. The bound lies below the 60 s limit of the run, so a slow refusal is told
    // apart from one that was stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.exit_status, c.status) << r.term_signal << r.err;
    gridrec_test::expect_one_error_line(r, "import", std::string(in) + ": " , c.kind);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // The external file's bytes never reach an output, whatever the file claims.
  EXPECT_FALSE(contains(read_file(dir / "h5_external.nc"), "SECRET")) << "the fixture stores its data inside";
}

// export --like reads its template with import's checks and in the same helper: what import
// refuses, or what brings the library down, gives one line and writes nothing.
TEST_F(netcdf_safety, export_follows_no_template_that_import_refuses) {
  // One sound frame of input, so that what fails in the runs below is the template and not the
  // data to export.
  write_file(dir / "in.dat", make_input(7, blend::geometry::records_per_frame));
  struct crafted {
    const char* kind;
    const char* says;
  };
  // There is no status column because each of these has to end with 4. In h5_external_lat the
  // variable kap is sound and only the coordinate lat is kept elsewhere, so the checks have to
  // cover more than the data variable.
  const crafted cases[] = {
      {"classic_long_var", "a variable name of 5000 bytes is longer than netCDF allows (256)"},
      {"classic_count_huge", "cut short"},
      {"classic_count_streaming", "the record count is not set"},
      {"cdf5_count_negative", "the record count is negative"},
      {"h5_long_name", "a name of 5000 bytes is longer than netCDF allows (256)"},
      {"h5_external_link", "links to an object in another file"},
      {"h5_cycle", "its groups form a cycle"},
      {"h5_external_lat", "variable 'lat' keeps its values in an external file"},
  };
  for (const crafted& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string like = std::string(c.kind) + ".nc";
    craft(c.kind, like, path(std::string(c.kind) + ".other"));
    const run_result r = gridrec({"export", "in.dat", "out.nc", "--like", like});
    EXPECT_EQ(r.exit_status, 4) << r.term_signal << r.err;
    // The line has to name the template. Blaming out.nc or in.dat would send the user to the wrong
    // file.
    gridrec_test::expect_one_error_line(r, "export", like + ": ", c.kind);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.nc"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
#ifdef GRIDBLEND_SANITIZED
  constexpr const char* crash = "(Aborted)";
#else
  constexpr const char* crash = "(Segmentation fault)";
#endif
  for (const auto& [name, ends] : {std::pair{"hdf5_crash_1.nc", crash},
                                   std::pair{"hdf5_loop_1.nc", "(no progress in 2 s)"}}) {
    SCOPED_TRACE(name);
    run_options gunzip;
    gunzip.program = "/bin/gzip";
    gunzip.args = {"-dc", std::string(GRIDREC_TEST_DATA "/") + name + ".gz"};
    gunzip.timeout_seconds = 30;
    const run_result file = testsupport::run_program(gunzip);
    ASSERT_EQ(file.exit_status, 0) << file.err;
    write_file(dir / name, file.out);
    run_options o;
    o.timeout_seconds = 30;
    // Here the same stored files act as template. --timeout 2 sets the "2 s" expected in the
    // message, and the 30 s of the run are only the outer stop.
    const run_result r = gridrec({"export", "in.dat", "out.nc", "--like", name, "--timeout", "2"}, o);
    EXPECT_EQ(r.exit_status, 4) << r.term_signal << r.err;
    EXPECT_EQ(r.err, "gridrec export: " + std::string(name) +
                         ": the netCDF library failed on this file; nothing was written " + ends + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.nc"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// Opening a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so a gridrec
// that opened or read first and checked later would run into the 20 s limit.
TEST_F(netcdf_safety, import_refuses_what_is_not_a_regular_file_without_waiting) {
  ASSERT_EQ(::mkfifo(path("no-writer.fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.nc");
  write_file(dir / "text.nc", "netcdf kap { dimensions: frame = 1 ; }\n");
  struct refused {
    const char* in;
    int status;
    const char* says;
  };
  // The status tells three causes apart: 2 for a path that is not a regular file, 4 for a regular
  // file with the wrong content, 3 for one that the system cannot open.
  for (const refused& c : {refused{"no-writer.fifo", 2, "no-writer.fifo is not a regular file"},
                           refused{"folder.nc", 2, "folder.nc is not a regular file"},
                           refused{"/dev/zero", 2, "/dev/zero is not a regular file"},
                           refused{"text.nc", 4, "text.nc: not a netCDF file"},
                           refused{"missing.nc", 3, "cannot read missing.nc: No such file"}}) {
    SCOPED_TRACE(c.in);
    run_options o;
    o.timeout_seconds = 20;
    const run_result r = gridrec({"import", c.in, "out.dat"}, o);
    EXPECT_EQ(r.exit_status, c.status) << r.term_signal << r.err;
    gridrec_test::expect_one_error_line(r, "import", c.says);
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(netcdf_safety, import_refuses_classic_files_cut_after_their_header) {
  for (const char* format : {"NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA"}) {
    SCOPED_TRACE(format);
    craft(std::string("sound_") + format, "whole.nc");
    // The uncut file has to import first. Only then does a refusal below come from the cut and not
    // from the way the file was made.
    run_result r = gridrec({"import", "whole.nc", "whole.dat"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / "whole.dat"), 3 * frame_bytes);
    // Each cut is a prefix of these bytes, written afresh. The data is 3 * 34200 = 102600 bytes,
    // so the cuts range from nearly all of it missing, over half of the last frame, down to a
    // single value (2 bytes) and half a value (1 byte).
    const std::string whole = read_file(dir / "whole.nc");
    // Every cut lies past the header (a few hundred bytes) and before the last byte of data.
    for (std::size_t cut : {std::size_t{1000}, whole.size() / 2, whole.size() - frame_bytes / 2,
                            whole.size() - 2, whole.size() - 1}) {
      SCOPED_TRACE(cut);
      write_file(dir / "cut.nc", whole.substr(0, cut));
      r = gridrec({"import", "cut.nc", "out.dat"});
      EXPECT_EQ(r.exit_status, 4) << r.err;
      gridrec_test::expect_one_error_line(r, "import", "cut short");
      EXPECT_FALSE(fs::exists(dir / "out.dat"));
    }
    // Without this, the size check of the next format could pass on the file left by this one.
    fs::remove(dir / "whole.dat");
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(netcdf_safety, import_refuses_more_frames_than_the_disk_can_hold) {
  // The object needs a name: an unnamed temporary would unmount at the end of the statement, and
  // the output would then land on the ordinary disk.
  const tmpfs_mount small(dir / "small", "1m");
  if (!small.refusal.empty()) GTEST_SKIP() << small.refusal;
  craft("classic_frames", "many.nc", "100");  // 100 frames, 3.4 MB of records, all present
  const run_result r = gridrec({"import", "many.nc", "small/out.dat"});
  EXPECT_EQ(r.exit_status, 3) << r.err;
  // 100 frames are 100 * 34200 = 3420000 bytes, or 3.26 MiB, shown as 3. The line gives both
  // sizes, so the space is compared before the records are written, not found out by a failing
  // write.
  gridrec_test::expect_one_error_line(r, "import", "cannot write small/out.dat: 100 frames take 3 MiB, and the file system has 1 MiB free");
  // Covers the output and a temporary file beside it in one check; temporaries() looks at the
  // scratch directory itself and not in here.
  EXPECT_TRUE(fs::is_empty(dir / "small"));
}

// --- the library's own faults -----------------------------------------------------------------

TEST_F(netcdf_safety, a_crash_an_abort_or_a_loop_in_the_library_becomes_one_line) {
  write_file(dir / "in.dat", make_input(7, 40 * blend::geometry::records_per_frame));
  // Made without the shim, so the file is sound. It serves below both as the input of import and
  // as the template of export, and each failure there is the shim's doing.
  run_result r = gridrec({"export", "in.dat", "good.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct fault {
    const char* command;
    const char* fault;
    const char* at;
    int status;
    const char* says;
  };
  const std::string import_line = "gridrec import: good.nc: the netCDF library failed on this file; nothing was written";
  const std::string export_line = "gridrec export: cannot write out.nc: the netCDF library failed";
  // Statuses follow the side that failed: 4 when the library fell over a file it was reading, 3
  // when it fell over the output. "fortify" is expected as "(Aborted)" because __chk_fail ends the
  // process through abort().
  const fault cases[] = {
      {"import", "segv", "open", 4, "(Segmentation fault)"},
      {"import", "abort", "read", 4, "(Aborted)"},
      {"import", "fortify", "open", 4, "(Aborted)"},
      {"import", "stall", "read", 4, "(no progress in 2 s)"},
      {"export", "segv", "write", 3, "(Segmentation fault)"},
      {"export", "fortify", "write", 3, "(Aborted)"},
      {"export", "stall", "write", 3, "(no progress in 2 s)"},
      // Export opens a file only to follow a template, which is as untrusted as an import's.
      {"export", "segv", "open", 4, "(Segmentation fault)"},
      {"export", "stall", "open", 4, "(no progress in 2 s)"},
  };
  const std::string template_line =
      "gridrec export: good.nc: the netCDF library failed on this file; nothing was written";
  for (const fault& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.fault + " at " + c.at);
    run_options o;
    // The variables are set for gridrec and reach the helper by inheritance. The shim compares
    // GRIDREC_TEST_FAULT_AT with the name of each call it wraps, so with "read" the open still
    // goes through to the real library.
    o.env = {std::string("LD_PRELOAD=") + GRIDREC_NETCDF_FAULT_SHIM,
             std::string("GRIDREC_TEST_FAULT=") + c.fault, std::string("GRIDREC_TEST_FAULT_AT=") + c.at};
    o.timeout_seconds = 30;
    const bool importing = std::string(c.command) == "import";
    // An export reaches nc_open only with a template, so the "open" cases need --like for the
    // fault to strike.
    const bool like = !importing && std::string(c.at) == "open";
    std::vector<std::string> args = {c.command, importing ? "good.nc" : "in.dat",
                                     importing ? "out.dat" : "out.nc", "--timeout", "2"};
    if (like) args.insert(args.end(), {"--like", "good.nc"});
    r = gridrec(args, o);
    EXPECT_EQ(r.exit_status, c.status) << r.term_signal << r.err;
    // Three beginnings are possible: the imported file, the template, or the output that could not
    // be written. The whole text is compared, cause and line end included.
    EXPECT_EQ(r.err, (importing ? import_line : like ? template_line : export_line) + " " + c.says + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    EXPECT_FALSE(fs::exists(dir / "out.nc"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// The library's codes: negative ones and positive ones that are no failure of the system are
// its verdict on the file (status 4); a failed read of the system is status 3.
TEST_F(netcdf_safety, library_failures_get_a_status_by_their_cause) {
  write_file(dir / "in.dat", make_input(7, 2 * blend::geometry::records_per_frame));
  ASSERT_EQ(gridrec({"export", "in.dat", "good.nc"}).exit_status, 0);
  struct code_case {
    const char* fault;
    const char* at;
    int status;
    const char* says;
  };
  // The shim passes what follows "return:" through atoi and gives it back without running the
  // call: "return:-51" makes nc_open return -51. The positive codes 7 and 5 show that the sign
  // alone does not decide; 5 counts as a system error and gets 3, while 7 stays a verdict on the
  // file.
  for (const code_case& c : {code_case{"return:-51", "open", 4, "good.nc: not a netCDF file or no suitable variable (NetCDF: Unknown file format)"},
                             code_case{"return:7", "open", 4, "good.nc: not a netCDF file or no suitable variable (error 7 of the netCDF library)"},
                             code_case{"return:-101", "read", 4, "good.nc: not a netCDF file or no suitable variable (NetCDF: HDF error)"},
                             code_case{"return:5", "read", 3, "cannot read good.nc: Input/output error"}}) {
    SCOPED_TRACE(std::string(c.fault) + " at " + c.at);
    run_options o;
    o.env = {std::string("LD_PRELOAD=") + GRIDREC_NETCDF_FAULT_SHIM,
             std::string("GRIDREC_TEST_FAULT=") + c.fault, std::string("GRIDREC_TEST_FAULT_AT=") + c.at};
    const run_result r = gridrec({"import", "good.nc", "out.dat"}, o);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    gridrec_test::expect_one_error_line(r, "import", c.says);
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(netcdf_safety, a_helper_that_cannot_load_is_named_in_one_line) {
  // An empty file in place of the netCDF library: the loader cannot map it, as under a small
  // ulimit -v.
  const fs::path helper = fs::path(GRIDREC_BINARY).parent_path() / "gridrec-netcdf";
  run_options ldd;
  ldd.program = "/usr/bin/ldd";
  ldd.args = {helper.string()};
  ldd.timeout_seconds = 60;
  const run_result libs = testsupport::run_program(ldd);
  const std::size_t at = libs.out.find("libnetcdf.so");
  ASSERT_NE(at, std::string::npos) << libs.out;
  // ldd prints the name the loader looks for, then a blank and the path it found. Cutting from
  // "libnetcdf.so" to the first blank or tab gives that name with its version suffix, and the
  // empty file has to carry exactly this name to be picked up.
  const std::string soname = libs.out.substr(at, libs.out.find_first_of(" \t", at) - at);
  fs::create_directory(dir / "broken");
  write_file(dir / "broken" / soname, "");
  write_file(dir / "in.dat", make_input(7, blend::geometry::records_per_frame));
  run_options o;
  // The loader searches this directory before the system's own, so the empty file is found first.
  // The path applies to gridrec as well, which still has to start in order to report the failure.
  o.env = {"LD_LIBRARY_PATH=" + (dir / "broken").string()};
  // in.dat is no netCDF file, yet import must give 3 and not 4: the helper fails to load before it
  // can look at the input.
  for (const char* command : {"export", "import"}) {
    SCOPED_TRACE(command);
    const run_result r = gridrec({command, "in.dat", "out"}, o);
    EXPECT_EQ(r.exit_status, 3) << r.term_signal << r.err;
    gridrec_test::expect_one_error_line(r, command, "cannot start the netCDF helper: ");
    EXPECT_TRUE(contains(r.err, soname + ": file too short")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
#ifndef GRIDBLEND_SANITIZED  // the sanitizers do not run under an address-space limit
  // Under a small ulimit -v gridrec starts, but the ~45 libraries of the helper do not fit.
  run_options small;
  // 20 MiB. The value has to stay between two bounds: enough for gridrec itself to start and print
  // its line, too little for the libraries of the helper.
  small.address_space_limit = 20LL << 20;
  const run_result r = gridrec({"export", "in.dat", "out"}, small);
  EXPECT_EQ(r.exit_status, 3) << r.term_signal << r.err;
  gridrec_test::expect_one_error_line(r, "export", "cannot start the netCDF helper: ");
  EXPECT_TRUE(contains(r.err, "failed to map segment from shared object")) << r.err;
#endif
}

// --- export: failures leave nothing behind, replaced files keep their rules ---------------------

TEST_F(netcdf_safety, export_stopped_by_a_signal_leaves_no_temporary_file) {
  // 3000 frames are about 103 MB, large enough for the export to be still at work when its
  // temporary file is noticed and the signal arrives.
  write_file(dir / "big.dat", make_input(9, 3000 * blend::geometry::records_per_frame));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    bool seen = false;
    run_options o;
    o.timeout_seconds = 120;
    // Runs while gridrec does and waits for the temporary file, since a signal sent earlier would
    // prove nothing about removing it. After 30 s the signal goes out all the same, so the run
    // ends, and `seen` reports that no file appeared.
    o.while_running = [&](pid_t pid) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // The assignment inside the condition is meant: it stores the result of each look, and the
      // loop stops at the first one that finds a file.
      while (!(seen = !temporaries().empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      ::kill(pid, sig);  // gridrec alone: it passes the signal on to its helper
    };
    const run_result r = gridrec({"export", "big.dat", "big.nc", "--deflate", "1"}, o);
    EXPECT_TRUE(seen) << "no temporary file appeared";
    // gridrec has to die of the signal itself, not turn it into an exit status, so that a calling
    // shell or script can tell it was interrupted.
    EXPECT_EQ(r.term_signal, sig) << r.exit_status << r.err;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "big.nc"));
  }
  // Past the file size limit the helper ends by SIGXFSZ, and gridrec with it.
  run_options o;
  // 1 MiB, far below the roughly 103 MB of records, so the limit is reached in the middle of
  // writing.
  o.file_size_limit = 1 << 20;
  const run_result r = gridrec({"export", "big.dat", "big.nc"}, o);
  EXPECT_EQ(r.term_signal, SIGXFSZ) << r.exit_status << r.err;
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "big.nc"));
}

TEST_F(netcdf_safety, export_to_a_full_disk_fails_with_the_cause) {
  const tmpfs_mount small(dir / "small", "1m");
  if (!small.refusal.empty()) GTEST_SKIP() << small.refusal;
  // 80 frames are 2736000 bytes, about 2.6 MiB for a disk of 1 MiB. The data must stay above 1 MiB
  // at the deflate levels below too; input that compresses better would fit and the test would
  // fail.
  write_file(dir / "in.dat", make_input(11, 80 * blend::geometry::records_per_frame));
  for (const char* level : {"0", "1", "3"}) {
    SCOPED_TRACE(level);
    const run_result r = gridrec({"export", "in.dat", "small/out.nc", "--deflate", level});
    EXPECT_EQ(r.exit_status, 3) << r.term_signal << r.err;
    // The system's own reason has to come through, not a general code of the netCDF library.
    gridrec_test::expect_one_error_line(r, "export", "cannot write small/out.nc: No space left on device");
    EXPECT_TRUE(fs::is_empty(dir / "small"));
  }
}

TEST_F(netcdf_safety, export_replaces_files_as_the_other_commands_do) {
  write_file(dir / "in.dat", make_input(12, blend::geometry::records_per_frame));
  // The replaced file's mode stays.
  write_file(dir / "private.nc", "old");
  ASSERT_EQ(::chmod(path("private.nc").c_str(), 0600), 0);
  run_result r = gridrec({"export", "in.dat", "private.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path("private.nc").c_str(), &st), 0);
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
  // drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // "old" is 3 bytes long, so a larger size shows that the content was really replaced and not
  // just the mode left alone.
  EXPECT_GT(st.st_size, 3);

  // A 250-byte name still leaves room for the temporary file's suffix.
  const std::string long_name(250, 'n');
  // File names are limited to 255 bytes on the usual Linux file systems. A name of 250 leaves 5,
  // fewer than the 9 of ".gridrec-", so a temporary name cannot be the full output name with that
  // added.
  r = gridrec({"export", "in.dat", long_name});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / long_name));

  // The cases above have run by now and their failures still count; only the rest is left out.
  // Root is needed to give files to another user and to start gridrec as one.
  if (::geteuid() != 0) GTEST_SKIP() << "the read-only and owner cases need root";
  if (!testsupport::others_can_reach(GRIDREC_BINARY) || !testsupport::others_can_reach(dir))
    GTEST_SKIP() << "the build tree is not reachable by uid 65534";
  // A file the user may not write is refused, as cp refuses it.
  write_file(dir / "ro.nc", "read-only");
  // The file belongs to uid 65534 itself, but its mode 0444 denies writing. The directory is open
  // to everyone, so renaming a new file over it would succeed; the refusal has to come from a look
  // at the old file's own permissions.
  ASSERT_EQ(::chown(path("ro.nc").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path("ro.nc").c_str(), 0444), 0);
  // Lets uid 65534 read the input, or the export would fail on in.dat and not on ro.nc.
  ASSERT_EQ(::chmod(path("in.dat").c_str(), 0644), 0);
  run_options nobody;
  // Permission bits do not stop root, so the refusal can only be seen from an unprivileged run.
  nobody.as_nobody = true;
  r = gridrec({"export", "in.dat", "ro.nc"}, nobody);
  EXPECT_EQ(r.exit_status, 3) << r.err;
  gridrec_test::expect_one_error_line(r, "export", "cannot create ro.nc: Permission denied");
  EXPECT_EQ(read_file(dir / "ro.nc"), "read-only");
  // Root replacing another user's file keeps its owner.
  write_file(dir / "theirs.nc", "theirs");
  ASSERT_EQ(::chown(path("theirs.nc").c_str(), 65534, 65534), 0);
  r = gridrec({"export", "in.dat", "theirs.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(::stat(path("theirs.nc").c_str(), &st), 0);
  // A file newly created by root belongs to uid 0. That the owner is still 65534 shows it was
  // carried over to the replacement.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// --- mutation smoke run ---------------------------------------------------------------------

// Copies of sound files with a few bytes changed, fields set to extremes, or cut: each import
// ends by itself, with status 0 and a whole output or status 4 (or 3) and one line, and leaves
// nothing behind. GRIDREC_MUTATION_SEED repeats a run; GRIDREC_MUTATIONS sets the count.
TEST_F(netcdf_safety, mutated_files_end_in_a_status_and_one_line) {
  const char* seed_text = std::getenv("GRIDREC_MUTATION_SEED");
  // A fixed default keeps runs alike. To repeat a run, set the same count as well as the same
  // seed: one generator serves the four base files in turn, so another count changes the mutations
  // of each file after the first.
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261215;
  const char* count_text = std::getenv("GRIDREC_MUTATIONS");
  const int per_base = count_text ? std::atoi(count_text) : 80;
  std::cout << "mutation seed " << seed << " (GRIDREC_MUTATION_SEED), " << per_base << " per base file\n";

  // Four bases reach different readers in the library: netCDF-4 as export writes it by default and
  // with --deflate 1, and two classic variants from the script.
  write_file(dir / "in.dat", make_input(13, 3 * blend::geometry::records_per_frame));
  ASSERT_EQ(gridrec({"export", "in.dat", "nc4.nc"}).exit_status, 0);
  ASSERT_EQ(gridrec({"export", "in.dat", "nc4z.nc", "--deflate", "1"}).exit_status, 0);
  craft("sound_NETCDF3_CLASSIC", "cdf1.nc");
  craft("sound_NETCDF3_64BIT_DATA", "cdf5.nc");

  std::mt19937_64 rng(seed);
  std::map<std::string, int> by_outcome;
  // Outside the scratch folder: a file that made the library fail is worth keeping even when
  // the test passes, for the table of crafted files.
  const fs::path kept = fs::current_path() / "netcdf_library_faults";
  const auto start = std::chrono::steady_clock::now();
  for (const char* base : {"nc4.nc", "nc4z.nc", "cdf1.nc", "cdf5.nc"}) {
    const std::string original = read_file(dir / base);
    for (int k = 0; k < per_base; ++k) {
      // Starts again from the sound bytes, so changes do not pile up and each kept file differs
      // from its base by one mutation step only.
      std::string m = original;
      // Most of what steers a reader is in the first few kilobytes; the rest is data.
      const std::size_t head = std::min<std::size_t>(m.size(), 8192);
      // Half of the files get 1 to 8 random bytes, a quarter a field set to an extreme, and a
      // quarter are cut.
      switch (rng() % 4) {
        case 0:
        case 1:
          for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n)
            m[rng() % head] = static_cast<char>(rng());
          break;
        case 2: {  // a 4-byte field set to an extreme
          static const std::uint32_t extremes[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x00010000u};
          const std::uint32_t v = extremes[rng() % 5];
          // Rounded down to a multiple of 4, where classic headers place their fields. With head =
          // 8192 the remainder is at most 8187, which rounds to 8184, so the last byte written is
          // 8187 and stays inside.
          const std::size_t at = (rng() % (head - 4)) & ~std::size_t{3};
          // Most significant byte first, as classic headers store numbers: 0x00010000 becomes 00
          // 01 00 00. A little-endian field of an HDF5 file reads the same bytes as 256.
          for (std::size_t b = 0; b < 4; ++b) m[at + b] = static_cast<char>(v >> (8 * (3 - b)));
          break;
        }
        default:
          // The new length is between 0 and one less than the old, so at least one byte goes, and
          // an empty file is possible.
          m.resize(rng() % m.size());
      }
      write_file(dir / "m.nc", m);
      run_options o;
      o.timeout_seconds = 60;
      const run_result r = gridrec({"import", "m.nc", "m.dat", "--timeout", "10"}, o);
      const std::string label = std::string(base) + " #" + std::to_string(k);
      SCOPED_TRACE(label);
      // Separate from the next check for the sake of its message: it tells a run that had to be
      // killed from one that crashed.
      EXPECT_NE(r.term_signal, SIGKILL) << "did not end by itself";
      EXPECT_EQ(r.term_signal, 0) << r.err;
      if (r.exit_status == 0) {
        // A mutation may change the record count and still leave a readable file, so the number of
        // frames is not fixed. What must hold is that no frame is partly written.
        EXPECT_EQ(fs::file_size(dir / "m.dat") % frame_bytes, 0u);
        ++by_outcome["0 imported"];
      } else {
        // 3 is allowed because a mutated count can ask for more frames than the disk can hold,
        // which gridrec reports as a failure of the system.
        EXPECT_TRUE(r.exit_status == 4 || r.exit_status == 3) << r.exit_status << " " << r.err;
        gridrec_test::expect_one_error_line(r, "import", "m.nc");
        EXPECT_FALSE(fs::exists(dir / "m.dat"));
        const bool library_fault = contains(r.err, "the netCDF library failed");
        // Makes keys such as "4 refused" or "4 library fault", which the summary at the end prints
        // with their counts.
        ++by_outcome[std::to_string(r.exit_status) + (library_fault ? " library fault" : " refused")];
        if (library_fault) {  // kept for the table of crafted files
          fs::create_directories(kept);
          // The name joins base and number, as in cdf1.nc-17.nc, matching the label printed below.
          // A later run with another seed overwrites files of the same name.
          fs::copy_file(dir / "m.nc", kept / (std::string(base) + "-" + std::to_string(k) + ".nc"),
                        fs::copy_options::overwrite_existing);  // a run before kept it too
          std::cout << "library fault: " << label << ": " << r.err;
        }
      }
      // Clears a successful output, so that the next file's check for a missing m.dat does not
      // find this one.
      fs::remove(dir / "m.dat");
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The 4 is the number of base files in the loop above and has to change with that list. The
  // counts are for the reader and decide nothing: library faults turned into one line do not fail
  // the test.
  std::cout << 4 * per_base << " mutated files in " << seconds << " s:";
  for (const auto& [outcome, n] : by_outcome) std::cout << " " << outcome << ": " << n << ";";
  std::cout << "\n";
  if (fs::exists(kept)) std::cout << "files that made the library fail: " << kept << "\n";
}

}  // namespace
