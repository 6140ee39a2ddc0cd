// Formatting into fixed buffers without the C library's printf: the report path may run in
// a signal handler that interrupted printf or malloc. Everything here is async-signal-safe.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/diag_impl.h"

namespace diag {

void write_raw(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // errors while reporting are ignored
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void text_buf::put(char c) noexcept {
  if (len >= limit) flush();
  if (len < limit) p[len++] = c;
  else cut = true;
}

void text_buf::flush() noexcept {
  if (flush_fd < 0) return;
  write_raw(flush_fd, p, len);
  len = 0;
}

void text_buf::put(const char* s) noexcept {
  while (s && *s) put(*s++);
}

void text_buf::put(const char* s, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) put(s[i]);
}

void text_buf::put_field(const char* s, int width, int precision, bool left) noexcept {
  if (!s) s = "(null)";
  std::size_t n = std::strlen(s);
  if (precision >= 0 && n > static_cast<std::size_t>(precision)) n = static_cast<std::size_t>(precision);
  const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) - n : 0;
  if (!left)
    for (std::size_t i = 0; i < pad; ++i) put(' ');
  put(s, n);
  if (left)
    for (std::size_t i = 0; i < pad; ++i) put(' ');
}

std::size_t format_number(char (&out)[number_text_size], unsigned long long magnitude, bool negative,
                          unsigned base, bool upper, int min_digits) noexcept {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (base != 8 && base != 16) base = 10;  // a smaller base would not fit the buffer
  if (min_digits > max_number_digits) min_digits = max_number_digits;
  char rev[max_number_digits];  // least significant digit first
  int nd = 0;
  for (; magnitude != 0; magnitude /= base) rev[nd++] = set[magnitude % base];
  while (nd < min_digits) rev[nd++] = '0';
  std::size_t n = 0;
  if (negative) out[n++] = '-';
  while (nd) out[n++] = rev[--nd];
  return n;
}

std::size_t format_decimal(char (&out)[number_text_size], long long v) noexcept {
  const auto u = static_cast<unsigned long long>(v);
  return format_number(out, v < 0 ? 0ULL - u : u, v < 0, 10, false, 1);
}

void text_buf::put_hex(std::uint64_t v, int digits, bool upper) noexcept {
  char t[number_text_size];
  put(t, format_number(t, v, false, 16, upper, digits < 1 ? 1 : digits));
}

void text_buf::put_decimal(long long v) noexcept {
  char t[number_text_size];
  put(t, format_decimal(t, v));
}

const char* text_buf::c_str() noexcept {
  if (cap) p[len < cap ? len : cap - 1] = '\0';
  return p;
}

namespace {

// --- Templates: parsing -----------------------------------------------------------------------

// One conversion of a template, as parsed: flags, width, precision, size and letter.
struct conversion {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = -1, precision = -1;
  int size = 0;   // 0: int, 1: long and wider
  char conv = 0;  // 0: the template ended inside the conversion
};

// The report arguments, taken in order; a report carries at most three.
struct arg_cursor {
  int count;
  const report_arg* args;
  int next = 0;
  bool take(report_arg& out) noexcept {
    if (next < count && next < 3) {
      out = args[next++];
      return true;
    }
    return false;
  }
};

// A catalog text is not trusted: a width or precision beyond any report is cut to this, and
// a digit string of any length neither overflows nor makes the report unbounded.
constexpr int max_field = 4096;

int clamp_field(long long v) noexcept { return v > max_field ? max_field : static_cast<int>(v); }

int parse_field(const char*& t) noexcept {
  int v = 0;
  for (; *t >= '0' && *t <= '9'; ++t) v = v >= max_field ? max_field : v * 10 + (*t - '0');
  return clamp_field(v);
}

// The conversion after a '%' (t points past it); leaves t past its letter, or on the NUL of
// a template cut inside it. A '*' takes its argument from `args`.
conversion parse_conversion(const char*& t, arg_cursor& args) noexcept {
  conversion c;
  for (;; ++t) {
    if (*t == '-') c.left = true;
    else if (*t == '0') c.zero = true;
    else if (*t == '+') c.plus = true;
    else if (*t == ' ') c.space = true;
    else if (*t == '#') c.alt = true;
    else break;
  }
  report_arg star;
  if (*t == '*') {
    ++t;
    if (args.take(star) && !star.is_text) {
      const long long w = star.number;
      c.left = c.left || w < 0;  // a negative width argument means "-"
      c.width = clamp_field(w < 0 ? (w < -max_field ? max_field : -w) : w);
    }
  } else {
    c.width = parse_field(t);
  }
  if (*t == '.') {
    ++t;
    if (*t == '*') {
      ++t;
      c.precision = args.take(star) && !star.is_text && star.number >= 0 ? clamp_field(star.number) : -1;
    } else {
      c.precision = parse_field(t);
    }
  }
  while (*t == 'h' || *t == 'l' || *t == 'q' || *t == 'j' || *t == 'z' || *t == 't' || *t == 'L') {
    if (*t != 'h') c.size = 1;
    ++t;
  }
  c.conv = *t;
  if (c.conv) ++t;
  return c;
}

// --- Templates: output --------------------------------------------------------------------------

void put_number(text_buf& b, const conversion& c, long long value) noexcept {
  const bool is_signed = c.conv == 'd' || c.conv == 'i';
  unsigned long long u;
  bool negative = false;
  if (is_signed) {
    const long long v = c.size ? value : static_cast<int>(value);
    negative = v < 0;
    u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else {
    u = c.size ? static_cast<unsigned long long>(value)
               : static_cast<unsigned int>(static_cast<unsigned long long>(value));
  }
  const unsigned base = c.conv == 'o' ? 8 : (c.conv == 'x' || c.conv == 'X') ? 16 : 10;
  // The digits alone; the sign, prefix and the zeros of a precision (up to 4096) go around them.
  char digits[number_text_size];
  const int nd = static_cast<int>(format_number(digits, u, false, base, c.conv == 'X', c.precision == 0 ? 0 : 1));
  const char* sign = negative ? "-" : (is_signed && c.plus) ? "+" : (is_signed && c.space) ? " " : "";
  const char* alt = (c.alt && u && base == 16) ? (c.conv == 'X' ? "0X" : "0x") : "";
  const int zeros_for_precision = c.precision > nd ? c.precision - nd : 0;
  const int body = static_cast<int>(std::strlen(sign) + std::strlen(alt)) + zeros_for_precision + nd;
  const int pad = c.width > body ? c.width - body : 0;
  const bool zero_pad = c.zero && !c.left && c.precision < 0;
  if (!c.left && !zero_pad)
    for (int i = 0; i < pad; ++i) b.put(' ');
  b.put(sign);
  b.put(alt);
  if (zero_pad)
    for (int i = 0; i < pad; ++i) b.put('0');
  for (int i = 0; i < zeros_for_precision; ++i) b.put('0');
  b.put(digits, static_cast<std::size_t>(nd));
  if (c.left)
    for (int i = 0; i < pad; ++i) b.put(' ');
}

void put_text(text_buf& b, const conversion& c, const char* s) noexcept {
  b.put_field(s, c.width, c.precision, c.left);
}

// One argument as a parsed conversion asks. Matched by position, not by type.
void put_conversion(text_buf& b, const conversion& c, const report_arg& a) noexcept {
  switch (c.conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      if (a.is_text) put_text(b, c, a.text);
      else put_number(b, c, a.number);
      break;
    case 'c':
      if (a.is_text) put_text(b, c, a.text);
      else {
        const char s[2] = {static_cast<char>(a.number), '\0'};
        put_text(b, c, s);
      }
      break;
    case 's':
    default:  // conversions the table never uses print their argument plainly
      if (a.is_text) put_text(b, c, a.text);
      else {
        conversion d = c;
        d.conv = 'd';
        d.size = 1;
        d.precision = -1;
        put_number(b, d, a.number);
      }
      break;
  }
}

}  // namespace

void fill_template(text_buf& b, const char* t, int count, const report_arg* args) noexcept {
  arg_cursor cursor{count, args};
  while (*t) {
    if (*t != '%') {
      b.put(*t++);
      continue;
    }
    const char* start = t++;
    if (*t == '%') {
      b.put('%');
      ++t;
      continue;
    }
    const conversion c = parse_conversion(t, cursor);
    if (!c.conv) {  // a template cut inside a conversion: show it as written
      b.put(start);
      return;
    }
    report_arg a;
    if (cursor.take(a)) put_conversion(b, c, a);  // fewer arguments than placeholders: dropped
  }
}

}  // namespace diag
