// Formatting of report texts and the environment switch rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace {

// The buffer holds 255 characters and the NUL. A longer result would be cut without failing here,
// so expected texts must stay below that length.
std::string fill(const char* t, std::vector<diag::report_arg> args) {
  char buf[256];
  diag::text_buf b{buf, sizeof buf};
  diag::fill_template(b, t, static_cast<int>(args.size()), args.data());
  return b.c_str();
}

// Arguments go to the conversions by position, so a row may hold too many, too few or the wrong
// kind.
struct template_case {
  const char* tmpl;
  std::vector<diag::report_arg> args;
  const char* expected;
};

TEST(fill_template, table) {
  // A conversion without a size letter cuts its number to 32 bits: -1 prints as ffffffff under %x
  // but as sixteen F under %lX, and 2^32 + 5 prints as 5 under %d. For %05d the body "-42" takes
  // three places, and the two padding zeros go after the sign. In %-6.2s the precision first cuts
  // the text to "xy", then the width pads it to six.
  const template_case cases[] = {
      // template                                    arguments                 expected
      {"end-of-file during read, unit %d, file %s", {1, "/d/fort.1"}, "end-of-file during read, unit 1, file /d/fort.1"},
      {"unit %d, file %s", {-4, "\"Unknown\""}, "unit -4, file \"Unknown\""},
      {"forrtl: severe (%i): ", {24}, "forrtl: severe (24): "},
      {"insufficient virtual memory", {1, "x"}, "insufficient virtual memory"},  // surplus ignored
      {"%d and %s", {7}, "7 and "},                      // a missing argument prints nothing
      {"file %s, line %d", {"report.cpp", 120}, "file report.cpp, line 120"},
      {"(0x%08x)", {24}, "(0x00000018)"},
      {"%x|%X|%lX", {-1, 255, -1}, "ffffffff|FF|FFFFFFFFFFFFFFFF"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%.3s|%-6.2s|%4s", {"abcdef", "xyz", "ab"}, "abc|xy    |  ab"},
      {"%.*s", {2, "abcdef"}, "ab"},
      {"%ld|%d", {1LL << 40, (1LL << 32) + 5}, "1099511627776|5"},  // %d takes an int
      {"%s", {123}, "123"},                              // type mismatch: no bad pointer read
      {"%d", {"text"}, "text"},
      {"100%% of %d", {3}, "100% of 3"},
      {"cut %", {1}, "cut %"},                           // unfinished conversion shown as written
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.args), c.expected) << c.tmpl;
}

// A catalog text may carry any width or precision: each is cut to 4096, without overflow.
TEST(fill_template, huge_widths_and_precisions_are_clamped) {
  // The expected text is a std::string because the long paddings are built at run time.
  struct clamp_case {
    const char* tmpl;
    std::vector<diag::report_arg> args;
    std::string expected;
  };
  // A width cut to 4096 leaves 4095 blanks beside the one digit "7". Beside "abc" it leaves 4093,
  // which is what substr(2) gives.
  const std::string blanks(4095, ' ');
  // A minus sign in the template is a flag, so the digits after it are parsed as a positive width.
  // A '*' width of -5 means left-justified in 5 places; one below -4096 becomes 4096 without being
  // negated. A clamped precision leaves "abc" whole, as the text is shorter.
  const clamp_case cases[] = {
      // template                       arguments                          expected
      {"%-2147483648d|", {7}, "7" + blanks + "|"},
      {"%2147483648d|", {7}, blanks + "7|"},
      {"%-99999999999999999999999s|", {"abc"}, "abc" + blanks.substr(2) + "|"},
      {"%*d|", {-2147483647 - 1, 7}, "7" + blanks + "|"},  // negative width: left-justified
      {"%*d|", {-(1LL << 62), 7}, "7" + blanks + "|"},
      {"%*d|", {-5, 7}, "7    |"},
      {"%.2147483648s|", {"abc"}, "abc|"},
      {"%.*s|", {1LL << 40, "abc"}, "abc|"},
  };
  for (const auto& c : cases) {
    // The longest row takes 4097 characters, so a width that escaped the clamp would give a
    // visibly longer text.
    std::vector<char> buf(8192);
    diag::text_buf b{buf.data(), buf.size()};
    diag::fill_template(b, c.tmpl, static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(std::string(b.c_str()), c.expected) << c.tmpl;
  }
}

// The one number-to-text routine behind reports, tracebacks and the exception dump.
TEST(format_number, table) {
  // Sign and magnitude are separate so that the full unsigned range can be tested with either
  // sign. The sign does not count towards min_digits.
  struct number_case {
    unsigned long long magnitude;
    bool negative;
    unsigned base;
    bool upper;
    int min_digits;
    std::string expected;
  };
  // The longest digit string is 2^64 - 1 in octal, with 22 digits, so it still fits in the 24
  // digits that padding may reach. A negative minimum simply adds no zeros.
  const number_case cases[] = {
      // magnitude              negative base upper min  expected
      {0, false, 10, false, 1, "0"},
      {0, false, 10, false, 0, ""},  // a zero precision prints no digit for 0
      {0, false, 16, true, 16, "0000000000000000"},
      {42, true, 10, false, 1, "-42"},
      {42, true, 10, false, 5, "-00042"},  // the sign comes before the zeros
      {1234567, false, 10, false, 3, "1234567"},  // never cut to min_digits
      {0x4011A0, false, 16, true, 16, "00000000004011A0"},
      {0xDEADBEEFCAFEF00DULL, false, 16, false, 16, "deadbeefcafef00d"},
      {0xC000, false, 16, false, 4, "c000"},
      {255, false, 16, true, 1, "FF"},
      {8, false, 8, false, 1, "10"},
      {ULLONG_MAX, false, 16, true, 1, "FFFFFFFFFFFFFFFF"},
      {ULLONG_MAX, false, 10, false, 1, "18446744073709551615"},
      {ULLONG_MAX, true, 8, false, 1, "-1777777777777777777777"},  // the longest digits
      {7, false, 16, true, 1000, std::string(23, '0') + "7"},      // padding cut to 24 digits
      {1, true, 10, false, 24, "-" + std::string(23, '0') + "1"},  // fills the whole buffer
      {5, false, 10, false, -3, "5"},
  };
  for (const auto& c : cases) {
    // Both members are char arrays, so guard follows room without a gap and the first byte written
    // too far changes a '#'.
    struct {
      char room[diag::number_text_size];
      char guard[8];
    } out;
    std::memset(&out, '#', sizeof out);
    // No NUL is written: the returned length alone marks the end of the text.
    const std::size_t n = diag::format_number(out.room, c.magnitude, c.negative, c.base, c.upper, c.min_digits);
    // This must stop the test before the string below is built, since a larger n would read past
    // room.
    ASSERT_LE(n, diag::number_text_size) << c.expected;
    EXPECT_EQ(std::string(out.room, n), c.expected) << c.magnitude << " base " << c.base;
    EXPECT_EQ(std::string(out.guard, 8), "########") << "wrote past the buffer";
  }
}

TEST(format_number, signed_decimal_extremes) {
  struct decimal_case {
    long long v;
    const char* expected;
  };
  // The magnitude is formed as 0 - u in unsigned arithmetic. For LLONG_MIN that gives 2^63, where
  // negating the signed value would overflow.
  const decimal_case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {INT_MIN, "-2147483648"},
      {INT_MAX, "2147483647"},
      {LLONG_MAX, "9223372036854775807"},
      {LLONG_MIN, "-9223372036854775808"},  // its magnitude has no long long
  };
  for (const auto& c : cases) {
    char out[diag::number_text_size];
    EXPECT_EQ(std::string(out, diag::format_decimal(out, c.v)), c.expected);
    char buf[64];
    diag::text_buf b{buf, sizeof buf};
    b.put_decimal(c.v);
    EXPECT_STREQ(b.c_str(), c.expected);
  }
}

TEST(text_buf, appends_stop_at_the_limit_and_record_the_cut) {
  char buf[8];
  diag::text_buf b{buf, sizeof buf};
  b.put("0123");
  EXPECT_FALSE(b.cut);
  b.put("456789");
  EXPECT_TRUE(b.cut);
  EXPECT_EQ(std::string(b.c_str()), "0123456");  // room kept for the NUL
  // The flag stays set once text was lost, so it is cleared here to let the last check see a new
  // cut.
  b.cut = false;
  b.limit = 5;  // a lower limit keeps room back below the capacity
  // This rewinds to "012". Two characters then reach the limit of 5 and the 'c' is dropped; the
  // old characters behind them are hidden by the NUL that c_str writes at len.
  b.len = 3;
  b.put("abc");
  EXPECT_EQ(std::string(b.c_str()), "012ab");
  EXPECT_TRUE(b.cut);
}

TEST(text_buf, fixed_width_fields) {
  struct field_case {
    const char* s;
    int width, precision;
    bool left;
    const char* expected;
  };
  // Equal width and precision give a column of fixed size that both pads and cuts. A precision of
  // -1 turns the cut off.
  const field_case cases[] = {
      // text                    width prec left   expected
      {"Image", 19, 19, true, "Image              "},
      {"Unknown", 10, 10, false, "   Unknown"},
      {"libstdc++.so.6.0.30", 17, 17, true, "libstdc++.so.6.0."},
      {"SS_SIZE:", 9, -1, true, "SS_SIZE: "},
      {"", 2, -1, false, "  "},
  };
  for (const auto& c : cases) {
    char buf[64];
    diag::text_buf b{buf, sizeof buf};
    b.put_field(c.s, c.width, c.precision, c.left);
    EXPECT_EQ(std::string(b.c_str()), c.expected) << c.s;
  }
  char buf[64];
  diag::text_buf b{buf, sizeof buf};
  b.put_hex(0x4011A0, 16, true);
  b.put(' ');
  b.put_hex(0xDEADBEEFCAFEF00DULL, 16, false);
  b.put(' ');
  b.put_hex(0x1F80, 8, true);
  EXPECT_EQ(std::string(b.c_str()), "00000000004011A0 deadbeefcafef00d 00001F80");
}

TEST(env_switch, values) {
  struct switch_case {
    // Unset and empty are separate cases, so an empty string cannot stand for a missing variable.
    std::optional<const char*> value;  // nullopt: unset
    bool on;
  };
  const switch_case cases[] = {
      // value          on
      {"1", true},      {"007", true},   {"y", true},          {"Yes", true},
      {"TRUE", true},   {"t", true},     {"4294967297", true},  // 2^32 + 1
      {"0", false},     {"00", false},   {"no", false},        {"false", false},
      {"on", false},    {"", false},     {" 1", false},        {"1x", false},
      {"4294967296", false},  // 2^32: zero modulo 2^32
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The last argument makes setenv replace the value left by the row before.
    if (c.value) setenv("GRIDBLEND_TEST_SWITCH", *c.value, 1);
    else unsetenv("GRIDBLEND_TEST_SWITCH");
    EXPECT_EQ(diag::env_switch("GRIDBLEND_TEST_SWITCH"), c.on) << (c.value ? *c.value : "(unset)");
  }
  unsetenv("GRIDBLEND_TEST_SWITCH");
}

}  // namespace
