// End-to-end behaviour of the record files: naming, opening, reading, writing, truncation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
namespace geo = blend::geometry;
using namespace testsupport;

namespace {

// This and the next constant bring the layout of one record on disk into scope. The payload is
// what the crafted records below are cut from, and the record size turns counts of records into
// expected file sizes.
constexpr std::size_t record_bytes = blend::geometry::record_bytes;
constexpr std::size_t payload_bytes = blend::geometry::payload_bytes;

#ifdef GRIDBLEND_SANITIZED
// 1L << 30 KiB is 1 TiB, so the memory checks still compile and run here but cannot fail in
// practice.
constexpr long rss_limit_kib = 1L << 30;  // the sanitizers' shadow memory dwarfs the program
#else
// 16 MiB, which is well below the 64 MiB record that huge_record_is_streamed_not_held feeds in.
constexpr long rss_limit_kib = 16 * 1024;
#endif

// GoogleTest builds a new fixture for each test, so make_test_dir is called afresh every time. A
// test puts files in dir, names them through FORT1, FORT2 and FORT3, runs the program as a child
// process, then checks the exit status, the text on standard error and the files left behind.
// Fatal reports carry the same number as the exit status, so the tests can check both.
class record_files : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("record_files");

  // The weights reach the program on standard input. An empty cwd stands for the test directory,
  // because a default argument cannot refer to the member dir.
  run_result run(std::vector<std::string> env, const std::string& weights = "0.5 0.25\n",
                 bool as_nobody = false, fs::path cwd = {}) {
    run_options o;
    o.measure_rss = true;
    o.env = std::move(env);
    o.cwd = cwd.empty() ? dir : cwd;
    o.stdin_pipe = weights;
    o.as_nobody = as_nobody;
    return run_program(o);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  // Root opens any file for writing, so permission cases run as an unprivileged user, who
  // must be able to reach the program and the test directory.
  bool unprivileged_runs_possible() const {
    // Without root nothing has to be reachable by another user, so the check is skipped. With
    // root, both the binary and the test directory must be reachable.
    return geteuid() != 0 || (others_can_reach(GRIDBLEND_BINARY) && others_can_reach(dir));
  }
  std::vector<std::string> data_env() const {
    return {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out")};
  }
  // Counts are in records, not frames, so a test can end an input in the middle of a frame. The
  // output file is left for the test to create or not.
  void write_inputs(long records1 = geo::records, long records2 = geo::records) {
    write_file(dir / "in1", make_input(1, records1));
    write_file(dir / "in2", make_input(2, records2));
  }
};

// There is no newline at the end. Callers that add "\n" also require the report line to stop
// there, while the others accept more text after it.
std::string report_line(int number, const std::string& text) {
  return "forrtl: severe (" + std::to_string(number) + "): " + text;
}

TEST_F(record_files, complete_run_is_exact_and_silent) {
  write_inputs();
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string out = read_file(dir / "out");
  // A wrong size ends the test here, before the contents are compared.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(geo::records) * record_bytes);
  // Comparing inside EXPECT_TRUE keeps a mismatch from dumping the binary contents of both files
  // into the test log.
  EXPECT_TRUE(out == expected_output(read_file(dir / "in1"), read_file(dir / "in2"), 0.5f, 0.25f,
                                     geo::records));
  EXPECT_LT(r.max_rss_kib, rss_limit_kib);
}

TEST_F(record_files, default_names_are_in_the_working_directory) {
  write_file(dir / "fort.1", make_input(1, geo::records));
  write_file(dir / "fort.2", make_input(2, geo::records));
  // No FORT variable is passed, so each unit falls back to fort.N in the child's working
  // directory, which run sets to dir.
  run_result r = run({});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "fort.3"), static_cast<std::uintmax_t>(geo::records) * record_bytes);
}

TEST_F(record_files, extra_input_records_are_ignored) {
  // The surplus differs between the units (5 records and 1), so neither input ends where the
  // program stops reading.
  write_inputs(geo::records + 5, geo::records + 1);
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "out"), static_cast<std::uintmax_t>(geo::records) * record_bytes);
}

TEST_F(record_files, missing_input_is_29_with_absolute_name_and_not_created) {
  write_file(dir / "in2", make_input(2, records_per_frame));
  // FORT1 is relative on purpose: the report must show it joined to the working directory.
  run_result r = run({"FORT1=in1", "FORT2=" + path("in2"), "FORT3=" + path("out")});
  EXPECT_EQ(r.exit_status, 29);
  EXPECT_NE(r.err.find("forrtl: No such file or directory\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(report_line(29, "file not found, unit 1, file " + path("in1") + "\n")),
            std::string::npos)
      << r.err;
  // Opening a missing input must not create it as a side effect, and the failure on unit 1 must
  // come before unit 3 creates its file.
  EXPECT_FALSE(fs::exists(dir / "in1"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

struct naming_case {
  const char* value;     // FORT1 value; nullptr: unset
  const char* home;      // HOME; nullptr: unset
  const char* expected;  // name in the report, relative to the test directory unless absolute
};

// No row's file is expected to exist, so each run stops at unit 1 and its report reveals how the
// name was resolved. Blanks around a name are dropped, and "~" becomes the value of HOME, or
// nothing when HOME is unset, so "~/x" turns into "/x".
TEST_F(record_files, file_names_in_reports) {
  const naming_case cases[] = {
      // value          home         expected
      {nullptr, nullptr, "fort.1"},
      {"in2.bin", nullptr, "in2.bin"},
      {"  x  ", nullptr, "x"},
      {"/tmp/gridblend-no-such-x", nullptr, "/tmp/gridblend-no-such-x"},
      {"~/x", "/home/gridblend-u", "/home/gridblend-u/x"},
      {"~/x", nullptr, "/x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env;
    // A null value leaves the variable out altogether. Passing it as blank would be another case,
    // as the test of blank output names shows.
    if (c.value) env.push_back(std::string("FORT1=") + c.value);
    if (c.home) env.push_back(std::string("HOME=") + c.home);
    run_result r = run(env);
    // "x" is looked for as the test directory plus "/x", while "/x" is looked for as it stands.
    const std::string name = c.expected[0] == '/' ? c.expected : path(c.expected);
    EXPECT_EQ(r.exit_status, 29) << (c.value ? c.value : "(unset)");
    EXPECT_NE(r.err.find("file not found, unit 1, file " + name + "\n"), std::string::npos)
        << (c.value ? c.value : "(unset)") << "\n" << r.err;
  }
}

TEST_F(record_files, root_directory_gets_no_double_slash) {
  run_result r = run({"FORT1=gridblend-no-such-file"}, "0.5 0.25\n", false, "/");
  EXPECT_EQ(r.exit_status, 29);
  // The space before the slash matters: a name joined as "//gridblend-no-such-file" would not
  // match.
  EXPECT_NE(r.err.find("file /gridblend-no-such-file\n"), std::string::npos) << r.err;
}

TEST_F(record_files, blank_output_name_is_43_with_placeholder_and_no_file) {
  // One whole frame per input lets the run get as far as needing unit 3.
  write_inputs(records_per_frame, records_per_frame);
  for (const char* value : {"", "   "}) {
    run_result r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), std::string("FORT3=") + value});
    EXPECT_EQ(r.exit_status, 43) << "[" << value << "]";
    EXPECT_NE(r.err.find(report_line(43, "file name specification error, unit 3, file \"Unknown\"\n")),
              std::string::npos)
        << r.err;
  }
  // Only in1 and in2 may remain, which also rules out a file named with blanks or a fallback to
  // fort.3.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(record_files, overlong_name_is_43) {
  // 5001 bytes in all, over the 4096 that a whole name may have.
  run_result r = run({"FORT1=/" + std::string(5000, 'a')});
  EXPECT_EQ(r.exit_status, 43) << r.err;
  // A name that fits the limit but not the file system is the open's ENAMETOOLONG.
  r = run({"FORT1=/" + std::string(300, 'a')});
  EXPECT_EQ(r.exit_status, 43) << r.err;
}

TEST_F(record_files, directory_as_input_is_open_failure) {
  fs::create_directory(dir / "d");
  // Linux lets a directory be opened for reading, so status 30 rather than the read error 39 shows
  // that it is turned down when the unit is connected.
  run_result r = run({"FORT1=" + path("d")});
  EXPECT_EQ(r.exit_status, 30) << r.err;
}

TEST_F(record_files, removed_working_directory_is_121) {
  const fs::path gone = dir / "gone";
  fs::create_directory(gone);
  run_options o;
  o.cwd = gone;
  o.stdin_pipe = "0.5 0.25\n";
  // The child must start inside the directory before it disappears: run it through a shell.
  o.program = "/bin/sh";
  // rmdir can remove the shell's own current directory on Linux, and exec then starts the program
  // still inside it. The && chain keeps the program from running if a step fails, and exec makes
  // its exit status the one that is seen. With no FORT1 the name is the relative fort.1, which
  // needs the lost directory.
  o.args = {"-c", "cd " + gone.string() + " && rmdir " + gone.string() + " && exec " GRIDBLEND_BINARY};
  run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 121) << r.err;
  EXPECT_NE(r.err.find("Cannot access current working directory for unit 1, file \"Unknown\""),
            std::string::npos)
      << r.err;
}

TEST_F(record_files, existing_longer_output_is_cut_to_the_run) {
  write_inputs();
  // The old file is 12345 bytes longer than a full run, so the size check fails if the tail is not
  // cut off.
  write_file(dir / "out", std::string(geo::records * record_bytes + 12345, 'x'));
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "out"), static_cast<std::uintmax_t>(geo::records) * record_bytes);
}

TEST_F(record_files, output_untouched_when_run_fails_before_first_write) {
  write_file(dir / "in1", make_input(1, geo::records));
  write_file(dir / "in2", make_input(2, 56));  // frame 1 ends early on unit 2
  const std::string old = "old contents that must survive";
  write_file(dir / "out", old);
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 24) << r.err;
  // Unit 3 must not be truncated until a frame has been read from both inputs.
  EXPECT_EQ(read_file(dir / "out"), old);
}

TEST_F(record_files, failure_in_frame_n_keeps_frames_before_it) {
  // Unit 2 holds three whole frames and 10 records of a fourth. The expected output stops after
  // frame 3, so nothing of the partial frame may be written.
  write_inputs(geo::records, 3 * records_per_frame + 10);
  write_file(dir / "out", std::string(100000, 'x'));
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 24) << r.err;
  const std::string expected = expected_output(read_file(dir / "in1"), read_file(dir / "in2"), 0.5f,
                                               0.25f, 3 * records_per_frame);
  EXPECT_TRUE(read_file(dir / "out") == expected);
}

TEST_F(record_files, read_only_input_is_read_and_read_only_output_is_47) {
  if (!unprivileged_runs_possible()) GTEST_SKIP() << "the build tree is private to root";
  write_inputs();
  // The unprivileged user must be able to create the output here.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "in1", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "in2", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Run as an unprivileged user: root would open any file for writing.
  run_result r = run(data_env(), "0.5 0.25\n", true);
  EXPECT_EQ(r.exit_status, 0) << r.err;

  const std::string old = "read-only output";
  write_file(dir / "ro", old);
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("ro")}, "0.5 0.25\n", true);
  // The run ends with 47, the error of a write, so a file without write permission is not refused
  // with the 9 that an unreadable input gives.
  EXPECT_EQ(r.exit_status, 47) << r.err;
  EXPECT_NE(r.err.find(report_line(47, "write to READONLY file, unit 3, file " + path("ro"))),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir / "ro"), old);
}

TEST_F(record_files, unreadable_input_is_9) {
  if (!unprivileged_runs_possible()) GTEST_SKIP() << "the build tree is private to root";
  write_inputs(records_per_frame, records_per_frame);
  fs::permissions(dir, fs::perms::all);
  // The directory itself stays open to everyone, so the refusal can only come from the file.
  fs::permissions(dir / "in1", fs::perms::none);
  run_result r = run(data_env(), "0.5 0.25\n", true);
  EXPECT_EQ(r.exit_status, 9) << r.err;
  EXPECT_NE(r.err.find("forrtl: Permission denied\n"), std::string::npos) << r.err;
}

TEST_F(record_files, output_to_null_device_and_to_a_pipe) {
  write_inputs();
  run_result r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=/dev/null"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string got;
  // The reader has to run alongside the program: the output is larger than a pipe's buffer, so
  // without it the program would block and never exit. read_file returns when the writing end is
  // closed, and the join makes got ready to compare.
  std::thread reader([&] {
    got = read_file(dir / "fifo");
  });
  r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("fifo")});
  reader.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(got == expected_output(read_file(dir / "in1"), read_file(dir / "in2"), 0.5f, 0.25f,
                                     geo::records));
}

// Inputs whose first record is replaced by a crafted one; the rest is a normal file.
struct crafted_case {
  const char* what;
  std::string first;  // bytes in place of record 0 of unit 1
  // Status 0 also requires the output to match that of an ordinary input.
  int status;
};

TEST_F(record_files, crafted_records) {
  const std::vector<std::int16_t> v = synthetic_values(1, 0);
  // Skips the 4-byte length field at the front and keeps the bare payload.
  std::string p600 = record_of(v).substr(4, payload_bytes);
  // A negative leading length says that the record continues in another subrecord, and a negative
  // trailing one that it began in an earlier one. 300 + 300 and 301 + 299 both make 600 bytes, but
  // the odd split cuts a 2-byte value in half. 598 bytes are one value short, which gives 67.
  // INT32_MIN has no positive counterpart in 32 bits, so its size cannot be found by plain
  // negation.
  const crafted_case cases[] = {
      // what                          first record                                       status
      {"1000-byte record", subrecord(1000, p600 + std::string(400, '\x7f'), 1000), 0},
      {"two subrecords", subrecord(-300, p600.substr(0, 300), 300) +
                             subrecord(300, p600.substr(300), -300), 0},
      {"odd split", subrecord(-301, p600.substr(0, 301), 301) +
                        subrecord(299, p600.substr(301), -299), 0},
      {"598-byte record", subrecord(598, p600.substr(0, 598), 598), 67},
      {"end-of-file mark", subrecord(1, "\x1a", 1), 24},
      {"length -2147483648", length_field(INT32_MIN) + p600, 24},
      {"length 2147483647", length_field(INT32_MAX) + p600, 24},
  };
  const std::string rest = make_input(1, geo::records).substr(record_bytes);
  write_file(dir / "in2", make_input(2, geo::records));
  for (const auto& c : cases) {
    write_file(dir / "in1", c.first + rest);
    run_result r = run(data_env());
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    if (c.status == 0) {
      // The successful rows carry the same 600 payload bytes as the ordinary record 0, so the
      // expected output is computed from the uncrafted input.
      std::string in1 = make_input(1, geo::records);
      EXPECT_TRUE(read_file(dir / "out") ==
                  expected_output(in1, read_file(dir / "in2"), 0.5f, 0.25f, geo::records))
          << c.what;
    }
  }
}

TEST_F(record_files, end_of_input_variants) {
  // One frame on unit 1 against a full unit 2, so the end is met on unit 1. Stray bytes too few
  // for a 4-byte length field must count as end of file, not as a damaged record.
  const std::string whole = make_input(1, records_per_frame);
  write_file(dir / "in2", make_input(2, geo::records));
  const struct {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"ends after the last record", whole, 24},
      {"1 stray byte", whole + "\x01", 24},
      {"3 stray bytes", whole + "\x01\x02\x03", 24},
      {"empty file", "", 24},
  };
  for (const auto& c : cases) {
    write_file(dir / "in1", c.bytes);
    run_result r = run(data_env());
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(report_line(24, "end-of-file during read, unit 1, file " + path("in1"))),
              std::string::npos)
        << c.what << "\n" << r.err;
  }
}

TEST_F(record_files, huge_record_is_streamed_not_held) {
  // A 64 MiB first record: only its first 600 bytes are used and the rest is skipped.
  {
    const std::vector<std::int16_t> v = synthetic_values(1, 0);
    std::string payload = record_of(v).substr(4, payload_bytes);
    // Keeps the real 600 bytes in front and pads to 67108864 bytes, which still fits the signed
    // 32-bit length, so one subrecord is enough. The enclosing block frees these large strings
    // before the program is started.
    payload.resize(64u << 20, '\x11');
    const auto n = static_cast<std::int32_t>(payload.size());
    write_file(dir / "in1", subrecord(n, payload, n) + make_input(1, geo::records).substr(record_bytes));
    write_file(dir / "in2", make_input(2, geo::records));
  }
  run_result r = run(data_env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Holding the whole record would take at least 64 MiB, four times the limit of an ordinary
  // build.
  EXPECT_LT(r.max_rss_kib, rss_limit_kib);
  EXPECT_TRUE(read_file(dir / "out") == expected_output(make_input(1, geo::records),
                                                        read_file(dir / "in2"), 0.5f, 0.25f,
                                                        geo::records));
}

}  // namespace
