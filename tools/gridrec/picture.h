// The pictures gridrec draws: a frame's grid with a title, axes and a colour bar (png, and diff
// for differences), and stats' line plot; the text and lines they share, written as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "colormap.h"
#include "grid_layout.h"

namespace gridrec {
struct parsed_args;
}

namespace gridrec::picture {

inline constexpr rgb black{0, 0, 0}, white{255, 255, 255};

// Text in the legend's glyphs, each font pixel drawn as a 2 x 2 square.
inline constexpr int glyph_scale = 2;
inline constexpr int glyph_advance = (glyph_width + 1) * glyph_scale;  // 12
inline constexpr int text_height = glyph_height * glyph_scale;         // 14
inline constexpr int line_pitch = text_height + 6;                     // 20
inline constexpr int margin = 8;

constexpr int text_width(std::string_view s) {
  return s.empty() ? 0 : static_cast<int>(s.size()) * glyph_advance - glyph_scale;
}

// The colour maps of --cmap.
enum class cmap_id { viridis, cividis, gray, rdbu };
std::optional<cmap_id> parse_cmap(std::string_view name);
std::string_view cmap_name(cmap_id id);
std::span<const rgb> cmap_entries(cmap_id id);
inline constexpr const char* cmap_names = "viridis, cividis, gray or RdBu";

// The size of a grid cell in pixels, from "WxH". Larger cells than these would make pictures
// of hundreds of megabytes.
struct cell_size {
  int w = 2, h = 2;
};
inline constexpr int max_cell_w = 64, max_cell_h = 16;
std::optional<cell_size> parse_cell(std::string_view text);

// Reads --cmap and --cell into `map` and `cell` (left as they are when absent): the exit status
// of a usage error, reported for `cmd`, or nullopt.
std::optional<int> read_picture_options(std::string_view cmd, const parsed_args& a, cmap_id& map,
                                        cell_size& cell);

// Where everything of a frame's picture sits, in pixels from the top left corner.
struct frame_layout {
  cell_size cell;
  int title_lines = 0;
  int title_top = margin;                 // first title line
  int grid_left = 0, grid_top = 0, grid_width = 0, grid_height = 0;
  int bar_left = 0, bar_top = 0, bar_height = 0;  // the bar proper, without its marks
  int label_left = 0;                     // the bar's value labels
  int bar_title_left = 0;                 // the bar's own label, reading upwards
  int width = 0, height = 0;
};

inline constexpr int tick_length = 5;
inline constexpr int bar_width = 24;
inline constexpr int mark_height = 14;   // the over and under triangles
inline constexpr int row_label_chars = 4;  // "1425"
inline constexpr int value_label_chars = 6;  // "-32768"

constexpr frame_layout layout_for(cell_size cell, int title_lines, int title_width) {
  frame_layout l;
  l.cell = cell;
  l.title_lines = title_lines;
  const int title_bottom = margin + title_lines * line_pitch;
  l.grid_left = margin + text_width("1425") + 4 + tick_length;
  // Column numbers above the grid, then their ticks.
  l.grid_top = title_bottom + 6 + text_height + 3 + tick_length;
  l.grid_width = geometry::columns * cell.w;
  l.grid_height = geometry::rows * cell.h;
  // The column label "12" may stand out past the grid's right edge by up to half its width.
  l.bar_left = l.grid_left + l.grid_width + 20;
  l.bar_top = l.grid_top + mark_height + 4;
  l.bar_height = l.grid_height - 2 * (mark_height + 4);
  if (l.bar_height % 2 == 0) --l.bar_height;  // an odd height gives the bar a middle row
  l.label_left = l.bar_left + bar_width + tick_length + 7;  // apart, so a tick never reads as a minus
  l.bar_title_left = l.label_left + text_width("-32768") + 10;
  const int drawn = l.bar_title_left + text_height + margin;
  l.width = drawn > title_width + 2 * margin ? drawn : title_width + 2 * margin;
  l.height = l.grid_top + l.grid_height + margin;
  return l;
}

struct canvas {
  int width, height;
  std::vector<std::uint8_t> px;
  canvas(int w, int h)
      : width(w), height(h), px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 255) {}
  void put(int x, int y, rgb c) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    // x and y are inside the canvas here, so neither they nor width are negative.
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void fill(int x, int y, int w, int h, rgb c) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) put(x + i, y + j, c);
  }
};

// Text from left edge x and top row `top`; a character the font lacks is drawn as "?".
void draw_text(canvas& c, int x, int top, std::string_view s, rgb colour = black);
// Text reading upwards (turned a quarter left), its first character's bottom at `bottom`.
void draw_text_up(canvas& c, int left, int bottom, std::string_view s, rgb colour = black);
// A line `thickness` pixels wide between two points.
void draw_line(canvas& c, int x0, int y0, int x1, int y1, rgb colour, int thickness = 2);
// A one-pixel black frame just outside the w x h area at (left, top).
void draw_box(canvas& c, int left, int top, int w, int h);

// The frame picture: title lines, the grid with row and column ticks, the colour bar with its
// labels and title, and the marks for values past the bar's ends.
struct frame_picture {
  std::vector<std::string> title;
  std::string bar_title;
  std::int64_t bar_lo = 0, bar_hi = 1;  // the values at the bar's bottom and top
  std::span<const rgb> map;
  bool over = false, under = false;     // values above bar_hi, below bar_lo
};
// Colour index of v among n entries on the scale [lo, hi] (hi > lo), rounded to nearest with
// halves away from the middle, so that a scale symmetric about 0 gives v and -v mirrored colours.
int scale_index(std::int64_t v, std::int64_t lo, std::int64_t hi, int n);

canvas draw_frame(const frame_picture& f, const frame_layout& l, const std::vector<int>& values);
frame_layout layout_of(const frame_picture& f, cell_size cell);

// A PNG tEXt entry: a keyword and its text (escaped to printable ASCII when written).
struct text_entry {
  std::string key, value;
};

// Writes the canvas as a PNG file that appears only when complete, with the text entries. The
// exit status of a failure (reported for command `cmd`), or nullopt.
std::optional<int> write_png(std::string_view cmd, const canvas& c, const std::string& out_path,
                             const std::vector<text_entry>& text);

// "gridrec VERSION", the PNG files' Software entry.
std::string software();

}  // namespace gridrec::picture
