// Signals sent to a running gridblend: the report, the exit status or terminating signal, and
// the output file after the exit sequence. Most cases stop the program in a read: unit 1 is
// a FIFO holding one frame, so the program writes that frame and then waits for the next.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message_catalog.h"
#include "process_watch.h"
#include "record_files.h"
#include "run_program.h"
#include "signal_outcomes.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

constexpr long frame_records = records_per_frame;
constexpr std::size_t record_size = blend::geometry::record_bytes;
constexpr float w1 = 0.5f, w2 = 0.25f;
const std::string weights = "0.5 0.25\n";

// Core files of the SIGABRT endings would only litter the build tree.
const bool no_core_files = [] {
  struct rlimit none = {0, 0};
  return setrlimit(RLIMIT_CORE, &none) == 0;
}();

std::string slurp(const fs::path& p) {
  std::string s;
  if (fs::exists(p)) s = read_file(p);
  return s;
}

// Whether the process sleeps in read(2) on the file at `path`.
bool blocked_reading(pid_t pid, const fs::path& path) { return sleeps_in(pid, syscall_read, path); }


bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "p_ctx-><field path> = <4, 8 or 16 lower-case hexadecimal digits>"
bool is_context_field(std::string_view line) {
  const std::size_t eq = line.find(" = ");
  if (line.rfind("p_ctx->", 0) != 0 || eq == std::string_view::npos || eq <= 7) return false;
  const std::string_view path = line.substr(7, eq - 7), value = line.substr(eq + 3);
  const bool path_ok = path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.[]->") ==
                       std::string_view::npos;
  return path_ok && is_hex(value) && (value.size() == 4 || value.size() == 8 || value.size() == 16);
}

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Every record of the file is a 600-byte record with both length fields; returns the first bad
// record, or -1.
long first_malformed_record(const std::string& out) {
  const std::string field = length_field(blend::geometry::payload_bytes);
  const long n = static_cast<long>(out.size() / record_size);
  for (long i = 0; i < n; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * record_size;
    if (out.compare(at, 4, field) != 0 || out.compare(at + 604, 4, field) != 0) return i;
  }
  return out.size() % record_size ? n : -1;
}

// One run of gridblend stopped in the read of frame 2 on a FIFO, then sent signals.
class waiting_run : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("signals");
  fs::path fifo = dir / "in1";
  std::string in1 = make_input(1, frame_records);
  std::string in2 = make_input(2, frame_records);
  std::string frame_output = expected_output(in1, in2, w1, w2, frame_records);
  bool broken_stdout = false;  // standard output a pipe whose reader is gone
  bool broken_stderr = false;  // standard error likewise

  struct outcome {
    run_result r;
    std::string out;  // the output file afterwards
    bool reached_read = false;
  };

  // Starts gridblend, waits until it blocks reading frame 2, then calls `act`.
  outcome run(std::vector<std::string> env, const std::function<void(pid_t)>& act,
              std::vector<int> ignored = {}) {
    EXPECT_TRUE(no_core_files);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for writing (read-write, so the open does not wait) and kept open: the program
    // never sees end-of-file, only a pipe with one frame in it.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, in1.data(), in1.size()), static_cast<ssize_t>(in1.size()));
    write_file(dir / "in2", in2);

    outcome o;
    run_options opt;
    env.push_back("FORT1=" + fifo.string());
    env.push_back("FORT2=" + (dir / "in2").string());
    env.push_back("FORT3=" + (dir / "out").string());
    opt.env = env;
    opt.cwd = dir;
    opt.stdin_pipe = weights;
    opt.ignored_signals = std::move(ignored);
    opt.stdout_broken_pipe = broken_stdout;
    opt.stderr_broken_pipe = broken_stderr;
    opt.timeout_seconds = 60;
    opt.while_running = [&](pid_t pid) {
      o.reached_read = wait_for([&] { return blocked_reading(pid, fifo); });
      if (o.reached_read) act(pid);
      else kill(pid, SIGKILL);
    };
    o.r = run_program(opt);
    close(fd);
    o.out = slurp(dir / "out");
    return o;
  }
  outcome run_signal(int sig, std::vector<std::string> env) {
    return run(std::move(env), [sig](pid_t pid) { kill(pid, sig); });
  }
};

TEST_F(waiting_run, each_row_of_the_signal_table) {
  for (const char* buffered : {"FORT_BUFFERED=no", "FORT_BUFFERED=yes"}) {
    for (const signal_outcome& row : signal_outcomes) {
      SCOPED_TRACE(std::string(strsignal(row.sig)) + ", " + buffered);
      fs::remove(fifo);
      const outcome o = run_signal(row.sig, {buffered});
      ASSERT_TRUE(o.reached_read) << o.r.err;
      EXPECT_EQ(first_line(o.r.err), row.report);
      EXPECT_NE(o.r.err.find("\nImage "), std::string::npos) << "traceback expected";
      EXPECT_EQ(count_of(o.r.err, "forrtl:"), 1) << o.r.err;
      EXPECT_TRUE(ended_as(o.r, row));
      EXPECT_EQ(o.r.out, "");
      // The units were closed: even the records held back by buffered output are written.
      EXPECT_EQ(o.out.size(), frame_records * record_size);
      EXPECT_TRUE(o.out == frame_output);
    }
  }
}

// Only a departed consumer of unit 3 has its SIGPIPE dropped under a handled signal: a report
// or a dump that cannot be written ends the process by SIGPIPE, as in any pipeline.
TEST_F(waiting_run, a_report_or_dump_to_a_departed_reader_ends_by_sigpipe) {
  for (const signal_outcome& row : signal_outcomes) {
    SCOPED_TRACE(std::string(strsignal(row.sig)) + ", standard error");
    fs::remove(fifo);
    broken_stderr = true;
    const outcome o = run_signal(row.sig, {"FORT_BUFFERED=yes"});
    ASSERT_TRUE(o.reached_read);
    EXPECT_EQ(o.r.term_signal, SIGPIPE) << "status " << o.r.exit_status;
    // Ended at the report, before the exit sequence: the records held back are lost.
    EXPECT_LT(o.out.size(), frame_records * record_size);
  }
  SCOPED_TRACE("SIGINT, the dump on standard output");
  fs::remove(fifo);
  broken_stderr = false;
  broken_stdout = true;
  const outcome o = run_signal(SIGINT, {"FORT_BUFFERED=yes", "FOR_DUMP_EXCEPTION_INFO=1"});
  ASSERT_TRUE(o.reached_read);
  EXPECT_EQ(o.r.term_signal, SIGPIPE) << "status " << o.r.exit_status;
  EXPECT_EQ(o.r.err, "");  // the dump comes before the report
}

// Start-up opens the catalog that the environment names, so that the report of a signal finds
// its texts even when it is the first report of the run.
TEST_F(waiting_run, a_signal_report_uses_the_message_catalog) {
  const fs::path catalog = dir / "xx_YY" / "gridblend";
  if (!build_message_catalog(catalog, "78 \"Prozess beendet (SIGTERM)\"\n"
                                      "96 \"F_UFMTENDIAN ignoriert\"\n"
                                      "452 \"gbl: Warnung (%i): \"\n"
                                      "453 \"gbl: Fehler (%i): \"\n"))
    GTEST_SKIP() << "gencat is not installed";
  const std::string translated = "gbl: Fehler (78): Prozess beendet (SIGTERM)";
  const std::string built_in = sigterm_outcome.report;
  struct row {
    const char* label;
    std::vector<std::string> env;
    const char* warning;  // the report before the signal's, if any
    const std::string* report;
  };
  const row rows[] = {
      {"NLSPATH, the signal's report first", {"NLSPATH=" + (dir / "xx_YY/%N").string()}, nullptr, &translated},
      {"LANG with an encoding", {"LANG=xx_YY.UTF-8", "NLSPATH=" + (dir / "%L/%N").string()}, nullptr, &translated},
      {"after a warning", {"NLSPATH=" + (dir / "xx_YY/%N").string(), "F_UFMTENDIAN=big;;x"},
       "gbl: Warnung (96): F_UFMTENDIAN ignoriert", &translated},
      {"no catalog there", {"NLSPATH=" + (dir / "nowhere/%N").string()}, nullptr, &built_in},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    fs::remove(fifo);
    std::vector<std::string> env = w.env;
    env.push_back("FORT_BUFFERED=yes");
    const outcome o = run_signal(SIGTERM, env);
    ASSERT_TRUE(o.reached_read) << o.r.err;
    const std::vector<std::string> lines = split_lines(o.r.err);
    ASSERT_GE(lines.size(), w.warning ? 2u : 1u) << o.r.err;
    if (w.warning) {
      EXPECT_EQ(lines[0], w.warning);
    }
    EXPECT_EQ(lines[w.warning ? 1 : 0], *w.report);
    EXPECT_NE(o.r.err.find("\nImage "), std::string::npos) << "traceback expected";
    EXPECT_TRUE(ended_as(o.r, sigterm_outcome));
    EXPECT_TRUE(o.out == frame_output);  // the units were closed
  }
}

TEST_F(waiting_run, sigfpe_by_kill_is_classed_by_the_trap_number) {
  // kill(2) sends signal code 0: the class comes from the trap number the kernel left in the
  // interrupted context, which the dump shows.
  const outcome o = run_signal(SIGFPE, {"FOR_DUMP_EXCEPTION_INFO=1", "FORT_BUFFERED=yes"});
  ASSERT_TRUE(o.reached_read) << o.r.err;
  const std::string key = "p_ctx->uc_mcontext.gregs[REG_TRAPNO] = ";
  const std::size_t at = o.r.out.find(key);
  ASSERT_NE(at, std::string::npos) << o.r.out;
  const long trap = std::strtol(o.r.out.c_str() + at + key.size(), nullptr, 16);
  EXPECT_NE(o.r.out.find("p_siginfo->si_code  = 0\n"), std::string::npos);
  if (trap == 16 || trap == 19) GTEST_SKIP() << "floating-point trap number " << trap << " left by the kernel";
  const signal_outcome& want = trap == 0   ? integer_divide_outcome
                               : trap == 4 ? integer_overflow_outcome
                                           : floating_exception_outcome;
  SCOPED_TRACE("trap " + std::to_string(trap));
  EXPECT_EQ(first_line(o.r.err), want.report);
  EXPECT_TRUE(ended_as(o.r, want));
  EXPECT_TRUE(o.out == frame_output);
}

TEST_F(waiting_run, inherited_ignore_of_sigint_and_sigquit_holds) {
  for (int ignored : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(ignored));
    fs::remove(fifo);
    bool still_waiting = false;
    const outcome o = run({"FORT_BUFFERED=yes"}, [&](pid_t pid) {
      kill(pid, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      still_waiting = blocked_reading(pid, fifo);
      kill(pid, SIGTERM);
    }, {ignored});
    ASSERT_TRUE(o.reached_read) << o.r.err;
    EXPECT_TRUE(still_waiting);
    EXPECT_EQ(first_line(o.r.err), sigterm_outcome.report);
    EXPECT_EQ(count_of(o.r.err, "forrtl:"), 1) << o.r.err;
    EXPECT_TRUE(ended_as(o.r, sigterm_outcome));
    EXPECT_TRUE(o.out == frame_output);
  }
}

TEST_F(waiting_run, ignored_exceptions_leave_the_default_actions) {
  struct row {
    const char* value;
    bool handled;
  };
  const row rows[] = {
      // FOR_IGNORE_EXCEPTIONS  handled
      {"yes", false}, {"T", false}, {"12", false}, {"0", true}, {"no", true}, {"", true},
  };
  for (const row& w : rows) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string("FOR_IGNORE_EXCEPTIONS=\"") + w.value + "\", " + strsignal(sig));
      fs::remove(fifo);
      const outcome o = run_signal(sig, {std::string("FOR_IGNORE_EXCEPTIONS=") + w.value, "FORT_BUFFERED=yes"});
      ASSERT_TRUE(o.reached_read) << o.r.err;
      if (w.handled) {
        EXPECT_TRUE(ended_as(o.r, outcome_of(sig)));
        EXPECT_EQ(count_of(o.r.err, "forrtl: error"), 1) << o.r.err;
        EXPECT_TRUE(o.out == frame_output);
      } else {
        EXPECT_EQ(o.r.term_signal, sig);
        EXPECT_EQ(o.r.err, "");
        // No exit sequence: records held by buffered output are lost, whole ones stay whole.
        EXPECT_LT(o.out.size(), frame_records * record_size);
        EXPECT_EQ(first_malformed_record(o.out), -1);
        EXPECT_TRUE(frame_output.compare(0, o.out.size(), o.out) == 0);
      }
    }
  }
}

TEST_F(waiting_run, unhandled_signals_end_without_a_report) {
  for (int sig : {SIGBUS, SIGPIPE, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(fifo);
#ifdef GRIDBLEND_SANITIZED
    const outcome o = run_signal(sig, {"FORT_BUFFERED=yes", "ASAN_OPTIONS=handle_sigbus=0"});
#else
    const outcome o = run_signal(sig, {"FORT_BUFFERED=yes"});
#endif
    ASSERT_TRUE(o.reached_read) << o.r.err;
    EXPECT_EQ(o.r.term_signal, sig);
    EXPECT_EQ(o.r.err, "");
    EXPECT_LT(o.out.size(), frame_records * record_size);  // units not closed
  }
}

TEST_F(waiting_run, exception_dump_on_standard_output) {
  const outcome o = run_signal(SIGINT, {"FOR_DUMP_EXCEPTION_INFO=1"});
  ASSERT_TRUE(o.reached_read) << o.r.err;
  EXPECT_TRUE(ended_as(o.r, sigint_outcome));
  EXPECT_EQ(first_line(o.r.err), sigint_outcome.report);

  std::vector<std::string> lines;
  std::istringstream in(o.r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 20u) << o.r.out;
  const std::string_view head = lines[0];
  EXPECT_TRUE(head.size() == 67 && head.substr(0, 24) == "signum = 2, p_siginfo = " &&
              is_hex(head.substr(24, 16)) && head.substr(40, 10) == ", p_ctx = " &&
              is_hex(head.substr(50, 16)) && head.substr(66) == ".")
      << head;
  // kill(2) from this process: si_addr overlays the sender's pid and uid.
  char sender[17];
  std::snprintf(sender, sizeof sender, "%16.16llx",
                (static_cast<unsigned long long>(getuid()) << 32) | static_cast<unsigned>(getpid()));
  const std::vector<std::string> siginfo = {
      "", "Dump of siginfo struct:", "", "p_siginfo->si_signo = 2", "p_siginfo->si_errno = 0",
      "p_siginfo->si_code  = 0", std::string("p_siginfo->_sifields._sigfault.si_addr = ") + sender,
      "", "Dump of ucontext struct:", ""};
  for (std::size_t i = 0; i < siginfo.size(); ++i) EXPECT_EQ(lines[1 + i], siginfo[i]) << "line " << 1 + i;
  // Every further line is a field of the context in fixed-width hexadecimal.
  int registers = 0, fp_pointer = 0, fp_copy = 0;
  for (std::size_t i = 1 + siginfo.size(); i < lines.size(); ++i) {
    EXPECT_TRUE(is_context_field(lines[i])) << lines[i];
    registers += lines[i].rfind("p_ctx->uc_mcontext.gregs[REG_", 0) == 0;
    fp_pointer += lines[i].rfind("p_ctx->uc_mcontext.fpregs->", 0) == 0;
    fp_copy += lines[i].rfind("p_ctx->__fpregs_mem.", 0) == 0;
  }
  EXPECT_EQ(registers, 23);
  EXPECT_EQ(fp_pointer, 112);
  EXPECT_EQ(fp_copy, 112);
  EXPECT_NE(o.r.out.find("p_ctx->uc_mcontext.gregs[REG_R8] = "), std::string::npos);
  EXPECT_NE(o.r.out.find("p_ctx->uc_mcontext.gregs[REG_CR2] = "), std::string::npos);
}

// --- The storm ----------------------------------------------------------------------------------

long storm_runs() {
  const char* v = std::getenv("GRIDBLEND_STORM_RUNS");  // a longer storm: set it to hundreds
  return v ? std::max(1L, std::atol(v)) : 24;
}

TEST(signal_storm, every_interrupted_run_leaves_a_prefix_of_whole_records) {
  ASSERT_TRUE(no_core_files);
  const fs::path dir = make_test_dir("storm");
  const long full = static_cast<long>(frames) * records_per_frame;
  write_file(dir / "in1", make_input(11, full));
  write_file(dir / "in2", make_input(12, full));
  const std::string complete =
      expected_output(read_file(dir / "in1"), read_file(dir / "in2"), w1, w2, full);

  auto options = [&](const fs::path& out, bool buffered) {
    run_options o;
    o.env = {"FORT1=" + (dir / "in1").string(), "FORT2=" + (dir / "in2").string(),
             "FORT3=" + out.string(), buffered ? "FORT_BUFFERED=yes" : "FORT_BUFFERED=no"};
    o.cwd = dir;
    o.stdin_pipe = weights;
    o.timeout_seconds = 120;
    return o;
  };

  // Before start-up the program cannot do anything about a signal: wait for the handler.
  auto wait_until_armed = [](pid_t pid) {
    return wait_for([&] { return catches(pid, SIGINT) && catches(pid, SIGTERM); });
  };

  // Complete runs set the time scale of the random moments: the shortest time from the
  // handler's installation to the end.
  long span_us = 0;
  for (int i = 0; i < 3; ++i) {
    std::chrono::steady_clock::time_point armed_at;
    run_options o = options(dir / "whole", i == 1);
    o.while_running = [&](pid_t pid) {
      wait_until_armed(pid);
      armed_at = std::chrono::steady_clock::now();
    };
    const run_result whole = run_program(o);
    const long us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - armed_at).count();
    span_us = i == 0 ? us : std::min(span_us, us);
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    ASSERT_TRUE(read_file(dir / "whole") == complete);
    fs::remove(dir / "whole");
  }

  const char* seed_text = std::getenv("GRIDBLEND_STORM_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atol(seed_text)) : std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> moment(0, span_us);
  const long runs = storm_runs();
  int interrupted = 0, finished = 0;
  for (long i = 0; i < runs; ++i) {
    const bool buffered = i % 2 == 1;
    const int sig = rng() % 2 ? SIGINT : SIGTERM;
    const long delay_us = moment(rng);
    const std::string label = "seed " + std::to_string(seed) + ", run " + std::to_string(i) + ", " +
                              strsignal(sig) + " after " + std::to_string(delay_us) + " us" +
                              (buffered ? ", buffered" : "");
    const fs::path out = dir / ("out." + std::to_string(i));
    run_options o = options(out, buffered);
    bool armed = false;
    o.while_running = [&](pid_t pid) {
      armed = wait_until_armed(pid);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(pid, sig);
    };
    const run_result r = run_program(o);
    ASSERT_TRUE(armed) << label;
    const std::string written = slurp(out);
    fs::remove(out);
    if (r.exit_status == 0) {
      ++finished;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_TRUE(written == complete) << label;
      continue;
    }
    ++interrupted;
    EXPECT_TRUE(ended_as(r, outcome_of(sig))) << label << "\n" << r.err;
    EXPECT_EQ(first_line(r.err), outcome_of(sig).report) << label;
    EXPECT_EQ(count_of(r.err, "forrtl:"), 1) << label << "\n" << r.err;
    EXPECT_EQ(written.size() % record_size, 0u) << label << ": " << written.size() << " bytes";
    EXPECT_EQ(first_malformed_record(written), -1) << label;
    EXPECT_TRUE(written.size() <= complete.size() && complete.compare(0, written.size(), written) == 0)
        << label << ": not a prefix of the complete output";
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("storm: seed %u, %ld runs, %d interrupted, %d finished, complete run %ld us\n", seed,
              runs, interrupted, finished, span_us);
  EXPECT_GT(interrupted, 0) << "no run was interrupted: the storm tested nothing";
}

}  // namespace
