// Where the values of a blend grid sit in a record file.
#pragma once

#include <cstdint>

#include "blend/geometry.h"

namespace gridrec {

// The grid by the geometry header's own names: geometry::rows, geometry::records, ...
namespace geometry = blend::geometry;

using blend::geometry::records_per_frame;
using blend::geometry::rows_per_record;
// Unsigned, for sizes and offsets.
inline constexpr std::uint64_t values_per_record = blend::geometry::values_per_record;
inline constexpr std::uint64_t record_bytes = blend::geometry::record_bytes;  // with length fields
inline constexpr std::uint64_t values_per_frame = blend::geometry::values_per_frame;

// The commands' help texts (and man/gridrec.1) spell the geometry out in words. Each text is
// followed by a check of this, so a change of geometry stops the build until they are updated.
inline constexpr bool help_spells_geometry =
    geometry::frames == 328 && records_per_frame == 57 && rows_per_record == 25 && geometry::columns == 12;

// Record number (1-based, counted over the whole file) of record j (1..57) of frame f (1-based).
constexpr std::uint64_t record_number(std::uint64_t frame, int j) {
  return (frame - 1) * records_per_frame + static_cast<std::uint64_t>(j);
}

// The grid position of item `item` (0-based) of record `number` (1-based).
struct grid_position {
  std::uint64_t frame = 0;
  int record = 0;   // 1..57 within the frame
  int row = 0;      // 1..1425; 0 for an item past the 300 a record carries
  int column = 0;   // 1..12
};

constexpr grid_position position_of(std::uint64_t number, std::uint64_t item) {
  grid_position p;
  p.frame = (number - 1) / records_per_frame + 1;
  p.record = static_cast<int>((number - 1) % records_per_frame) + 1;
  if (item < values_per_record) {
    p.row = (p.record - 1) * rows_per_record + static_cast<int>(item / geometry::columns) + 1;
    p.column = static_cast<int>(item % geometry::columns) + 1;
  }
  return p;
}

}  // namespace gridrec
