// What the gridrec end-to-end tests share: running the built gridrec, checking its one-line
// error reports, and reading back the pictures it writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"

namespace gridrec_test {

// Runs the built gridrec with `args` in `dir`; the rest of `o` (standard input, environment,
// timeout, user) is the caller's.
testsupport::run_result gridrec(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                testsupport::run_options o = {});

bool contains(const std::string& text, const std::string& part);

// A failure is reported as exactly one line on standard error holding `part`; with a
// `command`, the line starts "gridrec COMMAND: ". `context` labels the row of a table.
void expect_one_error_line(const testsupport::run_result& r, const std::string& command,
                           const std::string& part, const std::string& context = {});

// A picture read back as 8-bit RGB.
struct picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<std::pair<std::string, std::string>> entries;  // the tEXt entries, in order
  // The text of entry `key`, or "(none)".
  std::string text(const std::string& key) const;
  // The colour at column x, row y as 0xRRGGBB.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  }
};

// Reads a PNG back with libpng; false when libpng rejects it.
bool read_png(const std::filesystem::path& path, picture& out);

// Two pictures of a frame drawn alike below their title bands of `title_lines` lines (which
// name the file, and so may differ, in text and in width).
bool same_below_title(const picture& a, const picture& b, int title_lines);

}  // namespace gridrec_test
