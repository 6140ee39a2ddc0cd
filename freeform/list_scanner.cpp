// Free-form scanning of the weight values.
#include <bit>
#include <cstring>
#include <string_view>

#include "diag/diag.h"
#include "freeform/list_scanner_impl.h"
#include "freeform/scan_chars_impl.h"

namespace freeform::detail {

namespace {
constexpr int syntax_error = diag::err::list_syntax;
constexpr int conversion_error = diag::err::input_conversion;

constexpr bool ends_numeric(char c) noexcept {
  return c == ' ' || c == '\t' || c == ')' || c == '*' || c == '/' || c == ',';
}
constexpr bool ends_word(char c) noexcept {
  return c == ' ' || c == '\t' || c == ')' || c == '/' || c == ',';
}
constexpr bool starts_logical(char c) noexcept {
  const char u = to_upper(c);
  return u == 'T' || u == 'F';
}
}  // namespace

status list_scanner::next_record() noexcept {
  pos_ = 0;
  return rec_.next();
}

status list_scanner::begin() noexcept {
  if (const status e = next_record(); !e.ok()) return e;
  content_seen_ = false;
  new_record_ = true;
  repeat_left_ = 0;
  slash_seen_ = pair_open_ = separator_consumed_ = record_crossed_ = false;
  return {};
}

// Blanks and record ends. A value that ended its record followed by a comma that ends the
// record too is remembered as a consumed separator.
status list_scanner::skip_blanks() noexcept {
  for (;;) {
    while (!at_end() && is_blank(at(pos_))) ++pos_;
    if (!at_end()) {
      content_seen_ = true;
      return {};
    }
    if (content_seen_) {
      record_crossed_ = true;
      if (!separator_consumed_) {
        std::size_t i = rec_.size();
        while (i > 0 && is_blank(at(i - 1))) --i;
        if (i > 0 && at(i - 1) == ',') separator_consumed_ = true;
      }
    }
    if (const status e = next_record(); !e.ok()) return e;
    new_record_ = true;
  }
}

// Whether the comma at `comma` (not at a record start) has only blanks between it and an
// earlier comma of the record.
bool list_scanner::comma_ends_null(std::size_t comma) const noexcept {
  std::size_t i = comma;
  while (i > 0 && is_blank(at(i - 1))) --i;
  return i > 0 && at(i - 1) == ',';
}

// The bytes of a word (INF, NAN(...)) are left for the conversion to judge.
void list_scanner::scan_word(std::size_t start, std::size_t first) noexcept {
  const bool nan_word = to_upper(at(first)) == 'N';
  std::size_t i = first;
  const std::size_t n = rec_.size();
  for (; i < n; ++i) {
    const char c = at(i);
    if (ends_word(c)) break;
    if (c == '(') {
      if (!nan_word) break;
      while (i < n && at(i) != ')') ++i;
      if (i < n) ++i;  // through the ')'
      break;
    }
  }
  tok_start_ = start;
  tok_len_ = i - start;
  pos_ = i;
}

// A numeric token, checked byte by byte; stops at the first offending byte.
status list_scanner::scan_numeric(bool& at_star) noexcept {
  const std::size_t start = pos_, n = rec_.size();
  at_star = false;
  std::size_t w = start;
  if (w < n && is_sign(at(w))) ++w;
  if (w < n && (to_upper(at(w)) == 'I' || to_upper(at(w)) == 'N')) {
    scan_word(start, w);
    return {};
  }
  bool digit_pending = true;  // nothing yet satisfies the need for a digit
  bool point = false, exponent = false, after_sign = false;
  std::size_t i = start;
  for (; i < n; ++i) {
    const char c = at(i);
    if (ends_numeric(c)) break;
    if (is_digit(c)) {
      digit_pending = after_sign = false;
      continue;
    }
    if (is_sign(c)) {
      if (after_sign) break;
      after_sign = digit_pending = true;
      continue;
    }
    after_sign = false;
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (is_exponent_letter(c) && !exponent && !digit_pending) {
      exponent = true;
      continue;
    }
    break;  // any other byte, or a rule broken
  }
  pos_ = i;
  if (i < n && !ends_numeric(at(i))) return {syntax_error};
  if (digit_pending) return {syntax_error};
  tok_start_ = start;
  tok_len_ = i - start;
  at_star = i < n && at(i) == '*';
  return {};
}

// The text before "*": optional sign and decimal digits within the signed 32-bit range.
status list_scanner::repeat_count(std::int32_t& r) const noexcept {
  std::size_t i = tok_start_;
  const std::size_t end = tok_start_ + tok_len_;
  bool negative = false;
  if (i < end && is_sign(at(i))) negative = at(i++) == '-';
  std::int64_t v = 0;
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  for (; i < end; ++i) {
    if (!is_digit(at(i))) return {conversion_error};
    v = v * 10 + (at(i) - '0');
    if (v > limit) return {conversion_error};
  }
  r = static_cast<std::int32_t>(negative ? -v : v);
  return {};
}

status list_scanner::scan_character(char quote) noexcept {
  ++pos_;
  text_len_ = 0;
  for (;;) {
    if (at_end()) {  // the string goes on in the next record
      const status e = next_record();
      if (e.error == diag::err::end_of_file) return {syntax_error};
      if (!e.ok()) return e;
      continue;
    }
    char c = at(pos_++);
    if (c == quote) {
      if (at_end() || at(pos_) != quote) break;
      ++pos_;  // a doubled quote stands for one
    }
    if (text_len_ == text_area_size - 1) return {syntax_error};
    text_[text_len_++] = c;
  }
  kind_ = token_kind::character;
  return {};
}

// Finds the next value, null value or slash. A repeat count is followed by its constant; with
// several counts in a row the first one decides how often the value repeats.
status list_scanner::find_value() noexcept {
  bool counted = false;
  std::int32_t count = 0;
  for (;;) {
    if (const status e = skip_blanks(); !e.ok()) return e;
    const char c = at(pos_);
    if (c == ',') {
      bool null_value;
      if (new_record_) {
        new_record_ = false;
        // A comma opening the record after a value that ended the previous one is that
        // value's separator.
        null_value = !(record_crossed_ && !separator_consumed_);
      } else {
        null_value = separator_consumed_ || comma_ends_null(pos_);
        if (!null_value) separator_consumed_ = true;
      }
      ++pos_;
      if (!null_value) continue;
      kind_ = token_kind::null_value;
      break;
    }
    if (c == '/') {
      slash_seen_ = true;  // not consumed: it serves every remaining item
      break;
    }
    if (c == '(') {
      if (pair_open_) return {syntax_error};
      pair_open_ = true;
      separator_consumed_ = false;
      ++pos_;
      continue;
    }
    if (c == ')') return {syntax_error};
    if (c == '\'' || c == '"') {
      if (const status e = scan_character(c); !e.ok()) return e;
      break;
    }
    if (starts_logical(c) || (c == '.' && pos_ + 1 < rec_.size() && starts_logical(at(pos_ + 1)))) {
      if (c == '.') ++pos_;
      kind_ = token_kind::logical;
      break;
    }
    bool at_star = false;
    if (const status e = scan_numeric(at_star); !e.ok()) return e;
    if (!at_star) {
      kind_ = token_kind::numeric;
      break;
    }
    std::int32_t r = 0;
    if (const status e = repeat_count(r); !e.ok()) return e;
    if (!counted) {
      counted = true;
      count = r;
    }
    ++pos_;  // the "*"
    if (at_end()) {
      kind_ = token_kind::null_value;
      break;
    }
    const char after = at(pos_);
    if (after == ' ' || after == '\t' || after == ',') {
      ++pos_;
      kind_ = token_kind::null_value;
      break;
    }
  }
  if (counted) repeat_left_ = std::int64_t{count} - 1;
  return {};
}

// "(a, b)": a is the value; b is checked loosely and dropped.
status list_scanner::finish_pair() noexcept {
  if (const status e = skip_blanks(); !e.ok()) return e;
  if (at(pos_) != ',') return {syntax_error};
  ++pos_;
  if (const status e = skip_blanks(); !e.ok()) return e;
  std::size_t i = pos_;
  const std::size_t n = rec_.size();
  if (is_sign(at(i))) ++i;
  if (i < n && (to_upper(at(i)) == 'I' || to_upper(at(i)) == 'N')) {
    const bool nan_word = to_upper(at(i)) == 'N';
    const std::string_view word = nan_word ? "NAN" : "INFINITY";
    for (std::size_t j = 0; j < word.size() && i < n && to_upper(at(i)) == word[j]; ++j) ++i;
    pos_ = i;
    if (const status e = skip_blanks(); !e.ok()) return e;
    if (nan_word && at(pos_) == '(') {
      while (!at_end() && at(pos_) != ')') ++pos_;
      if (!at_end()) ++pos_;
      if (at_end() || at(pos_) != ')') return {syntax_error};  // must follow directly
    }
  } else if (i < n && is_digit(at(i))) {
    while (i < n && is_digit(at(i))) ++i;
    if (i < n && at(i) == '.') {
      ++i;
      while (i < n && is_digit(at(i))) ++i;
    }
    if (i < n && is_exponent_letter(at(i))) {
      ++i;
      while (i < n && is_digit(at(i))) ++i;
    }
    pos_ = i;
    if (const status e = skip_blanks(); !e.ok()) return e;
  } else {
    return {syntax_error};
  }
  if (at(pos_) != ')') return {syntax_error};
  ++pos_;
  pair_open_ = false;
  return {};
}

status list_scanner::serve(float* item) noexcept {
  if (slash_seen_) return {};
  if (repeat_left_ > 0) {
    --repeat_left_;  // the same token again
  } else {
    separator_consumed_ = record_crossed_ = pair_open_ = false;
    kind_ = token_kind::none;
    converted_ = false;
    if (const status e = find_value(); !e.ok()) return e;
    if (slash_seen_) return {};
  }
  switch (kind_) {
    case token_kind::null_value:
    case token_kind::none:
      break;
    case token_kind::numeric: {
      if (!converted_) {
        value_ = decimal_to_float(std::string_view(rec_.data() + tok_start_, tok_len_));
        converted_ = true;
      }
      if (value_.error) return {conversion_error};
      const auto bits = std::bit_cast<std::uint32_t>(value_.value);
      // The converted bits as they are; flush-to-zero acts on arithmetic only, so a store keeps a subnormal.
      std::memcpy(item, &bits, sizeof bits);
      if (pair_open_) {
        if (const status e = finish_pair(); !e.ok()) return e;
      }
      break;
    }
    case token_kind::logical:
    case token_kind::character:
      return {conversion_error};
  }
  new_record_ = false;
  return {};
}

status list_scanner::read_items(std::span<float* const> items, char* text_area) noexcept {
  text_ = text_area;
  for (float* item : items)
    if (const status e = serve(item); !e.ok()) return e;
  return {};
}

}  // namespace freeform::detail
