// End-to-end tests of how gridrec treats the files it replaces: permissions and modes kept,
// no temporary file left by a signal, long names, files that report size 0, and the memory
// held for pipes, devices and records of many subrecords.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fifo_feeder.h"
#include "gridrec_run.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gridrec_test::contains;
using gridrec_test::expect_one_error_line;
using testsupport::make_input;
using testsupport::read_file;
using testsupport::run_options;
using testsupport::run_result;
using testsupport::write_file;

class GridrecSafety : public ::testing::Test {
 protected:
  fs::path dir = testsupport::make_test_dir("gridrec_safety");

  GridrecSafety() {
    // The unprivileged runs create files here.
    fs::permissions(dir, fs::perms::all);
  }

  run_result gridrec(const std::vector<std::string>& args, run_options o = {}) const {
    return gridrec_test::gridrec(args, dir, std::move(o));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Root may write any file, so permission cases run as an unprivileged user, who must be
  // able to reach the program and the test directory.
  bool unprivileged_runs_possible() const {
    return geteuid() != 0 || (testsupport::others_can_reach(GRIDREC_BINARY) &&
                              testsupport::others_can_reach(dir));
  }
  // Hands a file to the unprivileged user the test runs the program as.
  void give_to_runner(const std::string& name, mode_t mode) const {
    if (geteuid() == 0) {
      ASSERT_EQ(::chown(path(name).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }
  mode_t mode_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (contains(e.path().filename().string(), ".gridrec-")) found.push_back(e.path().filename());
    return found;
  }
  // Waits (at most 30 s) until the running program has created its temporary file.
  bool wait_for_temporary() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!temporaries().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(GridrecSafety, ReplacedFileKeepsItsModeAndReadOnlyFileIsRefused) {
  if (!unprivileged_runs_possible()) GTEST_SKIP() << "the build tree is not reachable by uid 65534";
  run_options nobody;
  nobody.as_nobody = true;

  // Rewritten in place and replaced by make: the modes stay, not the umask's 0644.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    SCOPED_TRACE(mode);
    write_file(dir / "p.dat", make_input(1, blend::geometry::records_per_frame));
    give_to_runner("p.dat", mode);
    const std::string before = read_file(dir / "p.dat");
    run_result r = gridrec({"swap", "p.dat", "p.dat"}, nobody);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(mode_of("p.dat"), mode);
    EXPECT_TRUE(read_file(dir / "p.dat") == make_input(1, blend::geometry::records_per_frame, true));
    r = gridrec({"make", "p.dat", "--frames", "1"}, nobody);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(mode_of("p.dat"), mode);
    EXPECT_TRUE(read_file(dir / "p.dat") != before);
  }

  // A file the user may not write is left alone, whoever owns the directory.
  write_file(dir / "ro.dat", make_input(2, blend::geometry::records_per_frame));
  give_to_runner("ro.dat", 0444);
  const std::string original = read_file(dir / "ro.dat");
  struct refused {
    std::vector<std::string> args;
    const char* command;
  };
  for (const refused& c : {refused{{"make", "ro.dat", "--frames", "1"}, "make"},
                           refused{{"swap", "ro.dat", "ro.dat"}, "swap"}}) {
    const run_result r = gridrec(c.args, nobody);
    EXPECT_EQ(r.exit_status, 3) << c.command;
    expect_one_error_line(r, c.command, "cannot create ro.dat: Permission denied");
    EXPECT_TRUE(read_file(dir / "ro.dat") == original) << c.command;
    EXPECT_EQ(mode_of("ro.dat"), 0444u);
  }
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(GridrecSafety, RootReplacingAFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  write_file(dir / "theirs.dat", make_input(5, blend::geometry::records_per_frame));
  give_to_runner("theirs.dat", 0604);
  const run_result r = gridrec({"swap", "theirs.dat", "theirs.dat"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path("theirs.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(GridrecSafety, StoppingSignalRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    bool seen = false;
    run_options o;
    o.timeout_seconds = 120;
    o.while_running = [&](pid_t pid) {
      seen = wait_for_temporary();
      ::kill(pid, sig);
    };
    const run_result r = gridrec({"make", "big.dat", "--frames", "3000"}, o);
    EXPECT_TRUE(seen) << "no temporary file appeared";
    EXPECT_EQ(r.term_signal, sig) << r.err;  // ended by the signal, as before
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(fs::exists(dir / "big.dat"));
  }
}

TEST_F(GridrecSafety, IgnoredHangupStaysIgnored) {
  run_options o;
  o.ignored_signals = {SIGHUP};  // as under nohup
  o.timeout_seconds = 60;
  o.while_running = [&](pid_t pid) {
    if (wait_for_temporary()) ::kill(pid, SIGHUP);
  };
  const run_result r = gridrec({"make", "out.dat", "--frames", "300"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "out.dat"), 300u * blend::geometry::records_per_frame * blend::geometry::record_bytes);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(GridrecSafety, FileSizeLimitRemovesTheTemporaryFile) {
  run_options o;
  o.file_size_limit = 1 << 20;
  const run_result r = gridrec({"make", "big.dat", "--frames", "100"}, o);
  EXPECT_EQ(r.term_signal, SIGXFSZ) << r.exit_status << r.err;
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(fs::exists(dir / "big.dat"));
}

TEST_F(GridrecSafety, InputThatShrinksRemovesTheTemporaryFile) {
  // The input is cut short once swap has begun writing; a fast machine may finish first, so a
  // few tries with a larger file.
  bool shrank = false;
  for (long frames : {600L, 1500L, 3000L}) {
    write_file(dir / "in.dat", make_input(3, frames * blend::geometry::records_per_frame));
    run_options o;
    o.timeout_seconds = 120;
    o.while_running = [&](pid_t) {
      if (wait_for_temporary()) fs::resize_file(dir / "in.dat", 4096);
    };
    const run_result r = gridrec({"swap", "in.dat", "out.dat"}, o);
    EXPECT_TRUE(temporaries().empty());
    if (r.exit_status == 0) {
      fs::remove(dir / "out.dat");
      continue;
    }
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_EQ(r.err, "gridrec: an input file shrank while it was being read\n");
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    shrank = true;
    break;
  }
  EXPECT_TRUE(shrank) << "swap always finished before the input was cut";
}

TEST_F(GridrecSafety, LongOutputNames) {
  write_file(dir / "in.dat", make_input(4, blend::geometry::records_per_frame));
  for (std::size_t length : {240u, 249u, 255u}) {
    SCOPED_TRACE(length);
    const std::string made(length, 'm');
    std::string swapped(length, 's');
    run_result r = gridrec({"make", made, "--frames", "1"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / made), blend::geometry::records_per_frame * blend::geometry::record_bytes);
    r = gridrec({"swap", "in.dat", swapped});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / swapped) == make_input(4, blend::geometry::records_per_frame, true));
    // Replacing one keeps working too.
    r = gridrec({"swap", swapped, swapped, "--big-endian"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / swapped) == make_input(4, blend::geometry::records_per_frame));
    fs::remove(dir / made);
    fs::remove(dir / swapped);
  }
  // A name the file system cannot hold is still an error, and leaves nothing.
  const run_result r = gridrec({"make", std::string(256, 'x'), "--frames", "1"});
  EXPECT_EQ(r.exit_status, 3);
  expect_one_error_line(r, "make", "File name too long");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(GridrecSafety, FilesThatReportSizeZeroAreRead) {
  // /proc/self/maps says 0 bytes but holds text, which is not a record file.
  for (const char* command : {"swap", "info"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, "/proc/self/maps"};
    if (std::string(command) == "swap") args.push_back("out.dat");
    const run_result r = gridrec(args);
    if (std::string(command) == "swap") {
      EXPECT_EQ(r.exit_status, 4) << r.err;
      expect_one_error_line(r, "swap", "/proc/self/maps: the framing breaks at byte 0");
      EXPECT_FALSE(fs::exists(dir / "out.dat"));
    } else {
      EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, "size: 0 bytes")) << r.out;
      EXPECT_TRUE(contains(r.out, "first anomaly: at byte 0")) << r.out;
    }
  }
  // An empty regular file is still read as empty.
  write_file(dir / "empty.dat", "");
  const run_result r = gridrec({"swap", "empty.dat", "out.dat"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out.dat"), "");
}

// A pipe or device is held in memory up to a limit; past it, or past the memory the process
// may have, the command stops with one line and status 3, never an abort.
TEST_F(GridrecSafety, PipesAndDevicesAreReadWithinBoundedMemory) {
  const std::string save_it = "from a pipe or device; save it to a regular file first\n";
  {
    run_options o;
    o.timeout_seconds = 120;
    const run_result r = gridrec({"info", "/dev/zero"}, o);
    EXPECT_EQ(r.exit_status, 3) << r.term_signal << r.err;
    EXPECT_EQ(r.err, "gridrec info: /dev/zero: more than 1 GiB " + save_it);
    EXPECT_EQ(r.out, "");
  }
#ifdef GRIDBLEND_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#else
  const long long limit = 300LL << 20;
  {
    run_options o;
    o.address_space_limit = limit;
    o.timeout_seconds = 120;
    const run_result r = gridrec({"info", "/dev/zero"}, o);
    EXPECT_EQ(r.exit_status, 3) << r.term_signal << r.err;
    EXPECT_TRUE(r.err.starts_with("gridrec info: /dev/zero: out of memory after ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" MiB " + save_it)) << r.err;
  }
  // A 136 MB pipe fits: it is held without a second copy while the buffer grows. Its zeros
  // frame as empty records, 8 bytes each.
  const std::string bytes(136u << 20, '\0');
  for (const char* command : {"info", "swap"}) {
    SCOPED_TRACE(command);
    const fs::path fifo = dir / (std::string(command) + ".fifo");
    testsupport::make_fifo(fifo);
    testsupport::fifo_feeder feeder(fifo, {{bytes}}, 60s);
    run_options o;
    o.address_space_limit = limit;
    o.timeout_seconds = 120;
    std::vector<std::string> args = {command, fifo.string()};
    if (std::string(command) == "swap") args.push_back("out.dat");
    const run_result r = gridrec(args, o);
    feeder.join();
    EXPECT_EQ(r.err, "");
    if (std::string(command) == "info") {
      EXPECT_EQ(r.exit_status, 1) << r.term_signal;
      EXPECT_TRUE(contains(r.out, "records: " + std::to_string(bytes.size() / 8) + "\n")) << r.out;
    } else {
      EXPECT_EQ(r.exit_status, 0) << r.term_signal;
      EXPECT_EQ(fs::file_size(dir / "out.dat"), bytes.size());
    }
    EXPECT_TRUE(temporaries().empty());
  }
#endif
}

// One record of 11650844 one-byte subrecords (100 MB): info, swap and export walk it without
// keeping each subrecord, and diff holds no more than the joined payload of a record per file.
TEST_F(GridrecSafety, ARecordOfMillionsOfSubrecordsNeedsLittleMemory) {
#ifdef GRIDBLEND_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#else
  constexpr std::size_t parts = 11650844;
  std::string file;
  file.reserve(parts * 9);
  for (std::size_t i = 0; i < parts; ++i) {
    const bool last = i + 1 == parts;
    file += testsupport::subrecord(last ? 1 : -1, std::string(1, static_cast<char>('a' + i % 7)),
                                   i == 0 ? 1 : -1);
  }
  write_file(dir / "a.dat", file);
  file[file.size() - 5] = 'z';  // the last item's second byte
  write_file(dir / "b.dat", file);
  file.clear();
  file.shrink_to_fit();

  run_options o;
  o.address_space_limit = 300LL << 20;  // the file's mapping takes 100 MB of it
  o.timeout_seconds = 120;
  const run_result info = gridrec({"info", "a.dat"}, o);
  EXPECT_EQ(info.exit_status, 1) << info.term_signal << info.err;
  EXPECT_EQ(info.err, "");
  EXPECT_TRUE(contains(info.out, "subrecords: 11650844 (1 records split into several)\n")) << info.out;
  EXPECT_TRUE(contains(info.out, "payload lengths: 11650844 bytes x 1\n")) << info.out;
  EXPECT_TRUE(contains(info.out, "first anomaly: none\n")) << info.out;

  // swap writes such a record subrecord by subrecord; twice gives the file back.
  const run_result swapped = gridrec({"swap", "a.dat", "swapped.dat"}, o);
  EXPECT_EQ(swapped.exit_status, 0) << swapped.term_signal << swapped.err;
  const run_result back = gridrec({"swap", "swapped.dat", "back.dat", "--big-endian"}, o);
  EXPECT_EQ(back.exit_status, 0) << back.term_signal << back.err;
  EXPECT_TRUE(read_file(dir / "back.dat") == read_file(dir / "a.dat"));

  // export refuses such a record by its counts, without keeping its 11650844 subrecords.
  const run_result exported = gridrec({"export", "a.dat", "a.nc"}, o);
  EXPECT_EQ(exported.exit_status, 4) << exported.term_signal << exported.err;
  EXPECT_EQ(exported.err, "gridrec export: a.dat: record 1 has 11650844 payload bytes in 11650844 "
                          "subrecords, not 600 in one\n");
  EXPECT_FALSE(fs::exists(dir / "a.nc"));

  o.address_space_limit = 450LL << 20;  // two mappings of 100 MB
  const run_result diff = gridrec({"diff", "a.dat", "b.dat"}, o);
  EXPECT_EQ(diff.exit_status, 1) << diff.term_signal << diff.err;
  EXPECT_EQ(diff.err, "");
  EXPECT_TRUE(contains(diff.out, "differing values: 1 of 5825422\n")) << diff.out;
  EXPECT_TRUE(contains(diff.out, "differing records: 1 of 1\n")) << diff.out;
#endif
}

// An output that is an input would be replaced while it is read: each command that writes a
// file refuses one that is an input under any name, before it writes or creates anything.
TEST_F(GridrecSafety, AnOutputThatIsAnInputIsRefused) {
  write_file(dir / "a.dat", make_input(6, blend::geometry::records_per_frame));
  write_file(dir / "b.dat", make_input(7, blend::geometry::records_per_frame));
  ASSERT_EQ(gridrec({"export", "a.dat", "v.nc"}).exit_status, 0);
  for (const char* input : {"a.dat", "b.dat", "v.nc"}) {
    fs::create_hard_link(dir / input, dir / (std::string("hard-") + input));
    fs::create_symlink(input, dir / (std::string("soft-") + input));
  }
  struct command_case {
    std::vector<std::string> args;  // "OUT" stands for the output's name
    std::string input;              // the input it names
    std::string what;
  };
  const command_case commands[] = {
      {{"export", "a.dat", "OUT"}, "a.dat", "the netCDF file"},
      {{"png", "a.dat", "--frame", "1", "OUT"}, "a.dat", "the picture"},
      {{"import", "v.nc", "OUT"}, "v.nc", "the records"},
      {{"diff", "a.dat", "b.dat", "--png", "OUT", "--frame", "1"}, "b.dat", "the picture"},
  };
  for (const command_case& c : commands) {
    const std::string original = read_file(dir / c.input);
    //                            the output's name
    for (const std::string& out : {c.input, "./" + c.input, "hard-" + c.input, "soft-" + c.input}) {
      const std::string row = c.args[0] + " " + out;
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("OUT"), out);
      const run_result r = gridrec(args);
      EXPECT_EQ(r.exit_status, 2) << row << ": " << r.err;
      EXPECT_EQ(r.err, "gridrec " + c.args[0] + ": " + out + " is the input " + c.input +
                           "; write " + c.what + " to another file\n") << row;
      EXPECT_EQ(r.out, "") << row;
      EXPECT_TRUE(read_file(dir / c.input) == original) << row;
      EXPECT_TRUE(fs::is_symlink(dir / ("soft-" + c.input))) << row;
      EXPECT_EQ(fs::hard_link_count(dir / c.input), 2u) << row;
      EXPECT_TRUE(temporaries().empty()) << row;
    }
  }

  // Standard input is compared through its descriptor.
  const std::string a = read_file(dir / "a.dat");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export", "-", "a.dat"},
        std::vector<std::string>{"png", "-", "--frame", "1", "soft-a.dat"},
        std::vector<std::string>{"diff", "b.dat", "-", "--png", "hard-a.dat", "--frame", "1"}}) {
    run_options o;
    o.stdin_file = dir / "a.dat";
    const run_result r = gridrec(args, o);
    EXPECT_EQ(r.exit_status, 2) << args[0] << ": " << r.err;
    expect_one_error_line(r, args[0], "is standard input; write ", args[0]);
    EXPECT_TRUE(read_file(dir / "a.dat") == a) << args[0];
  }
  EXPECT_TRUE(temporaries().empty());

  // A copy is another file, and replacing it is fine.
  fs::copy_file(dir / "a.dat", dir / "copy.dat");
  const run_result copy = gridrec({"png", "a.dat", "--frame", "1", "copy.dat"});
  EXPECT_EQ(copy.exit_status, 0) << copy.err;
  EXPECT_TRUE(read_file(dir / "copy.dat").starts_with("\x89PNG"));
}

// A regular file that cannot be mapped for lack of address space is reported as such, not
// read as a stream until memory runs out; a file its file system cannot map is still read.
TEST_F(GridrecSafety, AFileThatCannotBeMappedIsNamedAsSuch) {
#ifdef GRIDBLEND_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#else
  write_file(dir / "big.dat", "");
  fs::resize_file(dir / "big.dat", std::uintmax_t{1} << 30);  // sparse: no disk taken
  write_file(dir / "small.dat", make_input(8, blend::geometry::records_per_frame));
  const std::string why =
      ": cannot map the file (1.0 GiB): Cannot allocate memory; the memory limit (ulimit -v) is "
      "too small\n";
  const struct {
    std::vector<std::string> args;
    std::string name;  // as the message names the file
  } table[] = {
      {{"info", "big.dat"}, "big.dat"},
      {{"info", "-"}, "standard input"},
      {{"dump", "big.dat", "--frame", "1"}, "big.dat"},
      {{"stats", "big.dat"}, "big.dat"},
      {{"swap", "big.dat", "out.dat"}, "big.dat"},
      {{"png", "big.dat", "--frame", "1", "out.png"}, "big.dat"},
      {{"diff", "small.dat", "big.dat"}, "big.dat"},
      {{"export", "big.dat", "out.nc"}, "big.dat"},
  };
  for (const auto& row : table) {
    run_options o;
    o.address_space_limit = 300LL << 20;
    o.timeout_seconds = 60;
    if (row.args[1] == "-") o.stdin_file = dir / "big.dat";
    const run_result r = gridrec(row.args, o);
    EXPECT_EQ(r.exit_status, 3) << row.args[0] << ": " << r.term_signal << r.err;
    EXPECT_EQ(r.err, "gridrec " + row.args[0] + ": " + row.name + why) << row.args[0];
    EXPECT_EQ(r.out, "") << row.args[0];
  }
  for (const char* name : {"out.dat", "out.png", "out.nc"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(temporaries().empty());

  // sysfs says 4096 bytes and refuses to map (ENODEV): read as a stream, within the limit.
  const fs::path sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (!fs::exists(sysfs)) GTEST_SKIP() << sysfs << " is missing";
  run_options o;
  o.address_space_limit = 300LL << 20;
  o.timeout_seconds = 60;
  const run_result r = gridrec({"info", sysfs.string()}, o);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(r.out, "size: " + std::to_string(read_file(sysfs).size()) + " bytes\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "first anomaly: at byte 0")) << r.out;
#endif
}

}  // namespace
