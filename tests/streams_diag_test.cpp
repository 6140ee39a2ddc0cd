// Weights that arrive through a FIFO or a pipe in pieces, and report destinations that cannot
// be opened or would block, end to end. A run must read the weights a writer meant, end with
// its own status promptly, and never let a report land in a data file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fifo_feeder.h"
#include "record_files.h"
#include "run_program.h"
#include "signal_outcomes.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr long one_frame = records_per_frame;
constexpr int run_timeout = 30;  // seconds; the runs here take well under one

class streams_diag : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("streams_diag");

  std::string path(const std::string& name) const { return (dir / name).string(); }

  run_options options(std::vector<std::string> env) const {
    run_options o;
    o.env = std::move(env);
    o.cwd = dir;
    o.timeout_seconds = run_timeout;
    return o;
  }
};

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// --- Weights through a FIFO or a pipe --------------------------------------------------------

struct split_case {
  const char* what;
  std::vector<std::string> pieces;  // written with a pause after each
  float w1, w2;
};

const split_case split_cases[] = {
    // what                         pieces                      WT1      WT2
    {"exponent after a pause", {"1.5", "E+3 2\n"}, 1500.0f, 2.0f},
    {"no LF at the end", {"0.", "5 0.25"}, 0.5f, 0.25f},
    {"inside the second number", {"0.5 0", ".25\n"}, 0.5f, 0.25f},
    {"between the values", {"0.5 ", "0.25\n"}, 0.5f, 0.25f},
    {"byte by byte", {"0", ".", "7", ",", "-", "3", "\n"}, 0.7f, -3.0f},
};

std::vector<fifo_piece> paced(const std::vector<std::string>& pieces) {
  std::vector<fifo_piece> out;
  for (const auto& p : pieces) out.push_back({p, 150ms});
  return out;
}

// Inputs of one frame: the run blends it, writes it, and ends with 24 on unit 1 in frame 2,
// so unit 3 shows the weights exactly.
class split_weights : public streams_diag {
 protected:
  std::string in1 = make_input(1, one_frame), in2 = make_input(2, one_frame);

  void SetUp() override {
    write_file(dir / "fort.1", in1);
    write_file(dir / "fort.2", in2);
  }

  void expect_blended(const run_result& r, float w1, float w2, const std::string& what) {
    EXPECT_EQ(r.exit_status, 24) << what << "\n" << r.err;
    const std::string want = "forrtl: severe (24): end-of-file during read, unit 1, file " + path("fort.1");
    EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << what << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / "fort.3") == expected_output(in1, in2, w1, w2, one_frame)) << what;
  }

  // A pipe whose read end becomes the program's standard input, fed in pieces; the program
  // names it FOR_READ=/dev/stdin. The write end belongs to the feeder only.
  run_result run_through_stdin_pipe(const std::vector<std::string>& pieces) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    run_options o = options({"FOR_READ=/dev/stdin"});
    o.stdin_file = "/proc/self/fd/" + std::to_string(p[0]);
    fifo_feeder feed(p[1], paced(pieces), 20s);
    const run_result r = run_program(o);
    ::close(p[0]);
    feed.join();
    return r;
  }

  run_result run_through_fifo(const std::vector<std::string>& pieces) {
    make_fifo(dir / "w.fifo");
    fifo_feeder feed(dir / "w.fifo", paced(pieces), 20s);
    const run_result r = run_program(options({"FOR_READ=w.fifo"}));
    feed.join();
    fs::remove(dir / "w.fifo");
    return r;
  }
};

TEST_F(split_weights, a_line_written_in_pieces_to_a_for_read_fifo_is_one_record) {
  for (const auto& c : split_cases) {
    fs::remove(dir / "fort.3");
    expect_blended(run_through_fifo(c.pieces), c.w1, c.w2, std::string("FIFO, ") + c.what);
  }
}

TEST_F(split_weights, a_line_written_in_pieces_to_standard_input_named_by_for_read) {
  for (const auto& c : split_cases) {
    fs::remove(dir / "fort.3");
    expect_blended(run_through_stdin_pipe(c.pieces), c.w1, c.w2, std::string("pipe, ") + c.what);
  }
}

// The writer closes before both weights are given: 24 on unit -4 at once, nothing blended.
TEST_F(split_weights, data_that_ends_early_is_24_promptly) {
  struct early_case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const early_case cases[] = {
      {"one weight, no LF", {"0.5"}},
      {"one weight in pieces", {"0", ".5\n"}},
      {"blank lines only", {"\n", "  \n"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    for (bool fifo : {true, false}) {
      const std::string what = std::string(fifo ? "FIFO, " : "pipe, ") + c.what;
      const auto start = clock_type::now();
      const run_result r = fifo ? run_through_fifo(c.pieces) : run_through_stdin_pipe(c.pieces);
      EXPECT_LT(seconds_since(start), 10.0) << what;
      EXPECT_EQ(r.exit_status, 24) << what << "\n" << r.err;
      const std::string want = "forrtl: severe (24): end-of-file during read, unit -4, file " +
                               (fifo ? path("w.fifo") : std::string("/dev/stdin")) + "\n";
      EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << what << "\n" << r.err;
      EXPECT_FALSE(fs::exists(dir / "fort.3")) << what;
    }
  }
}

// --- FORT0 that cannot be opened -------------------------------------------------------------

// The warning about F_UFMTENDIAN is the run's first report: it moves standard error to FORT0.
// When that fails, the files the run opens next must not take over descriptor 2.
const char* const bad_fort0[] = {"FORT0=", "FORT0=no-such-dir/fort0.txt", "FORT0=fort0.fifo"};

TEST_F(streams_diag, unopenable_fort0_keeps_later_reports_out_of_the_data_files) {
  constexpr long unit1_records = 62;  // frame 2 ends inside unit 1
  const std::string in1 = make_input(1, unit1_records), in2 = make_input(2, 2 * one_frame);
  make_fifo(dir / "fort0.fifo");  // nobody reads it
  for (const char* fort0 : bad_fort0) {
    write_file(dir / "fort.1", in1);
    write_file(dir / "fort.2", in2);
    fs::remove(dir / "fort.3");
    fs::remove(dir / "diag.log");
    run_options o = options({fort0, "F_UFMTENDIAN=big;;x", "FOR_DIAGNOSTIC_LOG_FILE=diag.log"});
    o.stdin_pipe = "0.5 0.25\n";
    const auto start = clock_type::now();
    const run_result r = run_program(o);
    EXPECT_LT(seconds_since(start), 10.0) << fort0;
    EXPECT_EQ(r.exit_status, 24) << fort0;
    EXPECT_EQ(r.err, "") << fort0;  // the reports are lost with standard error
    EXPECT_TRUE(read_file(dir / "fort.1") == in1) << fort0;
    EXPECT_TRUE(read_file(dir / "fort.2") == in2) << fort0;
    EXPECT_TRUE(read_file(dir / "fort.3") == expected_output(in1, in2, 0.5f, 0.25f, one_frame))
        << fort0;
    const std::string log = read_file(dir / "diag.log");
    EXPECT_EQ(log.rfind("forrtl: warning (96): ", 0), 0u) << fort0 << "\n" << log;
    EXPECT_NE(log.find("forrtl: severe (24): end-of-file during read, unit 1, file " + path("fort.1")),
              std::string::npos)
        << fort0 << "\n" << log;
  }
}

// The same state, and a signal while unit 2 waits for data from a FIFO: its report too goes
// nowhere harmful, and the run ends with the signal's status.
TEST_F(streams_diag, signal_report_after_an_unopenable_fort0_keeps_out_of_the_data_files) {
  struct signal_case {
    const char* fort0;
    const signal_outcome& sent;
  };
  const signal_case cases[] = {
      {"FORT0=", sigint_outcome},
      {"FORT0=no-such-dir/fort0.txt", sigint_outcome},
      {"FORT0=fort0.fifo", sigterm_outcome},
  };
  const std::string in1 = make_input(1, 2 * one_frame), in2 = make_input(2, 2 * one_frame);
  make_fifo(dir / "fort0.fifo");
  make_fifo(dir / "in2.fifo");
  for (const auto& c : cases) {
    write_file(dir / "fort.1", in1);
    fs::remove(dir / "diag.log");
    // Ten records of unit 2, then a pause in which the program waits and the signal comes.
    const std::string first = in2.substr(0, 10 * blend::geometry::record_bytes);
    fifo_feeder feed(dir / "in2.fifo", {{first, 1500ms}, {in2.substr(first.size()), 0ms}}, 10s);
    run_options o = options({c.fort0, "F_UFMTENDIAN=big;;x", "FORT2=in2.fifo",
                             "FOR_DIAGNOSTIC_LOG_FILE=diag.log"});
    o.stdin_pipe = "0.5 0.25\n";
    bool sent = false;
    o.while_running = [&](pid_t pid) {
      const auto deadline = clock_type::now() + 10s;
      while (feed.bytes_written() < first.size() && clock_type::now() < deadline)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);  // the program reads the ten records and waits
      sent = ::kill(pid, c.sent.sig) == 0;
    };
    const run_result r = run_program(o);
    feed.join();
    ASSERT_TRUE(sent) << c.fort0;
    EXPECT_TRUE(ended_as(r, c.sent)) << c.fort0;
    EXPECT_EQ(r.err, "") << c.fort0;
    EXPECT_TRUE(read_file(dir / "fort.1") == in1) << c.fort0;
    EXPECT_FALSE(fs::exists(dir / "fort.3")) << c.fort0;
    const std::string log = read_file(dir / "diag.log");
    EXPECT_NE(log.find(std::string(c.sent.report) + "\n"), std::string::npos) << c.fort0 << "\n" << log;
  }
}

// --- Report destinations that are data files -------------------------------------------------

std::string severe_line(int number, const std::string& text) {
  return "forrtl: severe (" + std::to_string(number) + "): " + text + "\n";
}

const std::string warning_96 =
    "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\n";

// FORT0 or the log file naming a file a unit holds counts as a destination that cannot be
// opened: the report stays on standard error (FORT0 has not moved it yet) and the data files
// hold exactly their data.
TEST_F(streams_diag, a_report_destination_that_is_a_data_file_takes_no_report) {
  // Unit 1 ends inside frame 2: one frame is written, then 24.
  const std::string in1 = make_input(1, 62), in2 = make_input(2, 2 * one_frame);
  const std::string frame = expected_output(in1, in2, 0.5f, 0.25f, one_frame);
  const std::string no_unit2 = "forrtl: No such file or directory\n" +
                               severe_line(29, "file not found, unit 2, file " + path("none"));
  const std::string short_unit1 =
      severe_line(24, "end-of-file during read, unit 1, file " + path("fort.1"));
  const struct {
    const char* what;
    std::vector<std::string> env;
    int status;
    std::string err;    // all of standard error
    std::string out;    // fort.3 afterwards ("" : not created)
  } cases[] = {
      {"FORT0 = unit 1's input", {"FORT0=fort.1", "FORT2=none"}, 29, no_unit2, ""},
      {"log = unit 1's input", {"FOR_DIAGNOSTIC_LOG_FILE=fort.1", "FORT2=none"}, 29, no_unit2, ""},
      {"FORT0 = the weights file", {"FORT0=w", "FOR_READ=w", "FORT2=none"}, 29, no_unit2, ""},
      {"FORT0 = the output", {"FORT0=fort.3"}, 24, short_unit1, frame},
      {"log = the output", {"FOR_DIAGNOSTIC_LOG_FILE=fort.3"}, 24, short_unit1, frame},
      // The first report comes while unit 1 is being connected (its byte order).
      {"FORT0 = unit 1's input, warning at its connection",
       {"FORT0=fort.1", "F_UFMTENDIAN=big;;x", "FORT2=none"}, 29, warning_96 + no_unit2, ""},
      {"log = unit 1's input, warning at its connection",
       {"FOR_DIAGNOSTIC_LOG_FILE=fort.1", "F_UFMTENDIAN=big;;x", "FORT2=none"}, 29,
       warning_96 + no_unit2, ""},
  };
  for (const auto& c : cases) {
    write_file(dir / "fort.1", in1);
    write_file(dir / "fort.2", in2);
    write_file(dir / "w", "0.5 0.25\n");
    fs::remove(dir / "fort.3");
    run_options o = options(c.env);
    o.env.push_back("FOR_DISABLE_STACK_TRACE=1");
    o.stdin_pipe = "0.5 0.25\n";
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(read_file(dir / "fort.1") == in1) << c.what;
    EXPECT_TRUE(read_file(dir / "fort.2") == in2) << c.what;
    EXPECT_EQ(read_file(dir / "w"), "0.5 0.25\n") << c.what;
    if (c.out.empty()) EXPECT_FALSE(fs::exists(dir / "fort.3")) << c.what;
    else EXPECT_TRUE(read_file(dir / "fort.3") == c.out) << c.what;
  }
}

// The output on a FIFO that FORT0 also names: the reader gets the records and nothing else.
TEST_F(streams_diag, fort0_naming_the_output_fifo_leaves_the_stream_to_the_records) {
  const std::string in1 = make_input(1, 62), in2 = make_input(2, 2 * one_frame);
  write_file(dir / "fort.1", in1);
  write_file(dir / "fort.2", in2);
  make_fifo(dir / "out.fifo");
  fifo_drain drain(dir / "out.fifo", {.timeout = 20s});
  run_options o = options({"FORT3=out.fifo", "FORT0=out.fifo", "FOR_DISABLE_STACK_TRACE=1"});
  o.stdin_pipe = "0.5 0.25\n";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 24) << r.err;
  EXPECT_EQ(r.err, severe_line(24, "end-of-file during read, unit 1, file " + path("fort.1")));
  EXPECT_TRUE(drain.result() == expected_output(in1, in2, 0.5f, 0.25f, one_frame));
}

// Once FORT0 has moved standard error to its file (here at the first report, the warning
// about F_UFMTENDIAN at unit 1's connection), a unit that names that file is refused: the
// file keeps what it had and gets the reports, and no records.
TEST_F(streams_diag, a_unit_naming_the_file_standard_error_moved_to_is_refused) {
  const std::string in1 = make_input(1, 2 * one_frame), in2 = make_input(2, 2 * one_frame);
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string report;  // after the warning
  } cases[] = {
      {"unit 2 reads it", {"FORT2=diag.txt"},
       severe_line(30, "open failure, unit 2, file " + path("diag.txt"))},
      {"unit 3 writes it", {"FORT3=diag.txt"},
       severe_line(30, "open failure, unit 3, file " + path("diag.txt"))},
      {"unit 3 writes /dev/stderr", {"FORT3=/dev/stderr"},
       severe_line(30, "open failure, unit 3, file /dev/stderr")},
  };
  for (const auto& c : cases) {
    write_file(dir / "fort.1", in1);
    write_file(dir / "fort.2", in2);
    // A record file as it stands: as unit 2's input it would be read without complaint.
    write_file(dir / "diag.txt", in2);
    run_options o = options(c.env);
    for (const char* e : {"FORT0=diag.txt", "F_UFMTENDIAN=big;;x", "FOR_DISABLE_STACK_TRACE=1"})
      o.env.push_back(e);
    o.stdin_pipe = "0.5 0.25\n";
    const run_result r = run_program(o);
    EXPECT_EQ(r.exit_status, 30) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(read_file(dir / "diag.txt") == in2 + warning_96 + c.report) << c.what;
    EXPECT_TRUE(read_file(dir / "fort.1") == in1) << c.what;
    EXPECT_FALSE(fs::exists(dir / "fort.3")) << c.what;
  }
}

// --- Report destinations that would block ----------------------------------------------------

// A FIFO without a reader, as the log file or FORT0, is skipped like a file that cannot be
// opened: a missing unit 1 still gives 29 at once.
TEST_F(streams_diag, a_fifo_without_reader_as_report_destination_does_not_hold_the_run) {
  struct destination_case {
    std::string env;
    std::string err;  // all of standard error, up to the traceback
  };
  const std::string missing = "forrtl: No such file or directory\n";
  const std::string report = "forrtl: severe (29): file not found, unit 1, file " + path("fort.1") + "\n";
  const destination_case cases[] = {
      {"FOR_DIAGNOSTIC_LOG_FILE=log.fifo", missing + report},
      {"FORT0=log.fifo", missing},  // the system-error line comes before the reopen
  };
  make_fifo(dir / "log.fifo");
  for (const auto& c : cases) {
    run_options o = options({c.env, "FOR_DISABLE_STACK_TRACE=1"});
    o.stdin_pipe = "0.5 0.25\n";
    const auto start = clock_type::now();
    const run_result r = run_program(o);
    EXPECT_LT(seconds_since(start), 5.0) << c.env;
    EXPECT_EQ(r.exit_status, 29) << c.env;
    EXPECT_EQ(r.err, c.err) << c.env;
  }
}

// With a reader there, the FIFO gets the report as a file would.
TEST_F(streams_diag, a_fifo_with_a_reader_as_log_file_gets_the_report) {
  make_fifo(dir / "log.fifo");
  // Opened here, so that the reader is there before the run starts.
  const int rfd = ::open(path("log.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  fifo_drain drain(rfd, {.chunk = 7, .pause = 1ms, .timeout = 20s});
  run_options o = options({"FOR_DIAGNOSTIC_LOG_FILE=log.fifo"});
  o.stdin_pipe = "0.5 0.25\n";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_status, 29);
  const std::string want = "forrtl: severe (29): file not found, unit 1, file " + path("fort.1") + "\n";
  ASSERT_EQ(r.err.compare(0, 34, "forrtl: No such file or directory\n"), 0) << r.err;
  EXPECT_EQ(r.err.substr(34), drain.result());  // the report and its traceback, whole
  EXPECT_EQ(drain.result().rfind(want, 0), 0u) << drain.result();
}

}  // namespace
