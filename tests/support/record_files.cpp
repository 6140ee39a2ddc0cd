/*
 * Builds and converts record files as byte strings in memory. A record is a 4-byte length, the
 * 16-bit values, and the same length again; length_field, subrecord and record_of stack up to that
 * form, and make_input joins records derived from a seed. expected_output takes such inputs apart
 * at fixed offsets and rebuilds the blended records in the default byte order, while
 * swap_record_file turns a copy of a file into the opposite byte order.
 */
#include "record_files.h"

#include <cstring>
#include <stdexcept>

#include "blend/blend.h"

namespace testsupport {

namespace {
constexpr std::size_t record_bytes = blend::geometry::record_bytes;  // with both length fields
}  // namespace

std::string length_field(std::int32_t v, bool big) {
  auto u = static_cast<std::uint32_t>(v);
  std::string s(4, '\0');
  // Shifts pick the bytes by value, so the host's byte order plays no part: 600 (0x258) gives 58
  // 02 00 00, or 00 00 02 58 when big.
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(big ? 3 - i : i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

std::string subrecord(std::int32_t lead, const std::string& payload, std::int32_t trail, bool big) {
  return length_field(lead, big) + payload + length_field(trail, big);
}

std::string record_of(const std::vector<std::int16_t>& values, bool big) {
  std::string p(values.size() * 2, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto u = static_cast<std::uint16_t>(values[i]);
    p[2 * i + (big ? 1 : 0)] = static_cast<char>(u & 0xFF);
    p[2 * i + (big ? 0 : 1)] = static_cast<char>(u >> 8);
  }
  const auto n = static_cast<std::int32_t>(p.size());
  return subrecord(n, p, n, big);
}

std::vector<std::int16_t> synthetic_values(std::uint32_t seed, long index) {
  std::vector<std::int16_t> v(values_per_record);
  // The index enters the starting state directly, so one record can be recomputed without
  // generating those before it.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index) * 0xBF58476D1CE4E5B9ULL;
  for (auto& e : v) {
    x ^= x >> 31;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 29;
    e = static_cast<std::int16_t>(x >> 48);
  }
  return v;
}

std::string make_input(std::uint32_t seed, long records, bool big) {
  std::string out;
  out.reserve(static_cast<std::size_t>(records) * record_bytes);
  for (long i = 0; i < records; ++i) out += record_of(synthetic_values(seed, i), big);
  return out;
}

std::string expected_output(const std::string& in1, const std::string& in2, float w1, float w2,
                            long records) {
  std::string out;
  out.reserve(static_cast<std::size_t>(records) * record_bytes);
  std::int16_t a[values_per_record], b[values_per_record], c[values_per_record];
  for (long i = 0; i < records; ++i) {
    const std::size_t off = static_cast<std::size_t>(i) * record_bytes + 4;
    // Both length fields are skipped without being compared, and inputs holding more than
    // `records` records are accepted.
    if (off + sizeof a > in1.size() || off + sizeof b > in2.size())
      throw std::runtime_error("short input");
    std::memcpy(a, in1.data() + off, sizeof a);
    std::memcpy(b, in2.data() + off, sizeof b);
    blend::blend_scalar(a, b, c, values_per_record, w1, w2);
    out += record_of(std::vector<std::int16_t>(c, c + values_per_record));
  }
  return out;
}

std::string swap_record_file(const std::string& native) {
  std::string s = native;
  // A tail shorter than one record stays unchanged. Swapping twice gives back the original bytes.
  for (std::size_t off = 0; off + record_bytes <= s.size(); off += record_bytes) {
    const std::size_t trail = off + record_bytes - 4;
    std::swap(s[off], s[off + 3]);
    std::swap(s[off + 1], s[off + 2]);
    for (std::size_t i = off + 4; i < trail; i += 2) std::swap(s[i], s[i + 1]);
    std::swap(s[trail], s[trail + 3]);
    std::swap(s[trail + 1], s[trail + 2]);
  }
  return s;
}

}  // namespace testsupport
