// Run-time diagnostics of the built program: failing runs, the report on standard error and
// the variables that steer it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run_options;
using testsupport::run_result;

// The trailing blanks belong to the line, since the cases compare it whole. PC starts at column
// 19, where is_row looks for the address.
const std::string header =
    "Image              PC                Routine            Line        Source             ";

// Accepts a row without symbol information: 17 columns of image name, two blanks, 16 upper-case
// hex digits, then 40 columns of "Unknown" fields, 75 in all. The length is checked first, so the
// indexing below stays in range.
bool is_row(const std::string& l) {
  if (l.size() != 75 || l.compare(17, 2, "  ") != 0) return false;
  for (std::size_t i = 19; i < 35; ++i)
    if (!((l[i] >= '0' && l[i] <= '9') || (l[i] >= 'A' && l[i] <= 'F'))) return false;
  return l.compare(35, 40, "  Unknown" + std::string(15, ' ') + "Unknown  Unknown") == 0;
}

// Looks for the complete header line anywhere in the text; the rows after it are not checked.
bool has_traceback(const std::string& err) { return err.find(header + "\n") != std::string::npos; }

// Inputs shared by the cases: 57 records each (one frame), and complete ones.
class diagnostics : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the cases must only read these files. Anything a case
  // changes belongs in its own dir_.
  static void SetUpTestSuite() {
    inputs_ = fs::canonical(testsupport::make_test_dir("diag_inputs"));
    testsupport::write_file(inputs_ / "frame1", testsupport::make_input(1, testsupport::records_per_frame));
    testsupport::write_file(inputs_ / "frame2", testsupport::make_input(2, testsupport::records_per_frame));
    testsupport::write_file(inputs_ / "empty", "");
  }

  // Symbolic links are resolved because the cases compare paths literally: the report names fort.2
  // by its absolute path, expected to be dir_ / "fort.2".
  void SetUp() override { dir_ = fs::canonical(testsupport::make_test_dir("diag_e2e")); }

  // A run in a fresh directory with the weights on standard input.
  run_result run(std::vector<std::string> env) const {
    // Several runs of one case share dir_, so files left by an earlier run are visible to the
    // next.
    run_options o;
    o.cwd = dir_;
    o.env = std::move(env);
    o.stdin_pipe = "0.5 0.5\n";
    return testsupport::run_program(o);
  }

  // Unit 1 empty: error 24 at the first read.
  run_result run_empty_unit1(std::vector<std::string> env) const {
    env.push_back("FORT1=" + (inputs_ / "empty").string());
    return run(std::move(env));
  }

  // Unit 2 missing: the system-error line, then error 29.
  run_result run_missing_unit2(std::vector<std::string> env) const {
    // FORT2 is left unset, so unit 2 falls back to fort.2 in the working directory, which does not
    // exist in a new dir_.
    env.push_back("FORT1=" + (inputs_ / "frame1").string());
    return run(std::move(env));
  }

  static inline fs::path inputs_;
  fs::path dir_;
};

TEST_F(diagnostics, end_of_file_report_with_traceback) {
  const run_result r = run_empty_unit1({});
  EXPECT_EQ(r.exit_status, 24);
  EXPECT_EQ(r.out, "");
  const auto lines = testsupport::split_lines(r.err);
  // The message, the header and at least three rows. ASSERT rather than EXPECT, because the lines
  // are indexed below.
  ASSERT_GE(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[0], "forrtl: severe (24): end-of-file during read, unit 1, file " + (inputs_ / "empty").string());
  EXPECT_EQ(lines[1], header);
  bool libc = false;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(is_row(lines[i])) << lines[i];
    // rfind with position 0 is a prefix test. One libc row anywhere is enough, which shows that
    // the walk got beyond the program's own image.
    libc = libc || lines[i].rfind("libc.so.6  ", 0) == 0;
  }
  // The image name padded to its 17 columns: 9 characters and 8 blanks. The first row must lie in
  // the program itself.
  EXPECT_EQ(lines[2].substr(0, 17), "gridblend        ") << "the failed statement routine";
  EXPECT_TRUE(libc);
}

TEST_F(diagnostics, missing_input_gets_the_system_error_line_first) {
  const run_result r = run_missing_unit2({});
  EXPECT_EQ(r.exit_status, 29);
  const auto lines = testsupport::split_lines(r.err);
  ASSERT_GE(lines.size(), 3u);
  // The text of ENOENT, written before the report and without an error number; the exit status
  // comes from the report's 29.
  EXPECT_EQ(lines[0], "forrtl: No such file or directory");
  EXPECT_EQ(lines[1], "forrtl: severe (29): file not found, unit 2, file " + (dir_ / "fort.2").string());
  EXPECT_EQ(lines[2], header);
}

// /dev/full can be opened, but writes to it fail with ENOSPC, so the error arises at the write and
// not at the open.
TEST_F(diagnostics, write_to_a_full_device) {
  const run_result r = run({"FORT1=" + (inputs_ / "frame1").string(), "FORT2=" + (inputs_ / "frame2").string(),
                            "FORT3=/dev/full"});
  EXPECT_EQ(r.exit_status, 38);
  const auto lines = testsupport::split_lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "forrtl: No space left on device");
  EXPECT_EQ(lines[1], "forrtl: severe (38): error during write, unit 3, file /dev/full");
  EXPECT_EQ(lines[2], header);
}

TEST_F(diagnostics, stack_trace_switches) {
  struct switch_case {
    std::vector<std::string> env;
    bool traceback;
  };
  // The value counts, not the mere presence of the variable: "0" and "no" leave the traceback on.
  // The last case shows that forcing wins over disabling when both are set.
  const switch_case cases[] = {
      {{"FOR_DISABLE_STACK_TRACE=1"}, false},
      {{"FOR_DISABLE_STACK_TRACE=0"}, true},
      {{"FOR_DISABLE_STACK_TRACE=no"}, true},
      {{"FOR_DISABLE_STACK_TRACE=1", "FOR_FORCE_STACK_TRACE=1"}, true},
  };
  for (const auto& c : cases) {
    const run_result r = run_empty_unit1(c.env);
    EXPECT_EQ(r.exit_status, 24) << c.env[0];
    EXPECT_EQ(has_traceback(r.err), c.traceback) << c.env[0] << (c.env.size() > 1 ? " + force" : "");
    // Without a traceback the report is the message line alone, so nothing else may be left
    // behind.
    if (!c.traceback) {
      EXPECT_EQ(testsupport::split_lines(r.err).size(), 1u) << r.err;
    }
  }
}

TEST_F(diagnostics, forced_traceback_on_a_warning_and_the_run_goes_on) {
  const fs::path in1 = dir_ / "in1", in2 = dir_ / "in2";
  // Complete inputs this time, because the run has to reach its normal end after the warning.
  const long records = long{testsupport::frames} * testsupport::records_per_frame;
  testsupport::write_file(in1, testsupport::make_input(3, records));
  testsupport::write_file(in2, testsupport::make_input(4, records));
  const run_result r = run({"F_UFMTENDIAN=not a setting", "FOR_FORCE_STACK_TRACE=1", "FORT1=" + in1.string(),
                            "FORT2=" + in2.string()});
  EXPECT_EQ(r.exit_status, 0);
  const auto lines = testsupport::split_lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax");
  EXPECT_EQ(lines[1], header);
  // FORT3 is unset, so the output is fort.3 in dir_. Its full size proves that the warning cut
  // nothing short, which status 0 alone would not.
  EXPECT_EQ(fs::file_size(dir_ / "fort.3"), static_cast<std::uintmax_t>(records) * blend::geometry::record_bytes);
}

TEST_F(diagnostics, verbose_traceback_of_an_input_output_error) {
  const run_result r = run_empty_unit1({"FOR_ENABLE_VERBOSE_STACK_TRACE=1"});
  EXPECT_EQ(r.exit_status, 24);
  const std::string line = "forrtl: severe (24): end-of-file during read, unit 1, file " + (inputs_ / "empty").string() + "\n";
  // Only the start of the output is compared, up to the image name of frame 0, as the details
  // after it vary. The line's own newline and the two that follow make two blank lines before the
  // heading.
  EXPECT_EQ(r.err.rfind(line + "\n\nTraceback symbolic or hex stack dump follows:\n\n"
                               "--------- Frame # 0 ---------------------------------------\n\nImage:         gridblend\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("Hex Dump"), std::string::npos);
  // Frames are numbered from 0, so this asks for at least four of them.
  EXPECT_NE(r.err.find("--------- Frame # 3 "), std::string::npos);
}

// The switch silences the report with its traceback but not the system-error line, and the exit
// status is still the error number.
TEST_F(diagnostics, display_off_leaves_only_the_system_error_line) {
  const run_result r = run_missing_unit2({"FOR_DISABLE_DIAGNOSTIC_DISPLAY=1"});
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_EQ(r.err, "forrtl: No such file or directory\n");
}

TEST_F(diagnostics, log_file_collects_the_reports_of_two_runs) {
  const fs::path log = dir_ / "diag.log";
  // Existing content shows that the log is appended to, by the first run as well as the second.
  testsupport::write_file(log, "earlier\n");
  const run_result first = run_empty_unit1({"FOR_DIAGNOSTIC_LOG_FILE=" + log.string()});
  const run_result second = run_missing_unit2({"FOR_DIAGNOSTIC_LOG_FILE=" + log.string()});
  EXPECT_EQ(first.exit_status, 24);
  EXPECT_EQ(second.exit_status, 29);
  const std::string system_line = "forrtl: No such file or directory\n";
  // Must hold before the substr below, which cuts exactly this many characters off the second
  // run's output.
  ASSERT_EQ(second.err.rfind(system_line, 0), 0u);
  // The log holds the reports with their tracebacks; the system-error line is not a report.
  EXPECT_EQ(testsupport::read_file(log), "earlier\n" + first.err + second.err.substr(system_line.size()));
}

// The system-error line is written to standard error, while the report and its traceback are
// appended to the file behind the text already there.
TEST_F(diagnostics, fort0_takes_the_report_but_not_the_earlier_system_error_line) {
  const fs::path file = dir_ / "fort0.txt";
  testsupport::write_file(file, "before\n");
  const run_result r = run_missing_unit2({"FORT0=" + file.string()});
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_EQ(r.err, "forrtl: No such file or directory\n");
  const std::string text = testsupport::read_file(file);
  const auto lines = testsupport::split_lines(text);
  ASSERT_GE(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1], "forrtl: severe (29): file not found, unit 2, file " + (dir_ / "fort.2").string());
  EXPECT_EQ(lines[2], header);
}

// The report does not fall back to standard error, which stays empty. The log is a separate
// destination and still gets the report with its traceback.
TEST_F(diagnostics, fort0_that_cannot_be_opened_loses_the_report_but_not_the_status) {
  const fs::path log = dir_ / "diag.log";
  const run_result r = run_empty_unit1({"FORT0=", "FOR_DIAGNOSTIC_LOG_FILE=" + log.string()});
  EXPECT_EQ(r.exit_status, 24);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_traceback(testsupport::read_file(log)));
}

TEST_F(diagnostics, debugger_mode_aborts_without_traceback) {
  const run_result r = run_empty_unit1({"FOR_DEBUGGER_IS_PRESENT=1"});
  EXPECT_EQ(r.term_signal, SIGABRT);
  // at(0) throws on an empty list, so a run without output fails the case instead of reading out
  // of range.
  EXPECT_EQ(testsupport::split_lines(r.err).at(0),
            "forrtl: severe (24): end-of-file during read, unit 1, file " + (inputs_ / "empty").string());
  EXPECT_FALSE(has_traceback(r.err)) << r.err;
}

TEST_F(diagnostics, core_dump_switch_aborts_after_the_report) {
  // Each variable is tried alone, one with a word and one with a number, so either must be enough.
  // Unlike in debugger mode, the traceback is written before the abort.
  for (const char* var : {"plover_dump_flag=yes", "kestrel_dump_flag=1"}) {
    const run_result r = run_empty_unit1({var});
    EXPECT_EQ(r.term_signal, SIGABRT) << var;
    const auto lines = testsupport::split_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << var;
    EXPECT_EQ(lines[0], "forrtl: severe (24): end-of-file during read, unit 1, file " + (inputs_ / "empty").string());
    EXPECT_EQ(lines[1], header);
  }
  // The counter-check: a variable that is set but off leaves the ordinary ending with the error
  // number.
  const run_result off = run_empty_unit1({"plover_dump_flag=no"});
  EXPECT_EQ(off.exit_status, 24);
}

}  // namespace
