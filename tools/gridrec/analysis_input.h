// Input of the analysis commands (stats, series, diff): "-" names standard input, and a
// record too short for a grid row is named the same way by each.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// open_input, with "-" read through /dev/stdin: a regular file is mapped, a pipe or terminal
// is read to its end (up to stream_limit), so the commands see the same bytes either way.
inline std::optional<mapped_file> open_input_or_stdin(std::string_view cmd, const std::string& path,
                                                      int& code, bool whole = false) {
  if (!is_stdin(path)) return open_input(cmd, path, code, whole);
  if (::fcntl(STDIN_FILENO, F_GETFD) == -1) {  // closed: say so, not that /dev/stdin is missing
    code = fail_system(cmd, "cannot read standard input", errno);
    return std::nullopt;
  }
  open_result r = open_mapped("/dev/stdin");
  if (const std::string why = stream_failure_text(r); !why.empty()) {
    code = fail(cmd, status::file_error, "standard input: " + why);
    return std::nullopt;
  }
  if (r.sys_errno != 0) {
    code = fail_system(cmd, "cannot read standard input", r.sys_errno);
    return std::nullopt;
  }
  return std::move(r.file);
}

// "record 58 (frame 2, record 1) has 2 payload bytes, not 600" for a record under 600 bytes.
inline std::string short_record(const record& r) {
  const grid_position p = position_of(r.number, 0);
  return "record " + std::to_string(r.number) + " (frame " + std::to_string(p.frame) +
         ", record " + std::to_string(p.record) + ") has " + std::to_string(r.payload.size()) +
         " payload bytes, not " + std::to_string(record_payload) + (r.eof_mark ? " (an end-of-file mark)" : "");
}

}  // namespace gridrec
