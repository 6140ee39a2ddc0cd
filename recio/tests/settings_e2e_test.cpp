// End to end: complete runs of the built program under the byte-order, size and buffering
// variables, and the statement at which each malformed setting ends the run.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
namespace geo = blend::geometry;
using namespace testsupport;

namespace {

constexpr std::size_t record_bytes = 608;
const std::string weights = "0.5 0.25\nleft over\n";  // the weight read takes the first line

// Native inputs and the output a complete run must give, built once for all tests.
struct fixture_files {
  std::string in1 = make_input(1, geo::records);
  std::string in2 = make_input(2, geo::records);
  std::string out = expected_output(in1, in2, 0.5f, 0.25f, geo::records);
  std::string in1_big = swap_record_file(in1);
  std::string in2_big = swap_record_file(in2);
  std::string out_big = swap_record_file(out);
};
const fixture_files& files() {
  static const fixture_files f;
  return f;
}

// Every test runs with the default names fort.1, fort.2, fort.3 in its own directory, so that
// the extension variables see the extensions 1, 2 and 3.
class settings_run : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("settings_run");

  void write_inputs(bool big1, bool big2, long records = geo::records) {
    const std::size_t n = static_cast<std::size_t>(records) * record_bytes;
    write_file(dir / "fort.1", (big1 ? files().in1_big : files().in1).substr(0, n));
    write_file(dir / "fort.2", (big2 ? files().in2_big : files().in2).substr(0, n));
    fs::remove(dir / "fort.3");
  }
  run_result run(std::vector<std::string> env,
                 std::function<void(pid_t)> while_running = nullptr) {
    run_options o;
    o.env = std::move(env);
    o.cwd = dir;
    o.stdin_pipe = weights;
    o.while_running = std::move(while_running);
    return run_program(o);
  }
  std::string output() const { return read_file(dir / "fort.3"); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

std::string joined(const std::vector<std::string>& env) {
  std::string s;
  for (const auto& e : env) s += "[" + e + "] ";
  return s;
}

TEST_F(settings_run, big_endian_run_is_the_native_run_with_swapped_bytes) {
  write_inputs(false, false);
  run_result r = run({});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string native = output();
  ASSERT_TRUE(native == files().out);

  write_inputs(true, true);
  r = run({"F_UFMTENDIAN=big"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string big = output();
  ASSERT_EQ(big.size(), native.size());
  EXPECT_EQ(big.substr(0, 4), std::string("\0\0\x02\x58", 4));
  EXPECT_TRUE(big == swap_record_file(native));
}

struct order_case {
  std::vector<std::string> env;
  bool big1, big2;  // input files written big-endian
  bool big_out;     // output expected big-endian
};

TEST_F(settings_run, byte_order_sources_per_unit) {
  const order_case cases[] = {
      // variables                                                   in1    in2    out
      {{"F_UFMTENDIAN=big", "FORT_CONVERT3=native"},                 true,  true,  false},
      {{"F_UFMTENDIAN=3"},                                           false, false, true},
      {{"F_UFMTENDIAN=big:3"},                                       false, false, true},
      {{"F_UFMTENDIAN=little;big:3"},                                false, false, true},
      {{"F_UFMTENDIAN=big;little:1-2"},                              false, false, true},
      {{"F_UFMTENDIAN=big;big:1"},                                   true,  true,  true},
      {{"F_UFMTENDIAN=1,2"},                                         true,  true,  false},
      {{"FORT_CONVERT1=Big_Endian"},                                 true,  false, false},
      {{"FORT_CONVERT2=ibm"},                                        false, true,  false},
      {{"FORT_CONVERT.3=big_endian"},                                false, false, true},
      {{"FORT_CONVERT_3=big_endian"},                                false, false, true},
      {{"FORT_CONVERT.3=native", "FORT_CONVERT_3=big_endian"},       false, false, false},
      {{"FORT_CONVERT.3=native", "FORT_CONVERT3=big_endian"},        false, false, true},
      {{"F_UFMTENDIAN=big", "FORT_CONVERT.1=native",
        "FORT_CONVERT_2=little_endian"},                             false, false, true},
      {{"FORT_CONVERT.1=cray", "FORT_CONVERT_2=BIG_ENDIAN",
        "FORT_CONVERT3=big_endian"},                                 true,  true,  true},
      // byte order together with buffering and streaming
      {{"F_UFMTENDIAN=big", "FORT_BUFFERED=yes"},                    true,  true,  true},
      {{"F_UFMTENDIAN=big", "FORT_BLOCKSIZE=512"},                   true,  true,  true},
      {{"F_UFMTENDIAN=big", "FORT_BLOCKSIZE=512", "FORT_BUFFERED=yes"}, true, true, true},
  };
  for (const order_case& c : cases) {
    write_inputs(c.big1, c.big2);
    run_result r = run(c.env);
    EXPECT_EQ(r.exit_status, 0) << joined(c.env) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << joined(c.env);
    EXPECT_TRUE(output() == (c.big_out ? files().out_big : files().out)) << joined(c.env);
  }
}

TEST_F(settings_run, settings_that_change_no_bytes) {
  const std::vector<std::string> cases[] = {
      {"FORT_BUFFERED=yes"},
      {"FORT_BUFFERED=yes", "FORT_BLOCKSIZE=512"},
      {"FORT_BUFFERED=yes", "FORT_UFMT_RECL=150"},
      {"FORT_BUFFERED=yes", "FORT_BUFFERCOUNT=127"},
      {"FORT_BLOCKSIZE=512"},  // the 600-byte records are streamed
      {"FORT_BLOCKSIZE=1000"},
      {"FORT_BLOCKSIZE= 4 096"},
      {"FORT_BUFFERCOUNT=0"},
      {"FORT_BUFFERCOUNT=3", "FORT_BLOCKSIZE=512"},
      {"FORT_UFMT_RECL=150"},  // exactly 600 payload bytes allowed
      // a record length figure (608) above the block size
      {"FORT_UFMT_RECL=150", "FORT_BLOCKSIZE=512"},
      {"FORT_UFMT_RECL=150", "FORT_BLOCKSIZE=512", "FORT_BUFFERED=yes"},
      {"FORT_FMT_RECL=1"},     // the weight line is still read whole
      {"FORT_BUFFERED=no"},
  };
  write_inputs(false, false);
  for (const auto& env : cases) {
    fs::remove(dir / "fort.3");
    run_result r = run(env);
    EXPECT_EQ(r.exit_status, 0) << joined(env) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << joined(env);
    EXPECT_TRUE(output() == files().out) << joined(env);
  }
}

std::string numbered_list(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ',';
    s += std::to_string(first + i);
  }
  return s;
}

TEST_F(settings_run, malformed_endian_list_warns_once_and_the_run_goes_on) {
  const std::string values[] = {"BIG", "big;", "big:", "1,", "3-1", "1-2-3", "1, 2",
                                numbered_list(1, 65)};
  write_inputs(false, false);
  for (const std::string& v : values) {
    fs::remove(dir / "fort.3");
    run_result r = run({"F_UFMTENDIAN=" + v});
    EXPECT_EQ(r.exit_status, 0) << v << "\n" << r.err;
    EXPECT_EQ(r.err,
              "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous "
              "syntax\n")
        << v;
    EXPECT_TRUE(output() == files().out) << v;
  }
}

// Each malformed setting ends the run at the statement that connects the unit it concerns.
struct error_case {
  std::vector<std::string> env;
  bool inputs;            // fort.1 and fort.2 present (114 records: one frame)
  int status;
  std::string message;    // after "forrtl: severe (<status>): "; %1 %3: the unit's file
  bool weights_read;      // the weight read completed before the failure
};

TEST_F(settings_run, malformed_settings_end_the_run_where_their_unit_connects) {
  const error_case cases[] = {
      // at the weight read, before any data file is opened (unit 1's file is missing)
      {{"FORT_BLOCKSIZE=0x1000"}, false, 106,
       "FORT_BLOCKSIZE environment variable has erroneous syntax", false},
      {{"FORT_BLOCKSIZE=-1"}, false, 106,
       "FORT_BLOCKSIZE environment variable has erroneous syntax", false},
      {{"FORT_BLOCKSIZE=2147467265"}, false, 106,
       "FORT_BLOCKSIZE environment variable has erroneous syntax", false},
      {{"FORT_BUFFERCOUNT=128"}, false, 107,
       "FORT_BUFFERCOUNT environment variable has erroneous syntax", false},
      {{"FORT_BUFFERCOUNT=128", "FORT_BLOCKSIZE=x"}, false, 107,
       "FORT_BUFFERCOUNT environment variable has erroneous syntax", false},
      {{"FORT_FMT_RECL=abc"}, false, 99,
       "FORT_FMT_RECL environment variable has erroneous syntax", false},
      // at the first read of unit 1
      {{"FORT_UFMT_RECL=abc"}, true, 100,
       "FORT_UFMT_RECL environment variable has erroneous syntax", true},
      {{"FORT_CONVERT1=big-endian"}, true, 46,
       "inconsistent OPEN/CLOSE parameters, unit 1, file %1", true},
      {{"FORT_CONVERT1="}, true, 46, "inconsistent OPEN/CLOSE parameters, unit 1, file %1", true},
      {{"FORT_CONVERT1=BIG_ENDIAN "}, true, 46,
       "inconsistent OPEN/CLOSE parameters, unit 1, file %1", true},
      {{"FORT_CONVERT_1=bogus", "FORT_CONVERT1=native"}, true, 46,
       "inconsistent OPEN/CLOSE parameters, unit 1, file %1", true},
      // at the first write of unit 3, after 114 records were read normally
      {{"FORT_UFMT_RECL=149"}, true, 66, "output statement overflows record, unit 3, file %3",
       true},
      {{"FORT_CONVERT.3=bogus", "FORT_CONVERT3=native"}, true, 46,
       "inconsistent OPEN/CLOSE parameters, unit 3, file %3", true},
  };
  for (const error_case& c : cases) {
    fs::remove(dir / "fort.1");
    fs::remove(dir / "fort.2");
    if (c.inputs) write_inputs(false, false, records_per_frame * 2);
    fs::remove(dir / "fort.3");
    run_result r = run(c.env);
    std::string message = c.message;
    if (const auto at = message.find("%1"); at != std::string::npos)
      message.replace(at, 2, path("fort.1"));
    if (const auto at = message.find("%3"); at != std::string::npos)
      message.replace(at, 2, path("fort.3"));
    const std::string line = "forrtl: severe (" + std::to_string(c.status) + "): " + message + "\n";
    EXPECT_EQ(r.exit_status, c.status) << joined(c.env) << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << joined(c.env) << "\n" << r.err;
    EXPECT_EQ(r.stdin_left, c.weights_read ? "left over\n" : weights) << joined(c.env);
    // Nothing reached the output: it was either never created or is still empty.
    EXPECT_TRUE(!fs::exists(dir / "fort.3") || fs::file_size(dir / "fort.3") == 0)
        << joined(c.env);
  }
}

TEST_F(settings_run, native_inputs_read_as_big_endian_fail) {
  write_inputs(false, false);
  run_result r = run({"F_UFMTENDIAN=big"});
  // 58 02 00 00 read most significant byte first is a 1.4 GB record the file does not hold.
  EXPECT_TRUE(r.exit_status == 24 || r.exit_status == 39) << r.exit_status << "\n" << r.err;
  EXPECT_NE(r.err.find("unit 1, file " + path("fort.1")), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "fort.3"));
}

TEST_F(settings_run, buffered_output_cut_by_a_signal_holds_only_whole_records) {
  write_inputs(false, false);
  for (int delay_ms : {2, 10, 25, 50, 80}) {
    fs::remove(dir / "fort.3");
    run_result r = run({"FORT_BUFFERED=yes"}, [delay_ms](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill(pid, SIGTERM);
    });
    // Finished, or ended by the signal's report (status 1); a signal that lands before the
    // handler is installed ends the process before any output exists.
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1 || r.term_signal == SIGTERM)
        << delay_ms << "\n" << r.err;
    const std::string out = fs::exists(dir / "fort.3") ? output() : std::string();
    EXPECT_EQ(out.size() % record_bytes, 0u) << "delay " << delay_ms << " ms: " << out.size();
    EXPECT_TRUE(out == files().out.substr(0, out.size())) << "delay " << delay_ms << " ms";
  }
}

}  // namespace
