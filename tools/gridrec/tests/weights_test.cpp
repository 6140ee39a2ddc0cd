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
#include <span>
#include <string>
#include <vector>

#include "blend/geometry.h"
#include "freeform/freeform.h"
#include "gridrec_run.h"
#include "record_files.h"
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
// reader's own conversion; standard error holds `err` (the warnings) and nothing else.
void expect_weights(const testsupport::run_result& r, std::uint32_t wt1, std::uint32_t wt2,
                    const std::string& context, const std::string& err = "") {
  ASSERT_EQ(r.exit_status, 0) << context << ": " << r.err;
  EXPECT_EQ(r.err, err) << context;
  const std::vector<weight> w = parse_output(r.out);
  ASSERT_EQ(w.size(), 2u) << context << ": " << r.out;
  const std::uint32_t want[] = {wt1, wt2};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(w[i].bits, want[i]) << context << ": WT" << i + 1 << " in " << r.out;
    const freeform::conversion back = freeform::decimal_to_float(w[i].text);
    EXPECT_EQ(back.error, 0) << context << ": '" << w[i].text << "' does not read back";
    EXPECT_EQ(bits_of(back.value), w[i].bits)
        << context << ": '" << w[i].text << "' reads back to other bits";
  }
}

const std::string nan_wt1 = "gridrec weights: WT1 is NaN: every element blends to 0\n";
const std::string nan_wt2 = "gridrec weights: WT2 is NaN: every element blends to 0\n";
const std::string inf_wt1 = "gridrec weights: WT1 is infinite: every element blends to 0\n";
const std::string inf_wt2 = "gridrec weights: WT2 is infinite: every element blends to 0\n";

// Finite weights, the largest and the subnormal ones included, give no warning; a NaN or an
// infinity of either sign gives one line per weight, after the two weight lines.
TEST(gridrec_weights, texts_give_the_bits_gridblend_reads) {
  struct row {
    std::string text;
    std::uint32_t wt1, wt2;
    std::string warnings;
  };
  const row rows[] = {
      //  text                      wt1         wt2         warnings
      {"0.5 0.25",                0x3F000000, 0x3E800000, ""},
      {"0,5 0,25",                0x00000000, 0x40A00000, ""},  // the comma separates: 0, 5, then 0 and 25 unread
      {"0.1 1e-45",               0x3DCCCCCD, 0x00000001, ""},
      {"-0 3.4028235e38",         0x80000000, 0x7F7FFFFF, ""},
      {"1.17549435e-38 -1e-40",   0x00800000, 0x800116C2, ""},  // smallest normal, a subnormal
      {"2*0.75",                  0x3F400000, 0x3F400000, ""},
      {", 2",                     0x00000000, 0x40000000, ""},  // a null value keeps the starting 0
      {"/",                       0x00000000, 0x00000000, ""},
      {"1.5 /",                   0x3FC00000, 0x00000000, ""},
      {"\n\n  0.5\n\n-2.5e1 ignored", 0x3F000000, 0xC1C80000, ""},
      {"+nan -inf",               0x7FC00000, 0xFF800000, nan_wt1 + inf_wt2},
      {"nan inf",                 0xFFC00000, 0x7F800000, nan_wt1 + inf_wt2},
      {"1 nan",                   0x3F800000, 0xFFC00000, nan_wt2},
      {"-inf 0",                  0xFF800000, 0x00000000, inf_wt1},
      {"inf -inf",                0x7F800000, 0xFF800000, inf_wt1 + inf_wt2},
      {"16777217 0.30000001",     0x4B800000, 0x3E99999A, ""},
  };
  for (const row& r : rows)
    expect_weights(gridrec({"weights", r.text}), r.wt1, r.wt2, "TEXT '" + r.text + "'", r.warnings);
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
    EXPECT_EQ(h.out.rfind("usage: gridrec weights [TEXT | -] [--inputs IN1 IN2 [--big-endian]]\n", 0),
              0u)
        << h.out;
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

// ---------------------------------------------------------------------------------------------
// --inputs: the elements the blend sets to 0 or wraps, counted by the helper with the blend
// kernel and here with a plain float loop over the values the files were made from.


// Values that reach the edges: the extremes, their halves, and small ones that stay in range.
constexpr std::int16_t palette[] = {0, 1, -1, 32767, -32768, 16384, -16384, 12345, -2, 300, 7};
constexpr std::size_t palette_size = std::size(palette);

std::vector<std::int16_t> values_of(long record, int file) {
  std::vector<std::int16_t> v(testsupport::values_per_record);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto k = static_cast<std::size_t>(record) * (file == 1 ? 7 : 5) + i * (file == 1 ? 3 : 1);
    v[i] = palette[k % palette_size];
  }
  return v;
}

struct counts {
  std::uint64_t elements = 0, zeroed = 0, wrapped = 0;
};

// The blend's arithmetic spelled out: two rounded products, a rounded sum, truncation.
counts count_by_hand(float w1, float w2) {
  counts c;
  for (long r = 0; r < long{blend::geometry::records}; ++r) {
    const std::vector<std::int16_t> a = values_of(r, 1), b = values_of(r, 2);
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float p = static_cast<float>(a[i]) * w1;
      const float q = static_cast<float>(b[i]) * w2;
      const float sum = p + q;
      ++c.elements;
      if (!(sum >= -2147483648.0f && sum < 2147483648.0f)) {
        ++c.zeroed;
        continue;
      }
      const auto t = static_cast<std::int32_t>(sum);
      if (t < -32768 || t > 32767) ++c.wrapped;
    }
  }
  return c;
}

std::string counts_line(const counts& c) {
  return "elements: " + std::to_string(c.elements) + "; set to 0 (out of the 32-bit range): " +
         std::to_string(c.zeroed) + "; wrapped (outside 16 bits): " + std::to_string(c.wrapped) +
         "\n";
}

// The last line of `out`, and `out` without it.
std::string split_last_line(std::string& out) {
  const std::size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const std::size_t at = start == std::string::npos ? 0 : start + 1;
  std::string last = out.substr(at);
  out.erase(at);
  return last;
}

class gridrec_weights_counts : public ::testing::Test {
 protected:
  // IN1 has one record more than the blend reads, all 32767: it must not be counted. IN2's
  // records carry 301 values, the last one 32767: only the first 300 are the blend's.
  static void SetUpTestSuite() {
    dir = new fs::path(testsupport::make_test_dir("gridrec_weights_counts"));
    for (const bool big : {false, true}) {
      std::string in1, in2;
      for (long r = 0; r < long{blend::geometry::records}; ++r) {
        in1 += testsupport::record_of(values_of(r, 1), big);
        std::vector<std::int16_t> longer = values_of(r, 2);
        longer.push_back(32767);
        in2 += testsupport::record_of(longer, big);
      }
      in1 += testsupport::record_of(
          std::vector<std::int16_t>(testsupport::values_per_record, 32767), big);
      testsupport::write_file(*dir / (big ? "in1.be" : "in1.dat"), in1);
      testsupport::write_file(*dir / (big ? "in2.be" : "in2.dat"), in2);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string in(const char* name) { return (*dir / name).string(); }
  static fs::path* dir;
};
fs::path* gridrec_weights_counts::dir = nullptr;

TEST_F(gridrec_weights_counts, match_a_plain_float_loop) {
  struct row {
    std::string text;
    float w1, w2;
    bool some_zeroed, some_wrapped;  // the fixture reaches the case the row is about
    const char* why;
  };
  const row rows[] = {
      //  text             w1              w2      zeroed wrapped
      {"0.5 0.5",          0.5f,           0.5f,   false, false, "always in range"},
      {"2 2",              2.0f,           2.0f,   false, true,  "32767 * 2 + 32767 * 2 wraps"},
      {"1 1",              1.0f,           1.0f,   false, true,  "-32768 - 32768 wraps"},
      {"1e30 1e30",        1e30f,          1e30f,  true,  false, "set to 0 unless both are 0"},
      {"65536 0",          65536.0f,       0.0f,   false, true,  "-32768 * 65536 = -2^31 is in range"},
      {"2147483648 -1",    2147483648.0f,  -1.0f,  true,  true,  "1 * 2^31 is out, -1 * 2^31 in"},
      {"3.4028235e38 3.4028235e38", 3.4028235e38f, 3.4028235e38f, true, false,
       "finite products, infinite sums"},
      {"-1e-45 0",         -1e-45f,        0.0f,   false, false, "a subnormal weight"},
  };
  for (const row& r : rows) {
    const counts want = count_by_hand(r.w1, r.w2);
    const std::string context = "TEXT '" + r.text + "' (" + r.why + ")";
    EXPECT_EQ(want.elements, 5608800u) << context;
    EXPECT_EQ(want.zeroed > 0, r.some_zeroed) << context << ": the fixture misses the case";
    EXPECT_EQ(want.wrapped > 0, r.some_wrapped) << context << ": the fixture misses the case";
    // TEXT before or after --inputs, the weights on standard input, and big-endian copies.
    struct form {
      std::vector<std::string> args;
      std::optional<std::string> stdin_text;
    };
    const form forms[] = {
        {{"weights", r.text, "--inputs", in("in1.dat"), in("in2.dat")}, std::nullopt},
        {{"weights", "--inputs", in("in1.dat"), in("in2.dat"), "-"}, r.text + "\n"},
        {{"weights", "--in", in("in1.be"), in("in2.be"), "--big-endian", "--", r.text},
         std::nullopt},
    };
    for (const form& f : forms) {
      testsupport::run_result res = gridrec(f.args, {}, f.stdin_text);
      const std::string line = split_last_line(res.out);
      const std::string where = context + ", " + f.args[1] + " " + f.args[2];
      EXPECT_EQ(line, counts_line(want)) << where;
      expect_weights(res, std::bit_cast<std::uint32_t>(r.w1), std::bit_cast<std::uint32_t>(r.w2),
                     where);
    }
  }
}

// A NaN weight warns and sets every element to 0, whatever the values.
TEST_F(gridrec_weights_counts, a_nan_weight_warns_and_zeroes_everything) {
  testsupport::run_result r =
      gridrec({"weights", "1 nan", "--inputs", in("in1.dat"), in("in2.dat")});
  EXPECT_EQ(split_last_line(r.out), counts_line({5608800, 5608800, 0}));
  expect_weights(r, 0x3F800000, 0xFFC00000, "TEXT '1 nan'", nan_wt2);
}

// A bad input is one line on standard error, nothing on standard output, and the status of the
// other commands: 3 when it cannot be read, 4 when the blend could not read its records.
TEST_F(gridrec_weights_counts, bad_inputs_are_one_line_and_their_status) {
  const fs::path bad = testsupport::make_test_dir("gridrec_weights_bad");
  const std::string whole = testsupport::make_input(1, long{blend::geometry::records});
  testsupport::write_file(bad / "cut.dat", whole.substr(0, whole.size() - 100));  // mid-record
  testsupport::write_file(bad / "frames.dat", testsupport::make_input(1, long{blend::geometry::records} - 57));
  std::string short_record = whole;  // record 58 cut to 2 values, its fields saying so
  const std::size_t at = 57 * (600 + 8);
  short_record.replace(at, 608, testsupport::record_of({1, 2}));
  testsupport::write_file(bad / "short.dat", short_record);
  testsupport::write_file(bad / "empty.dat", "");
  struct row {
    std::vector<std::string> inputs;
    int status;
    std::string part;
  };
  const std::string cut = (bad / "cut.dat").string(), frames = (bad / "frames.dat").string();
  const std::string shrt = (bad / "short.dat").string(), empty = (bad / "empty.dat").string();
  const std::string missing = (bad / "missing.dat").string();
  const row rows[] = {
      //  IN1              IN2                status  part of the line
      {{missing,          in("in2.dat")},    3, "cannot read " + missing + ": No such file"},
      {{in("in1.dat"),    missing},          3, "cannot read " + missing + ": No such file"},
      {{bad.string(),     in("in2.dat")},    3, "cannot read " + bad.string()},
      {{in("in1.dat"),    cut},              4, cut + ": the framing breaks at byte"},
      {{frames,           in("in2.dat")},    4, frames + ": the file holds 18639 records; the blend reads 18696"},
      {{in("in1.dat"),    shrt},             4, shrt + ": record 58 (frame 2, record 1) has 4 payload bytes"},
      {{empty,            in("in2.dat")},    4, empty + ": the file holds 0 records"},
      {{in("in1.be"),     in("in2.dat")},    4, "try --big-endian"},
  };
  for (const row& r : rows) {
    const testsupport::run_result res =
        gridrec({"weights", "1 1", "--inputs", r.inputs[0], r.inputs[1]});
    const std::string context = r.inputs[0] + " " + r.inputs[1];
    EXPECT_EQ(res.exit_status, r.status) << context << ": " << res.err;
    EXPECT_EQ(res.out, "") << context;
    gridrec_test::expect_one_error_line(res, "weights", r.part, context);
  }
}

TEST(gridrec_weights, inputs_usage_errors) {
  struct row {
    std::vector<std::string> args;
    std::string part;
  };
  const row rows[] = {
      {{"weights", "1 1", "--inputs", "a.dat"}, "--inputs takes two files"},
      {{"weights", "--inputs=a.dat", "b.dat"}, "--inputs takes two files"},
      {{"weights", "--inputs", "a", "b", "--inputs", "c", "d"}, "--inputs given twice"},
      {{"weights", "1 1", "--big-endian"}, "--big-endian needs --inputs"},
      {{"weights", "1 1", "--inputs", "-", "b.dat"}, "not standard input"},
      {{"weights", "1 1", "--inputs", "a.dat", "b.dat", "2 2"}, "expected at most one TEXT"},
  };
  for (const row& r : rows) {
    const testsupport::run_result res = gridrec(r.args);
    EXPECT_EQ(res.exit_status, 2) << r.part;
    gridrec_test::expect_one_error_line(res, "weights", r.part, r.part);
  }
}

}  // namespace
