// Decimal text to single precision: the significant digits go into two 64-bit integers, one
// double-precision approximation scales them, and the rounding to single is done on the
// double's bits with integer arithmetic, so flush-to-zero and denormals-are-zero cannot
// change the result.
#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>

#include "diag/diag.h"
#include "freeform/decimal_impl.h"
#include "freeform/freeform.h"
#include "freeform/pow10_table_impl.h"
#include "freeform/scan_chars_impl.h"

namespace freeform {

static_assert(std::numeric_limits<float>::is_iec559);
static_assert(std::numeric_limits<double>::is_iec559);

namespace {

using detail::is_digit;
using detail::is_exponent_letter;
using detail::pow10;
using detail::to_upper;

constexpr std::uint32_t sign_bit = 0x80000000u;
constexpr std::uint32_t infinity_bits = 0x7F800000u;
constexpr std::uint32_t quiet_nan_bits = 0x7FC00000u;

constexpr int max_digits_a = 19;       // 10^19 - 1 fits in 64 bits
constexpr int max_significant = 38;    // digits beyond the 38th are dropped
constexpr int max_exponent_digits = 6;

conversion from_bits(std::uint32_t bits) noexcept { return {0, std::bit_cast<float>(bits)}; }
conversion failed() noexcept { return {diag::err::input_conversion, 0.0f}; }

struct decimal {
  std::uint64_t a = 0;  // first 19 significant digits
  std::uint64_t b = 0;  // next significant digits, at most 19
  int k = 0;            // digits in b
  std::int64_t n = 0;   // significant digits in the mantissa
  std::int64_t f = 0;   // mantissa digits after the point
  std::int64_t e = 0;   // exponent value, valid unless exponent_huge
  bool exponent_huge = false;  // more than 6 exponent digits after leading zeros
};

bool equals_upper(std::string_view s, std::string_view upper_word) noexcept {
  if (s.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (to_upper(s[i]) != upper_word[i]) return false;
  return true;
}

// "INF", "INFINITY", or "NAN" with an optional "(letters, digits, underscores)" part.
conversion convert_word(std::string_view w, bool negative, bool explicit_plus) noexcept {
  if (equals_upper(w, "INF") || equals_upper(w, "INFINITY"))
    return from_bits(infinity_bits | (negative ? sign_bit : 0));
  if (w.size() < 3 || !equals_upper(w.substr(0, 3), "NAN")) return failed();
  std::string_view part = w.substr(3);
  if (!part.empty()) {
    if (part.size() < 2 || part.front() != '(' || part.back() != ')') return failed();
    for (char c : part.substr(1, part.size() - 2))
      if (!is_digit(c) && !(to_upper(c) >= 'A' && to_upper(c) <= 'Z') && c != '_') return failed();
  }
  // Only an explicit plus gives the positive quiet NaN.
  return from_bits(quiet_nan_bits | (explicit_plus ? 0 : sign_bit));
}

// Mantissa and exponent syntax; false when bytes are left over or no mantissa digit exists.
bool parse_decimal(std::string_view s, std::size_t i, decimal& d) noexcept {
  bool any_digit = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any_digit = true;
    if (point) ++d.f;
    if (c == '0' && d.n == 0) continue;  // leading zeros are not significant
    ++d.n;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (d.n <= max_digits_a) {
      d.a = d.a * 10 + digit;
    } else if (d.n <= max_significant) {
      d.b = d.b * 10 + digit;
      ++d.k;
    }
  }
  // A lone point before a signed exponent (".+9") is a mantissa without significant digits.
  const bool sign_next = i < s.size() && (s[i] == '+' || s[i] == '-');
  if (!any_digit && !(point && sign_next)) return false;
  if (i == s.size()) return true;

  // Exponent: a letter with an optional sign, or a sign directly after the mantissa.
  const bool letter = is_exponent_letter(s[i]);
  if (letter) ++i;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    exponent_negative = s[i] == '-';
    ++i;
  } else if (!letter) {
    return false;
  }
  const std::size_t digits_start = i;
  while (i < s.size() && s[i] == '0') ++i;
  int significant = 0;
  std::int64_t value = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (++significant <= max_exponent_digits) value = value * 10 + (s[i] - '0');
  }
  if (i != s.size()) return false;                      // 1+2+3, 1E2.5
  if (!letter && i == digits_start) return false;       // a lone sign is no exponent
  d.exponent_huge = significant > max_exponent_digits;  // decided by its sign alone
  d.e = exponent_negative ? -value : value;
  if (d.exponent_huge) d.e = exponent_negative ? -1 : 1;
  return true;
}

// Round to nearest, ties to even: drop `extra` low bits (1..63).
std::uint64_t round_nearest_even(std::uint64_t m, int extra) noexcept {
  const std::uint64_t half = std::uint64_t{1} << (extra - 1);
  const std::uint64_t rest = m & ((half << 1) - 1);
  m >>= extra;
  if (rest > half || (rest == half && (m & 1))) ++m;
  return m;
}

}  // namespace

namespace detail {

rounded round_to_single(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mant = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int single_biased = biased - 1023 + 127;
  if (single_biased >= 1) {
    std::uint64_t m = round_nearest_even(mant, 52 - 23);
    int exponent = single_biased;
    if (m == (std::uint64_t{1} << 24)) {  // carried into the next binade
      m >>= 1;
      ++exponent;
    }
    if (exponent >= 255) return {true, 0};
    return {false, static_cast<std::uint32_t>(exponent) << 23 |
                       static_cast<std::uint32_t>(m & 0x7FFFFF)};
  }
  // Subnormal: count in units of 2^-149. A carry to 2^23 is the smallest normal, whose bit
  // pattern is that same integer.
  const int shift = (52 - 23) + 1 - single_biased;
  if (shift > 63) return {false, 0};  // far below half the smallest subnormal
  return {false, static_cast<std::uint32_t>(round_nearest_even(mant, shift))};
}

}  // namespace detail

conversion decimal_to_float(std::string_view token) noexcept {
  std::size_t i = 0;
  bool negative = false, explicit_plus = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    explicit_plus = !negative;
    ++i;
  }
  const std::uint32_t sign = negative ? sign_bit : 0;
  if (i < token.size() && (to_upper(token[i]) == 'I' || to_upper(token[i]) == 'N'))
    return convert_word(token.substr(i), negative, explicit_plus);

  decimal d;
  if (!parse_decimal(token, i, d)) return failed();
  if (d.n == 0) return from_bits(sign);
  if (d.exponent_huge) return d.e > 0 ? failed() : from_bits(sign);

  const std::int64_t extra = d.n > max_significant ? d.n - max_significant : 0;
  const std::int64_t s = d.e - d.f + extra;
  const std::int64_t m = d.n + d.e - d.f;  // the value lies in [10^(m-1), 10^m)
  if (m > 39) return failed();
  if (m < -45) return from_bits(sign);
  // From here -83 <= s <= 38 and k <= 19, so every power below is inside the table.

  // Each operation is one IEEE double operation rounded to nearest (no contraction).
  double x = static_cast<double>(d.a);
  if (d.n > max_digits_a) x = x * pow10(d.k) + static_cast<double>(d.b);
  const int si = static_cast<int>(s);
  if (si > -47) {
    x = x * pow10(si);
  } else {
    const int c = si >= -66 ? 66 : 85;  // two factors keep every intermediate normal
    x = x * (pow10(-c) * pow10(si + c));
  }

  const detail::rounded r = detail::round_to_single(x);
  if (r.overflow) return failed();
  return from_bits(r.bits | sign);
}

}  // namespace freeform
