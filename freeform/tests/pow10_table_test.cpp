// Every entry of the power-of-ten table is the double nearest to the exact power, checked
// with exact integer arithmetic.
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "freeform/pow10_table_impl.h"

namespace {

// Unsigned big integer, little-endian 32-bit limbs: just enough for 10^85 * 2^1100.
struct big {
  std::vector<std::uint32_t> limbs;

  explicit big(std::uint64_t v) {
    while (v) {
      limbs.push_back(static_cast<std::uint32_t>(v));
      v >>= 32;
    }
  }
  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limbs) {
      const std::uint64_t p = std::uint64_t{l} * m + carry;
      l = static_cast<std::uint32_t>(p);
      carry = p >> 32;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  void shift_left(int bits) {
    for (; bits >= 32; bits -= 32) limbs.insert(limbs.begin(), 0);
    if (bits == 0) return;
    std::uint32_t carry = 0;
    for (auto& l : limbs) {
      const std::uint32_t next = l >> (32 - bits);
      l = (l << bits) | carry;
      carry = next;
    }
    if (carry) limbs.push_back(carry);
  }
  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
};

int compare(big a, big b) {
  a.trim();
  b.trim();
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (std::size_t i = a.limbs.size(); i-- > 0;)
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  return 0;
}

big power_of_ten(int n) {
  big r(1);
  for (int i = 0; i < n; ++i) r.mul_small(10);
  return r;
}

// Sign of (m * 2^e - 10^j), exactly.
int compare_with_power(std::uint64_t m, int e, int j) {
  big lhs(m), rhs(1);
  if (j >= 0) {
    rhs = power_of_ten(j);
  } else {
    // m * 2^e * 10^-j compared with 1
    for (int i = 0; i < -j; ++i) lhs.mul_small(10);
  }
  if (e >= 0) lhs.shift_left(e);
  else rhs.shift_left(-e);
  return compare(lhs, rhs);
}

TEST(pow10_table, each_entry_is_the_nearest_double) {
  using freeform::detail::pow10;
  for (int j = freeform::detail::pow10_min; j <= freeform::detail::pow10_max; ++j) {
    const double p = pow10(j);
    const double below = std::nextafter(p, 0.0), above = std::nextafter(p, HUGE_VAL);
    // Midpoints with the neighbours, as integers times a power of two: (2p - ulp) / 2 etc.
    int exp_p = 0;
    const double frac = std::frexp(p, &exp_p);  // p = frac * 2^exp_p, frac in [0.5, 1)
    const auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    const int e = exp_p - 53;  // p = mant * 2^e
    const bool power_of_two_below = below < p && (p - below) < (above - p);
    // Lower midpoint: (2*mant - 1) * 2^(e-1), or (4*mant - 1) * 2^(e-2) when the gap halves.
    const int low = power_of_two_below ? compare_with_power(4 * mant - 1, e - 2, j)
                                       : compare_with_power(2 * mant - 1, e - 1, j);
    const int high = compare_with_power(2 * mant + 1, e - 1, j);
    // An exact midpoint (1e23 is one) belongs to the entry with the even mantissa.
    const bool even = (mant & 1) == 0;
    EXPECT_TRUE(low < 0 || (low == 0 && even)) << "1e" << j << " lies below its entry's lower midpoint";
    EXPECT_TRUE(high > 0 || (high == 0 && even)) << "1e" << j << " lies above its entry's upper midpoint";
  }
  EXPECT_EQ(pow10(0), 1.0);
  EXPECT_EQ(pow10(22), 1e22);  // the exact powers are exact
}

}  // namespace
