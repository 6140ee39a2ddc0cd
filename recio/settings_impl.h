// The parsers behind the environment-driven unit settings, split out so that each can be
// tested on its own. Only recio/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "recio/unit.h"

namespace recio {

// A size variable's slot: not_set when undefined, erroneous when malformed or out of range,
// else the accepted value (0 or more).
inline constexpr std::int32_t size_not_set = -1;
inline constexpr std::int32_t size_erroneous = -2;

struct size_settings {
  std::int32_t block_size = size_not_set;  // already rounded up to a multiple of 512
  std::int32_t buffer_count = size_not_set;
  std::int32_t fmt_recl = size_not_set;
  std::int32_t ufmt_recl = size_not_set;
};

inline constexpr std::int32_t max_block_size = 2147467264;
inline constexpr std::int32_t max_buffer_count = 127;

// Decimal integer with leading spaces, an optional sign and spaces ignored after the sign;
// empty, blank or a lone sign is 0. nullopt for any other character or a value outside
// the signed 32-bit range.
std::optional<std::int32_t> parse_size_value(std::string_view text) noexcept;

// One slot from a variable's raw value (nullptr when undefined), checked against
// [0, max]; a block size is rounded up to a multiple of 512.
std::int32_t size_setting(const char* value, std::int32_t max, bool block) noexcept;

// The process-wide settings that read_size_settings filled.
const size_settings& current_size_settings() noexcept;

// apply_size_settings from these settings and this buffering instead of the process's: a
// reader that takes nothing from the environment passes size_settings{} and false.
status apply_size_settings(unit_entry& u, const size_settings& given,
                                bool buffered) noexcept;

// The "F_UFMTENDIAN" list. Orders: -1 little-endian, 0 no setting, +1 big-endian.
inline constexpr int max_endian_entries = 64;

struct endian_list {
  bool valid = true;  // false: the value broke the grammar and is ignored
  int general = 0;
  int exception = 0;
  int count = 0;
  struct range {
    std::int32_t first, last;
  } entries[max_endian_entries] = {};
};

// Parses a value (nullptr when undefined). A malformed value gives valid = false with
// both orders 0 and no entries.
endian_list parse_endian_list(const char* value) noexcept;

// The order the list gives a unit: -1, 0 or +1.
int endian_order_for(const endian_list& list, int unit_number) noexcept;

// Test seam: forgets the list so that the next apply_byte_order reads the variable again
// (and may warn again).
void forget_endian_list() noexcept;

struct conversion {
  byte_order order;
  float_format format;
};

// A conversion name: its first 20 characters, upper-cased, must match exactly.
std::optional<conversion> conversion_name_lookup(std::string_view value) noexcept;

// The extension of an absolute file name: the text after the last period that is not the
// name's final character, up to the next slash. nullopt when there is no such period.
std::optional<std::string_view> file_extension(std::string_view name) noexcept;

}  // namespace recio
