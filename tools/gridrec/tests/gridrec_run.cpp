#include "gridrec_run.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <utility>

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

bool read_png(const std::filesystem::path& path, picture& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace gridrec_test
