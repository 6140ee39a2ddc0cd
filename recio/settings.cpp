// Size, buffering and byte-order settings of a unit, taken from the environment.
// The numeric size variables are read once at start-up, "F_UFMTENDIAN" at the first
// connection of a data unit, everything else at each connection.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "diag/diag.h"
#include "recio/recio.h"
#include "recio/settings_impl.h"
#include "recio/unit.h"

namespace recio {

namespace {

// Turns environment text into the fields of a unit entry: buffer sizes, byte order and
// floating-point format. read_size_settings has to run before a unit is connected, or its sizes
// count as not set; apply_size_settings then combines them with the unit's descriptor and
// allocates the buffer. apply_byte_order works in layers, from native through the F_UFMTENDIAN
// list and the file extension to the unit number, and a later layer overrides an earlier one. The
// sizes and the parsed list are shared by the whole process, while the parsers work only on the
// text they are given.
size_settings sizes;  // filled once by read_size_settings, before any connection

// The flag is needed beside the list because an undefined variable also gives a default list.
struct endian_state {
  bool scanned = false;
  endian_list list;
};
endian_state endian;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits of a unit number in the byte-order list; past the 32-bit range the value sticks
// at the largest unit number rather than wrapping onto a small one.
std::int32_t list_number(std::string_view digits) noexcept {
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Leaving at the first excess keeps v far below the 64-bit limit: "99999999999" stops at its
    // tenth digit.
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(v);
}

// "n" or "n-m" with m >= n.
bool parse_entry(std::string_view e, endian_list::range& r) noexcept {
  const std::size_t dash = e.find('-');
  const std::string_view a = e.substr(0, dash);
  // Without a dash both ends are the same text, so "7" is the range 7 to 7. "3-" fails on its
  // empty second half, and "5-3" fails the final comparison.
  const std::string_view b = dash == std::string_view::npos ? a : e.substr(dash + 1);
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
  };
  if (!all_digits(a) || !all_digits(b)) return false;  // also rejects a second dash
  r.first = list_number(a);
  r.last = list_number(b);
  return r.first <= r.last;
}

// The order's prefix "big<sep>" or "little<sep>": +1 / -1, 0 when neither.
int order_prefix(std::string_view v, char sep, std::string_view& rest) noexcept {
  const std::size_t at = v.find(sep);
  const std::string_view head = v.substr(0, at);
  // Without sep, at + 1 wraps to 0 and rest is all of v; both callers check that sep is present
  // first.
  rest = v.substr(at + 1);
  if (head == "big") return 1;
  if (head == "little") return -1;
  return 0;
}

endian_list parse_endian_value(std::string_view v) noexcept {
  endian_list l;
  if (v.empty()) return l;
  if (v == "big" || v == "little") {
    l.general = v == "big" ? 1 : -1;
    return l;
  }
  // Stays false until the last entry has parsed, so each return before that marks the value as
  // malformed. "big;little:10-20,25" gives general 1, exception -1 and the ranges 10 to 20 and 25
  // to 25.
  l.valid = false;
  std::string_view r = v;
  if (v.find(';') != std::string_view::npos) {
    l.general = order_prefix(v, ';', r);
    if (l.general == 0) return l;
  }
  std::string_view list = r;
  l.exception = 1;  // a bare list names big-endian units
  if (r.find(':') != std::string_view::npos) {
    l.exception = order_prefix(r, ':', list);
    if (l.exception == 0) return l;
  }
  // Exceptions that agree with the general order change nothing, so 0 lets endian_order_for skip
  // them. The entries are still parsed and must be well formed.
  if (l.exception == l.general) l.exception = 0;
  if (list.empty()) return l;
  while (true) {
    const std::size_t comma = list.find(',');
    // Tested before entries is indexed: a 65th entry makes the whole value malformed instead of
    // landing past the array.
    if (l.count == max_endian_entries) return l;
    if (!parse_entry(list.substr(0, comma), l.entries[l.count])) return l;
    ++l.count;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  l.valid = true;
  return l;
}

// Applies a conversion name to the unit; false when the name is not one.
bool apply_conversion(unit_entry& u, const char* value) noexcept {
  const std::optional<conversion> c = conversion_name_lookup(value);
  if (!c) return false;
  u.order = c->order;
  u.fp_format = c->format;
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_size_value(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') continue;
    if (!is_digit(c)) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // One more than INT32_MAX passes here because -2147483648 is in range; the test after the loop
    // refuses it without a minus sign. Stopping early also keeps the 64-bit product from
    // overflowing.
    if (magnitude > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (!negative && magnitude > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// As a block size, 1 becomes 512 and 513 becomes 1024. 0 stays 0, which apply_size_settings treats
// like a variable that is not set.
std::int32_t size_setting(const char* value, std::int32_t max, bool block) noexcept {
  if (!value) return size_not_set;
  const std::optional<std::int32_t> v = parse_size_value(value);
  if (!v || *v < 0 || *v > max) return size_erroneous;
  if (!block) return *v;
  // max_block_size is itself a multiple of 512, so the rounding stays in range.
  return (*v + 511) / 512 * 512;
}

void read_size_settings() {
  sizes.block_size = size_setting(std::getenv("FORT_BLOCKSIZE"), max_block_size, true);
  sizes.buffer_count = size_setting(std::getenv("FORT_BUFFERCOUNT"), max_buffer_count, false);
  sizes.fmt_recl = size_setting(std::getenv("FORT_FMT_RECL"), INT32_MAX, false);
  sizes.ufmt_recl = size_setting(std::getenv("FORT_UFMT_RECL"), INT32_MAX, false);
}

const size_settings& current_size_settings() noexcept { return sizes; }

status apply_size_settings(unit_entry& u) noexcept {
  return apply_size_settings(u, sizes, diag::env_switch("FORT_BUFFERED"));
}

// The unit counts as connected only once it has a buffer. record_reader::open opens the file
// before this call, so that the descriptor can be asked for its block size.
status connect_private_reader(unit_entry& u, bool formatted) noexcept {
  u.exists = true;
  u.formatted = formatted;
  u.read_only = true;
  const status r = apply_size_settings(u, size_settings{}, false);
  u.connected = r.ok();
  return r;
}

// The old buffer is freed only when the new one is in hand, so a failure leaves u.buf and its
// capacity as they were, though other fields may already have changed.
status apply_size_settings(unit_entry& u, const size_settings& given,
                                bool buffered) noexcept {
  // Record length figure.
  const std::int32_t recl = u.formatted ? given.fmt_recl : given.ufmt_recl;
  if (recl == size_erroneous)
    return {u.formatted ? diag::err::bad_fmt_recl : diag::err::bad_ufmt_recl};
  u.recl_figure = default_recl_figure;
  u.recl_fixed = false;
  u.recl_limit = 0;
  if (recl > 0) {
    const auto n = static_cast<std::size_t>(recl);
    if (u.formatted) {
      u.recl_figure = n;  // the weight reader still takes lines of any length
    } else {
      // The setting counts units of 4 bytes: 100 gives a limit of 400 payload bytes and a figure
      // of 408, which adds the two length fields.
      u.recl_figure = 4 * n + 8;
      u.recl_fixed = true;
      u.recl_limit = 4 * n;
    }
  }

  // Standard output and standard error are never buffered, whatever the setting says.
  u.buffered = buffered && u.fd != 1 && u.fd != 2;

  if (given.buffer_count == size_erroneous) return {diag::err::bad_buffercount};
  u.buffer_count = given.buffer_count > 0 ? given.buffer_count : 1;

  if (given.block_size == size_erroneous) return {diag::err::bad_blocksize};
  if (given.block_size > 0) {
    u.block_size = static_cast<std::size_t>(given.block_size);
    u.buffer_unit = u.block_size;
  } else {
    u.block_size = default_block_size;
    struct stat st;
    if (u.fd >= 0 && ::fstat(u.fd, &st) == 0 && st.st_blksize > 0)
      u.block_size = std::max(u.block_size, static_cast<std::size_t>(st.st_blksize));
    // A large st_blksize raises block_size only, so the buffer's capacity does not vary with the
    // file system.
    u.buffer_unit = default_buffer_unit;
  }

  // The buffer takes at least recl_figure + 4 bytes, however small the blocks are. With blocks of
  // 512, one buffer and an unformatted length of 1000, the figure is 4008 and the capacity 4012.
  const std::size_t cap = std::max(static_cast<std::size_t>(u.buffer_count) * u.buffer_unit,
                                   u.recl_figure + 4);
  void* p = diag::guarded_malloc(cap);
  if (!p) return {diag::err::no_memory};
  if (u.buf) diag::guarded_free(u.buf);
  u.buf = static_cast<std::byte*>(p);
  u.capacity = cap;
  // Nothing is carried over from the old buffer, so bytes still pending there would be lost.
  u.cursor = u.unread = 0;
  u.pending = 0;
  return {};
}

// A failed parse can leave an order and some entries set. Returning a fresh list instead makes
// endian_order_for answer 0 for every unit.
endian_list parse_endian_list(const char* value) noexcept {
  const endian_list l = value ? parse_endian_value(value) : endian_list{};
  return l.valid ? l : endian_list{.valid = false};
}

// With general 1 and exception -1 for 10 to 20, unit 15 gets -1 and unit 21 gets 1.
int endian_order_for(const endian_list& list, int unit_number) noexcept {
  if (list.exception != 0) {
    for (int i = 0; i < list.count; ++i)
      if (list.entries[i].first <= unit_number && unit_number <= list.entries[i].last)
        return list.exception;
  }
  return list.general;
}

void forget_endian_list() noexcept { endian = {}; }

std::optional<conversion> conversion_name_lookup(std::string_view value) noexcept {
  struct row {
    std::string_view name;
    conversion c;
  };
  static constexpr row rows[] = {
      {"NATIVE", {byte_order::native, float_format::ieee}},
      {"LITTLE_ENDIAN", {byte_order::native, float_format::ieee}},
      {"BIG_ENDIAN", {byte_order::big, float_format::ieee}},
      {"IBM", {byte_order::big, float_format::ibm}},
      {"CRAY", {byte_order::big, float_format::cray}},
      {"VAXD", {byte_order::native, float_format::vax_d}},
      {"VAXG", {byte_order::native, float_format::vax_g}},
      {"FDX", {byte_order::native, float_format::fdx}},
      {"FGX", {byte_order::native, float_format::fgx}},
  };
  char upper[20];
  // The longest name in the table has 13 characters, so cutting the value at 20 cannot turn a
  // longer one into a match.
  const std::size_t n = std::min(value.size(), sizeof upper);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = value[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view key(upper, n);
  for (const row& r : rows)
    if (r.name == key) return r.c;
  return std::nullopt;
}

std::optional<std::string_view> file_extension(std::string_view name) noexcept {
  if (name.size() < 2) return std::nullopt;
  // A period in the final position is no separator, so the search starts one before it.
  const std::size_t dot = name.rfind('.', name.size() - 2);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(dot + 1);
  // A period in a directory name counts too: "/run.d/fort" gives "d", and "/data/obs.txt" gives
  // "txt".
  return rest.substr(0, rest.find('/'));
}

status apply_byte_order(unit_entry& u) noexcept {
  u.order = byte_order::native;
  u.fp_format = float_format::ieee;

  if (!endian.scanned) {
    // Set whatever the value turns out to be, so a malformed one is reported once and not again
    // for each unit.
    endian.scanned = true;
    endian.list = parse_endian_list(std::getenv("F_UFMTENDIAN"));
    if (!endian.list.valid) diag::report_error(diag::err::bad_endian_setting, 0);
  }
  switch (endian_order_for(endian.list, u.number)) {
    case 1:
      u.order = byte_order::big;
      break;
    case -1:
      u.order = byte_order::native;
      break;
    default:
      break;
  }

  if (u.name) {
    if (const std::optional<std::string_view> ext = file_extension(u.name)) {
      char var[sizeof "FORT_CONVERT." + max_name_length];
      const int len = static_cast<int>(ext->size());
      std::snprintf(var, sizeof var, "FORT_CONVERT.%.*s", len, ext->data());
      const char* value = std::getenv(var);
      if (!value) {
        // sizeof counts the terminating null, so this index is the period's: FORT_CONVERT.dat is
        // looked up again as FORT_CONVERT_dat.
        var[sizeof "FORT_CONVERT" - 1] = '_';
        value = std::getenv(var);
      }
      if (value && !apply_conversion(u, value)) return {diag::err::inconsistent_open};
    }
  }

  char var[32];
  std::snprintf(var, sizeof var, "FORT_CONVERT%d", u.number);
  // apply_conversion replaces both order and format, so NATIVE in FORT_CONVERT11 also undoes a
  // big-endian order that unit 11 got from the list.
  if (const char* value = std::getenv(var); value && !apply_conversion(u, value))
    return {diag::err::inconsistent_open};
  return {};
}

}  // namespace recio
