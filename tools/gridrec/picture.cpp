/*
 * Draws a frame of grid values as an RGB picture and writes it as a PNG file. Option text becomes
 * a colour map and a cell size; layout_of turns the cell size and title into pixel positions, and
 * draw_frame paints at them, so its layout must be made for the same frame_picture. Painting goes
 * through the canvas, which drops pixels outside its bounds, so overlong text is clipped there.
 * write_png hands the canvas rows to libpng, whose errors return by longjmp to encode and end as
 * an exit status.
 */
#include "picture.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "output_file.h"

#ifndef GRIDREC_VERSION
#error "GRIDREC_VERSION comes from the project version (tools/gridrec/CMakeLists.txt)"
#endif

namespace gridrec::picture {

std::optional<cmap_id> parse_cmap(std::string_view name) {
  // A new map has to join this list as well as the two switches below, or its name is refused. The
  // comparison is exact: "rdbu" does not match "RdBu".
  for (const cmap_id id : {cmap_id::viridis, cmap_id::cividis, cmap_id::gray, cmap_id::rdbu})
    if (name == cmap_name(id)) return id;
  return std::nullopt;
}

std::string_view cmap_name(cmap_id id) {
  switch (id) {
    case cmap_id::viridis: return "viridis";
    case cmap_id::cividis: return "cividis";
    case cmap_id::gray: return "gray";
    case cmap_id::rdbu: return "RdBu";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn about an enumerator without a case.
  return "viridis";
}

std::span<const rgb> cmap_entries(cmap_id id) {
  switch (id) {
    case cmap_id::viridis: return viridis;
    case cmap_id::cividis: return cividis;
    case cmap_id::gray: return gray;
    case cmap_id::rdbu: return diverging;
  }
  return viridis;
}

std::optional<cell_size> parse_cell(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  // A side counts only if from_chars reads it to its end, which refuses blanks, a leading plus and
  // trailing characters. "4x3" gives 4 and 3; "4x3x2" splits at the first x and fails, as "3x2" is
  // not read through. An empty side or an overflowing number fails too.
  const auto number = [](std::string_view s, int most) -> std::optional<int> {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > most)
      return std::nullopt;
    return v;
  };
  const auto w = number(text.substr(0, x), max_cell_w), h = number(text.substr(x + 1), max_cell_h);
  if (!w || !h) return std::nullopt;
  return cell_size{*w, *h};
}

// Stops at the first bad option. --cmap is handled first, so a bad --cell can return with `map`
// already changed.
std::optional<int> read_picture_options(std::string_view cmd, const parsed_args& a, cmap_id& map,
                                        cell_size& cell) {
  if (auto v = a.value("--cmap")) {
    const auto m = parse_cmap(*v);
    if (!m) return fail_usage(cmd, std::string("--cmap takes ") + cmap_names + ", not '" + *v + "'");
    map = *m;
  }
  if (auto v = a.value("--cell")) {
    const auto s = parse_cell(*v);
    if (!s)
      return fail_usage(cmd, "--cell takes WxH, W 1 to " + std::to_string(max_cell_w) + " and H 1 to " +
                                 std::to_string(max_cell_h) + " pixels, not '" + *v + "'");
    cell = *s;
  }
  return std::nullopt;
}

void draw_text(canvas& c, int x, int top, std::string_view s, rgb colour) {
  for (const char ch : s) {
    // Each glyph row is one byte whose bit 4 (0x10) is the leftmost column. The font must contain
    // '?', because the fallback is indexed without another check.
    const std::uint8_t* g = glyph(ch);
    if (!g) g = glyph('?');
    for (int gy = 0; gy < glyph_height; ++gy)
      for (int gx = 0; gx < glyph_width; ++gx)
        if (g[gy] & (0x10 >> gx)) c.fill(x + gx * glyph_scale, top + gy * glyph_scale, glyph_scale, glyph_scale, colour);
    x += glyph_advance;
  }
}

// Glyph rows become columns from left to right, and glyph columns climb from `bottom`. The + 1
// makes `bottom` the lowest row painted: the first column of the first character covers bottom - 1
// and bottom.
void draw_text_up(canvas& c, int left, int bottom, std::string_view s, rgb colour) {
  int along = 0;
  for (const char ch : s) {
    const std::uint8_t* g = glyph(ch);
    if (!g) g = glyph('?');
    // The glyph's top faces left and its left edge down.
    for (int gy = 0; gy < glyph_height; ++gy)
      for (int gx = 0; gx < glyph_width; ++gx)
        if (g[gy] & (0x10 >> gx))
          c.fill(left + gy * glyph_scale, bottom - along - (gx + 1) * glyph_scale + 1, glyph_scale,
                 glyph_scale, colour);
    along += glyph_advance;
  }
}

void draw_line(canvas& c, int x0, int y0, int x1, int y1, rgb colour, int thickness) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // The square is set back by half the thickness: 2 covers x0 - 1 and x0, 3 covers x0 - 1 to x0 +
  // 1.
  const int back = thickness / 2;
  // Bresenham's method with one error term for all directions; dy is kept negative for it. From
  // (0,0) to (2,1), err starts at 1, the first step moves both x and y, the second only x, so the
  // points are (0,0), (1,1), (2,1).
  int err = dx + dy;
  for (;;) {
    c.fill(x0 - back, y0 - back, thickness, thickness, colour);
    if (x0 == x1 && y0 == y1) return;
    // Both tests must use the error from before this step, so it is saved before err changes.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void draw_box(canvas& c, int left, int top, int w, int h) {
  // Both loops run one pixel past the area at each end, which closes the corners.
  for (int x = left - 1; x <= left + w; ++x) {
    c.put(x, top - 1, black);
    c.put(x, top + h, black);
  }
  for (int y = top - 1; y <= top + h; ++y) {
    c.put(left - 1, y, black);
    c.put(left + w, y, black);
  }
}

int scale_index(std::int64_t v, std::int64_t lo, std::int64_t hi, int n) {
  v = std::clamp(v, lo, hi);
  // hi must be greater than lo, since den is a divisor. Everything stays in integers, so no
  // floating-point rounding can shift a colour.
  const std::int64_t den = hi - lo, twice = 2 * (v - lo) * (n - 1);
  // Exact halves round up in the upper half and, through the 1 subtracted below, down in the lower
  // half. On the scale -2 to 2 with 3 colours, -1 lies at 0.5 and gives 0, 0 gives 1, and 1 lies
  // at 1.5 and gives 2.
  const bool upper = twice >= static_cast<std::int64_t>(n - 1) * den;
  return static_cast<int>((twice + den - (upper ? 0 : 1)) / (2 * den));
}

frame_layout layout_of(const frame_picture& f, cell_size cell) {
  int widest = 0;
  for (const std::string& line : f.title) widest = std::max(widest, text_width(line));
  // A long file name is cut off rather than making the picture as wide as it is.
  widest = std::min(widest, 1200);
  return layout_for(cell, static_cast<int>(f.title.size()), widest);
}

namespace {

// Rows labelled on the left axis: the first, then every `step`, far enough apart to read.
std::vector<int> labelled_rows(int cell_h) {
  int step = 1;
  // Takes the first step that puts labels at least 60 pixels apart: cells 2 high give 50 (100
  // pixels), cells 16 high give 5 (80 pixels).
  for (const int s : {1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000}) {
    step = s;
    if (s * cell_h >= 60) break;
  }
  std::vector<int> rows{1};
  for (int r = step; r <= geometry::rows; r += step)
    if ((r - rows.back()) * cell_h >= line_pitch) rows.push_back(r);
  // The last row is labelled too, unless its number would run into the previous label.
  if (rows.back() != geometry::rows && (geometry::rows - rows.back()) * cell_h >= line_pitch)
    rows.push_back(geometry::rows);
  return rows;
}

// Columns labelled above the grid: every column if their numbers fit side by side, else every
// second, third... and at least the first.
std::vector<int> labelled_columns(int cell_w) {
  for (const int step : {1, 2, 3, 4, 6, 12}) {
    // Column 1 is put in first, so the loop below skips it when the step is 1.
    std::vector<int> cols{1};
    for (int col = step; col <= geometry::columns; col += step)
      if (col != 1) cols.push_back(col);
    bool fits = true;
    for (std::size_t i = 1; i < cols.size(); ++i) {
      // Labels are centred on their columns, so two neighbours need half of each width plus a gap
      // of 6. Columns 1 and 2, each 10 pixels wide, need cells of at least 16.
      const int w1 = text_width(std::to_string(cols[i - 1])), w2 = text_width(std::to_string(cols[i]));
      fits = fits && (cols[i] - cols[i - 1]) * cell_w >= (w1 + w2) / 2 + 6;
    }
    if (fits) return cols;
  }
  return {1};
}

// The apex may lie above or below the base, which turns the mark up or down. The two must differ,
// because their distance divides below.
void draw_triangle(canvas& c, int left, int apex_y, int base_y, rgb fill) {
  // Filled between the apex and the base, outlined so that a light end colour still shows.
  const int half = bar_width / 2, rows = std::abs(base_y - apex_y);
  const int dir = base_y > apex_y ? 1 : -1;
  for (int k = 0; k <= rows; ++k) {
    // The half width grows from 0 at the apex to 12 at the base: with 14 rows, row 7 reaches 6.
    // The outline lies just outside the fill, so at the base it stands one pixel past the bar's
    // width on both sides.
    const int reach = half * k / rows;
    const int y = apex_y + dir * k;
    for (int x = -reach; x < reach; ++x) c.put(left + half + x, y, fill);
    c.put(left + half - reach - 1, y, black);
    c.put(left + half + reach, y, black);
  }
  for (int x = 0; x < bar_width; ++x) c.put(left + x, base_y, black);
}


}  // namespace

// `values` holds the grid row by row and must have at least rows x columns entries. Ticks and
// labels are placed from the same layout fields as the cells, so they move together when the
// layout changes.
canvas draw_frame(const frame_picture& f, const frame_layout& l, const std::vector<int>& values) {
  canvas c(l.width, l.height);
  for (std::size_t i = 0; i < f.title.size(); ++i)
    draw_text(c, margin, l.title_top + static_cast<int>(i) * line_pitch, f.title[i]);

  // The grid, row 1 at the top, and its axes.
  // Indexes below are never negative: scale_index gives 0..n-1, and the map is not empty.
  const int n = static_cast<int>(f.map.size());
  for (int i = 0; i < geometry::rows; ++i)
    for (int col = 0; col < geometry::columns; ++col) {
      const int v = values[static_cast<std::size_t>(i * geometry::columns + col)];
      c.fill(l.grid_left + col * l.cell.w, l.grid_top + i * l.cell.h, l.cell.w, l.cell.h,
             f.map[static_cast<std::size_t>(scale_index(v, f.bar_lo, f.bar_hi, n))]);
    }
  draw_box(c, l.grid_left, l.grid_top, l.grid_width, l.grid_height);
  for (const int row : labelled_rows(l.cell.h)) {
    // The tick points at the middle of the row's cells, and the label is centred on the tick.
    const int y = l.grid_top + (row - 1) * l.cell.h + l.cell.h / 2;
    c.fill(l.grid_left - 1 - tick_length, y, tick_length, 1, black);
    const std::string s = std::to_string(row);
    draw_text(c, l.grid_left - 1 - tick_length - 3 - text_width(s), y - text_height / 2, s);
  }
  for (const int col : labelled_columns(l.cell.w)) {
    const int x = l.grid_left + (col - 1) * l.cell.w + l.cell.w / 2;
    c.fill(x, l.grid_top - 1 - tick_length, 1, tick_length, black);
    const std::string s = std::to_string(col);
    draw_text(c, x - text_width(s) / 2, l.grid_top - 1 - tick_length - 3 - text_height, s);
  }

  // The bar runs from bar_hi at the top to bar_lo at the bottom; pixel row y stands for the
  // value that lies y / (height - 1) of the way down.
  const int last = l.bar_height - 1;
  for (int y = 0; y <= last; ++y)
    c.fill(l.bar_left, l.bar_top + y, bar_width, 1, f.map[static_cast<std::size_t>(n - 1 - (y * (n - 1) * 2 + last) / (2 * last))]);
  draw_box(c, l.bar_left, l.bar_top, bar_width, l.bar_height);
  // The bar's frame is at bar_top - 1 above and bar_top + bar_height below, so the offsets 4 and 3
  // both leave two blank rows between frame and mark.
  if (f.over) draw_triangle(c, l.bar_left, l.bar_top - 4 - mark_height, l.bar_top - 4, f.map[static_cast<std::size_t>(n - 1)]);
  if (f.under)
    draw_triangle(c, l.bar_left, l.bar_top + l.bar_height + 3 + mark_height, l.bar_top + l.bar_height + 3,
                  f.map[0]);
  const auto label = [&](int y, std::int64_t v) {
    c.fill(l.bar_left + bar_width + 1, y, tick_length, 1, black);
    draw_text(c, l.label_left, y - text_height / 2, std::to_string(v));
  };
  label(l.bar_top, f.bar_hi);
  label(l.bar_top + last, f.bar_lo);
  // A scale one step wide (a flat frame) has no value of its own in the middle: the middle
  // label would repeat an end's.
  if (f.bar_hi - f.bar_lo >= 2) {
    // Halving the difference rounds mid down, so y is computed from mid itself and not taken as
    // the bar's centre: on 0 to 5, mid is 2 and lies 3/5 of the way down.
    const std::int64_t mid = f.bar_lo + (f.bar_hi - f.bar_lo) / 2;
    const int y = l.bar_top + static_cast<int>((f.bar_hi - mid) * last / (f.bar_hi - f.bar_lo));
    // Keeps the middle label 18 pixels from the end labels, which are 14 high. std::clamp needs
    // its limits in order, so the bar must be at least 37 pixels high.
    label(std::clamp(y, l.bar_top + text_height + 4, l.bar_top + last - text_height - 4), mid);
  }
  draw_text_up(c, l.bar_title_left, l.bar_top + l.bar_height / 2 + text_width(f.bar_title) / 2,
               f.bar_title);
  return c;
}

// The literals are joined at compile time, so GRIDREC_VERSION must be defined as a quoted string.
std::string software() { return "gridrec " GRIDREC_VERSION; }

namespace {

// Shared between encode and libpng's error callback through a pointer. The message is a fixed
// array, so it needs no destructor and no allocation while an error is handled.
struct png_failure {
  char message[256] = "";
  std::jmp_buf jump;
};

// libpng requires that its error handler does not return, hence the longjmp into encode. The
// message is copied first, cut to 255 characters if longer.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* f = static_cast<png_failure*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "%s", message);
  std::longjmp(f->jump, 1);
}

// Installed so that libpng does not print warnings to standard error itself; a warning does not
// stop the writing.
void on_png_warning(png_structp, png_const_charp) {}

// Printable ASCII only: tEXt is Latin-1, and a file name's bytes need not be.
std::string printable(std::string_view s) {
  std::string out = escape_name(s);
  std::string ascii;
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : out) {
    // char may be signed, and a negative value would pass the test below and spoil the table
    // index. The byte 0xE9 comes out as the four characters \xe9.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x80) {
      ascii += ch;
    } else {
      ascii += "\\x";
      ascii += hex[u >> 4];
      ascii += hex[u & 15];
    }
  }
  return ascii;
}

// No object with a destructor lives between setjmp and a longjmp from libpng.
bool encode(std::FILE* stream, const canvas& c, png_text* text, int entries,
            png_bytep* rows, png_failure& failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (!png) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  // png and info are both set before setjmp and not changed after it, so their values are still
  // defined when a longjmp comes back.
  png_infop info = png_create_info_struct(png);
  if (setjmp(failure.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Checked only now because png_error jumps, and the jump needs the setjmp above to have run.
  if (!info) png_error(png, "out of memory");
  png_init_io(png, stream);
  png_set_IHDR(png, info, static_cast<png_uint_32>(c.width), static_cast<png_uint_32>(c.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_text(png, info, text, entries);  // before the image data, where readers look first
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<int> write_png(std::string_view cmd, const canvas& c, const std::string& out_path,
                             const std::vector<text_entry>& text) {
  // These strings own the bytes that the png_text entries point to, so they must live unchanged
  // until encode returns.
  std::vector<std::string> keys, values;
  for (const text_entry& e : text) {
    // PNG limits a keyword to 79 bytes.
    keys.push_back(e.key.substr(0, 79));
    values.push_back(printable(e.value));
  }
  std::vector<png_text> entries(text.size());
  // A separate loop, because pointers taken while the vectors still grow could dangle: moving a
  // short string moves its characters.
  for (std::size_t i = 0; i < text.size(); ++i) {
    entries[i].compression = PNG_TEXT_COMPRESSION_NONE;
    entries[i].key = keys[i].data();
    entries[i].text = values[i].data();
    entries[i].text_length = values[i].size();
  }
  // One pointer per row into the canvas, 3 bytes a pixel: at width 100, row 2 starts at byte 600.
  // libpng's type is not const, but writing only reads the rows.
  std::vector<png_bytep> rows(static_cast<std::size_t>(c.height));
  for (int y = 0; y < c.height; ++y)
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(&c.px[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) * 3]);

  output_file out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  std::FILE* stream = out.stream();
  if (!stream) return fail_system(cmd, "cannot write " + out_path, errno);
  png_failure failure;
  // The vectors above belong to this function and not to encode, so a longjmp skips none of their
  // destructors.
  if (!encode(stream, c, entries.data(), static_cast<int>(entries.size()), rows.data(), failure))
    return fail(cmd, status::file_error, "cannot write " + out_path + ": " + failure.message);
  // Reached only after a complete encode; the earlier returns leave the output uncommitted.
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return std::nullopt;
}

}  // namespace gridrec::picture
