// Unit 3 named by one of the process's own descriptors (/dev/stdout, /dev/fd/1,
// /proc/self/fd/1): the records go where the shell pointed the descriptor, at its offset and in
// its append mode, and nothing the file held before is cut off. A standard descriptor the
// process was started without is reported, not replaced by the /dev/null that start-up puts
// there. Any other name of a regular file is still cut back to the records of the run.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
namespace geo = blend::geometry;
using namespace testsupport;

namespace {

constexpr float w1 = 0.5f, w2 = 0.25f;

const char* const stdout_names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};

class own_descriptor : public ::testing::Test {
 protected:
  static fs::path inputs;        // in1, in2 of a complete run, shared by the tests
  static std::string complete;   // what a complete run writes to a fresh file

  static void SetUpTestSuite() {
    inputs = make_test_dir("own_descriptor_inputs");
    const std::string in1 = make_input(1, geo::records), in2 = make_input(2, geo::records);
    write_file(inputs / "in1", in1);
    write_file(inputs / "in2", in2);
    complete = expected_output(in1, in2, w1, w2, geo::records);
  }
  static void TearDownTestSuite() { fs::remove_all(inputs); }

  fs::path dir = make_test_dir("own_descriptor");

  run_options options(const std::string& fort3) const {
    run_options o;
    o.env = {"FORT1=" + (inputs / "in1").string(), "FORT2=" + (inputs / "in2").string(),
             "FORT3=" + fort3};
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.timeout_seconds = 60;
    return o;
  }
};

fs::path own_descriptor::inputs;
std::string own_descriptor::complete;

// `1<>` opens at offset 0 without truncating: the records overwrite the start of the file and
// the bytes beyond them stay, as with any other command writing through such a descriptor.
TEST_F(own_descriptor, shell_offset_and_append_mode_are_kept) {
  const std::string earlier = "earlier content, kept\n";
  const std::string tail(5000, 'x');
  const struct {
    const char* what;
    stdout_mode open;
    std::string before;  // the file's content when the run starts
    std::string after;   // and when it has ended
  } cases[] = {
      {">> on a file with content", stdout_mode::append, earlier, earlier + complete},
      {">> on an empty file", stdout_mode::append, "", complete},
      {"1<> on a longer file", stdout_mode::read_write, std::string(complete.size(), 'o') + tail,
       complete + tail},
  };
  for (const char* name : stdout_names) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.what);
      const fs::path file = dir / "all.dat";
      write_file(file, c.before);
      run_options o = options(name);
      o.stdout_file = file;
      o.stdout_open = c.open;
      const run_result r = run_program(o);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string got = read_file(file);
      EXPECT_EQ(got.size(), c.after.size());
      EXPECT_TRUE(got == c.after) << "the file does not hold what was there plus the records";
    }
  }
}

TEST_F(own_descriptor, two_runs_append_to_one_file) {
  const fs::path file = dir / "all.dat";
  for (int run = 0; run < 2; ++run) {
    run_options o = options("/dev/stdout");
    o.stdout_file = file;
    o.stdout_open = stdout_mode::append;
    const run_result r = run_program(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  EXPECT_TRUE(read_file(file) == complete + complete);
}

TEST_F(own_descriptor, other_names_of_a_regular_file_still_cut_it_back) {
  // The same file as standard output, but named by its path: it is truncated after the first
  // record as before, even though standard output was opened on it for appending.
  const fs::path file = dir / "out.dat";
  const std::string longer = std::string(complete.size() + 4096, 'o');
  for (const bool also_stdout : {false, true}) {
    SCOPED_TRACE(also_stdout ? "also standard output, >>" : "standard output elsewhere");
    write_file(file, longer);
    run_options o = options(file.string());
    if (also_stdout) {
      o.stdout_file = file;
      o.stdout_open = stdout_mode::append;
    }
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(file) == complete);
  }
}

TEST_F(own_descriptor, standard_descriptor_closed_at_start_is_reported) {
  // Start-up puts /dev/null on a closed descriptor 1 or 2; writing there would end the run
  // with 0 and no records anywhere. Descriptor 0 is left closed, so the weights file of
  // FOR_READ takes it, and /dev/stdin would then read the weights as unit 1.
  write_file(dir / "weights.txt", "0.5 0.25\n");
  const struct {
    const char* what;
    bool stdin_closed, stdout_closed;
    std::vector<std::string> env;
    std::string report;
  } cases[] = {
      {"/dev/stdout", false, true, {"FORT3=/dev/stdout"}, "unit 3, file /dev/stdout"},
      {"/dev/fd/1", false, true, {"FORT3=/dev/fd/1"}, "unit 3, file /dev/fd/1"},
      {"/proc/self/fd/1", false, true, {"FORT3=/proc/self/fd/1"}, "unit 3, file /proc/self/fd/1"},
      {"/dev/stdin as unit 1", true, false, {"FOR_READ=weights.txt", "FORT1=/dev/stdin"},
       "unit 1, file /dev/stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_options o = options("out.dat");
    for (const std::string& e : c.env) {
      const std::string var = e.substr(0, e.find('=') + 1);
      std::erase_if(o.env, [&](const std::string& x) { return x.starts_with(var); });
      o.env.push_back(e);
    }
    o.stdout_closed = c.stdout_closed;
    if (c.stdin_closed) {
      o.stdin_pipe.reset();
      o.stdin_closed = true;
    }
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 30) << r.err;
    const std::string want =
        "forrtl: Bad file descriptor\nforrtl: severe (30): open failure, " + c.report + "\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want);
    EXPECT_FALSE(fs::exists(dir / "out.dat") && fs::file_size(dir / "out.dat") > 0)
        << "records were written although the run failed";
  }
}

TEST_F(own_descriptor, closed_standard_error_fails_the_run_silently) {
  // The report itself goes to the /dev/null that stands in for descriptor 2.
  run_options o = options("/dev/stderr");
  o.program = "/bin/sh";
  o.args = {"-c", "exec \"$0\" 2>&-", GRIDBLEND_BINARY};
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 30);
  EXPECT_EQ(r.err, "");
}

TEST_F(own_descriptor, a_shared_pipe_is_left_blocking) {
  // Records held by buffered output are written at exit without waiting for the reader; the
  // non-blocking mode that takes belongs to the pipe the shell shares with the rest of the
  // pipeline, and must be gone when gridblend ends. The flags are read in the same subshell,
  // through a copy of its standard output (grep's own goes to standard error).
  run_options o = options("/dev/stdout");
  o.env.push_back("FORT_BUFFERED=yes");
  o.program = "/bin/sh";
  o.args = {"-c",
            "{ \"$0\"; echo status $? >&2; grep '^flags' /proc/self/fdinfo/3 3>&1 >&2; } | cat > out.dat",
            GRIDBLEND_BINARY};
  const run_result r = run_program(o);
  ASSERT_EQ(r.err.substr(0, 16), "status 0\nflags:\t") << r.err;
  EXPECT_EQ(std::stol(r.err.substr(16), nullptr, 8) & O_NONBLOCK, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "out.dat") == complete);
}

}  // namespace
