// The free-form (list-directed) scanner: values, separators, null values, repeat counts, the
// slash and the parenthesised pair, as a state machine over the bytes of text records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "freeform/freeform.h"
#include "freeform/text_records_impl.h"

namespace freeform::detail {

inline constexpr std::size_t text_area_size = 2050;  // a character token holds at most 2049

enum class token_kind { none, null_value, numeric, logical, character };

class list_scanner {
 public:
  explicit list_scanner(text_records& records) noexcept : rec_(records) {}

  // Statement start: reads the first record. Returns 0 or the reader's error number.
  status begin() noexcept;

  // Serves each item in order with a value, a null value or a slash. text_area holds
  // text_area_size bytes. Returns 0, or the error number that ends the statement (items
  // stored before it stay stored).
  status read_items(std::span<float* const> items, char* text_area) noexcept;

 private:
  status serve(float* item) noexcept;
  status find_value() noexcept;
  status skip_blanks() noexcept;
  status next_record() noexcept;
  status scan_numeric(bool& at_star) noexcept;
  void scan_word(std::size_t start, std::size_t first) noexcept;
  status scan_character(char quote) noexcept;
  status repeat_count(std::int32_t& r) const noexcept;
  status finish_pair() noexcept;
  bool comma_ends_null(std::size_t comma) const noexcept;

  char at(std::size_t i) const noexcept { return rec_.data()[i]; }
  bool at_end() const noexcept { return pos_ >= rec_.size(); }

  text_records& rec_;
  char* text_ = nullptr;
  std::size_t pos_ = 0;

  std::int64_t repeat_left_ = 0;
  token_kind kind_ = token_kind::none;
  std::size_t tok_start_ = 0, tok_len_ = 0;  // in the current record
  std::size_t text_len_ = 0;                 // character token, in the text area
  bool converted_ = false;  // a repeated value is converted once
  conversion value_;

  bool content_seen_ = false;
  bool slash_seen_ = false;
  bool pair_open_ = false;
  bool separator_consumed_ = false;
  bool record_crossed_ = false;
  bool new_record_ = false;
};

}  // namespace freeform::detail
