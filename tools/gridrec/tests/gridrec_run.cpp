/*
 * Drives the gridrec binary for the tests and turns what it produces into checks. A test passes
 * arguments to the runner and hands the result to the error check; a written PNG is decoded into a
 * picture, which can be queried or compared with another. Decoding opens the same path twice, once
 * for the text entries and once for the pixels, because libpng's simplified image interface does
 * not hand out text. A picture is usable only after read_png has returned true, since a failure
 * can leave it partly filled.
 */
#include "gridrec_run.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <utility>

#include "picture.h"

namespace gridrec_test {

testsupport::run_result gridrec(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                testsupport::run_options o) {
  o.program = GRIDREC_BINARY;
  o.args = args;
  o.cwd = dir;
  return testsupport::run_program(o);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void expect_one_error_line(const testsupport::run_result& r, const std::string& command,
                           const std::string& part, const std::string& context) {
  const std::string where = context.empty() ? std::string() : context + ": ";
  if (!command.empty()) {
    EXPECT_EQ(r.err.rfind("gridrec " + command + ": ", 0), 0u) << where << r.err;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << where << r.err;
  EXPECT_TRUE(contains(r.err, part)) << where << "expected '" << part << "' in: " << r.err;
}

namespace {

// The tEXt entries ahead of the image data; false when libpng rejects the file. Nothing with a
// destructor lives between setjmp and libpng's longjmp.
bool read_text(std::FILE* f, std::vector<std::pair<std::string, std::string>>& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back to this point, so one branch cleans up after both
  // a failed allocation and a rejected file.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_textp text = nullptr;
  const int n = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < n; ++i) out.emplace_back(text[i].key, std::string(text[i].text, text[i].text_length));
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::string picture::text(const std::string& key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return "(none)";
}

bool read_png(const std::filesystem::path& path, picture& out) {
  out.entries.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool text_read = read_text(f, out.entries);
  std::fclose(f);
  if (!text_read) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  // The buffer size depends on the format, so the format is set first; RGB takes three bytes a
  // pixel, the packing that at() indexes.
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

bool same_below_title(const picture& a, const picture& b, int title_lines) {
  if (a.height != b.height || a.height == 0) return false;
  const int top = gridrec::picture::margin + title_lines * gridrec::picture::line_pitch;
  const std::uint32_t w = std::min(a.width, b.width);
  if (top < 0) return false;
  for (auto y = static_cast<std::uint32_t>(top); y < a.height; ++y) {
    // With widths 300 and 320, columns 0 to 299 must match and columns 300 to 319 of the wider
    // picture must be white.
    for (std::uint32_t x = 0; x < w; ++x)
      if (a.at(x, y) != b.at(x, y)) return false;
    for (const picture* p : {&a, &b})  // the wider one is blank beyond the other's edge
      for (std::uint32_t x = w; x < p->width; ++x)
        if (p->at(x, y) != 0xffffff) return false;
  }
  return true;
}

}  // namespace gridrec_test
