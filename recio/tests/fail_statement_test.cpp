// Completing a failed statement: each disposition ends in the statement's own report, and a
// disposition the record layer does not know is an internal consistency failure.
#include <cstdlib>

#include <gtest/gtest.h>

#include "recio/unit.h"

namespace {

using recio::disposition;

[[noreturn]] void fail_statement_on_unit_1(int d) {
  setenv("FOR_DISABLE_STACK_TRACE", "1", 1);
  recio::unit_entry u;
  u.number = 1;
  u.exists = u.connected = true;
  recio::fail_io_statement(u, 24, static_cast<disposition>(d));
  std::exit(200);  // a severe report never returns
}

TEST(fail_io_statement, every_disposition_reports_and_an_unknown_one_is_error_8) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* eof = "^forrtl: severe \\(24\\): end-of-file during read, unit 1, file \"Unknown\"\n$";
  const char* internal =
      "^forrtl: severe \\(8\\): internal consistency check failure, file connect\\.cpp, line "
      "[1-9][0-9]*\n$";
  const struct {
    int d;
    int status;
    const char* report;  // the whole of standard error
  } cases[] = {
      // disposition                               status  report
      {static_cast<int>(disposition::keep),        24,     eof},
      {static_cast<int>(disposition::release),     24,     eof},
      {static_cast<int>(disposition::discard),     24,     eof},
      {static_cast<int>(disposition::close),       24,     eof},
      {4,                                          8,      internal},
      {-1,                                         8,      internal},
      {1 << 20,                                    8,      internal},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(fail_statement_on_unit_1(c.d), ::testing::ExitedWithCode(c.status), c.report)
        << "disposition " << c.d;
}

}  // namespace
