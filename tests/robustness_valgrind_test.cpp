// The built program under valgrind's memcheck: complete runs and failing ones. No invalid
// access, no uninitialised value used, and the exit sequence leaves nothing allocated (every
// unit's name and buffer is released, on the failure paths too).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct memcheck_case {
  const char* what;
  std::vector<std::string> env;  // added to FORT1, FORT2, FORT3, replacing one of the same name
  const char* weights;
  int status;
};

TEST(memcheck, complete_and_failing_runs) {
  const fs::path dir = make_test_dir("robustness_valgrind");
  const long records = frames * records_per_frame;
  write_file(dir / "in1", make_input(1, records));
  write_file(dir / "in2", make_input(2, records));
  write_file(dir / "short", make_input(2, records_per_frame + 3));
  write_file(dir / "weights.txt", "0.5 0.25\n");
  const std::string in1 = "FORT1=" + (dir / "in1").string();
  const std::string in2 = "FORT2=" + (dir / "in2").string();
  const std::string out = "FORT3=" + (dir / "out").string();

  const memcheck_case cases[] = {
      // what                        extra environment                 weights         status
      {"complete run", {}, "0.5 0.25\n", 0},
      {"buffered, big-endian output", {"FORT_BUFFERED=yes", "FORT_CONVERT3=big_endian"},
       "0.5 0.25\n", 0},
      {"weights from FOR_READ, warning 96", {"FOR_READ=weights.txt", "F_UFMTENDIAN=1,"}, "", 0},
      {"input ends in frame 2", {"FORT2=" + (dir / "short").string()}, "0.5 0.25\n", 24},
      {"missing input", {"FORT1=" + (dir / "nosuch").string()}, "0.5 0.25\n", 29},
      {"full disk", {"FORT3=/dev/full"}, "0.5 0.25\n", 38},
      {"malformed weights", {}, "0.5 x\n", 59},
      {"bad conversion name", {"FORT_CONVERT1=big-endian"}, "0.5 0.25\n", 46},
  };
  for (const auto& c : cases) {
    const fs::path log = dir / "memcheck.log";
    run_options o;
    o.cwd = dir;
    o.program = GRIDBLEND_VALGRIND;
    // Every block still allocated at exit counts, reachable ones included: the exit sequence
    // frees all the program holds, and the C library keeps nothing on these paths.
    o.args = {"--quiet", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
              "--errors-for-leak-kinds=all", "--log-file=" + log.string(), "--", GRIDBLEND_BINARY};
    o.env = c.env;
    for (const std::string& base : {in1, in2, out}) {
      const std::string name = base.substr(0, base.find('=') + 1);
      bool replaced = false;
      for (const std::string& e : c.env) replaced |= e.rfind(name, 0) == 0;
      if (!replaced) o.env.push_back(base);
    }
    o.stdin_pipe = c.weights;
    o.timeout_seconds = 600;
    const run_result r = run_program(o);
    const std::string report = read_file(log);
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << report << r.err;
    EXPECT_EQ(report, "") << c.what;  // --quiet: only errors and leaks are written
  }
}

}  // namespace
