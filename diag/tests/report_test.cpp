// The report line, its destinations and switches, and what follows each severity. Every case
// runs in a forked child: reports end processes and redirect standard error once per process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run_program.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace {

using testsupport::child_result;
using testsupport::read_file;
using testsupport::run_child;
using testsupport::write_file;
using env_list = std::vector<std::pair<std::string, std::string>>;

constexpr int returned = 100;  // the child's status when report_error came back
// The heading must match to the last blank and newline, because has_traceback searches for it as a
// whole; finding it counts as proof that a traceback was printed.
const std::string header =
    "Image              PC                Routine            Line        Source             \n";
// Written to the same descriptor as the reports, so its place in the captured text shows whether
// the exit sequence ran and that it came after the report.
const std::string closed_line = "units closed\n";

void close_units_hook() { diag::write_raw(2, closed_line.data(), closed_line.size()); }

// Wires the exit sequence to a hook that says it ran, with no signal handling.
void start_with_units() {
  // Has to be set before start_up, which decides about handlers. With the table handler installed,
  // the SIGINT and SIGABRT raised in debugger mode would be reported as signals of their own
  // instead of ending the child by their default action.
  setenv("FOR_IGNORE_EXCEPTIONS", "1", 1);
  diag::start_up({nullptr, nullptr, close_units_hook});
  // Without the mark the exit sequence calls no close hook, and closed_line would be missing after
  // a severe report.
  diag::mark_close_at_exit();
}

// Makes one report in a fresh child with the exit sequence wired. A severe report ends the child
// with its own number as status, so status 100 means that report_error came back.
child_result report(const env_list& env, int number, int count, diag::report_arg a = {},
                    diag::report_arg b = {}) {
  return run_child(env, [=] {
    start_with_units();
    diag::report_error(number, count, a, b);
    // A body that runs off its end gives status 0; the explicit status tells a return from
    // report_error apart from every other ending.
    _exit(returned);
  });
}

// Keeps the newline, so a comparison also checks that the line is complete. Without a newline,
// find gives npos, npos + 1 wraps to 0 and the result is empty: "abc" yields "", "abc\nd" yields
// "abc\n".
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n') + 1); }
bool has_traceback(const std::string& s) { return s.find(header) != std::string::npos; }

// Warnings and plain rows print a line and return, errors add a traceback and return, and severe
// reports add a traceback, close the units and exit with the message number.
TEST(report_error, line_and_outcome_per_severity) {
  struct severity_case {
    int number, count;
    diag::report_arg a, b;
    const char* line;
    int status;      // exit status of the child
    bool traceback;  // a traceback follows the line
    bool closed;     // the exit sequence ran
  };
  // The second 24 row passes count 0: no argument is used, and %d and %s stay in the text as they
  // are. In the 38 row the number passed is 65574, and both the line and the exit status show
  // 65574 & 0xFFFF = 38.
  const severity_case cases[] = {
      // number  count  arguments      report line  /  status  traceback  exit sequence
      {96, 0, {}, {}, "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\n",
       returned, false, false},
      {69, 0, {}, {}, "forrtl: error (69): process interrupted (SIGINT)\n", returned, true, false},
      {24, 2, 1, "/data/fort.1", "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n",
       24, true, true},
      {8, 2, "read_record.cpp", 57,
       "forrtl: severe (8): internal consistency check failure, file read_record.cpp, line 57\n", 8, true, true},
      {0x10000 + 38, 2, 3, "/out/fort.3", "forrtl: severe (38): error during write, unit 3, file /out/fort.3\n",
       38, true, true},  // only the low 16 bits count
      {24, 0, {}, {}, "forrtl: severe (24): end-of-file during read, unit %d, file %s\n", 24, true, true},
      {455, 0, {}, {}, "forrtl: forrtl\n", returned, false, false},  // a plain row: no number
  };
  for (const auto& c : cases) {
    const child_result r = report({}, c.number, c.count, c.a, c.b);
    EXPECT_EQ(first_line(r.err), c.line) << c.number;
    EXPECT_EQ(r.exit_status, c.status) << c.number;
    EXPECT_EQ(has_traceback(r.err), c.traceback) << c.number;
    // The length test comes first because the subtraction is unsigned: for a text shorter than
    // closed_line it would wrap, and compare would throw for a position past the end.
    const bool closed = r.err.size() >= closed_line.size() &&
                        r.err.compare(r.err.size() - closed_line.size(), closed_line.size(), closed_line) == 0;
    EXPECT_EQ(closed, c.closed) << c.number << "\n" << r.err;
  }
}

// Reads the templates directly, with %i still unfilled. The bar after each one makes its trailing
// blank visible in the comparison, and the notes add up in the side channel in severity order.
// Severity 0 carries no number.
TEST(report_error, prefix_templates_of_the_five_severities) {
  const child_result r = run_child({}, [] {
    for (int s = 0; s <= 4; ++s) testsupport::note(std::string(diag::prefix_template(diag::severity(s))) + "|");
  });
  EXPECT_EQ(r.side, "forrtl: |forrtl: info (%i): |forrtl: warning (%i): |forrtl: error (%i): |forrtl: severe (%i): |");
}

// The unit is printed as a signed number, and the quotes around Unknown belong to the placeholder
// text. No start_up ran in this child, yet the severe report still ends it with status 59.
TEST(report_error, unit_without_a_name_shows_the_placeholder) {
  const child_result r = run_child({}, [] {
    diag::report_error(diag::err::list_syntax, 2, -4, diag::placeholder_name());
  });
  EXPECT_EQ(first_line(r.err), "forrtl: severe (59): list-directed I/O syntax error, unit -4, file \"Unknown\"\n");
  EXPECT_EQ(r.exit_status, 59);
}

// "0" and "no" count as off, the same as an unset variable. When switches compete, forcing wins:
// over the disable switch, and over debugger mode, which by itself leaves the traceback out.
TEST(report_error, traceback_switches) {
  struct switch_case {
    env_list env;
    int number;
    bool traceback;
    int status;  // -1: ended by a signal
  };
  const switch_case cases[] = {
      // environment                                                   number  traceback  status
      {{{"FOR_DISABLE_STACK_TRACE", "1"}}, 24, false, 24},
      {{{"FOR_DISABLE_STACK_TRACE", "0"}}, 24, true, 24},
      {{{"FOR_DISABLE_STACK_TRACE", "no"}}, 24, true, 24},
      {{{"FOR_DISABLE_STACK_TRACE", "1"}}, 69, false, returned},
      {{{"FOR_DISABLE_STACK_TRACE", "1"}, {"FOR_FORCE_STACK_TRACE", "1"}}, 24, true, 24},
      {{{"FOR_FORCE_STACK_TRACE", "yes"}}, 96, true, returned},  // even a warning
      {{{"FOR_FORCE_STACK_TRACE", "0"}}, 96, false, returned},
      {{{"FOR_DEBUGGER_IS_PRESENT", "1"}, {"FOR_FORCE_STACK_TRACE", "1"}}, 24, true, -1},  // SIGABRT
  };
  for (const auto& c : cases) {
    // Count 0 is enough here, since the text of the line is not compared.
    const child_result r = report(c.env, c.number, 0);
    EXPECT_EQ(has_traceback(r.err), c.traceback) << c.env[0].first << "=" << c.env[0].second << " " << c.number;
    EXPECT_EQ(r.exit_status, c.status) << c.env[0].first << " " << c.number;
  }
}

// Message 96 is a warning and has no traceback by itself, so the one after the first report can
// come from the trap flag alone.
TEST(report_error, trap_flag_adds_a_traceback_to_any_severity) {
  const child_result r = run_child({}, [] {
    // The record has to exist first: set_signal_context stores nothing without one, and the flag
    // would be lost.
    diag::create_signal_context_record();
    diag::set_signal_context(nullptr, nullptr, 1);
    diag::report_error(diag::err::bad_endian_setting, 0);
    diag::clear_signal_context();
    diag::report_error(diag::err::bad_endian_setting, 0);
  });
  const std::string line = "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\n";
  ASSERT_EQ(r.err.find(line), 0u) << r.err;
  // Searching from position 1 skips the first report, which starts at 0. The text before the match
  // is then the first report with its traceback, and the text from the match on is the second
  // report.
  const std::size_t second = r.err.find(line, 1);
  ASSERT_NE(second, std::string::npos) << r.err;
  EXPECT_TRUE(has_traceback(r.err.substr(0, second)));
  EXPECT_EQ(r.err.substr(second), line);  // the flag cleared: no traceback
}

TEST(report_error, log_file_receives_each_report_appended) {
  const auto dir = testsupport::make_test_dir("log");
  const auto log = dir / "diag.log";
  // Content from before the run shows that the log is opened for appending; truncating would lose
  // this line, or the first child's report when the second child opens the file.
  write_file(log, "earlier content\n");
  const env_list env = {{"FOR_DIAGNOSTIC_LOG_FILE", log.string()}};
  const child_result first = report(env, 24, 2, 1, "/data/fort.1");
  const child_result second = report(env, 29, 2, 2, "/data/fort.2");
  EXPECT_EQ(first.exit_status, 24);
  EXPECT_EQ(second.exit_status, 29);
  ASSERT_TRUE(has_traceback(first.err));
  // The log holds exactly what standard error got, report and traceback, exit lines aside.
  auto report_part = [](const std::string& s) { return s.substr(0, s.size() - closed_line.size()); };
  // Each part of the log is compared with the standard error of the child that wrote it. Cutting
  // off closed_line is valid because both reports are severe; the hook writes to descriptor 2 and
  // never to the log.
  EXPECT_EQ(read_file(log), "earlier content\n" + report_part(first.err) + report_part(second.err));
}

// Three ways to fail: an empty name, a file in a directory that does not exist, and a name that is
// itself a directory. The run without a log gives the text to compare with.
TEST(report_error, log_file_that_cannot_be_opened_is_skipped_silently) {
  const auto dir = testsupport::make_test_dir("nolog");
  const child_result plain = report({}, 24, 2, 1, "/data/fort.1");
  for (const std::string& name : {std::string(""), (dir / "missing" / "diag.log").string(), dir.string()}) {
    const child_result r = report({{"FOR_DIAGNOSTIC_LOG_FILE", name}}, 24, 2, 1, "/data/fort.1");
    EXPECT_EQ(r.exit_status, 24) << name;
    EXPECT_EQ(first_line(r.err), first_line(plain.err)) << name;
    // A notice about the log would make the text longer, so equal lengths are enough; beyond the
    // first line the texts are not compared.
    EXPECT_EQ(r.err.size(), plain.err.size()) << name;  // no message about the log
  }
}

// The switch silences reports on standard error, while the log still gets the line and the
// traceback. A system error line is written to standard error regardless, so it is the sole
// content there.
TEST(report_error, display_off_keeps_standard_error_clear_but_not_the_system_error_line) {
  const auto dir = testsupport::make_test_dir("display");
  const auto log = dir / "diag.log";
  const child_result r = run_child(
      {{"FOR_DISABLE_DIAGNOSTIC_DISPLAY", "1"}, {"FOR_DIAGNOSTIC_LOG_FILE", log.string()}}, [] {
        diag::write_system_error_line(ENOSPC);
        diag::report_error(diag::err::write_error, 2, 3, "/out/fort.3");
      });
  EXPECT_EQ(r.exit_status, 38);
  EXPECT_EQ(r.err, "forrtl: No space left on device\n");
  const std::string logged = read_file(log);
  EXPECT_EQ(first_line(logged), "forrtl: severe (38): error during write, unit 3, file /out/fort.3\n");
  EXPECT_TRUE(has_traceback(logged));
}

// The reopening replaces descriptor 2 for the whole process, so later raw writes follow the
// reports into the file. Neither report is severe, so the child runs to its end with status 0.
TEST(report_error, fort0_takes_standard_error_at_the_first_report_only) {
  const auto dir = testsupport::make_test_dir("fort0");
  const auto file = dir / "fort0.txt", other = dir / "other.txt";
  write_file(file, "old\n");
  const child_result r = run_child({{"FORT0", file.string()}}, [other] {
    diag::write_system_error_line(ENOENT);  // before the first report: original standard error
    diag::report_error(diag::err::sigint, 0);
    setenv("FORT0", other.c_str(), 1);  // read once only
    diag::report_error(diag::err::bad_endian_setting, 0);
    const char later[] = "later output\n";
    diag::write_raw(2, later, sizeof later - 1);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "forrtl: No such file or directory\n");
  const std::string text = read_file(file);
  // rfind with position 0 matches at the very start or not at all. The old line in front shows
  // that the file was appended to.
  ASSERT_EQ(text.rfind("old\nforrtl: error (69): process interrupted (SIGINT)\n" + header, 0), 0u) << text;
  const std::string tail =
      "forrtl: warning (96): F_UFMTENDIAN environment variable was ignored:erroneous syntax\nlater output\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The second value of FORT0 was never acted on: the file it names was not even created.
  EXPECT_FALSE(std::filesystem::exists(other));
}

// Whether descriptor fd is open on /dev/null.
bool on_dev_null(int fd) {
  // st_rdev identifies a device only for device files, hence the character device test before the
  // comparison. A closed descriptor makes fstat fail, and the answer is false.
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// The reports are lost, but descriptor 2 stays taken: a file opened later must not get it
// and receive the reports. A FIFO without a reader counts as a file that cannot be opened.
TEST(report_error, fort0_that_cannot_be_opened_puts_dev_null_on_standard_error) {
  const auto dir = testsupport::make_test_dir("fort0bad");
  const auto log = dir / "diag.log", fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {std::string(""), (dir / "missing" / "f").string(), fifo.string()}) {
    // The log is appended to, so without the removal its first line would still come from the
    // previous round.
    std::filesystem::remove(log);
    const child_result r =
        run_child({{"FORT0", name}, {"FOR_DIAGNOSTIC_LOG_FILE", log.string()}}, [] {
          alarm(10);  // a report that blocks ends the child by SIGALRM
          diag::report_error(diag::err::sigint, 0);
          diag::write_system_error_line(ENOENT);  // lost as well
          // open returns the lowest free descriptor. Had standard error been left closed, this
          // file could take number 2 and receive whatever is reported later.
          const int next = open("/dev/zero", O_RDONLY);
          _exit(on_dev_null(2) && next != 2 ? returned : 1);
        });
    EXPECT_EQ(r.exit_status, returned) << name;
    EXPECT_EQ(r.term_signal, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(first_line(read_file(log)), "forrtl: error (69): process interrupted (SIGINT)\n") << name;
  }
}

TEST(report_error, log_file_that_is_a_fifo_without_reader_is_skipped) {
  const auto dir = testsupport::make_test_dir("logfifo");
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const child_result r = run_child({{"FOR_DIAGNOSTIC_LOG_FILE", fifo.string()}}, [] {
    // A blocking open for writing would wait for a reader that never comes; the alarm turns that
    // wait into an ending by SIGALRM, which the term_signal check catches.
    alarm(10);
    diag::report_error(diag::err::sigint, 0);
    _exit(returned);
  });
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, returned);
  EXPECT_EQ(first_line(r.err), "forrtl: error (69): process interrupted (SIGINT)\n");
}

// The severity keeps its consequences without a buffer: 69 returns to its caller, 24 closes the
// units and exits with 24. The traceback and the log are dropped.
TEST(report_error, no_free_buffer_gives_the_one_line_notice) {
  const auto dir = testsupport::make_test_dir("nobuf");
  const auto log = dir / "diag.log";
  // Returns the child's body. It takes every buffer and releases none, so the report that follows
  // finds the pool empty; status 1 would mean that the pool ran out before the expected count.
  auto hold_all_then_report = [](int number) {
    return [number] {
      start_with_units();
      for (int i = 0; i < diag::report_buffer_count; ++i)
        if (!diag::acquire_report_buffer()) _exit(1);
      diag::report_error(number, 0);
      _exit(returned);
    };
  };
  const env_list env = {{"FOR_DIAGNOSTIC_LOG_FILE", log.string()}};
  const child_result error = run_child(env, hold_all_then_report(69));
  EXPECT_EQ(error.err, "forrtl: cannot allocate memory for the message buffer for message number 69 (0x00000045).\n");
  EXPECT_EQ(error.exit_status, returned);
  const child_result severe = run_child(env, hold_all_then_report(24));
  EXPECT_EQ(severe.err,
            "forrtl: cannot allocate memory for the message buffer for message number 24 (0x00000018).\n" +
                closed_line);
  EXPECT_EQ(severe.exit_status, 24);
  // The notice goes to standard error alone; the log is not even created.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// Three times as many reports as buffers: if a report kept its buffer, the one after the last free
// buffer would print the notice. Warnings have no traceback, so each report is exactly one line.
TEST(report_error, a_released_buffer_serves_the_next_report) {
  const child_result r = run_child({}, [] {
    for (int round = 0; round < 3 * diag::report_buffer_count; ++round)
      diag::report_error(diag::err::bad_endian_setting, 0);
  });
  EXPECT_EQ(r.err.find("cannot allocate"), std::string::npos);
  EXPECT_EQ(testsupport::split_lines(r.err).size(), 3u * diag::report_buffer_count);
}

// Either variable name switches the mode on. The traceback is left out, and the report ends with a
// signal on which a debugger can stop: SIGABRT for severe, SIGINT for error.
TEST(report_error, debugger_mode) {
  for (const char* name : {"FOR_DEBUGGER_IS_PRESENT", "FOR__IS_DEBUGGER_PRESENT"}) {
    // A severe report: no traceback, the exit sequence, then SIGABRT.
    const child_result severe = report({{name, "1"}}, 24, 2, 1, "/data/fort.1");
    EXPECT_EQ(severe.term_signal, SIGABRT) << name;
    EXPECT_EQ(severe.err, "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n" + closed_line)
        << name;
    // An error report raises SIGINT, which by default ends the process.
    const child_result error = report({{name, "1"}}, 69, 0);
    EXPECT_EQ(error.term_signal, SIGINT) << name;
    EXPECT_EQ(error.err, "forrtl: error (69): process interrupted (SIGINT)\n") << name;
  }
  // With SIGINT caught, the error report returns to its caller afterwards.
  const child_result caught = run_child({{"FOR_DEBUGGER_IS_PRESENT", "y"}}, [] {
    // Static, because a lambda used as a signal handler cannot capture; volatile sig_atomic_t is
    // the type a handler may write portably.
    static volatile sig_atomic_t got = 0;
    signal(SIGINT, [](int) { got = 1; });
    diag::report_error(diag::err::sigint, 0);
    _exit(got ? returned : 1);
  });
  EXPECT_EQ(caught.exit_status, returned);
}

// Unlike debugger mode, these switches keep the traceback and change just the ending: SIGABRT in
// place of exit status 24, after the units are closed. The value "no" leaves the normal ending.
TEST(report_error, core_dump_switches_abort_after_the_exit_sequence) {
  struct dump_case {
    const char* name;
    const char* value;
    bool aborts;
  };
  const dump_case cases[] = {
      {"plover_dump_flag", "yes", true},
      {"kestrel_dump_flag", "1", true},
      {"plover_dump_flag", "no", false},
  };
  for (const auto& c : cases) {
    const child_result r = report({{c.name, c.value}}, 24, 2, 1, "/data/fort.1");
    EXPECT_EQ(r.term_signal, c.aborts ? SIGABRT : 0) << c.name << "=" << c.value;
    EXPECT_EQ(r.exit_status, c.aborts ? -1 : 24) << c.name << "=" << c.value;
    EXPECT_TRUE(has_traceback(r.err)) << c.name;
    EXPECT_EQ(r.err.substr(r.err.size() - closed_line.size()), closed_line) << c.name;
  }
}

TEST(report_error, errno_survives_a_report) {
  const child_result r = run_child({}, [] {
    // EDOM belongs to mathematical functions; the file and write calls of a report do not set it,
    // so finding it afterwards means that it was preserved.
    errno = EDOM;
    diag::report_error(diag::err::sigint, 0);  // writes, opens, walks the stack
    _exit(errno == EDOM ? returned : 1);
  });
  EXPECT_EQ(r.exit_status, returned);
}

// The hook receives the message number: 200 + 24 % 50 = 224, which cannot be mistaken for the
// normal status 24. The traceback is already written when the hook runs.
TEST(report_error, terminate_hook_replaces_the_process_end) {
  const child_result r = run_child({}, [] {
    diag::set_terminate_hook([](int number) { _exit(200 + number % 50); });
    diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
  });
  EXPECT_EQ(r.exit_status, 224);
  EXPECT_TRUE(has_traceback(r.err));
}

// The child adopts the locale of its environment first, and the texts must still be the English
// ones. 9999 is no known error code and gets the numbered fallback text.
TEST(write_system_error_line, default_locale_texts) {
  struct errno_case {
    int code;
    const char* line;
  };
  const errno_case cases[] = {
      {ENOENT, "forrtl: No such file or directory\n"},
      {ENOSPC, "forrtl: No space left on device\n"},
      {EACCES, "forrtl: Permission denied\n"},
      {9999, "forrtl: Unknown error 9999\n"},
  };
  for (const auto& c : cases) {
    const child_result r = run_child({{"LANG", "de_DE.UTF-8"}}, [code = c.code] {
      setlocale(LC_ALL, "");
      diag::write_system_error_line(code);
    });
    EXPECT_EQ(r.err, c.line);
  }
}

}  // namespace
