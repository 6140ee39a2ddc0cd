// Output on pipes and FIFOs, signals while the program writes, and records that are never torn:
// whatever ends a run, a consumer or an output file holds whole records that begin the output
// of a complete run, and a signal of the table ends the run promptly even when no one reads.
#include <fcntl.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fifo_feeder.h"
#include "process_watch.h"
#include "record_files.h"
#include "run_program.h"
#include "signal_outcomes.h"

namespace fs = std::filesystem;
namespace geo = blend::geometry;
using namespace testsupport;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t record_size = blend::geometry::record_bytes;
// 1.3 MiB of output: more than a pipe holds, and more than 1 MiB of buffered output.
constexpr long short_records = 40 * records_per_frame;
constexpr float w1 = 0.5f, w2 = 0.25f;
const std::string weights = "0.5 0.25\n";

#ifdef GRIDBLEND_SANITIZED
constexpr auto prompt = 3s;  // the sanitizers slow the report and its traceback down
#else
constexpr auto prompt = 1s;
#endif

// Core files of the SIGABRT and SIGXFSZ endings would only litter the build tree.
const bool no_core_files = [] {
  struct rlimit none = {0, 0};
  return setrlimit(RLIMIT_CORE, &none) == 0;
}();


int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Empty when `got` is whole 600-byte records that begin `complete`; otherwise what is wrong.
std::string whole_prefix_fault(const std::string& got, const std::string& complete) {
  if (got.size() % record_size)
    return std::to_string(got.size()) + " bytes: " + std::to_string(got.size() / record_size) +
           " records + " + std::to_string(got.size() % record_size) + " bytes";
  const std::string field = length_field(blend::geometry::payload_bytes);
  for (std::size_t at = 0; at < got.size(); at += record_size)
    if (got.compare(at, 4, field) != 0 || got.compare(at + 604, 4, field) != 0)
      return "record " + std::to_string(at / record_size) + " is not framed as 600 bytes";
  if (got.size() > complete.size() || complete.compare(0, got.size(), got) != 0)
    return "not a prefix of the complete output";
  return "";
}

// One read of what is in the pipe now, without waiting.
std::string read_once(int fd) {
  char b[65536];
  const ssize_t n = read(fd, b, sizeof b);
  return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
}

bool ended(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// Reads what is in the pipe now, without waiting.
std::string read_available(int fd) {
  std::string s;
  char b[65536];
  for (;;) {
    const ssize_t n = read(fd, b, sizeof b);
    if (n > 0) s.append(b, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return s;
}

struct buffering {
  const char* name;
  std::vector<std::string> env;
};
const buffering modes[] = {
    {"unbuffered", {}},
    {"buffered", {"FORT_BUFFERED=yes"}},
    {"buffered, 1 MiB", {"FORT_BUFFERED=yes", "FORT_BUFFERCOUNT=127"}},  // long flushes
};

// The signals sent to a run that writes to a pipe.
const signal_outcome table_signals[] = {sigterm_outcome, sigint_outcome, sigquit_outcome};

void expect_ending(const run_result& r, const signal_outcome& s, const std::string& label) {
  EXPECT_EQ(first_line(r.err), s.report) << label;
  EXPECT_EQ(count_of(r.err, "forrtl:"), 1) << label << "\n" << r.err;
  EXPECT_TRUE(ended_as(r, s)) << label;
}

class streams_output : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("streams_output");
  std::string complete;  // the output of a complete run on the inputs

  void SetUp() override { ASSERT_TRUE(no_core_files); }

  void write_inputs(long records) {
    const std::string in1 = make_input(1, records), in2 = make_input(2, records);
    write_file(dir / "in1", in1);
    write_file(dir / "in2", in2);
    complete = expected_output(in1, in2, w1, w2, records);
  }

  run_options options(const fs::path& out, const std::vector<std::string>& extra_env) const {
    run_options o;
    o.env = {"FORT1=" + (dir / "in1").string(), "FORT2=" + (dir / "in2").string(),
             "FORT3=" + out.string()};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.cwd = dir;
    o.stdin_pipe = weights;
    o.timeout_seconds = 20;  // a run that a signal cannot end fails instead of hanging
    return o;
  }
};

// --- A consumer that does not read --------------------------------------------------------------

TEST_F(streams_output, a_signal_ends_the_run_promptly_while_the_pipe_is_full) {
  write_inputs(short_records);
  const fs::path fifo = dir / "out";
  for (const signal_outcome& s : table_signals) {
    for (const buffering& m : modes) {
      for (const std::size_t taken : {std::size_t{0}, std::size_t{5000}}) {
        const std::string label = std::string(strsignal(s.sig)) + ", " + m.name + ", consumer took " +
                                  std::to_string(taken) + " bytes";
        SCOPED_TRACE(label);
        fs::remove(fifo);
        make_fifo(fifo);
        // A consumer that opens and then reads nothing, or only a little.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string received;
        bool blocked = false;
        steady::time_point sent;
        run_options o = options(fifo, m.env);
        o.while_running = [&](pid_t pid) {
          blocked = wait_for([&] { return sleeps_in(pid, syscall_write, fifo); });
          if (blocked && taken > 0) {
            char b[5000];
            const ssize_t n = read(reader, b, taken);
            if (n > 0) received.append(b, static_cast<std::size_t>(n));
            blocked = wait_for([&] { return sleeps_in(pid, syscall_write, fifo); });
          }
          sent = steady::now();
          kill(pid, blocked ? s.sig : SIGKILL);
        };
        const run_result r = run_program(o);
        const auto took = steady::now() - sent;
        received += read_available(reader);
        close(reader);
        ASSERT_TRUE(blocked) << "the program never blocked writing to the FIFO\n" << r.err;
        EXPECT_LT(took, prompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        expect_ending(r, s, label);
        EXPECT_EQ(whole_prefix_fault(received, complete), "");
        EXPECT_GT(received.size(), taken);  // the pipe was full
      }
    }
  }
}

// A consumer that leaves while the run waits for input: a signal's exit sequence then drops
// the held records along with the SIGPIPE their flush raises, and the run ends as the
// signal's row says (a report of its own, no status 38, no death by SIGPIPE).
TEST_F(streams_output, a_consumer_gone_before_a_signal_leaves_the_signals_ending) {
  const std::string in1 = make_input(1, records_per_frame), in2 = make_input(2, records_per_frame);
  write_file(dir / "in2", in2);
  complete = expected_output(in1, in2, w1, w2, records_per_frame);
  const fs::path in_fifo = dir / "in1", out_fifo = dir / "out";
  for (const signal_outcome& s : table_signals) {
    for (const buffering& m : modes) {
      const std::string label = std::string(strsignal(s.sig)) + ", " + m.name;
      SCOPED_TRACE(label);
      for (const fs::path& f : {in_fifo, out_fifo}) {
        fs::remove(f);
        make_fifo(f);
      }
      // Unit 1 holds one frame and never ends: the run writes that frame, then waits.
      const int feeder = open(in_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(feeder, 0);
      ASSERT_EQ(write(feeder, in1.data(), in1.size()), static_cast<ssize_t>(in1.size()));
      const int reader = open(out_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      std::string received;
      bool waiting = false;
      run_options o = options(out_fifo, m.env);
      o.while_running = [&](pid_t pid) {
        waiting = wait_for([&] { return sleeps_in(pid, syscall_read, in_fifo); });
        received = read_available(reader);
        close(reader);  // the consumer leaves
        kill(pid, waiting ? s.sig : SIGKILL);
      };
      const run_result r = run_program(o);
      close(feeder);
      ASSERT_TRUE(waiting) << r.err;
      expect_ending(r, s, label);
      EXPECT_EQ(whole_prefix_fault(received, complete), "");
      // Buffered output still held records for the exit sequence to flush into the broken pipe.
      if (!m.env.empty()) {
        EXPECT_LT(received.size(), complete.size());
      }
    }
  }
}

// --- A slow consumer ----------------------------------------------------------------------------

TEST_F(streams_output, a_slow_consumer_interrupted_by_sigterm_gets_whole_records) {
  write_inputs(short_records);
  const fs::path fifo = dir / "out";
  for (const buffering& m : modes) {
    for (const std::size_t chunk : {std::size_t{1000}, std::size_t{4099}}) {
      const std::string label = std::string(m.name) + ", reads of " + std::to_string(chunk);
      SCOPED_TRACE(label);
      fs::remove(fifo);
      make_fifo(fifo);
      fifo_drain drain(fifo, {.chunk = chunk, .pause = 2ms, .timeout = 20s});
      bool reading = false;
      run_options o = options(fifo, m.env);
      o.while_running = [&](pid_t pid) {
        reading = wait_for([&] { return drain.bytes_read() > 20000; });
        kill(pid, SIGTERM);
      };
      const run_result r = run_program(o);
      const std::string& got = drain.result();
      ASSERT_TRUE(reading);
      EXPECT_TRUE(drain.saw_end());
      expect_ending(r, sigterm_outcome, label);
      EXPECT_EQ(whole_prefix_fault(got, complete), "");
      EXPECT_LT(got.size(), complete.size());
    }
  }
}

TEST_F(streams_output, a_slow_consumer_gets_every_record_of_a_complete_run) {
  write_inputs(geo::records);
  const fs::path fifo = dir / "out";
  for (const buffering& m : modes) {
    SCOPED_TRACE(m.name);
    fs::remove(fifo);
    make_fifo(fifo);
    fifo_drain drain(fifo, {.chunk = 65536, .pause = 1ms, .timeout = 60s});
    run_options o = options(fifo, m.env);
    o.timeout_seconds = 60;
    const run_result r = run_program(o);
    const std::string& got = drain.result();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(drain.saw_end());
    EXPECT_EQ(got.size(), complete.size());
    EXPECT_TRUE(got == complete);
  }
}

// The records held by buffered output wait for the consumer at exit; a signal there ends the
// wait at once (what cannot be delivered without waiting is dropped), without one the
// consumer gets everything.
TEST_F(streams_output, a_signal_during_the_closing_ends_the_wait_for_the_consumer) {
  write_inputs(geo::records);
  const fs::path fifo = dir / "out";
  struct row {
    int sig;  // 0: none, the consumer reads on
    const signal_outcome* ending;
  };
  const row rows[] = {
      // signal   ending
      {SIGTERM, &sigterm_outcome},
      {SIGINT, &sigint_outcome},
      {0, nullptr},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.sig ? strsignal(w.sig) : "no signal");
    fs::remove(fifo);
    make_fifo(fifo);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    bool waiting_at_exit = false;
    steady::time_point sent;
    // 1 MiB held: the closing at exit has far more to write than the pipe takes.
    run_options o = options(fifo, {"FORT_BUFFERED=yes", "FORT_BUFFERCOUNT=127"});
    o.while_running = [&](pid_t pid) {
      // Read along until the program waits for room in the closing (only there it polls).
      // One read at a time: reading everything at once would keep up with the program.
      wait_for([&] {
        waiting_at_exit = sleeps_in(pid, syscall_ppoll, fifo);
        if (!waiting_at_exit) received += read_once(reader);
        return waiting_at_exit || ended(pid);
      });
      sent = steady::now();
      if (!waiting_at_exit) kill(pid, SIGKILL);
      else if (w.sig) kill(pid, w.sig);
      else wait_for([&] {
        received += read_available(reader);
        return ended(pid);
      });
    };
    const run_result r = run_program(o);
    const auto took = steady::now() - sent;
    received += read_available(reader);
    close(reader);
    ASSERT_TRUE(waiting_at_exit) << r.err;
    EXPECT_EQ(whole_prefix_fault(received, complete), "");
    if (w.sig) {
      EXPECT_LT(took, prompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      expect_ending(r, *w.ending, "");
      EXPECT_LT(received.size(), complete.size());
    } else {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(received == complete) << received.size() << " of " << complete.size() << " bytes";
    }
  }
}

// --- Regular files: signals that end the process by their default action -----------------------

TEST_F(streams_output, a_file_size_limit_leaves_whole_records) {
  write_inputs(short_records);
  struct row {
    long long limit;         // RLIMIT_FSIZE in bytes
    int mode;                // index into modes
    bool sigxfsz_ignored;    // inherited as ignored: the write fails instead
    std::size_t kept;        // bytes of the output afterwards
  };
  const row rows[] = {
      //  limit        mode  ignored  kept
      {100 * record_size + 300, 0, false, 100 * record_size},  // inside record 101
      {100 * record_size + 300, 1, false, 100 * record_size},
      {100 * record_size + 300, 2, false, 100 * record_size},  // inside one 128 KiB request
      {100 * record_size, 0, false, 100 * record_size},        // at a record boundary
      {300, 0, false, 0},                      // inside the first record
      {300, 2, false, 0},
      {100 * record_size + 300, 0, true, 100 * record_size},
      {100 * record_size + 300, 2, true, 100 * record_size},
  };
  const fs::path out = dir / "out";
  for (const row& w : rows) {
    const std::string label = "limit " + std::to_string(w.limit) + ", " + modes[w.mode].name +
                              (w.sigxfsz_ignored ? ", SIGXFSZ ignored" : "");
    SCOPED_TRACE(label);
    fs::remove(out);
    run_options o = options(out, modes[w.mode].env);
    o.file_size_limit = w.limit;
    if (w.sigxfsz_ignored) o.ignored_signals = {SIGXFSZ};
    const run_result r = run_program(o);
    const std::string got = read_file(out);
    EXPECT_EQ(got.size(), w.kept);
    EXPECT_EQ(whole_prefix_fault(got, complete), "");
    if (w.sigxfsz_ignored) {
      EXPECT_EQ(r.exit_status, 38);
      EXPECT_EQ(first_line(r.err), "forrtl: " + std::string(strerror(EFBIG)));
      EXPECT_NE(r.err.find("forrtl: severe (38): error during write, unit 3, file " + out.string() + "\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.term_signal, SIGXFSZ) << "status " << r.exit_status << "\n" << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// Without a handler a pending signal whose default action ends the process stops a write to a
// regular file at a page boundary; with 1 MiB flushes in 128 KiB requests that tore nearly every
// second run it reached.
TEST_F(streams_output, signals_that_end_the_process_never_tear_a_record) {
  write_inputs(geo::records);
  const fs::path out = dir / "out";

  // Complete runs set the time scale: the shortest time from the handlers' installation to the end.
  long span_us = 0;
  for (const buffering& m : modes) {
    steady::time_point armed_at;
    run_options o = options(out, m.env);
    o.while_running = [&](pid_t pid) {
      wait_for([&] { return catches(pid, SIGTERM); });
      armed_at = steady::now();
    };
    const run_result whole = run_program(o);
    const long us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - armed_at).count();
    span_us = span_us == 0 ? us : std::min(span_us, us);
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    ASSERT_TRUE(read_file(out) == complete) << m.name;
  }

  const char* seed_text = std::getenv("GRIDBLEND_STORM_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atol(seed_text)) : std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> moment(0, span_us);
  int ended = 0;
  for (int round = 0; round < 6; ++round) {
    for (const int sig : {SIGHUP, SIGUSR1, SIGALRM}) {
      for (const buffering& m : modes) {
        const long delay_us = moment(rng);
        const std::string label = "seed " + std::to_string(seed) + ", " + strsignal(sig) + " after " +
                                  std::to_string(delay_us) + " us, " + m.name;
        fs::remove(out);
        run_options o = options(out, m.env);
        bool armed = false;
        o.while_running = [&](pid_t pid) {
          armed = wait_for([&] { return catches(pid, SIGTERM); });  // start-up is over
          std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
          kill(pid, sig);
        };
        const run_result r = run_program(o);
        ASSERT_TRUE(armed) << label;
        const std::string got = read_file(out);
        if (r.exit_status == 0) {
          EXPECT_TRUE(got == complete) << label;
          continue;
        }
        ++ended;
        EXPECT_EQ(r.term_signal, sig) << label << "\n" << r.err;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(whole_prefix_fault(got, complete), "") << label;
        if (HasFailure()) return;
      }
    }
  }
  std::printf("seed %u: %d of 54 runs ended by their signal, complete run %ld us\n", seed, ended, span_us);
  EXPECT_GT(ended, 0) << "no run was ended by its signal: nothing was tested";
}

}  // namespace
