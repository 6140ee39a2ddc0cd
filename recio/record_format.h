// The on-disk framing of record files: 4-byte signed length fields around each subrecord's
// payload, least significant byte first unless the unit is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace recio {

// Byte order of a unit's length fields and 16-bit items.
enum class byte_order : std::uint8_t { native, big };

inline constexpr std::size_t length_field_size = 4;

// A record that is this single byte reads as the end of the file.
inline constexpr std::byte end_of_file_mark{0x1A};

inline std::int32_t decode_length(const std::byte* p, byte_order o) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if (o == byte_order::big) v = __builtin_bswap32(v);
  return static_cast<std::int32_t>(v);
}

inline void encode_length(std::byte* p, std::int32_t value, byte_order o) noexcept {
  auto v = static_cast<std::uint32_t>(value);
  if (o == byte_order::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Magnitude of a length field, in 64 bits so that -2147483648 is 2147483648.
inline std::uint64_t length_magnitude(std::int32_t v) noexcept {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
               : static_cast<std::uint64_t>(v);
}

// Swaps the two bytes of each of n 16-bit items in place.
void swap_items16(std::byte* p, std::size_t n) noexcept;

}  // namespace recio
