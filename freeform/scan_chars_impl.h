// Byte classes of the free-form reader, fixed ASCII: no locale is ever consulted.
#pragma once

namespace freeform::detail {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_sign(char c) noexcept { return c == '+' || c == '-'; }
constexpr char to_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr bool is_exponent_letter(char c) noexcept {
  const char u = to_upper(c);
  return u == 'D' || u == 'E' || u == 'Q';
}
// Blanks between values: space, tab, CR and LF.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace freeform::detail
