// End to end: data units on pipes and FIFOs (uneven arrival, early ends, a reader that
// leaves, process substitution), outputs that name an input or that another run reads or
// writes, inputs that another run writes, names built from odd HOME values, records longer
// than their file, and failed closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fifo_feeder.h"
#include "record_files.h"
#include "run_program.h"

namespace fs = std::filesystem;
namespace geo = blend::geometry;
using namespace testsupport;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t record_bytes = blend::geometry::record_bytes;
constexpr std::size_t frame_bytes = records_per_frame * record_bytes;

// Inputs and the output of a complete run with the weights 0.5 and 0.25, made once.
struct full_data {
  std::string in1 = make_input(1, geo::records);
  std::string in2 = make_input(2, geo::records);
  std::string out = expected_output(in1, in2, 0.5f, 0.25f, geo::records);
};
const full_data& data() {
  static const full_data d;
  return d;
}

std::string report_line(int number, const std::string& text) {
  return "forrtl: severe (" + std::to_string(number) + "): " + text + "\n";
}

class streams_input : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("streams_input");

  std::string path(const std::string& name) const { return (dir / name).string(); }

  run_result run(std::vector<std::string> env, const std::string& weights = "0.5 0.25\n",
                 std::function<void(pid_t)> while_running = {}) {
    run_options o;
    o.env = std::move(env);
    o.cwd = dir;
    o.stdin_pipe = weights;
    o.timeout_seconds = 120;
    o.while_running = std::move(while_running);
    return run_program(o);
  }

  // Runs a shell script in the test directory, with the program's path in $GRIDBLEND.
  run_result shell(const std::string& script, std::vector<std::string> env = {}) {
    run_options o;
    o.program = "/bin/bash";
    o.args = {"-c", script};
    o.env = std::move(env);
    o.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    o.env.push_back("GRIDBLEND=" GRIDBLEND_BINARY);
    o.cwd = dir;
    o.timeout_seconds = 120;
    return run_program(o);
  }
};

// --- Inputs through FIFOs -----------------------------------------------------------------

// After the program has ended: stand in briefly as the reader a feeder may still wait for,
// then leave, so that a feeder the program never drained stops now rather than at its deadline.
void release_feeder(fifo_feeder& f, const fs::path& fifo) {
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const auto until = steady::now() + 5s;
  while (fd >= 0 && !f.opened() && steady::now() < until) std::this_thread::sleep_for(1ms);
  if (fd >= 0) close(fd);
  f.join();
}

// Pieces of very different sizes, so that reads come back short at every kind of place: in
// a length field, in a payload, in a streamed piece, in a skipped trailing field.
const std::vector<std::size_t> uneven_sizes = {1, 7, 4093, 600, 65536, 3};

TEST_F(streams_input, fifo_inputs_fed_unevenly_give_the_exact_output) {
  const char* settings[] = {
      nullptr,                // default buffer and block size
      "FORT_BLOCKSIZE=512",   // every 600-byte record is streamed
      "FORT_BUFFERED=yes",    // buffered units never stream
  };
  for (const char* setting : settings) {
    const std::string what = setting ? setting : "defaults";
    fs::remove(dir / "in1");
    fs::remove(dir / "in2");
    make_fifo(dir / "in1");
    make_fifo(dir / "in2");
    fifo_feeder feed1(dir / "in1", split_uneven(data().in1, uneven_sizes, 1ms), 100s);
    fifo_feeder feed2(dir / "in2", split_uneven(data().in2, {3, 65536, 600, 4093, 7, 1}), 100s);
    std::vector<std::string> env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"),
                                    "FORT3=" + path("out")};
    if (setting) env.push_back(setting);
    const run_result r = run(env);
    release_feeder(feed1, dir / "in1");
    release_feeder(feed2, dir / "in2");
    EXPECT_EQ(r.exit_status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(feed1.bytes_written() + feed2.bytes_written(), 2 * data().in1.size()) << what;
    EXPECT_TRUE(read_file(dir / "out") == data().out) << what;
  }
}

struct early_end_case {
  const char* what;
  std::size_t bytes;    // of a valid input that arrive before the writer closes
  const char* setting;  // extra variable, or nullptr
  int status;
};

TEST_F(streams_input, fifo_input_that_ends_early_is_reported_at_once) {
  const std::size_t boundary = 100 * record_bytes;  // inside frame 2
  const early_end_case cases[] = {
      // what                              bytes                 setting                 status
      {"at a record boundary",             boundary,             nullptr,                24},
      {"nothing at all",                   0,                    nullptr,                24},
      {"inside a length field",            boundary + 2,         nullptr,                24},
      {"inside a payload",                 boundary + 300,       nullptr,                39},
      {"before the trailing field",        boundary + 604,       nullptr,                39},
      {"inside the trailing field",        boundary + 606,       nullptr,                39},
      {"streamed, at a record boundary",   boundary,             "FORT_BLOCKSIZE=512",   24},
      {"streamed, inside a payload",       boundary + 560,       "FORT_BLOCKSIZE=512",   39},
      {"streamed, before trailing field",  boundary + 604,       "FORT_BLOCKSIZE=512",   39},
      {"buffered, inside a payload",       boundary + 300,       "FORT_BUFFERED=yes",    39},
  };
  write_file(dir / "in2", data().in2.substr(0, 2 * frame_bytes));
  for (const auto& c : cases) {
    fs::remove(dir / "in1");
    make_fifo(dir / "in1");
    // The data in uneven pieces, then the writer closes while the program waits for more.
    fifo_feeder feed(dir / "in1", split_uneven(data().in1.substr(0, c.bytes), uneven_sizes, 1ms),
                     30s);
    std::vector<std::string> env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"),
                                    "FORT3=" + path("out")};
    if (c.setting) env.push_back(c.setting);
    const auto start = steady::now();
    const run_result r = run(env);
    const auto took = steady::now() - start;
    release_feeder(feed, dir / "in1");
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    const std::string text = c.status == 24 ? "end-of-file during read" : "error during read";
    EXPECT_NE(r.err.find(report_line(c.status, text + ", unit 1, file " + path("in1"))),
              std::string::npos)
        << c.what << "\n" << r.err;
    EXPECT_LT(took, 20s) << c.what;
  }
}

TEST_F(streams_input, output_fifo_whose_reader_leaves_ends_the_run) {
  write_file(dir / "in1", data().in1);
  write_file(dir / "in2", data().in2);
  make_fifo(dir / "out");
  const struct {
    const char* what;
    bool ignore_sigpipe;
  } cases[] = {
      {"SIGPIPE by default", false},
      {"SIGPIPE ignored", true},
  };
  for (const auto& c : cases) {
    // The reader takes three frames and goes.
    fifo_drain drain(dir / "out", {.chunk = 4096, .stop_after = 3 * frame_bytes, .timeout = 60s});
    run_options o;
    o.env = {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out")};
    o.cwd = dir;
    o.stdin_pipe = "0.5 0.25\n";
    o.timeout_seconds = 60;
    if (c.ignore_sigpipe) o.ignored_signals = {SIGPIPE};
    const auto start = steady::now();
    const run_result r = run_program(o);
    const auto took = steady::now() - start;
    EXPECT_EQ(drain.result(), data().out.substr(0, 3 * frame_bytes)) << c.what;
    EXPECT_LT(took, 30s) << c.what;
    if (c.ignore_sigpipe) {
      EXPECT_EQ(r.exit_status, 38) << c.what << "\n" << r.err;
      EXPECT_NE(r.err.find("forrtl: Broken pipe\n" +
                           report_line(38, "error during write, unit 3, file " + path("out"))),
                std::string::npos)
          << r.err;
    } else {
      // SIGPIPE's default action, or 38 when the write's SIGPIPE was held off.
      EXPECT_TRUE(r.term_signal == SIGPIPE || r.exit_status == 38)
          << c.what << ": status " << r.exit_status << ", signal " << r.term_signal << "\n" << r.err;
    }
  }
}

// bash gives each process substitution as /dev/fd/N of a pipe, and /dev/stdout is a pipe too.
TEST_F(streams_input, compressed_round_trip_through_process_substitution) {
  write_file(dir / "in1", data().in1);
  write_file(dir / "in2", data().in2);
  write_file(dir / "w", "0.5 0.25\n");
  const struct {
    const char* tool;
    const char* ext;
  } tools[] = {{"gzip", "gz"}, {"zstd", "zst"}};
  bool skipped_zstd = false;
  for (const auto& t : tools) {
    const std::string tool = t.tool, ext = t.ext;
    if (tool == "zstd" && shell("command -v zstd").exit_status != 0) {
      skipped_zstd = true;
      continue;
    }
    run_result r = shell(tool + " -q -c in1 > in1." + ext + " && " + tool + " -q -c in2 > in2." + ext);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = shell("set -o pipefail; FORT1=<(" + tool + " -q -dc in1." + ext + ") FORT2=<(" + tool +
              " -q -dc in2." + ext + ") FORT3=/dev/stdout \"$GRIDBLEND\" < w | " + tool +
              " -q -c > out." + ext);
    EXPECT_EQ(r.exit_status, 0) << tool << "\n" << r.err;
    EXPECT_EQ(r.err, "") << tool;
    r = shell(tool + " -q -dc out." + ext + " > out");
    EXPECT_EQ(r.exit_status, 0) << tool << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / "out") == data().out) << tool;
  }
  if (skipped_zstd) GTEST_SKIP() << "the zstd command is not installed; the gzip round trip ran";
}

// --- Outputs that must not be written ------------------------------------------------------

TEST_F(streams_input, output_naming_an_input_is_refused_before_anything_is_written) {
  write_file(dir / "in1", data().in1.substr(0, 2 * frame_bytes));
  write_file(dir / "in2", data().in2.substr(0, 2 * frame_bytes));
  write_file(dir / "w", "0.5 0.25\n");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "in1", dir / "link1");
  fs::create_hard_link(dir / "in2", dir / "sub" / "hard2");
  const struct {
    const char* what;
    std::string fort3;  // as given
    std::string name;   // in the report
    const char* input;  // the file that must stay intact
  } cases[] = {
      // what                    FORT3                        reported name                input
      {"the same text",          path("in1"),                 path("in1"),                 "in1"},
      {"a ./ prefix",            "./in2",                     path("./in2"),               "in2"},
      {"a symbolic link",        "link1",                     path("link1"),               "in1"},
      {"a hard link elsewhere",  path("sub/hard2"),           path("sub/hard2"),           "in2"},
  };
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  for (const auto& c : cases) {
    const std::string original = read_file(dir / c.input);
    const run_result r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + c.fort3});
    EXPECT_EQ(r.exit_status, 30) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(report_line(30, "open failure, unit 3, file " + c.name), 0), 0u)
        << c.what << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / c.input) == original) << c.what;
    EXPECT_EQ(listing(), before) << c.what;
  }
  // The weights file is an input too.
  const run_result r = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("w"),
                            "FOR_READ=" + path("w")});
  EXPECT_EQ(r.exit_status, 30) << r.err;
  EXPECT_EQ(read_file(dir / "w"), "0.5 0.25\n");
}

// Writes all bytes to a non-blocking descriptor before the deadline.
bool write_before(int fd, const std::string& bytes, steady::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (w > 0) done += static_cast<std::size_t>(w);
  }
  return true;
}

// Feeds unit 1 of a run through the FIFO `fifo`: one frame, then, once the run has written that
// frame to `out` and waits for the rest, `paused` runs, and then the rest follows.
void feed_with_pause(const fs::path& fifo, const fs::path& out, const std::function<void()>& paused) {
  const auto deadline = steady::now() + 60s;
  int fd = -1;
  while (fd < 0 && steady::now() < deadline) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(2ms);
  }
  if (fd < 0) return;
  if (write_before(fd, data().in1.substr(0, frame_bytes), deadline)) {
    while (steady::now() < deadline && !(fs::exists(out) && fs::file_size(out) == frame_bytes))
      std::this_thread::sleep_for(2ms);
    paused();
    write_before(fd, data().in1.substr(frame_bytes), deadline);
  }
  close(fd);
}

TEST_F(streams_input, second_run_on_one_output_fails_without_writing) {
  write_file(dir / "in1", data().in1);
  write_file(dir / "in2", data().in2);
  make_fifo(dir / "slow1");
  run_result second;
  bool second_ran = false;
  // The first run reads unit 1 from a FIFO: it gets one frame, writes it, and waits for the
  // rest while the second run tries the same output.
  const auto first_run_paused = [&](pid_t) {
    feed_with_pause(dir / "slow1", dir / "out", [&] {
      second = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out")},
                   "0.25 0.5\n");
      second_ran = true;
    });
  };
  const run_result first =
      run({"FORT1=" + path("slow1"), "FORT2=" + path("in2"), "FORT3=" + path("out")}, "0.5 0.25\n",
          first_run_paused);
  ASSERT_TRUE(second_ran);
  EXPECT_EQ(second.exit_status, 30) << second.err;
  EXPECT_EQ(second.err.rfind("forrtl: Resource temporarily unavailable\n" +
                                 report_line(30, "open failure, unit 3, file " + path("out")),
                             0),
            0u)
      << second.err;
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(read_file(dir / "out") == data().out);

  // Devices are shared by design: two runs on /dev/null at once both complete.
  run_result inner;
  const run_result outer = run(
      {"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=/dev/null"}, "0.5 0.25\n",
      [&](pid_t) { inner = run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=/dev/null"}); });
  EXPECT_EQ(outer.exit_status, 0) << outer.err;
  EXPECT_EQ(inner.exit_status, 0) << inner.err;
}

// Run A reads unit 1 from the FIFO slow1, unit 2 and the weights from regular files: it gets
// one frame, writes it, and waits for the rest while other runs try its files.
TEST_F(streams_input, files_of_a_running_run_are_kept_from_other_runs) {
  write_file(dir / "in2", data().in2);
  write_file(dir / "w", "0.5 0.25\n");
  write_file(dir / "b1", data().in1);  // inputs of the other runs
  write_file(dir / "b2", data().in2);
  const struct {
    std::string what;
    std::vector<std::string> env;
    int unit;          // refused with 30
    const char* file;  // the file it names
  } refused[] = {
      // what                       environment of the other run                          unit  file
      {"writes unit 2's input",     {"FORT1=b1", "FORT2=b2", "FORT3=in2"},                3,    "in2"},
      {"writes the weights file",   {"FORT1=b1", "FORT2=b2", "FORT3=w"},                  3,    "w"},
      {"reads the output (unit 1)", {"FORT1=out", "FORT2=b2", "FORT3=out2"},              1,    "out"},
      {"reads the output (unit 2)", {"FORT1=b1", "FORT2=out", "FORT3=out2"},              2,    "out"},
      {"reads weights from the output", {"FOR_READ=out", "FORT3=out2"},                   -4,   "out"},
  };
  // Unit 2 of run A named by its own name, or by /dev/stdin on the file: both open the file
  // anew and lock it.
  const struct {
    const char* what;
    const char* fort2;
    bool on_stdin;
  } variants[] = {{"by name", "FORT2=in2", false}, {"through /dev/stdin", "FORT2=/dev/stdin", true}};
  for (const auto& v : variants) {
    fs::remove(dir / "slow1");
    fs::remove(dir / "out");
    make_fifo(dir / "slow1");
    bool paused = false;
    const auto others = [&](pid_t) {
      feed_with_pause(dir / "slow1", dir / "out", [&] {
        paused = true;
        for (const auto& c : refused) {
          const std::string what = std::string(v.what) + ": " + c.what;
          const run_result r = run(c.env);
          EXPECT_EQ(r.exit_status, 30) << what << "\n" << r.err;
          EXPECT_EQ(r.err.rfind("forrtl: Resource temporarily unavailable\n" +
                                    report_line(30, "open failure, unit " + std::to_string(c.unit) +
                                                        ", file " + path(c.file)),
                                0),
                    0u)
              << what << "\n" << r.err;
          EXPECT_FALSE(fs::exists(dir / "out2")) << what;
        }
        // Readers share: another run reading both of A's inputs completes.
        const run_result reader = run({"FORT1=in2", "FORT2=in2", "FOR_READ=w", "FORT3=out2"}, "");
        EXPECT_EQ(reader.exit_status, 0) << v.what << "\n" << reader.err;
        EXPECT_EQ(reader.err, "") << v.what;
        EXPECT_TRUE(read_file(dir / "out2") ==
                    expected_output(data().in2, data().in2, 0.5f, 0.25f, geo::records))
            << v.what;
        fs::remove(dir / "out2");
      });
    };
    run_options a;
    a.env = {"FORT1=" + path("slow1"), v.fort2, "FOR_READ=w", "FORT3=out"};
    a.cwd = dir;
    if (v.on_stdin) a.stdin_file = dir / "in2";
    a.timeout_seconds = 120;
    a.while_running = others;
    const run_result first = run_program(a);
    ASSERT_TRUE(paused) << v.what;
    EXPECT_EQ(first.exit_status, 0) << v.what << "\n" << first.err;
    EXPECT_TRUE(read_file(dir / "out") == data().out) << v.what;
    EXPECT_TRUE(read_file(dir / "in2") == data().in2) << v.what;
    EXPECT_EQ(read_file(dir / "w"), "0.5 0.25\n") << v.what;
  }
}

// --- Names ---------------------------------------------------------------------------------

TEST_F(streams_input, home_values_are_used_once_as_they_stand) {
  const struct {
    const char* home;
    const char* fort1;
    std::string name;  // in the report
  } cases[] = {
      // HOME         FORT1        reported name
      {"~",           "~/x",       path("~/x")},
      {"~/h",         "~/x",       path("~/h/x")},
      {"~/",          "~/x",       path("~//x")},
      {"  h",         "~/x",       path("  h/x")},
      {"  /h",        "~/x",       path("  /h/x")},
      {"/abs",        "   ~/x  ",  "/abs/x"},
      {"rel",         "~/x",       path("rel/x")},
  };
  for (const auto& c : cases) {
    const run_result r = run({std::string("HOME=") + c.home, std::string("FORT1=") + c.fort1});
    EXPECT_EQ(r.exit_status, 29) << "HOME=[" << c.home << "]\n" << r.err;
    EXPECT_NE(r.err.find(report_line(29, "file not found, unit 1, file " + c.name)),
              std::string::npos)
        << "HOME=[" << c.home << "]\n" << r.err;
  }
}

// --- Records longer than their file --------------------------------------------------------

TEST_F(streams_input, record_longer_than_the_rest_of_its_file) {
  // A file of `size` bytes whose first length field says 20000: it cannot hold the record.
  // Bytes after the buffered 8192 make it a record cut short; none, an input that ended.
  const struct {
    std::size_t size;
    int status;
  } files[] = {
      {10000, 39},
      {8192 + 1, 39},
      {8192, 24},
      {5000, 24},
  };
  write_file(dir / "in2", data().in2.substr(0, frame_bytes));
  for (const char* mode : {"FORT_BUFFERED=no", "FORT_BUFFERED=yes"}) {
    for (const auto& f : files) {
      std::string bytes = length_field(20000) + data().in1;
      bytes.resize(f.size);
      write_file(dir / "in1", bytes);
      const run_result r =
          run({"FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out"), mode});
      EXPECT_EQ(r.exit_status, f.status) << mode << ", " << f.size << " bytes\n" << r.err;
      EXPECT_NE(r.err.find("unit 1, file " + path("in1") + "\n"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir / "out"));
    }
  }
}

// --- Failed closes at exit -----------------------------------------------------------------

TEST_F(streams_input, failed_close_is_28_and_later_units_are_still_closed) {
  write_file(dir / "in1", data().in1);
  write_file(dir / "in2", data().in2);
  const fs::path real = fs::canonical(dir);
  const struct {
    const char* what;
    int unit;
    const char* file;
    int error;
    const char* system_text;
  } cases[] = {
      // what                     unit  file    errno  the system's text
      {"unit 1 interrupted",      1,    "in1",  EINTR, "Interrupted system call"},
      {"unit 1 fails",            1,    "in1",  EIO,   "Input/output error"},
      {"unit 3 interrupted",      3,    "out",  EINTR, "Interrupted system call"},
      {"unit 3 fails",            3,    "out",  EIO,   "Input/output error"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "out");
    std::vector<std::string> env = {
        "FORT1=" + path("in1"), "FORT2=" + path("in2"), "FORT3=" + path("out"),
        "FORT_BUFFERED=yes",  // unit 3 still holds records when unit 1 is closed
        "LD_PRELOAD=" GRIDBLEND_CLOSE_SHIM,
        "GRIDBLEND_CLOSE_FAULT=" + std::to_string(c.error) + ":" + (real / c.file).string()};
#ifdef GRIDBLEND_SANITIZED
    // The shim comes before the sanitizer runtime, which then must not insist on being first.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1:detect_leaks=1");
#endif
    const run_result r = run(env);
    EXPECT_EQ(r.exit_status, 28) << c.what << "\n" << r.err;
    // What the system said comes first, as for any failed statement.
    EXPECT_EQ(r.err.rfind(std::string("forrtl: ") + c.system_text + "\n" +
                              report_line(28, "CLOSE error, unit " + std::to_string(c.unit) +
                                                  ", file " + path(c.file)),
                          0),
              0u)
        << c.what << "\n" << r.err;
    EXPECT_TRUE(read_file(dir / "out") == data().out) << c.what;
  }
}

}  // namespace
