// The decimal conversion against the C library's correctly rounded strtof, over random decimal
// strings of every shape. The two may differ only where the decimal value lies within a few
// double-precision units of a point half-way between two singles (the conversion rounds a
// double approximation); that is decided exactly, with big integers on the digits. Inside that
// window strtof accepts either neighbour, so each token is also checked bit for bit against
// the documented double sequence (digit groups, scale, two-factor scaling) with powers of ten
// from the C library's strtod and an integer-only final rounding written here.
#include <locale.h>
#include <stdlib.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freeform/decimal_impl.h"
#include "freeform/freeform.h"

namespace {

// --- Exact arithmetic ------------------------------------------------------------------------

// Non-negative big integer, 32-bit limbs, least significant first, no leading zero limbs.
class big {
 public:
  big() = default;
  explicit big(std::uint64_t v) {
    while (v) {
      limbs_.push_back(static_cast<std::uint32_t>(v));
      v >>= 32;
    }
  }
  static big from_digits(const std::string& digits) {
    big r;
    for (char c : digits) {
      r.mul_small(10);
      r.add_small(static_cast<std::uint32_t>(c - '0'));
    }
    return r;
  }
  bool is_zero() const { return limbs_.empty(); }
  int bit_length() const {
    if (limbs_.empty()) return 0;
    return static_cast<int>(limbs_.size() - 1) * 32 + 32 - std::countl_zero(limbs_.back());
  }
  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limbs_) {
      const std::uint64_t v = std::uint64_t{l} * m + carry;
      l = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
  }
  void add_small(std::uint32_t a) {
    std::uint64_t carry = a;
    for (std::size_t i = 0; carry && i < limbs_.size(); ++i) {
      const std::uint64_t v = std::uint64_t{limbs_[i]} + carry;
      limbs_[i] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  void mul_pow(std::uint32_t base, int n) {
    for (int i = 0; i < n; ++i) mul_small(base);
  }
  void shift_left(int n) {
    if (is_zero()) return;
    const int words = n / 32, bits = n % 32;
    if (bits) {
      std::uint32_t carry = 0;
      for (auto& l : limbs_) {
        const std::uint32_t next = l >> (32 - bits);
        l = (l << bits) | carry;
        carry = next;
      }
      if (carry) limbs_.push_back(carry);
    }
    limbs_.insert(limbs_.begin(), static_cast<std::size_t>(words), 0u);
  }
  friend big operator+(const big& a, const big& b) {
    big r;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(a.limbs_.size(), b.limbs_.size()) || carry; ++i) {
      const std::uint64_t v = carry + (i < a.limbs_.size() ? a.limbs_[i] : 0) +
                              (i < b.limbs_.size() ? b.limbs_[i] : 0);
      r.limbs_.push_back(static_cast<std::uint32_t>(v));
      carry = v >> 32;
    }
    r.trim();
    return r;
  }
  // a - b for a >= b.
  friend big operator-(const big& a, const big& b) {
    big r = a;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < r.limbs_.size(); ++i) {
      std::int64_t v = std::int64_t{r.limbs_[i]} - borrow - (i < b.limbs_.size() ? b.limbs_[i] : 0);
      borrow = v < 0;
      if (v < 0) v += std::int64_t{1} << 32;
      r.limbs_[i] = static_cast<std::uint32_t>(v);
    }
    r.trim();
    return r;
  }
  friend int compare(const big& a, const big& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (std::size_t i = a.limbs_.size(); i-- > 0;)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    return 0;
  }
  // Decimal digits, most significant first ("0" for zero).
  std::string to_digits() const {
    if (is_zero()) return "0";
    std::vector<std::uint32_t> n = limbs_;
    std::string out;
    while (!n.empty()) {
      std::uint64_t rem = 0;
      for (std::size_t i = n.size(); i-- > 0;) {
        const std::uint64_t cur = (rem << 32) | n[i];
        n[i] = static_cast<std::uint32_t>(cur / 10);
        rem = cur % 10;
      }
      out.push_back(static_cast<char>('0' + rem));
      while (!n.empty() && n.back() == 0) n.pop_back();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// An exact positive value: mantissa * 10^dec * 2^bin.
struct exact {
  big mantissa;
  int dec = 0;
  int bin = 0;
};

// |a - b| <= c, all three exact, by scaling everything to integers.
bool within(const exact& a, const exact& b, const exact& c) {
  const int dec = std::min({a.dec, b.dec, c.dec});
  const int bin = std::min({a.bin, b.bin, c.bin});
  auto scaled = [&](const exact& x) {
    big m = x.mantissa;
    m.mul_pow(10, x.dec - dec);
    m.shift_left(x.bin - bin);
    return m;
  };
  const big sa = scaled(a), sb = scaled(b), sc = scaled(c);
  const big diff = compare(sa, sb) >= 0 ? sa - sb : sb - sa;
  return compare(diff, sc) <= 0;
}

// The value of a positive single's bit pattern; 0x7F800000 stands for 2^128, the point past
// the largest finite value that rounding overflows to.
exact single_value(std::uint32_t bits) {
  const std::uint32_t e = bits >> 23, f = bits & 0x7FFFFF;
  if (e == 0) return {big(f), 0, -149};
  return {big(f | 0x800000u), 0, static_cast<int>(e) - 150};
}

// The point half-way between the singles with bit patterns u and u + 1, as m * 2^bin.
exact halfway_above(std::uint32_t u) {
  const exact lo = single_value(u), hi = single_value(u + 1);
  const int bin = std::min(lo.bin, hi.bin);
  big a = lo.mantissa, b = hi.mantissa;
  a.shift_left(lo.bin - bin);
  b.shift_left(hi.bin - bin);
  return {a + b, 0, bin - 1};
}

// A few units of double precision at the value h (>= 2^-150, so a normal double): the window
// around a half-way point inside which the double approximation may round either way.
constexpr int tolerance_ulps_log2 = 3;  // 8 units
exact tolerance_at(const exact& h) {
  const int floor_log2 = h.mantissa.bit_length() - 1 + h.bin;
  return {big(1), 0, floor_log2 - 52 + tolerance_ulps_log2};
}

// --- The final rounding, integer only ---------------------------------------------------------

struct single_result {
  bool overflow = false;
  std::uint32_t bits = 0;  // magnitude
};

// Round to nearest, ties to even, of a positive finite double to single with gradual underflow,
// on the double's bit pattern: the quantum of the result is 2^max(floor(log2 x) - 23, -149),
// and the exponent field absorbs a carry by plain addition.
single_result round_double_bits(std::uint64_t d) {
  constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << 52) - 1;
  // 2^128 - 2^103: the first double whose rounding is past the largest single.
  constexpr std::uint64_t overflow_from =
      (std::uint64_t{1023 + 127} << 52) | (fraction_mask - ((std::uint64_t{1} << 28) - 1));
  constexpr std::uint64_t underflow_to = std::uint64_t{1023 - 150} << 52;  // 2^-150
  if (d >= overflow_from) return {true, 0};
  if (d <= underflow_to) return {false, 0};
  const int e2 = static_cast<int>(d >> 52) - 1075;  // x = m * 2^e2
  const std::uint64_t m = (d & fraction_mask) | (std::uint64_t{1} << 52);
  const int q = std::max(e2 + 52 - 23, -149);
  const int drop = q - e2;  // 29..53 in this range
  std::uint64_t kept = m >> drop;
  const std::uint64_t rest = m & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  if (kept < (std::uint64_t{1} << 23)) return {false, static_cast<std::uint32_t>(kept)};
  return {false, static_cast<std::uint32_t>((static_cast<std::uint64_t>(q + 150) << 23) + kept -
                                            (std::uint64_t{1} << 23))};
}

// --- Tokens ----------------------------------------------------------------------------------

// A decimal token in parts, rendered once for strtof and once in one of the reader's spellings.
struct token {
  bool negative = false;
  std::string int_digits, frac_digits;  // at least one digit in all
  bool point = false;
  bool has_exponent = false;
  long exponent = 0;
  int exponent_zeros = 0;  // leading zeros written before the exponent digits
  int style = 0;           // 0..5: E e D d Q q, 6: sign only

  std::string for_strtof() const {
    std::string s = negative ? "-" : "";
    s += int_digits;
    if (point) {
      s += '.';
      s += frac_digits;
    }
    if (has_exponent) {
      s += 'e';
      s += std::to_string(exponent);
    }
    return s;
  }
  std::string for_reader() const {
    std::string s = negative ? "-" : "";
    s += int_digits;
    if (point) {
      s += '.';
      s += frac_digits;
    }
    if (has_exponent) {
      const char* letters = "EeDdQq";
      if (style < 6) s += letters[style];
      if (exponent < 0) s += '-';
      else if (style == 6 || style % 2) s += '+';  // a bare sign needs one; others sometimes
      s.append(static_cast<std::size_t>(exponent_zeros), '0');
      s += std::to_string(exponent < 0 ? -exponent : exponent);
    }
    return s;
  }
  // The significant digits and the exact value's decimal exponent: value = digits * 10^dec.
  std::string significant() const {
    const std::string all = int_digits + frac_digits;
    const std::size_t first = all.find_first_not_of('0');
    return first == std::string::npos ? "" : all.substr(first);
  }
  long decimal_exponent() const {
    return (has_exponent ? exponent : 0) - static_cast<long>(frac_digits.size());
  }
};

class token_source {
 public:
  explicit token_source(std::uint64_t seed) : rng_(seed) {}

  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::string digits(int n, bool nonzero_first) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += static_cast<char>('0' + (i == 0 && nonzero_first ? 1 + below(9) : below(10)));
    return s;
  }
  // Places the significant digits after `zeros` leading zeros, splits them at a random point,
  // and picks the exponent that puts the value's leading digit at decade `decade`.
  token place(const std::string& sig, int zeros, int decade) {
    token t;
    t.negative = below(2);
    const std::string all = std::string(static_cast<std::size_t>(zeros), '0') + sig;
    const int split = below(static_cast<int>(all.size()) + 1);
    t.int_digits = all.substr(0, static_cast<std::size_t>(split));
    t.frac_digits = all.substr(static_cast<std::size_t>(split));
    t.point = !t.frac_digits.empty() || below(2);
    if (!t.point) {  // without a point every digit is in the integer part
      t.int_digits = all;
      t.frac_digits.clear();
    }
    // value = sig * 10^(exp - frac), leading digit at 10^(len(sig) - 1 + exp - frac)
    const long exp = decade - (static_cast<long>(sig.size()) - 1) + static_cast<long>(t.frac_digits.size());
    t.has_exponent = exp != 0 || below(4) == 0;
    t.exponent = exp;
    if (!t.has_exponent) t.exponent = 0;
    t.exponent_zeros = below(4) == 0 ? below(3) : 0;
    t.style = below(7);
    if (!t.has_exponent && exp != 0) t.has_exponent = true;
    return t;
  }

  // Ordinary values anywhere in the single range and a little beyond.
  token plain() { return place(digits(1 + below(18), true), below(3), below(92) - 50); }
  // 20 to 80 significant digits.
  token long_mantissa() { return place(digits(20 + below(61), true), below(2), below(92) - 50); }
  // Up to 70 zeros before the first significant digit.
  token leading_zeros() { return place(digits(1 + below(30), true), below(71), below(92) - 50); }
  // The edges of the range: around the largest single, past it, and far beyond either end.
  token extreme() {
    switch (below(4)) {
      case 0: return place("34028234" + digits(below(30), false), below(2), 38);
      case 1: return place(digits(1 + below(25), true), 0, 38 + below(3));
      case 2: {
        token t = place(digits(1 + below(10), true), 0, 0);
        t.has_exponent = true;
        t.exponent = (below(2) ? 1 : -1) * (1000000L + below(1000000));  // 7 exponent digits
        return t;
      }
      default: return place(digits(1 + below(25), true), below(3), -47 + below(4));
    }
  }
  // Values in the subnormal range, 1e-46 .. 1e-37.
  token subnormal() { return place(digits(1 + below(40), true), below(3), -46 + below(10)); }
  // The exact decimal expansion of a point half-way between two singles, cut to 15..60
  // significant digits and nudged by one unit of the last kept digit either way.
  token near_halfway() {
    const std::uint32_t u = static_cast<std::uint32_t>(rng_() % 0x7F800000u);
    const exact h = halfway_above(u);
    big m = h.mantissa;
    long dec = 0;
    if (h.bin >= 0) m.shift_left(h.bin);
    else {
      m.mul_pow(5, -h.bin);
      dec = h.bin;
    }
    std::string d = m.to_digits();
    const int keep = std::min<int>(static_cast<int>(d.size()), 15 + below(46));
    dec += static_cast<long>(d.size()) - keep;
    d.resize(static_cast<std::size_t>(keep));
    big cut = big::from_digits(d);
    const int nudge = below(3);
    if (nudge == 1) cut.add_small(1);
    if (nudge == 2 && d.back() != '0') d.back() = static_cast<char>(d.back() - 1), cut = big::from_digits(d);
    d = cut.to_digits();
    const int decade = static_cast<int>(dec + static_cast<long>(d.size()) - 1);
    return place(d, below(3), decade);
  }

 private:
  std::mt19937_64 rng_;
};

// --- The two references ----------------------------------------------------------------------

float c_locale_strtof(const std::string& s) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtof_l(s.c_str(), nullptr, c);
}

// The reader's conversion as the blend job runs it: with flush-to-zero and denormals-are-zero.
freeform::conversion convert_as_the_job_does(const std::string& s) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);
  const freeform::conversion c = freeform::decimal_to_float(s);
  _mm_setcsr(saved);
  return c;
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// The double nearest to 10^j, from the C library (not the conversion's own table).
double power_of_ten(int j) {
  static const std::vector<double> powers = [] {
    const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    std::vector<double> p;
    for (int k = -85; k <= 47; ++k) p.push_back(strtod_l(("1e" + std::to_string(k)).c_str(), nullptr, c));
    freelocale(c);
    return p;
  }();
  if (j < -85 || j > 47) ADD_FAILURE() << "10^" << j << " is outside the documented range";
  return powers.at(static_cast<std::size_t>(std::clamp(j, -85, 47) + 85));
}

// The double the documented sequence of IEEE double operations on the first 38 significant
// digits gives for a token whose value is in range. The digit groups and the scale come from
// the token's parts, the powers from power_of_ten: only the sequence itself is shared with the
// conversion, and it decides the result inside the half-way window.
double scaled_double(const token& t) {
  const std::string sig = t.significant();
  const long n = static_cast<long>(sig.size());
  const std::uint64_t a = std::stoull(sig.substr(0, 19));
  const std::string b_digits = n > 19 ? sig.substr(19, 19) : "";
  const long f = static_cast<long>(t.frac_digits.size());
  const long s = (t.has_exponent ? t.exponent : 0) - f + (n > 38 ? n - 38 : 0);
  const auto pow10 = power_of_ten;
  double x = static_cast<double>(a);
  if (n > 19) x = x * pow10(static_cast<int>(b_digits.size())) + static_cast<double>(std::stoull(b_digits));
  if (s > -47) return x * pow10(static_cast<int>(s));
  const int c = s >= -66 ? 66 : 85;
  return x * (pow10(-c) * pow10(static_cast<int>(s) + c));
}

// Whether the token's value is handled before any arithmetic: no significant digit, an
// exponent of more than 6 digits, or a leading digit outside 10^-46 .. 10^39.
bool decided_without_arithmetic(const token& t) {
  const std::string sig = t.significant();
  if (sig.empty()) return true;
  const long e = t.has_exponent ? t.exponent : 0;
  if (e >= 1000000 || e <= -1000000) return true;
  const long m = static_cast<long>(sig.size()) + e - static_cast<long>(t.frac_digits.size());
  return m > 39 || m < -45;
}

struct tally {
  long cases = 0, exempt = 0, failures = 0;
};

// Checks one token; true when it passes. Failures are reported with the token.
bool check(const token& t, tally& n) {
  ++n.cases;
  const std::string text = t.for_reader();
  const freeform::conversion got = convert_as_the_job_does(text);
  const float ref = c_locale_strtof(t.for_strtof());
  const std::uint32_t sign = t.negative ? 0x80000000u : 0;
  const std::uint32_t ref_mag = bits_of(ref) & 0x7FFFFFFF;  // 0x7F800000 after overflow
  EXPECT_TRUE(got.error == 0 || got.error == 64) << text;
  const std::uint32_t got_mag = got.error ? 0x7F800000u : bits_of(got.value) & 0x7FFFFFFF;
  bool ok = true;
  if (!got.error && (bits_of(got.value) & 0x80000000u) != sign) {
    ADD_FAILURE() << text << ": sign lost";
    ok = false;
  }

  // Against the correctly rounded value: equal, or the other neighbour of a half-way point
  // that the decimal value lies within a few double units of.
  if (got_mag != ref_mag) {
    bool exempt = false;
    const std::uint32_t lo = std::min(got_mag, ref_mag);
    if (std::max(got_mag, ref_mag) - lo == 1 && !decided_without_arithmetic(t)) {
      const exact value{big::from_digits(t.significant()), static_cast<int>(t.decimal_exponent()), 0};
      const exact h = halfway_above(lo);
      exempt = within(value, h, tolerance_at(h));
    }
    if (exempt) {
      ++n.exempt;
    } else {
      ADD_FAILURE() << text << ": got " << std::hex << got_mag << " (error " << std::dec << got.error
                    << "), strtof " << std::hex << ref_mag;
      ok = false;
    }
  }

  // The final rounding, bit for bit, on the double the scaling step yields.
  if (!decided_without_arithmetic(t)) {
    const double x = scaled_double(t);
    const single_result r = round_double_bits(std::bit_cast<std::uint64_t>(x));
    const bool same = r.overflow ? got.error == 64
                                 : got.error == 0 && (bits_of(got.value) & 0x7FFFFFFF) == r.bits;
    if (!same) {
      ADD_FAILURE() << text << ": double " << std::hexfloat << x << " rounds to " << std::hex
                    << r.bits << (r.overflow ? " (overflow)" : "") << ", conversion gave "
                    << bits_of(got.value) << " error " << std::dec << got.error;
      ok = false;
    }
  }
  if (!ok) ++n.failures;
  return ok;
}

// --- Tests -----------------------------------------------------------------------------------

struct fixed_case {
  const char* text;
  bool exempt;  // strtof and the conversion differ, and the half-way rule excuses it
};

TEST(decimal_differential, halfway_rule_on_known_values) {
  const fixed_case cases[] = {
      // text                                        exempt
      {"1.00000005960464477539062500001", true},   // 1 + 2^-24 plus 1e-29: the double is the tie
      {"1.0000000596046447753906250001", true},
      {"1.00000005960464477539063", true},         // 5e-24 above the tie: still the tie in double
      {"1.00000005960465", false},                 // 5e-15 above it: some 20 double units
      {"1.000000059604644775390625", false},       // the tie itself, exact: both to even
      {"0.7", false},
      {"3.4028235677973366e38", true},             // 2^128 - 2^103 less 5e-18 of it: overflows
      {"3.4028235677973e38", false},               // well below that point: the largest single
      {"3.4028235677973367e38", false},            // past it: overflow on both sides
  };
  for (const auto& c : cases) {
    token t;
    const std::string s = c.text;
    const std::size_t e = s.find('e');
    const std::string mant = s.substr(0, e);
    const std::size_t dot = mant.find('.');
    t.int_digits = mant.substr(0, dot);
    t.point = dot != std::string::npos;
    if (t.point) t.frac_digits = mant.substr(dot + 1);
    if (e != std::string::npos) {
      t.has_exponent = true;
      t.exponent = std::stol(s.substr(e + 1));
    }
    tally n;
    EXPECT_TRUE(check(t, n)) << c.text;
    EXPECT_EQ(n.exempt, c.exempt ? 1 : 0) << c.text;
  }
}

// The conversion's own rounding step against the integer-only one above, on doubles spread
// over the whole range that reaches it (and ties, which random doubles rarely hit).
TEST(decimal_differential, rounding_step_matches_the_integer_rounding) {
  std::mt19937_64 rng(20261214);
  const auto check = [](double x) {
    const freeform::detail::rounded got = freeform::detail::round_to_single(x);
    const single_result want = round_double_bits(std::bit_cast<std::uint64_t>(x));
    if (got.overflow != want.overflow || (!want.overflow && got.bits != want.bits))
      ADD_FAILURE() << std::hexfloat << x << ": " << std::hex << got.bits << " (overflow "
                    << got.overflow << ") vs " << want.bits << " (overflow " << want.overflow << ")";
  };
  for (int i = 0; i < 2000000; ++i) {
    // Exponents from 2^-160 to 2^130, any fraction; every fourth one a tie pattern.
    const std::uint64_t exponent = 1023 - 160 + rng() % 291;
    std::uint64_t fraction = rng() & ((std::uint64_t{1} << 52) - 1);
    if (i % 4 == 0) fraction = (fraction & ~((std::uint64_t{1} << 29) - 1)) | (std::uint64_t{1} << 28);
    check(std::bit_cast<double>(exponent << 52 | fraction));
  }
}

TEST(decimal_differential, final_rounding_edges) {
  // Doubles at the classification limits and ties, through the integer rounding alone.
  struct edge {
    double x;
    bool overflow;
    std::uint32_t bits;
  };
  const edge edges[] = {
      // x                                    overflow  bits
      {0x1.fffffefffffffp+127, false, 0x7F7FFFFF},  // just below 2^128 - 2^103
      {0x1.ffffffp+127, true, 0},                   // 2^128 - 2^103: the tie goes up, to 2^128
      {0x1.0p-150, false, 0x00000000},              // half the smallest subnormal: tie to 0
      {0x1.0000000000001p-150, false, 0x00000001},  // just above it
      {0x1.8p-149, false, 0x00000002},              // 1.5 units: tie to even, 2
      {0x1.4p-148, false, 0x00000002},              // 2.5 units: tie to even, 2
      {0x1.fffffep-127, false, 0x00800000},         // 2^-126 (1 - 2^-24): a tie into the normals
      {0x1.fffffcp-127, false, 0x007FFFFF},         // the largest subnormal, exact
      {0x1.000001p+0, false, 0x3F800000},           // 1 + 2^-24: tie to even
      {0x1.000003p+0, false, 0x3F800002},           // 1 + 3 * 2^-24: tie to even, up
      {0x1.fffffffffffffp+0, false, 0x40000000},    // carry into the next binade
  };
  for (const auto& e : edges) {
    const single_result r = round_double_bits(std::bit_cast<std::uint64_t>(e.x));
    EXPECT_EQ(r.overflow, e.overflow) << std::hexfloat << e.x;
    if (!e.overflow) {
      EXPECT_EQ(r.bits, e.bits) << std::hexfloat << e.x;
    }
    if (!e.overflow && e.bits >= 0x00800000) {  // normal results agree with the hardware
      EXPECT_EQ(bits_of(static_cast<float>(e.x)), e.bits) << std::hexfloat << e.x;
    }
  }
}

TEST(decimal_differential, random_strings_of_every_shape) {
  token_source src(0x5eed'cafe'f00d'0001ULL);
  struct shape {
    const char* name;
    token (token_source::*make)();
  };
  const shape shapes[] = {
      {"plain", &token_source::plain},
      {"long mantissa", &token_source::long_mantissa},
      {"leading zeros", &token_source::leading_zeros},
      {"extreme exponents", &token_source::extreme},
      {"subnormal", &token_source::subnormal},
      {"near half-way", &token_source::near_halfway},
  };
#ifdef GRIDBLEND_SANITIZED
  constexpr long per_shape = 20000;
#else
  constexpr long per_shape = 100000;
#endif
  for (const auto& sh : shapes) {
    tally n;
    for (long i = 0; i < per_shape && n.failures < 20; ++i) check((src.*sh.make)(), n);
    EXPECT_EQ(n.failures, 0) << sh.name;
    std::printf("%-18s %6ld cases, %4ld within the half-way window\n", sh.name, n.cases, n.exempt);
  }
}

}  // namespace
