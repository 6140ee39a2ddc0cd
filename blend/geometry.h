// The shape of the blend's files: frames of records, each record a band of grid rows. The job,
// gridrec, the bench programs and the tests all take the numbers from here.
// Header-only with no includes, so a program can use it without linking any gridblend library.
#pragma once

namespace blend::geometry {

inline constexpr int frames = 328;             // frames the job blends
inline constexpr int records_per_frame = 57;
inline constexpr int rows_per_record = 25;
inline constexpr int columns = 12;

inline constexpr int rows = records_per_frame * rows_per_record;              // 1425 grid rows
inline constexpr int values_per_record = rows_per_record * columns;           // 300
inline constexpr int values_per_frame = rows * columns;                       // 17100
inline constexpr int payload_bytes = values_per_record * 2;                   // 600: 16-bit values
inline constexpr int record_bytes = payload_bytes + 2 * 4;                    // 608 with both length fields
inline constexpr int records = frames * records_per_frame;                    // 18696 per file

}  // namespace blend::geometry
