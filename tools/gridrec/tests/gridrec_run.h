// What the gridrec end-to-end tests share: running the built gridrec, checking its one-line
// error reports, and reading back the pictures it writes.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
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
  // The colour at column x, row y as 0xRRGGBB. The coordinates are the layout's ints or the
  // picture's own unsigned sizes; a point outside the picture throws, which fails the test.
  std::uint32_t at(std::integral auto x, std::integral auto y) const {
    if (std::cmp_less(x, 0) || std::cmp_less(y, 0) || std::cmp_greater_equal(x, width) ||
        std::cmp_greater_equal(y, height))
      throw std::out_of_range("picture::at(" + std::to_string(x) + ", " + std::to_string(y) +
                              ") is outside the picture");
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3];
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  }
};

// Reads a PNG back with libpng; false when libpng rejects it.
bool read_png(const std::filesystem::path& path, picture& out);

// Two pictures of a frame drawn alike below their title bands of `title_lines` lines (which
// name the file, and so may differ, in text and in width).
bool same_below_title(const picture& a, const picture& b, int title_lines);

}  // namespace gridrec_test
