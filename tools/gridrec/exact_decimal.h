// Decimal figures of integer statistics, rounded exactly: the sums stay integers and the one
// rounding step works on integers, so a printed digit never depends on floating-point error.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace gridrec {

using wide_uint = unsigned __int128;  // sums of squares times 10^8 need more than 64 bits

inline constexpr int figure_decimals = 4;
inline constexpr std::uint64_t figure_scale = 10000;  // 10^figure_decimals

// floor(sqrt(x)); the floating estimate is only a start, corrected to the exact integer.
inline std::uint64_t integer_sqrt(wide_uint x) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
  while (r > 0 && wide_uint{r} * r > x) --r;
  while (wide_uint{r + 1} * (r + 1) <= x) ++r;
  return r;
}

// round(sum / count * 10^4), halves away from zero; count > 0.
inline std::int64_t scaled_mean(std::int64_t sum, std::uint64_t count) {
  const wide_uint magnitude = sum < 0 ? wide_uint(-(sum + 1)) + 1 : wide_uint(sum);
  const auto q = static_cast<std::int64_t>((2 * magnitude * figure_scale + count) / (2 * wide_uint{count}));
  return sum < 0 ? -q : q;
}

// round(sqrt(num / den) * 10^4), halves up; den > 0. With y = 2 * 10^4 * sqrt(num / den),
// floor((y + 1) / 2) = floor((floor(y) + 1) / 2) and floor(y) = isqrt(floor(y^2)).
inline std::int64_t scaled_sqrt_ratio(wide_uint num, wide_uint den) {
  const wide_uint y2 = 4 * wide_uint{figure_scale} * figure_scale * num / den;
  return static_cast<std::int64_t>((integer_sqrt(y2) + 1) / 2);
}

// "-12.3456" for -123456: a scaled figure with its four decimals.
inline std::string fixed_figure(std::int64_t scaled) {
  const std::uint64_t m = scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled)
                                     : static_cast<std::uint64_t>(scaled);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%04llu", scaled < 0 ? "-" : "",
                static_cast<unsigned long long>(m / figure_scale),
                static_cast<unsigned long long>(m % figure_scale));
  return text;
}

}  // namespace gridrec
