// The blend through complete runs: weights as text in, output values out, byte for byte.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct blend_case {
  const char* weights;  // standard input
  std::int16_t a, b;    // every element of unit 1 and unit 2
  std::int16_t result;  // every element of unit 3
};

constexpr blend_case blend_cases[] = {
    // weights          a       b       result
    {"0.5 0.5\n", 3, 4, 3},                // 3.5 truncates toward zero
    {"0.5 0.5\n", -3, -4, -3},             // not floored
    {"0.7 0\n", 10, 0, 7},                 // single-precision product rounds to 7.0
    {"0.7 0.7\n", 5, 5, 7},
    {"2 0\n", 16384, 0, -32768},           // 32768 wraps
    {"1 -1\n", -32768, 1, 32767},          // -32769 wraps
    {"4 0\n", 16384, 0, 0},                // 65536 keeps its low 16 bits
    {"1e10 0\n", 1, 0, 0},                 // beyond the 32-bit range
    {"1e10 0\n", 0, 0, 0},
    {"inf 0\n", 0, 7, 0},                  // inf * 0 is a NaN
    {"nan 1\n", 5, 5, 0},
    {"0 0\n", 123, -456, 0},
    {"/\n", 123, -456, 0},                 // both weights left at 0
    {"1e-40 1\n", 32767, 9, 9},            // a denormal weight acts as 0
    {"-0 1\n", 100, -5, -5},
    {"1 1\n", 32767, 32767, -2},           // 65534 wraps
};

TEST(blend_job, element_results_through_complete_runs) {
  const fs::path dir = make_test_dir("blend_job");
  const long records = frames * records_per_frame;
  for (const auto& c : blend_cases) {
    const std::string in1 = record_of(std::vector<std::int16_t>(values_per_record, c.a));
    const std::string in2 = record_of(std::vector<std::int16_t>(values_per_record, c.b));
    const std::string rec3 = record_of(std::vector<std::int16_t>(values_per_record, c.result));
    std::string f1, f2, expected;
    for (long i = 0; i < records; ++i) {
      f1 += in1;
      f2 += in2;
      expected += rec3;
    }
    write_file(dir / "in1", f1);
    write_file(dir / "in2", f2);
    run_options o;
    o.env = {"FORT1=" + (dir / "in1").string(), "FORT2=" + (dir / "in2").string(),
             "FORT3=" + (dir / "out").string()};
    o.stdin_pipe = c.weights;
    run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 0) << c.weights << r.err;
    EXPECT_EQ(r.err, "") << c.weights;
    const std::string out = read_file(dir / "out");
    EXPECT_EQ(out.size(), expected.size()) << c.weights;
    EXPECT_TRUE(out == expected) << c.weights << " a=" << c.a << " b=" << c.b;
  }
}

}  // namespace
