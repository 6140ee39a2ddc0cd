// The pictures gridrec draws of one frame: the grid, a colour bar with three labels and their
// ticks, written as PNG. png draws values and diff draws differences on the same layout.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "colormap.h"
#include "grid_layout.h"

namespace gridrec::picture {

// Layout, in pixels.
inline constexpr int column_width = 24;
inline constexpr int bar_left = grid_columns * column_width + 16;  // 304
inline constexpr int bar_width = 24;
inline constexpr int label_left = bar_left + bar_width + 8;        // 336
inline constexpr int glyph_scale = 2;
inline constexpr int glyph_advance = (glyph_width + 1) * glyph_scale;
inline constexpr int label_height = glyph_height * glyph_scale;
inline constexpr int width = label_left + 6 * glyph_advance + 8;  // room for "-32768": 416
inline constexpr int height = grid_rows;                          // 1425

struct canvas {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(width * height * 3, 255);
  void put(int x, int y, rgb c) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
};

// Grid row i is pixel row i, each column `column_width` pixels wide; cell(i, col) gives its
// colour. Bar row y (0 at the top, height - 1 at the bottom) gets bar(y).
void draw_grid_and_bar(canvas& c, const std::function<rgb(int row, int col)>& cell,
                       const std::function<rgb(int y)>& bar);

// A label's value in the legend's glyphs, left edge x, top row `top`.
void draw_label(canvas& c, int x, int top, std::int64_t value);

// Short ticks from the bar towards the labels, at the given pixel rows.
void draw_ticks(canvas& c, std::initializer_list<int> rows);

// Writes the canvas as a PNG file that appears only when complete. The exit status of a
// failure (reported for command `cmd`), or nullopt.
std::optional<int> write_png(std::string_view cmd, const canvas& c, const std::string& out_path);

}  // namespace gridrec::picture
