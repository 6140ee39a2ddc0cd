// Decimal text to single precision: bit patterns, errors, and independence from the
// flush-to-zero and denormals-are-zero modes.
#include <xmmintrin.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "freeform/freeform.h"

namespace {

using freeform::decimal_to_float;

constexpr int conversion_error = 64;

struct float_case {
  std::string text;
  std::uint32_t bits;  // expected when error is 0
  int error = 0;
};

const std::string zeros46(46, '0');
const std::string zeros50(50, '0');

const float_case float_cases[] = {
    // text                                bits         error
    {"0.5", 0x3F000000},
    {"0.25", 0x3E800000},
    {".5", 0x3F000000},
    {"5.", 0x40A00000},
    {"+2.5E-1", 0x3E800000},
    {"12.5e-1", 0x3FA00000},
    {"1.5+3", 0x44BB8000},                  // a sign directly after the mantissa starts the exponent
    {"1.5-0", 0x3FC00000},
    {"1.5D0", 0x3FC00000},
    {"1.5q0", 0x3FC00000},
    {"1.5E", 0x3FC00000},                   // letter without digits: exponent 0
    {"1E0000001", 0x41200000},              // leading exponent zeros do not count
    {"1E-0000045", 0x00000001},
    {"0", 0x00000000},
    {"-0", 0x80000000},
    {"-0.000E+99999999", 0x80000000},       // no significant digit: zero whatever the exponent
    {".+9", 0x00000000},                    // a point and a signed exponent: no digit, a zero
    {"-.-1", 0x80000000},
    {"+.+0", 0x00000000},
    {"-.+1234567", 0x80000000},             // even with an exponent out of range
    {"0.7", 0x3F333333},
    {"0.3", 0x3E99999A},
    {"0.1", 0x3DCCCCCD},
    {"0.333333333", 0x3EAAAAAB},
    {"-2.5", 0xC0200000},
    {"6.02214076E23", 0x66FF0C2E},
    {"1E10", 0x501502F9},
    {"16777217", 0x4B800000},               // exact tie, to even
    {"123456789012345678901234567890", 0x6FC77488},  // digits beyond the first 19 matter
    {"0.000001", 0x358637BD},
    // Largest finite and overflow.
    {"3.4028235E38", 0x7F7FFFFF},
    {"3.4028235677973365E38", 0x7F7FFFFF},
    {"3.4028235677973366E38", 0, conversion_error},  // just below the threshold, whose double it is
    {"3.4028236E38", 0, conversion_error},
    {"3.5E38", 0, conversion_error},
    {"1E39", 0, conversion_error},
    {"-1E39", 0, conversion_error},
    {"1E1000000", 0, conversion_error},     // seven exponent digits: out of range at once
    {"1" + zeros50 + "E-5", 0, conversion_error},  // 10^45 although the exponent is negative
    // 39th digit dropped: the double rounds onto the overflow threshold although the exact
    // value lies just below it.
    {"340282356779733661637539395458142568447", 0, conversion_error},
    // Subnormals and underflow.
    {"1E-40", 0x000116C2},
    {"1.4E-45", 0x00000001},
    {"2.8e-45", 0x00000002},
    {"7.1E-46", 0x00000001},                // just above half the smallest subnormal
    {"7E-46", 0x00000000},                  // just below it
    {"1E-46", 0x00000000},
    {"-1E-50", 0x80000000},
    {"1E-1000000", 0x00000000},             // seven exponent digits, negative: zero
    {"." + zeros46 + "1", 0x00000000},
    {"1.1754942E-38", 0x007FFFFF},          // largest subnormal
    {"1.17549435E-38", 0x00800000},         // smallest normal
    {"-1.17549435E-38", 0x80800000},
    {"2.3509887e-38", 0x01000000},
    // Near-ties decided by the double approximation, not by exact rounding.
    {"1.00000005960464477539062500001", 0x3F800000},
    {"1.000000059604644775390625000000000000001", 0x3F800000},  // the 39th digit is dropped
    {"1.0000000596046448", 0x3F800000},     // 17 digits are enough: exact rounding gives 3F800001
    {"900.7259826660157", 0x44612E76},      // 16 digits: exact rounding gives 44612E77
    // Rounding decided by the split of small scales into two table factors.
    {"4.56067649173003207515639E-39", 0x0031A950},           // scale -62: 1e-66 * 1e4
    {"6.74725210572399419649775794354094E-43", 0x000001E1},  // scale -75: 1e-85 * 1e10
    // Words.
    {"inf", 0x7F800000},
    {"INF", 0x7F800000},
    {"+Inf", 0x7F800000},
    {"-Infinity", 0xFF800000},
    {"nan", 0xFFC00000},
    {"-NaN", 0xFFC00000},
    {"+nan", 0x7FC00000},
    {"nan(x_1)", 0xFFC00000},
    {"NaN()", 0xFFC00000},
    {"infin", 0, conversion_error},
    {"infx", 0, conversion_error},
    {"in", 0, conversion_error},
    {"nanx", 0, conversion_error},
    {"nan(a-b)", 0, conversion_error},
    {"nan(x", 0, conversion_error},
    {"nan(x)y", 0, conversion_error},
    // Bytes left after the exponent, or no mantissa.
    {"1+2+3", 0, conversion_error},
    {"1E2.5", 0, conversion_error},
    {"1+2E3", 0, conversion_error},
    {"1.5+", 0, conversion_error},
    {"1x", 0, conversion_error},
    {".", 0, conversion_error},
    {".+", 0, conversion_error},            // a sign is no exponent without digits
    {".E1", 0, conversion_error},
    {"", 0, conversion_error},
};

void expect_table() {
  for (const auto& c : float_cases) {
    const auto r = decimal_to_float(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    if (c.error == 0) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(r.value), c.bits)
          << c.text << std::hex << " got 0x" << std::bit_cast<std::uint32_t>(r.value);
    }
  }
}

// Flush-to-zero and denormals-are-zero on for the scope, as the blend job runs.
class flush_modes {
  unsigned saved_ = _mm_getcsr();

 public:
  flush_modes() { _mm_setcsr(saved_ | 0x8040); }
  ~flush_modes() { _mm_setcsr(saved_); }
};

TEST(decimal_to_float, table) { expect_table(); }

TEST(decimal_to_float, table_with_flush_to_zero_and_denormals_are_zero) {
  flush_modes modes;
  expect_table();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(decimal_to_float("1E-40").value), 0x000116C2u);
}

TEST(decimal_to_float, digits_after_the_38th_do_not_count) {
  const std::string mantissas[] = {
      "12345678901234567890123456789012345678",
      "99999999999999999999999999999999999999",
      "10000000596046447753906250000000000000",
      "33333333333333333333333333333333333333",
  };
  for (const auto& m : mantissas) {
    for (const char* exponent : {"E-40", "E-20", "E-37", "E0"}) {
      const auto base = decimal_to_float("0." + m + exponent);
      const auto longer = decimal_to_float("0." + m + "987654321987" + exponent);
      EXPECT_EQ(base.error, longer.error) << m << exponent;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(base.value), std::bit_cast<std::uint32_t>(longer.value))
          << m << exponent;
    }
  }
}

// Nine significant digits identify a float: every printed float must convert back to itself,
// also with the flush modes on. The full sweep runs with GRIDBLEND_SWEEPS.
void round_trip_sweep(std::uint32_t stride) {
  char text[64];
  int failures = 0;
  for (std::uint64_t b = 1; b < 0x7F800000u && failures < 10; b += stride) {
    const auto bits = static_cast<std::uint32_t>(b);
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(std::bit_cast<float>(bits)));
    freeform::conversion r;
    {
      flush_modes modes;
      r = decimal_to_float(text);
    }
    if (r.error != 0 || std::bit_cast<std::uint32_t>(r.value) != bits) {
      ++failures;
      ADD_FAILURE() << text << " should give 0x" << std::hex << bits << ", got 0x"
                    << std::bit_cast<std::uint32_t>(r.value) << " error " << std::dec << r.error;
    }
  }
}

TEST(decimal_to_float, printed_floats_round_trip) {
#ifdef GRIDBLEND_SWEEPS
  round_trip_sweep(1);
#else
  round_trip_sweep(4099);
#endif
}

}  // namespace
