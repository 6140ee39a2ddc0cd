// Builders of record files for end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blend/geometry.h"

namespace testsupport {

inline constexpr int frames = blend::geometry::frames;
inline constexpr int records_per_frame = blend::geometry::records_per_frame;
inline constexpr int values_per_record = blend::geometry::values_per_record;

// A 4-byte length field, least significant byte first unless big.
std::string length_field(std::int32_t v, bool big = false);

// One subrecord: leading field, payload, trailing field.
std::string subrecord(std::int32_t lead, const std::string& payload, std::int32_t trail,
                      bool big = false);

// One record of 16-bit values (both fields = payload length).
std::string record_of(const std::vector<std::int16_t>& values, bool big = false);

// The values of record `index` (counted over the whole file) of a synthetic input.
std::vector<std::int16_t> synthetic_values(std::uint32_t seed, long index);

// An input file of `records` synthetic records of 300 values.
std::string make_input(std::uint32_t seed, long records, bool big = false);

// The output a complete blend of two native inputs must produce (records of 300 values),
// computed with the scalar definition, for the first `records` records.
std::string expected_output(const std::string& in1, const std::string& in2, float w1, float w2,
                            long records);

// Swaps length fields and 16-bit items of a file made of records of values_per_record values.
std::string swap_record_file(const std::string& native);

}  // namespace testsupport
