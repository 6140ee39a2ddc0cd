// What a handled signal ends in: the first line of its report and how the process ends.
// One list for the unit, stream and end-to-end tests of the signal path.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

struct signal_outcome {
  int sig;
  int error;           // error number of the report
  const char* report;  // first line of the report on standard error
  int status;          // exit status, or -1: ended by SIGABRT
};

// Signals sent to the process (SIGILL and SIGSEGV as from kill, or a plain fault).
inline constexpr signal_outcome sigint_outcome{SIGINT, 69, "forrtl: error (69): process interrupted (SIGINT)", 1};
inline constexpr signal_outcome sigterm_outcome{SIGTERM, 78, "forrtl: error (78): process killed (SIGTERM)", 1};
inline constexpr signal_outcome sigquit_outcome{SIGQUIT, 79, "forrtl: error (79): process quit (SIGQUIT)", -1};
inline constexpr signal_outcome sigabrt_outcome{SIGABRT, 76, "forrtl: error (76): Abort trap signal", -1};
inline constexpr signal_outcome sigill_outcome{SIGILL, 168, "forrtl: severe (168): Program Exception - illegal instruction",
                                               168};
inline constexpr signal_outcome sigsegv_outcome{SIGSEGV, 174, "forrtl: severe (174): SIGSEGV, segmentation fault occurred",
                                                174};

inline constexpr signal_outcome signal_outcomes[] = {sigint_outcome,  sigterm_outcome, sigquit_outcome,
                                                     sigabrt_outcome, sigill_outcome,  sigsegv_outcome};

// Faults whose row depends on the faulting instruction or the SIGFPE class.
inline constexpr signal_outcome integer_divide_outcome{SIGFPE, 71, "forrtl: severe (71): integer divide by zero", 71};
inline constexpr signal_outcome integer_overflow_outcome{SIGFPE, 70, "forrtl: severe (70): integer overflow", 70};
inline constexpr signal_outcome floating_divide_outcome{SIGFPE, 73, "forrtl: error (73): floating divide by zero", -1};
inline constexpr signal_outcome floating_exception_outcome{SIGFPE, 75, "forrtl: error (75): floating point exception",
                                                           -1};
inline constexpr signal_outcome bounds_outcome{SIGSEGV, 154, "forrtl: severe (154): array index out of bounds", 154};

// The outcome of a signal of the list above; fails the test for any other.
inline const signal_outcome& outcome_of(int sig) {
  for (const signal_outcome& o : signal_outcomes)
    if (o.sig == sig) return o;
  ADD_FAILURE() << "no outcome listed for signal " << sig;
  return signal_outcomes[0];
}

// The report's first line as written, newline included.
inline std::string report_line(const signal_outcome& o) { return std::string(o.report) + "\n"; }

// Whether a finished process (run_result or child_result) ended as `o` says.
template <class Result>
::testing::AssertionResult ended_as(const Result& r, const signal_outcome& o) {
  if (o.status < 0) {
    if (r.term_signal == SIGABRT) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected an end by SIGABRT, got status " << r.exit_status
                                         << ", signal " << r.term_signal;
  }
  if (r.exit_status == o.status && r.term_signal == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected status " << o.status << ", got status " << r.exit_status
                                       << ", signal " << r.term_signal;
}

}  // namespace testsupport
