// Input of the analysis commands (stats, series, diff): "-" names standard input, and a
// record too short for a grid row is named the same way by each.
#pragma once

#include <optional>
#include <string>

#include "cli.h"
#include "grid_layout.h"
#include "record_walk.h"

namespace gridrec {

inline bool is_stdin(const std::string& path) { return path == "-"; }

// How a file is named in messages.
inline std::string shown_name(const std::string& path) {
  return is_stdin(path) ? "standard input" : path;
}

// "record 58 (frame 2, record 1) has 2 payload bytes, not 600" for a record under 600 bytes.
inline std::string short_record(const record& r) {
  const grid_position p = position_of(r.number, 0);
  return "record " + std::to_string(r.number) + " (frame " + std::to_string(p.frame) +
         ", record " + std::to_string(p.record) + ") has " + std::to_string(r.payload.size()) +
         " payload bytes, not " + std::to_string(geometry::payload_bytes) + (r.eof_mark ? " (an end-of-file mark)" : "");
}

}  // namespace gridrec
