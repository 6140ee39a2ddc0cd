// End to end: the weight read of the built program. Where the standard input is left, which
// file the weights come from, the reports of a failed read, and the weights' values as seen
// in the output of complete runs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Runs in a fresh directory where unit 1 has no file: a run that reports 29 on unit 1 has
// read its weights.
class weight_read : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this initializer runs once per test.
  // The cases looped over inside one test share the directory.
  fs::path dir = make_test_dir("weight_read");
  // Set by the while_running hook of options() during a run, so it names the latest run only and
  // is 0 before the first one.
  pid_t pid = 0;

  // The hook captures this, so the returned options must not be used after the fixture is gone.
  run_options options(std::vector<std::string> env = {}) {
    run_options o;
    o.env = std::move(env);
    o.cwd = dir;
    o.while_running = [this](pid_t p) { pid = p; };
    return o;
  }
  // Call this only after run_program, once the hook has stored the process id.
  std::string proc_name() const { return "/proc/" + std::to_string(pid) + "/fd/0"; }
  std::string missing_unit_1() const {
    return "forrtl: severe (29): file not found, unit 1, file " + (dir / "fort.1").string() + "\n";
  }
};

// Bytes taken from a pipe cannot be put back, so what is left shows exactly how far the program
// read.
TEST_F(weight_read, pipe_keeps_the_line_after_the_weights) {
  run_options o = options();
  o.stdin_pipe = "0.5 0.25\nsecond line\n";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_NE(r.err.find(missing_unit_1()), std::string::npos) << r.err;
  EXPECT_EQ(r.stdin_left, "second line\n");
}

TEST_F(weight_read, pipe_keeps_everything_after_the_last_record_used) {
  run_options o = options();
  // The empty first record is skipped, "0.5," gives the first weight and the next record the
  // second. The unused rest of that record, "0.75 trailing", goes with it, so the leftover starts
  // at "third".
  o.stdin_pipe = "\n0.5,\n  0.25 0.75 trailing\nthird\nfourth";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 29) << r.err;
  EXPECT_EQ(r.stdin_left, "third\nfourth");
}

TEST_F(weight_read, regular_file_is_left_just_after_the_first_line) {
  write_file(dir / "weights.txt", "0.5 0.25\nrest of the file\n");
  run_options o = options();
  o.stdin_file = dir / "weights.txt";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_NE(r.err.find(missing_unit_1()), std::string::npos) << r.err;
  // Eight characters of "0.5 0.25" plus the newline.
  EXPECT_EQ(r.stdin_offset, 9);
}

TEST_F(weight_read, for_read_file_is_used_and_standard_input_untouched) {
  write_file(dir / "w.txt", "0.5 0.25\n");
  run_options o = options({"FOR_READ=  w.txt "});  // blanks around the name are dropped
  // This text is no valid weight, so a run that took it would not get as far as unit 1.
  o.stdin_pipe = "not a weight\n";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_NE(r.err.find(missing_unit_1()), std::string::npos) << r.err;
  EXPECT_EQ(r.stdin_left, "not a weight\n");
}

// In each row, status is both the exit status and the number in parentheses in the report.
struct failure_case {
  const char* what;
  std::string stdin_text;
  std::vector<std::string> env;
  int status;
  std::string report;  // "<proc>" stands for the /proc name, "<dir>" for the test directory
};

TEST_F(weight_read, failures_report_unit_minus_4_and_end_the_run) {
  const failure_case cases[] = {
      {"syntax error", "x\n", {}, 59,
       "forrtl: severe (59): list-directed I/O syntax error, unit -4, file <proc>\n"},
      {"empty input", "", {}, 24,
       "forrtl: severe (24): end-of-file during read, unit -4, file <proc>\n"},
      {"one weight only", "0.5\n", {}, 24,
       "forrtl: severe (24): end-of-file during read, unit -4, file <proc>\n"},
      {"0x1A record", "\x1A\n0.5 0.25\n", {}, 24,
       "forrtl: severe (24): end-of-file during read, unit -4, file <proc>\n"},
      {"overflow", "1E39 0\n", {}, 64,
       "forrtl: severe (64): input conversion error, unit -4, file <proc>\n"},
      {"logical token", ".true. 1\n", {}, 64,
       "forrtl: severe (64): input conversion error, unit -4, file <proc>\n"},
      {"FOR_READ missing", "0.5 0.25\n", {"FOR_READ=nowhere.txt"}, 29,
       "forrtl: No such file or directory\n"
       "forrtl: severe (29): file not found, unit -4, file <dir>/nowhere.txt\n"},
      {"FOR_READ empty", "0.5 0.25\n", {"FOR_READ="}, 43,
       "forrtl: severe (43): file name specification error, unit -4, file \"Unknown\"\n"},
      {"FOR_READ blanks", "0.5 0.25\n", {"FOR_READ=   "}, 43,
       "forrtl: severe (43): file name specification error, unit -4, file \"Unknown\"\n"},
      {"FOR_READ directory", "0.5 0.25\n", {"FOR_READ=."}, 30,
       "forrtl: Is a directory\nforrtl: severe (30): open failure, unit -4, file <dir>/.\n"},
      {"FOR_READ empty file", "", {"FOR_READ=empty.txt"}, 24,
       "forrtl: severe (24): end-of-file during read, unit -4, file <dir>/empty.txt\n"},
      {"FORT_FMT_RECL", "0.5 0.25\n", {"FORT_FMT_RECL=abc"}, 99,
       "forrtl: severe (99): FORT_FMT_RECL environment variable has erroneous syntax\n"},
  };
  // It has to exist before the loop, or its row would report 29 (file not found) instead of 24.
  write_file(dir / "empty.txt", "");
  for (const auto& c : cases) {
    run_options o = options(c.env);
    o.stdin_pipe = c.stdin_text;
    const run_result r = run_program(o);
    // The report is completed only after the run because <proc> needs the process id.
    std::string want = c.report;
    // Only the first occurrence of each placeholder is replaced, so a report may hold each one at
    // most once.
    for (auto [key, value] : {std::pair<std::string, std::string>{"<proc>", proc_name()},
                              {"<dir>", dir.string()}})
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    // Only the start of the error output is compared, so more text may follow. The "FOR_READ
    // missing" row depends on this check: a successful read also exits with 29, but for unit 1.
    EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << c.what << "\n" << r.err;
  }
}

TEST_F(weight_read, a_failed_connection_reads_nothing) {
  run_options o = options({"FORT_BLOCKSIZE=0x1000"});
  o.stdin_pipe = "0.5 0.25\n";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 106) << r.err;
  // The complete line is still in the pipe, so the run ended before taking any input.
  EXPECT_EQ(r.stdin_left, "0.5 0.25\n");
}

TEST_F(weight_read, read_failure_on_standard_input) {
  run_options o = options();
  o.stdin_file = dir;  // a directory opens for reading, but read fails
  const run_result r = run_program(o);
  // The status is 39 here, not the 30 of the "FOR_READ directory" row, because the descriptor is
  // already open and the failure comes from the read.
  EXPECT_EQ(r.exit_status, 39) << r.err;
  const std::string want = "forrtl: Is a directory\nforrtl: severe (39): error during read, unit -4, file " +
                           proc_name() + "\n";
  EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
}

TEST_F(weight_read, terminal_input_is_named_by_its_device_path) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal available";
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string slave = ::ptsname(master);
  // The line is queued before the program starts. "x" provokes a syntax error, whose report has to
  // name the input.
  ASSERT_EQ(::write(master, "x\n", 2), 2);
  run_options o = options();
  o.stdin_file = slave;
  // The master stays open until the run is over, since closing it would hang up the terminal under
  // the program.
  const run_result r = run_program(o);
  ::close(master);
  EXPECT_EQ(r.exit_status, 59) << r.err;
  const std::string want =
      "forrtl: severe (59): list-directed I/O syntax error, unit -4, file " + slave + "\n";
  EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
}

// Complete runs: the output shows the weights exactly as single-precision values.
TEST(weight_values, complete_runs_blend_with_the_weights_read) {
  constexpr long records = frames * records_per_frame;
  const std::string in1 = make_input(1, records), in2 = make_input(2, records);
  // w1 and w2 are the weights the blend should use. A null value stores nothing, so the row ",3/"
  // expects the first weight to be 0 from before the read.
  struct value_case {
    const char* what;
    std::string text;
    enum { pipe, file, for_read } via;
    float w1, w2;
  };
  const value_case cases[] = {
      {"pipe", "0.25 2\n", value_case::pipe, 0.25f, 2.0f},
      {"repeat count", "2*0.7\nignored\n", value_case::pipe, 0.7f, 0.7f},
      {"regular file; a subnormal WT1 acts as 0 in the blend", "1E-40 -0.5\n", value_case::file, 1e-40f, -0.5f},
      {"FOR_READ, CR LF and a comma after a record end", "0.7\r\n\r\n,1.5E-1\r\n",
       value_case::for_read, 0.7f, 0.15f},
      {"null first weight, slash", ",3/\n", value_case::pipe, 0.0f, 3.0f},
  };
  const fs::path dir = make_test_dir("weight_values");
  write_file(dir / "fort.1", in1);
  write_file(dir / "fort.2", in2);
  for (const auto& c : cases) {
    // Without this, output left by the previous case could pass for the result of this one.
    fs::remove(dir / "fort.3");
    run_options o;
    o.cwd = dir;
    if (c.via == value_case::pipe) o.stdin_pipe = c.text;
    if (c.via == value_case::file) {
      write_file(dir / "stdin.txt", c.text);
      o.stdin_file = dir / "stdin.txt";
    }
    if (c.via == value_case::for_read) {
      write_file(dir / "weights.txt", c.text);
      o.env = {"FOR_READ=weights.txt"};
      // Empty standard input would end the read with 24, so a successful run must have used the
      // file.
      o.stdin_pipe = "";
    }
    const run_result r = run_program(o);
    // ASSERT stops the test here, because after a failed run fort.3 may be absent or incomplete.
    ASSERT_EQ(r.exit_status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both complete files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(dir / "fort.3") == expected_output(in1, in2, c.w1, c.w2, records))
        << c.what;
  }
}

}  // namespace
