// gridrec png: one frame as a picture, with a colour bar and its value range.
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
#include "picture.h"
#include "record_walk.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "png";

constexpr const char* help_text =
    "usage: gridrec png FILE --frame F OUT.png [--min V] [--max V] [--big-endian]\n"
    "\n"
    "Draws frame F of FILE as a PNG picture, 416 x 1425 pixels: grid row i is pixel row i,\n"
    "each of the 12 columns is 24 pixels wide, and the values are coloured with the viridis\n"
    "map (dark blue for the lowest, yellow for the highest). On the right a colour bar shows\n"
    "the scale with its top, middle and bottom values (a frame of one value v: the scale\n"
    "v to v+1, labelled at its two ends).\n"
    "\n"
    "  --frame F        the frame, 1 or more (required)\n"
    "  --min V          the value drawn darkest (default: the frame's smallest value)\n"
    "  --max V          the value drawn brightest (default: the frame's largest value);\n"
    "                   V is -32768 to 32767, values outside [min, max] take the end colours;\n"
    "                   a range that holds none of the frame's values is refused (status 2)\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 FILE could not be read or OUT.png not written;\n"
    "4 FILE does not hold the frame (too few records, a broken framing, a short record), or is\n"
    "a netCDF or HDF5 file.\n"
    "1 to 3 stray bytes after the last record are ignored with a note on standard error.\n"
    "A pipe or device as FILE is read up to 1 GiB (then status 3).\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

using namespace picture;

// Colour index 0..255 of v on the scale [lo, hi], rounded to nearest; hi > lo.
int colour_index(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  v = std::clamp(v, lo, hi);
  const std::int64_t range = hi - lo;
  return static_cast<int>(((v - lo) * 255 * 2 + range) / (2 * range));
}

void draw(canvas& c, const std::vector<std::int16_t>& values, std::int64_t lo, std::int64_t hi) {
  // The bar runs from hi at the top to lo at the bottom; pixel row y stands for the value
  // that lies y / (height - 1) of the way down.
  const int last = height - 1;
  draw_grid_and_bar(
      c, [&](int i, int col) { return viridis[colour_index(values[i * grid_columns + col], lo, hi)]; },
      [&](int y) { return viridis[255 - (y * 255 * 2 + last) / (2 * last)]; });
  draw_label(c, label_left, 0, hi);
  draw_label(c, label_left, height - label_height, lo);
  // A scale one step wide (a flat frame) has no value of its own in the middle: the middle
  // label would repeat an end's and sit on top of it.
  if (hi - lo < 2) {
    draw_ticks(c, {0, last});
    return;
  }
  const std::int64_t mid = lo + (hi - lo) / 2;
  const int mid_y = static_cast<int>((hi - mid) * last / (hi - lo));
  draw_label(c, label_left, std::clamp(mid_y - label_height / 2, label_height + 4,
                                       last - 2 * label_height - 4), mid);
  draw_ticks(c, {0, mid_y, last});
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

  if (out_path == "-") return refuse_stdout(cmd, "OUT.png");
  if (auto refused = refuse_input_as_output(cmd, out_path, {in_path}, "the picture")) return *refused;
  int code = 0;
  auto file = open_records(cmd, in_path, code);
  if (!file) return code;
  const frame_values fv =
      read_frame(file->bytes(), order, static_cast<std::uint64_t>(*frame), 1, records_per_frame);
  if (!fv.error.empty()) return fail(cmd, status::bad_content, in_path + ": " + fv.error);
  note_stray_bytes(cmd, in_path, fv.stray);
  const auto [smallest, largest] = std::minmax_element(fv.values.begin(), fv.values.end());
  // A scale that holds none of the frame's values would draw one flat colour: surely a mistake.
  if ((lo && *lo > *largest) || (hi && *hi < *smallest))
    return fail_usage(cmd, "the range of --min and --max misses the values of frame " +
                               std::to_string(*frame) + " (" + std::to_string(*smallest) + " to " +
                               std::to_string(*largest) + ")");
  const std::int64_t low = lo.value_or(*smallest);
  std::int64_t high = hi.value_or(*largest);
  if (high <= low) high = low + 1;  // a flat frame still gets a scale

  canvas c;
  draw(c, fv.values, low, high);

  if (const std::optional<int> failed = write_png(cmd, c, out_path)) return *failed;
  return status::ok;
}

}  // namespace gridrec
