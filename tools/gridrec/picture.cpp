#include "picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>

#include "cli.h"
#include "output_file.h"

namespace gridrec::picture {

void draw_grid_and_bar(canvas& c, const std::function<rgb(int row, int col)>& cell,
                       const std::function<rgb(int y)>& bar) {
  for (int i = 0; i < grid_rows; ++i)
    for (int col = 0; col < grid_columns; ++col) {
      const rgb colour = cell(i, col);
      for (int x = 0; x < column_width; ++x) c.put(col * column_width + x, i, colour);
    }
  for (int y = 0; y < height; ++y) {
    const rgb colour = bar(y);
    for (int x = 0; x < bar_width; ++x) c.put(bar_left + x, y, colour);
  }
}

void draw_label(canvas& c, int x, int top, std::int64_t value) {
  for (char ch : std::to_string(value)) {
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

void draw_ticks(canvas& c, std::initializer_list<int> rows) {
  for (int y : rows)
    for (int x = 0; x < 5; ++x) c.put(bar_left + bar_width + x, y, {0, 0, 0});
}

std::optional<int> write_png(std::string_view cmd, const canvas& c, const std::string& out_path) {
  output_file out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  std::FILE* stream = out.stream();
  if (!stream) return fail_system(cmd, "cannot write " + out_path, errno);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  const bool written = png_image_write_to_stdio(&image, stream, 0, c.px.data(), 0, nullptr) != 0;
  const std::string message = image.message;
  png_image_free(&image);
  if (!written) return fail(cmd, status::file_error, "cannot write " + out_path + ": " + message);
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return std::nullopt;
}

}  // namespace gridrec::picture
