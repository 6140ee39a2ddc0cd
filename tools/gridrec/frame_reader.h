// Finds the records of one frame in a record file, for the subcommands that show values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recio/record_format.h"

namespace gridrec {

// The 300 values of records first..last (1..57) of a frame, in payload order.
struct frame_values {
  std::vector<std::int16_t> values;  // (last - first + 1) * 300
  std::string error;                 // not empty: why the records could not be read
  std::uint64_t stray = 0;           // stray bytes after the file's last record (ignored)
};

// Walks to frame `frame` (1-based) and takes records first..last of it; each must carry at
// least 600 payload bytes (longer ones give their first 600, as in the blend). 1 to 3 stray
// bytes after the last record are no fault: `stray` counts them for the caller's note.
frame_values read_frame(std::span<const std::byte> file, recio::byte_order order,
                        std::uint64_t frame, int first, int last);

}  // namespace gridrec
