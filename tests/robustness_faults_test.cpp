// Faults from outside the program, end to end: full disks, failing reads, files that cannot
// be created, a vanished working directory, names past every limit, a closed standard input
// and record lengths that claim gigabytes. Each must end in its own report and status, with
// nothing written that should not be.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

constexpr long one_frame = records_per_frame;

class faults : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("robustness_faults");

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Inputs of one frame each, named by FORT1 and FORT2; unit 3 as given.
  std::vector<std::string> env_with_output(const std::string& fort3) {
    write_file(dir / "in1", make_input(1, one_frame));
    write_file(dir / "in2", make_input(2, one_frame));
    return {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + fort3};
  }

  run_result run(std::vector<std::string> env, const std::string& weights = "0.5 0.25\n") {
    run_options o;
    o.env = std::move(env);
    o.cwd = dir;
    o.stdin_pipe = weights;
    return run_program(o);
  }
};

// Standard error of a failed statement starts with the system-error line (when a system call
// failed), then the severe report; the traceback follows.
void expect_failure(const run_result& r, int status, const std::string& system_text,
                    const std::string& message, const std::string& what) {
  EXPECT_EQ(r.exit_status, status) << what << "\n" << r.err;
  std::string want;
  if (!system_text.empty()) want = "forrtl: " + system_text + "\n";
  want += "forrtl: severe (" + std::to_string(status) + "): " + message + "\n";
  EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << what << "\nwant: " << want << "got:  " << r.err;
}

TEST_F(faults, full_disk_on_unit_3_is_38_after_frame_1_was_read) {
  const run_result r = run(env_with_output("/dev/full"));
  expect_failure(r, 38, "No space left on device", "error during write, unit 3, file /dev/full",
                 "/dev/full");
}

// The held records of a complete buffered run all go out at exit (a 16 MiB buffer holds the
// whole output): a failure there is reported like one while running, and leaves the file on
// whole records.
TEST_F(faults, failed_final_buffered_flush_prints_the_system_text) {
  const long records = frames * records_per_frame;
  const std::string in1 = make_input(1, records);
  const std::string in2 = make_input(2, records);
  write_file(dir / "in1", in1);
  write_file(dir / "in2", in2);
  const std::string expected = expected_output(in1, in2, 0.5f, 0.25f, records);
  constexpr long long size_limit = 1000000;
  const struct {
    const char* what;
    std::string fort3;
    long long file_size_limit;
    const char* system_text;
    std::size_t whole_bytes;  // what the regular file must hold after the failure
  } cases[] = {
      {"full disk", "/dev/full", -1, "No space left on device", 0},
      {"file size limit", path("out"), size_limit, "File too large",
       size_limit / blend::geometry::record_bytes * blend::geometry::record_bytes},
  };
  for (const auto& c : cases) {
    run_options o;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + c.fort3,
             "FORT_BUFFERED=yes", "FORT_BLOCKSIZE=16777216", "FOR_DISABLE_STACK_TRACE=1"};
    o.file_size_limit = c.file_size_limit;
    o.ignored_signals = {SIGXFSZ};  // the write then fails with EFBIG instead of killing
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 38) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, std::string("forrtl: ") + c.system_text + "\n" +
                         "forrtl: severe (38): error during write, unit 3, file " + c.fort3 + "\n")
        << c.what;
    if (c.file_size_limit >= 0) {
      const std::string out = read_file(dir / "out");
      EXPECT_EQ(out.size(), c.whole_bytes) << c.what;
      EXPECT_TRUE(out == expected.substr(0, c.whole_bytes)) << c.what;
    }
  }
}

// --- System calls that fail at the output -----------------------------------------------------

// Runs with the syscall shim preloaded and the traceback off, so that standard error holds
// only the system-error lines and the reports.
run_options with_shim(run_options o) {
  o.env.push_back("LD_PRELOAD=" GRIDBLEND_SYSCALL_SHIM);
  o.env.push_back("FOR_DISABLE_STACK_TRACE=1");
#ifdef GRIDBLEND_SANITIZED
  // The shim comes before the sanitizer runtime, which then must not insist on being first.
  o.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1:detect_leaks=1");
#endif
  return o;
}

std::string system_line_and_report(const std::string& system_text, int number,
                                   const std::string& message) {
  return "forrtl: " + system_text + "\nforrtl: severe (" + std::to_string(number) + "): " +
         message + "\n";
}

TEST_F(faults, unreadable_file_status_at_connection_is_30_before_anything_is_written) {
  // The shim tells the file by its real path; the names given are real paths too, so the
  // reports show them unchanged.
  const std::string real = fs::canonical(dir).string();
  const std::string old = make_input(7, 3 * one_frame);  // an older run's output
  const struct {
    const char* what;
    std::string failing;  // the file whose fstat fails
    std::string fort3;
    bool through_stdout;  // unit 3 on the process's standard output, opened on out with >>
    int error;
    const char* system_text;
    std::string message;
  } cases[] = {
      {"existing output", real + "/out", real + "/out", false, EOVERFLOW,
       "Value too large for defined data type", "open failure, unit 3, file " + real + "/out"},
      {"output on standard output", real + "/out", "/dev/stdout", true, EIO,
       "Input/output error", "open failure, unit 3, file /dev/stdout"},
      {"input on unit 1", real + "/in1", real + "/out", false, EIO, "Input/output error",
       "open failure, unit 1, file " + real + "/in1"},
  };
  for (const auto& c : cases) {
    run_options o;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.env = env_with_output(c.fort3);
    o.env[0] = "FORT1=" + real + "/in1";
    o.env.push_back("GRIDBLEND_FSTAT_FAULT=" + std::to_string(c.error) + ":" + c.failing);
    write_file(dir / "out", old);
    if (c.through_stdout) {
      o.stdout_file = dir / "out";
      o.stdout_open = stdout_mode::append;
    }
    const run_result r = run_program(with_shim(o));
    EXPECT_EQ(r.exit_status, 30) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, system_line_and_report(c.system_text, 30, c.message)) << c.what;
    EXPECT_TRUE(read_file(dir / "out") == old) << c.what << ": the old file was changed";
  }
}

TEST_F(faults, failed_cut_after_the_first_record_is_tried_again_at_close) {
  // The output already holds an older run's records, longer than the one record written here
  // before the cut fails. Reported with 38; the close at exit cuts the file again, so it ends on
  // this run's record, or, when that fails too, reports 38 once more: the old tail remains.
  const std::string real = fs::canonical(dir).string();
  const std::string out_name = real + "/out";
  const std::string old = make_input(7, 3 * one_frame);
  const std::string in1 = make_input(1, one_frame);
  const std::string in2 = make_input(2, one_frame);
  const std::string first = expected_output(in1, in2, 0.5f, 0.25f, 1);
  const std::string report =
      system_line_and_report("Input/output error", 38, "error during write, unit 3, file " + out_name);
  // EINVAL is what a device answers; from a regular file it is a failure like any other.
  const std::string invalid =
      system_line_and_report("Invalid argument", 38, "error during write, unit 3, file " + out_name);
  const struct {
    const char* what;
    const char* buffering;
    int error;
    int failures;  // of ftruncate on the output; 0: every one
    std::string err;
    std::string out;
  } cases[] = {
      {"cut again at close", "FORT_BUFFERED=no", EIO, 1, report, first},
      {"cut again at close, buffered", "FORT_BUFFERED=yes", EIO, 1, report, first},
      {"cut fails at close too", "FORT_BUFFERED=no", EIO, 0, report + report,
       first + old.substr(first.size())},
      {"cut fails at close too, buffered", "FORT_BUFFERED=yes", EIO, 0, report + report,
       first + old.substr(first.size())},
      {"EINVAL from a regular file", "FORT_BUFFERED=no", EINVAL, 1, invalid, first},
  };
  for (const auto& c : cases) {
    write_file(dir / "in1", in1);
    write_file(dir / "in2", in2);
    write_file(dir / "out", old);
    run_options o;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.env = {"FORT1=" + real + "/in1", "FORT2=" + real + "/in2", "FORT3=" + out_name,
             c.buffering,
             "GRIDBLEND_FTRUNCATE_FAULT=" + std::to_string(c.error) + ":" +
                 std::to_string(c.failures) + ":" + out_name};
    const run_result r = run_program(with_shim(o));
    EXPECT_EQ(r.exit_status, 38) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    const std::string out = read_file(dir / "out");
    EXPECT_EQ(out.size(), c.out.size()) << c.what;
    EXPECT_TRUE(out == c.out) << c.what;
  }
}

TEST_F(faults, read_error_on_the_first_read_is_39) {
  // /proc/self/mem opens read-write, and reading at offset 0 (an unmapped page) fails with EIO.
  write_file(dir / "in2", make_input(2, one_frame));
  const run_result r = run({"FORT1=/proc/self/mem", "FORT2=" + path("in2"), "FORT3=" + path("out")});
  expect_failure(r, 39, "Input/output error", "error during read, unit 1, file /proc/self/mem",
                 "/proc/self/mem");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(faults, file_size_limit_leaves_only_whole_records) {
  // The write that crosses the limit is cut short (EFBIG once nothing more fits); the output
  // must end at the last whole record, not inside the torn one.
  const long records = 3 * one_frame;
  write_file(dir / "in1", make_input(1, records));
  write_file(dir / "in2", make_input(2, records));
  run_options o;
  o.cwd = dir;
  o.stdin_pipe = "0.5 0.25\n";
  o.env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out")};
  o.ignored_signals = {SIGXFSZ};  // the write then fails with EFBIG instead of killing
  o.program = "/bin/sh";
  o.args = {"-c", "ulimit -f 100 && exec " GRIDBLEND_BINARY};
  const run_result r = run_program(o);
  expect_failure(r, 38, "File too large", "error during write, unit 3, file " + path("out"),
                 "ulimit -f");
  const std::string out = read_file(dir / "out");
  ASSERT_GT(out.size(), 0u);
  EXPECT_EQ(out.size() % blend::geometry::record_bytes, 0u) << out.size();
  const std::string expected =
      expected_output(read_file(dir / "in1"), read_file(dir / "in2"), 0.5f, 0.25f, records);
  EXPECT_LT(out.size(), expected.size());
  EXPECT_TRUE(out == expected.substr(0, out.size()));
}

struct create_case {
  const char* what;
  std::string fort3;        // relative to the test directory
  int status;
  const char* system_text;  // the platform's text for the open's errno
  const char* message;      // without the file name
  bool as_nobody;
};

TEST_F(faults, output_that_cannot_be_created) {
  write_file(dir / "plain", "a file, not a directory");
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::all);
  fs::create_directory(dir / "adir");
  const create_case cases[] = {
      // what                  FORT3           status  errno text                    message
      {"missing directory", "nodir/out", 29, "No such file or directory", "file not found", false},
      {"unwritable directory", "locked/out", 9, "Permission denied",
       "permission to access file denied", true},
      {"a directory", "adir", 30, "Is a directory", "open failure", false},
      {"a file as directory", "plain/out", 43, "Not a directory", "file name specification error",
       false},
  };
  // Cases run as an unprivileged user need the program and this directory within its reach.
  const bool unprivileged_ok =
      geteuid() != 0 || (others_can_reach(GRIDBLEND_BINARY) && others_can_reach(dir));
  for (const auto& c : cases) {
    if (c.as_nobody && !unprivileged_ok) {
      std::printf("skipped \"%s\": the build tree is private to root\n", c.what);
      continue;
    }
    std::vector<std::string> env = env_with_output(path(c.fort3));
    fs::permissions(dir / "in1", fs::perms::all);
    fs::permissions(dir / "in2", fs::perms::all);
    run_options o;
    o.env = env;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.as_nobody = c.as_nobody;  // root would create the file anyway
    const run_result r = run_program(o);
    expect_failure(r, c.status, c.system_text,
                   std::string(c.message) + ", unit 3, file " + path(c.fort3), c.what);
  }
  EXPECT_FALSE(fs::exists(dir / "locked" / "out"));
  EXPECT_EQ(read_file(dir / "plain"), "a file, not a directory");
}

TEST_F(faults, removed_working_directory_for_output_and_weights) {
  // Unit 1 with a relative name is covered with the record files; here the write path and the
  // weight file, each with the working directory gone under a running process.
  write_file(dir / "in1", make_input(1, one_frame));
  write_file(dir / "in2", make_input(2, one_frame));
  const fs::path gone = dir / "gone";
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {"relative FORT3",
       {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=out"},
       "Cannot access current working directory for unit 3, file \"Unknown\""},
      {"relative FOR_READ",
       {"FOR_READ=weights.txt"},
       "Cannot access current working directory for unit -4, file \"Unknown\""},
  };
  for (const auto& c : cases) {
    fs::create_directory(gone);
    run_options o;
    o.cwd = gone;
    o.env = c.env;
    o.stdin_pipe = "0.5 0.25\n";
    o.program = "/bin/sh";
    o.args = {"-c", "cd " + gone.string() + " && rmdir " + gone.string() + " && exec " GRIDBLEND_BINARY};
    const run_result r = run_program(o);
    expect_failure(r, 121, "", c.message, c.what);
  }
}

TEST_F(faults, names_past_the_limits_are_43) {
  write_file(dir / "in1", make_input(1, one_frame));
  write_file(dir / "in2", make_input(2, one_frame));
  const std::string in12 = "FORT1=" + path("in1");
  const std::string in2 = "FORT2=" + path("in2");
  const std::string at_limit = "/" + std::string(4095, 'a');  // 4096 bytes: the open refuses it
  // Relative: the working directory plus a slash plus this is one byte over 4096.
  const std::string relative_over(4096 - dir.string().size(), 'r');
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* system_text;
    std::string message;
  } cases[] = {
      {"absolute, 4097 bytes", {"FORT1=/" + std::string(4096, 'a')}, "",
       "file name specification error, unit 1, file \"Unknown\""},
      {"absolute, 4096 bytes", {"FORT1=" + at_limit}, "File name too long",
       "file name specification error, unit 1, file " + at_limit},
      {"relative, over with the directory", {"FORT1=" + relative_over}, "",
       "file name specification error, unit 1, file \"Unknown\""},
      {"home expansion over", {"FORT1=~/x", "HOME=/" + std::string(4095, 'h')}, "",
       "file name specification error, unit 1, file \"Unknown\""},
      {"output name, after frame 1 was read", {in12, in2, "FORT3=/" + std::string(5000, 'o')}, "",
       "file name specification error, unit 3, file \"Unknown\""},
      {"FOR_READ", {"FOR_READ=/" + std::string(5000, 'w')}, "",
       "file name specification error, unit -4, file \"Unknown\""},
  };
  for (const auto& c : cases) {
    const run_result r = run(c.env);
    expect_failure(r, 43, c.system_text, c.message, c.what);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(faults, closed_standard_output_and_error_never_reach_data_files) {
  // Started with descriptors 1 and 2 closed, the program must not let a data file take them:
  // the report of the missing unit 2 and a signal's exception dump would be written into it.
  const std::string in1 = make_input(1, one_frame);
  write_file(dir / "in1", in1);
  const struct {
    const char* what;
    const char* redirect;
  } cases[] = {
      {"standard error closed", "2>&-"},
      {"standard output closed", ">&-"},
      {"both closed", ">&- 2>&-"},
  };
  for (const auto& c : cases) {
    run_options o;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.env = {"FORT1=" + path("in1"), "FORT2=" + path("missing"), "FORT3=" + path("out"),
             "FOR_DUMP_EXCEPTION_INFO=1"};
    o.program = "/bin/sh";
    o.args = {"-c", std::string("exec " GRIDBLEND_BINARY " ") + c.redirect};
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 29) << c.what << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / "in1") == in1) << c.what;
  }
}

TEST_F(faults, closed_standard_input) {
  // Without FOR_READ the weight read fails on the closed descriptor.
  pid_t child = 0;
  run_options o;
  o.cwd = dir;
  o.stdin_closed = true;
  o.while_running = [&child](pid_t pid) { child = pid; };
  run_result r = run_program(o);
  expect_failure(r, 39, "Bad file descriptor",
                 "error during read, unit -4, file /proc/" + std::to_string(child) + "/fd/0",
                 "no FOR_READ");

  // With FOR_READ the weights file takes descriptor 0 and the run completes; descriptor 0 is
  // then the unit's own file, not the process's standard input.
  const long records = frames * records_per_frame;
  write_file(dir / "in1", make_input(1, records));
  write_file(dir / "in2", make_input(2, records));
  write_file(dir / "weights.txt", "0.5 0.25\n");
  o.env = {"FOR_READ=weights.txt", "FORT1=" + path("in1"), "FORT2=" + path("in2"),
           "FORT3=" + path("out")};
  r = run_program(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dir / "out") ==
              expected_output(read_file(dir / "in1"), read_file(dir / "in2"), 0.5f, 0.25f, records));
}

// A few hundred bytes that claim a record of about 2 GiB. Unbuffered, such a record is
// streamed: the run must end at the end of the file without ever holding the record. An
// address-space limit makes any attempt to allocate it fail visibly instead of quietly
// succeeding on an overcommitting system; the buffered row shows that none is made.
TEST_F(faults, record_length_near_2_gib_in_a_small_file) {
  const std::string payload = make_input(1, 1).substr(4, blend::geometry::payload_bytes);
  const struct {
    const char* what;
    std::string file;
    const char* setting;  // extra variable, or nullptr
    int status;           // under the address-space limit
    int sanitized_status;  // without it (the sanitizers reserve terabytes up front)
  } cases[] = {
      // what                                file                                        setting             status sanitized
      {"INT32_MAX, 600 bytes follow", length_field(INT32_MAX) + payload, nullptr, 24, 24},
      {"INT32_MAX - 15, 100 bytes follow", length_field(INT32_MAX - 15) + payload.substr(0, 100),
       nullptr, 24, 24},
      {"INT32_MIN (continued), 600 bytes", length_field(INT32_MIN) + payload, nullptr, 24, 24},
      {"INT32_MAX - 7, nothing follows", length_field(INT32_MAX - 7), nullptr, 24, 24},
      // Buffered units never stream, but the buffer grows only when the file could hold the
      // record: a short file ends in 24 without a 2 GiB allocation.
      {"buffered, INT32_MAX - 7", length_field(INT32_MAX - 7) + payload, "FORT_BUFFERED=yes", 24, 24},
  };
  write_file(dir / "in2", make_input(2, one_frame));
  for (const auto& c : cases) {
    write_file(dir / "in1", c.file);
    run_options o;
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out")};
    if (c.setting) o.env.push_back(c.setting);
    o.measure_rss = true;
#ifdef GRIDBLEND_SANITIZED
    const int status = c.sanitized_status;
#else
    const int status = c.status;
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -v 262144 && exec " GRIDBLEND_BINARY};
#endif
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("unit 1, file " + path("in1") + "\n"), std::string::npos)
        << c.what << "\n" << r.err;
#ifndef GRIDBLEND_SANITIZED
    EXPECT_GT(r.max_rss_kib, 0) << c.what;
    EXPECT_LT(r.max_rss_kib, 16 * 1024) << c.what;
#endif
    EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
  }
}

}  // namespace
