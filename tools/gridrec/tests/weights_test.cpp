// End-to-end tests of `gridrec weights`: the weights gridblend's reader makes of a text, printed
// so that they read back to the same bits, and gridblend's own reports on text it refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "freeform/freeform.h"
#include "gridrec_run.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

testsupport::run_result gridrec(const std::vector<std::string>& args,
                                std::vector<std::string> env = {},
                                std::optional<std::string> stdin_text = std::nullopt) {
  testsupport::run_options o;
  o.env = std::move(env);
  o.stdin_pipe = std::move(stdin_text);
  if (!o.stdin_pipe) o.stdin_closed = true;  // a TEXT must not depend on standard input
  o.timeout_seconds = 60;
  return gridrec_test::gridrec(args, {}, std::move(o));
}

struct weight {
  std::string text;
  std::uint32_t bits = 0;
};

// "WT1 = 0.5 (0x3F000000)\nWT2 = ..." split into its two weights; fails the test on any other form.
std::vector<weight> parse_output(const std::string& out) {
  std::vector<weight> w;
  std::size_t at = 0;
  for (const char* name : {"WT1", "WT2"}) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    char text[64] = "";
    unsigned bits = 0;
    char tail = 0;
    const std::string format = std::string(name) + " = %63s (0x%8X%c";
    if (std::sscanf(line.c_str(), format.c_str(), text, &bits, &tail) != 3 || tail != ')' ||
        line.find(" (0x") + 13 != line.size()) {
      ADD_FAILURE() << "not a weight line: '" << line << "'";
      return {};
    }
    w.push_back({text, bits});
  }
  EXPECT_EQ(at, out.size()) << "more output than two weights: " << out;
  return w;
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// Every printed weight has the expected bits, and its text reads back to them through the
// reader's own conversion.
void expect_weights(const testsupport::run_result& r, std::uint32_t wt1, std::uint32_t wt2,
                    const std::string& context) {
  ASSERT_EQ(r.exit_status, 0) << context << ": " << r.err;
  EXPECT_EQ(r.err, "") << context;
  const std::vector<weight> w = parse_output(r.out);
  ASSERT_EQ(w.size(), 2u) << context << ": " << r.out;
  const std::uint32_t want[] = {wt1, wt2};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w[i].bits, want[i]) << context << ": WT" << i + 1 << " in " << r.out;
    const freeform::conversion back = freeform::decimal_to_float(w[i].text);
    EXPECT_EQ(back.error, 0) << context << ": '" << w[i].text << "' does not read back";
    EXPECT_EQ(bits_of(back.value), w[i].bits)
        << context << ": '" << w[i].text << "' reads back to other bits";
  }
}

TEST(gridrec_weights, texts_give_the_bits_gridblend_reads) {
  struct row {
    std::string text;
    std::uint32_t wt1, wt2;
  };
  const row rows[] = {
      {"0.5 0.25", 0x3F000000, 0x3E800000},
      {"0,5 0,25", 0x00000000, 0x40A00000},  // the comma separates: 0, 5, then 0 and 25 unread
      {"0.1 1e-45", 0x3DCCCCCD, 0x00000001},
      {"-0 3.4028235e38", 0x80000000, 0x7F7FFFFF},
      {"1.17549435e-38 -1e-40", 0x00800000, 0x800116C2},  // smallest normal, a subnormal
      {"2*0.75", 0x3F400000, 0x3F400000},
      {", 2", 0x00000000, 0x40000000},  // a null value keeps the starting 0
      {"/", 0x00000000, 0x00000000},
      {"1.5 /", 0x3FC00000, 0x00000000},
      {"\n\n  0.5\n\n-2.5e1 ignored", 0x3F000000, 0xC1C80000},
      {"+nan -inf", 0x7FC00000, 0xFF800000},
      {"nan inf", 0xFFC00000, 0x7F800000},
      {"16777217 0.30000001", 0x4B800000, 0x3E99999A},
  };
  for (const row& r : rows)
    expect_weights(gridrec({"weights", r.text}), r.wt1, r.wt2, "TEXT '" + r.text + "'");
}

// The first line of a run-time report without the file name, which names the process's own
// descriptor.
std::string report_head(const std::string& err) {
  const std::string line = err.substr(0, err.find('\n'));
  return line.substr(0, line.find(", file "));
}

TEST(gridrec_weights, refused_texts_end_as_gridblend_ends) {
  for (const std::string text : {"x y", "", "1", "1e39 1", "0.5 1e-99999999999x", "0.5 2.5.5"}) {
    const testsupport::run_result ours = gridrec({"weights", text});
    testsupport::run_options o;  // gridblend reads the weights before it opens any unit
    o.stdin_pipe = text + "\n";
    o.timeout_seconds = 60;
    const testsupport::run_result theirs = testsupport::run_program(o);
    const std::string context = "TEXT '" + text + "'";
    ASSERT_NE(theirs.exit_status, 0) << context << " is no refused text: " << theirs.err;
    EXPECT_EQ(ours.exit_status, theirs.exit_status) << context << ": " << ours.err;
    EXPECT_EQ(ours.term_signal, 0) << context;
    EXPECT_EQ(ours.out, "") << context;
    EXPECT_EQ(report_head(ours.err), report_head(theirs.err)) << context;
    EXPECT_EQ(report_head(ours.err).rfind("forrtl: severe (", 0), 0u) << context << ": " << ours.err;
    EXPECT_NE(ours.err.find("\nImage "), std::string::npos) << context << ": no traceback";
  }
}

class gridrec_weights_input : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::make_test_dir("gridrec_weights");
    testsupport::write_file(dir / "w.txt", "0.75 0.125\n");
  }
  fs::path dir;
};

TEST_F(gridrec_weights_input, for_read_is_honoured_only_without_an_argument) {
  const std::string for_read = "FOR_READ=" + (dir / "w.txt").string();
  expect_weights(gridrec({"weights"}, {for_read}, "0.5 0.25\n"), 0x3F400000, 0x3E000000,
                 "FOR_READ, no argument");
  expect_weights(gridrec({"weights"}, {}, "0.5 0.25\n"), 0x3F000000, 0x3E800000,
                 "no argument, a pipe");
  expect_weights(gridrec({"weights", "-"}, {for_read}, "0.5 0.25\n"), 0x3F000000, 0x3E800000,
                 "-, a pipe, FOR_READ set");
  expect_weights(gridrec({"weights", "3 4"}, {for_read}, "0.5 0.25\n"), 0x40400000, 0x40800000,
                 "TEXT, FOR_READ set");
  // A FOR_READ file that is missing is gridblend's open failure, not ignored.
  const testsupport::run_result missing =
      gridrec({"weights"}, {"FOR_READ=" + (dir / "none.txt").string()}, "0.5 0.25\n");
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.err.find("forrtl: severe (29): file not found"), std::string::npos) << missing.err;
}

TEST_F(gridrec_weights_input, text_that_starts_with_a_minus_is_no_option) {
  expect_weights(gridrec({"weights", "-0.5 -1"}), 0xBF000000, 0xBF800000, "TEXT '-0.5 -1'");
  expect_weights(gridrec({"weights", "--", "-2 1"}), 0xC0000000, 0x3F800000, "-- TEXT");
}

TEST(gridrec_weights, usage_errors_and_help) {
  const testsupport::run_result two = gridrec({"weights", "1", "2"});
  EXPECT_EQ(two.exit_status, 2);
  EXPECT_EQ(two.err, "gridrec weights: expected at most one TEXT (see gridrec weights --help)\n");
  const testsupport::run_result option = gridrec({"weights", "--frames", "1"});
  EXPECT_EQ(option.exit_status, 2) << option.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"weights", "--help"}, {"help", "weights"}}) {
    const testsupport::run_result h = gridrec(args);
    EXPECT_EQ(h.exit_status, 0);
    EXPECT_EQ(h.out.rfind("usage: gridrec weights [TEXT | -]\n", 0), 0u) << h.out;
  }
  const testsupport::run_result general = gridrec({"--help"});
  EXPECT_NE(general.out.find("\n  weights [TEXT | -]"), std::string::npos) << general.out;
}

// gridrec replaces itself with the helper: the process gridblend's reader runs in is the one
// that was started, so signals and the exit status reach the caller unchanged.
TEST_F(gridrec_weights_input, the_helper_replaces_gridrec_in_its_process) {
  const fs::path fifo = dir / "weights.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: the reader waits in open
  std::string exe;
  testsupport::run_options o;
  o.env = {"FOR_READ=" + fifo.string()};
  o.stdin_closed = true;
  o.timeout_seconds = 60;
  o.while_running = [&](pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 1000 && exe.find("gridrec-weights") == std::string::npos; ++i) {
      std::error_code ec;
      exe = fs::read_symlink(link, ec).string();
      ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
  };
  const testsupport::run_result r = gridrec_test::gridrec({"weights"}, {}, o);
  EXPECT_EQ(fs::path(exe).filename(), "gridrec-weights") << "the started process runs " << exe;
  EXPECT_EQ(r.term_signal, SIGKILL);
}

// A gridrec whose helpers are nowhere to be found says which one it could not run.
TEST_F(gridrec_weights_input, a_missing_helper_is_one_line_and_status_3) {
  const fs::path alone = dir / "bin" / "gridrec";
  fs::create_directories(alone.parent_path());
  fs::copy_file(GRIDREC_BINARY, alone);
  struct row {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string libexec = (alone.parent_path() / GRIDREC_LIBEXEC_FROM_BIN).string();
  const row rows[] = {
      {{"weights", "1 2"}, "gridrec weights: cannot run " + libexec + "/gridrec-weights"},
      {{"export", "a.dat", "a.nc"}, "gridrec export: cannot run " + libexec + "/gridrec-netcdf"},
      {{"import", "a.nc", "a.dat"}, "gridrec import: cannot run " + libexec + "/gridrec-netcdf"},
  };
  for (const row& r : rows) {
    testsupport::run_options o;
    o.program = alone.string();
    o.args = r.args;
    o.stdin_closed = true;
    o.timeout_seconds = 60;
    const testsupport::run_result res = testsupport::run_program(o);
    EXPECT_EQ(res.exit_status, 3) << r.args[0];
    EXPECT_EQ(res.err, r.line + ": No such file or directory\n");
  }
}

}  // namespace
