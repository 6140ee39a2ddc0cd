// gridrec png: one frame as a picture, with a colour bar and its value range.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "colormap.h"
#include "commands.h"
#include "frame_reader.h"
#include "grid_layout.h"
#include "output_file.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "png";

constexpr const char* help_text =
    "usage: gridrec png FILE --frame F OUT.png [--min V] [--max V] [--big-endian]\n"
    "\n"
    "Draws frame F of FILE as a PNG picture, 416 x 1425 pixels: grid row i is pixel row i,\n"
    "each of the 12 columns is 24 pixels wide, and the values are coloured with the viridis\n"
    "map (dark blue for the lowest, yellow for the highest). On the right a colour bar shows\n"
    "the scale with its top, middle and bottom values.\n"
    "\n"
    "  --frame F        the frame, 1 or more (required)\n"
    "  --min V          the value drawn darkest (default: the frame's smallest value)\n"
    "  --max V          the value drawn brightest (default: the frame's largest value);\n"
    "                   V is -32768 to 32767, values outside [min, max] take the end colours\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 FILE could not be read or OUT.png not written;\n"
    "4 FILE does not hold the frame (too few records, a broken framing, a short record).\n";

// Picture layout, in pixels.
constexpr int column_width = 24;
constexpr int grid_width = grid_columns * column_width;  // 288
constexpr int gap = 16;
constexpr int bar_left = grid_width + gap;                // 304
constexpr int bar_width = 24;
constexpr int label_left = bar_left + bar_width + 8;      // 336
constexpr int glyph_scale = 2;
constexpr int glyph_advance = (glyph_width + 1) * glyph_scale;
constexpr int label_height = glyph_height * glyph_scale;
constexpr int picture_width = label_left + 6 * glyph_advance + 8;  // room for "-32768": 416
constexpr int picture_height = grid_rows;                          // 1425

struct canvas {
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(picture_width * picture_height * 3, 255);
  void put(int x, int y, rgb c) {
    if (x < 0 || y < 0 || x >= picture_width || y >= picture_height) return;
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * picture_width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
};

// Colour index 0..255 of v on the scale [lo, hi], rounded to nearest; hi > lo.
int colour_index(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  v = std::clamp(v, lo, hi);
  const std::int64_t range = hi - lo;
  return static_cast<int>(((v - lo) * 255 * 2 + range) / (2 * range));
}

void draw_label(canvas& c, int x, int top, std::int64_t value) {
  const std::string text = std::to_string(value);
  for (char ch : text) {
    const std::uint8_t* g = glyph(ch);
    for (int gy = 0; g && gy < glyph_height; ++gy)
      for (int gx = 0; gx < glyph_width; ++gx)
        if (g[gy] & (0x10 >> gx))
          for (int sy = 0; sy < glyph_scale; ++sy)
            for (int sx = 0; sx < glyph_scale; ++sx)
              c.put(x + gx * glyph_scale + sx, top + gy * glyph_scale + sy, {0, 0, 0});
    x += glyph_advance;
  }
}

void draw(canvas& c, const std::vector<std::int16_t>& values, std::int64_t lo, std::int64_t hi) {
  for (int i = 0; i < grid_rows; ++i)
    for (int col = 0; col < grid_columns; ++col) {
      const rgb colour = viridis[colour_index(values[i * grid_columns + col], lo, hi)];
      for (int x = 0; x < column_width; ++x) c.put(col * column_width + x, i, colour);
    }
  // The bar runs from hi at the top to lo at the bottom; pixel row y stands for the value
  // that lies y / (height - 1) of the way down.
  const int last = picture_height - 1;
  for (int y = 0; y <= last; ++y) {
    const rgb colour = viridis[255 - (y * 255 * 2 + last) / (2 * last)];
    for (int x = 0; x < bar_width; ++x) c.put(bar_left + x, y, colour);
  }
  const std::int64_t mid = lo + (hi - lo) / 2;
  const int mid_y = static_cast<int>((hi - mid) * last / (hi - lo));
  draw_label(c, label_left, 0, hi);
  draw_label(c, label_left, std::clamp(mid_y - label_height / 2, label_height + 4,
                                       last - 2 * label_height - 4), mid);
  draw_label(c, label_left, picture_height - label_height, lo);
  for (int y : {0, mid_y, last})  // ticks from the bar towards each label
    for (int x = 0; x < 5; ++x) c.put(bar_left + bar_width + x, y, {0, 0, 0});
}

}  // namespace

int run_png(std::span<char* const> args) {
  static constexpr option_spec spec[] = {
      {"--frame", true}, {"--min", true}, {"--max", true}, {"--big-endian", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected FILE and OUT.png");
  const auto frame_text = a.value("--frame");
  if (!frame_text) return fail_usage(cmd, "--frame F is required");
  const auto frame = parse_integer(*frame_text, 1, INT64_MAX / records_per_frame);
  if (!frame) return fail_usage(cmd, "--frame takes a number from 1 up, not '" + *frame_text + "'");
  std::optional<std::int64_t> lo, hi;
  for (const auto& [name, slot] : {std::pair{"--min", &lo}, std::pair{"--max", &hi}}) {
    if (auto v = a.value(name)) {
      *slot = parse_integer(*v, INT16_MIN, INT16_MAX);
      if (!*slot)
        return fail_usage(cmd, std::string(name) + " takes a number from -32768 to 32767, not '" + *v + "'");
    }
  }
  if (lo && hi && *lo >= *hi) return fail_usage(cmd, "--min must be below --max");
  const recio::byte_order order =
      a.has("--big-endian") ? recio::byte_order::big : recio::byte_order::native;
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];

  int code = 0;
  auto file = open_input(cmd, in_path, code);
  if (!file) return code;
  const frame_values fv =
      read_frame(file->bytes(), order, static_cast<std::uint64_t>(*frame), 1, records_per_frame);
  if (!fv.error.empty()) return fail(cmd, status::bad_content, in_path + ": " + fv.error);
  const auto [smallest, largest] = std::minmax_element(fv.values.begin(), fv.values.end());
  const std::int64_t low = lo.value_or(*smallest);
  std::int64_t high = hi.value_or(*largest);
  if (high <= low) high = low + 1;  // a flat frame still gets a scale

  canvas c;
  draw(c, fv.values, low, high);

  output_file out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  std::FILE* stream = out.stream();
  if (!stream) return fail_system(cmd, "cannot write " + out_path, errno);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture_width;
  image.height = picture_height;
  image.format = PNG_FORMAT_RGB;
  const bool written = png_image_write_to_stdio(&image, stream, 0, c.px.data(), 0, nullptr) != 0;
  const std::string message = image.message;
  png_image_free(&image);
  if (!written) return fail(cmd, status::file_error, "cannot write " + out_path + ": " + message);
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace gridrec
