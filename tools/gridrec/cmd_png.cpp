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
#include "command.h"
#include "analysis_input.h"
#include "frame_reader.h"
#include "grid_layout.h"
#include "picture.h"
#include "record_walk.h"

namespace gridrec {

namespace {

// Draws one frame of a record file as a PNG with a colour bar. Control runs straight through run:
// options and output path are checked first, then the frame is read, its extremes settle the
// colour scale, and the finished picture is written with text entries describing it. The scale
// depends on both the options and the data, so part of the check on --min and --max has to wait
// until the frame is in memory. Each helper reports failure through a status that run returns at
// once.
constexpr std::string_view cmd = "png";

constexpr const char* help_text =
    "usage: gridrec png FILE --frame F OUT.png [--min V] [--max V] [--cmap NAME] [--cell WxH]\n"
    "                   [--big-endian]\n"
    "\n"
    "Draws frame F of FILE as a PNG picture: a title band (the file, the frame, and the frame's\n"
    "smallest and largest values), the grid of 1425 rows and 12 columns with row numbers on its\n"
    "left and column numbers above it, and on the right a colour bar labelled kap, with its top,\n"
    "middle and bottom values (a frame of one value v: the scale v to v+1, labelled at its two\n"
    "ends). When --min or --max cut off values of the frame, a triangle in the end colour above\n"
    "or below the bar says so. The PNG file carries text entries: Title, Software, Source file,\n"
    "Frame, Variable, Values (the frame's range) and Scale (the bar's range and map).\n"
    "\n"
    "  --frame F        the frame, 1 or more (required)\n"
    "  --min V          the value at the bar's bottom (default: the frame's smallest value)\n"
    "  --max V          the value at the bar's top (default: the frame's largest value);\n"
    "                   V is -32768 to 32767, values outside [min, max] take the end colours;\n"
    "                   a range that holds none of the frame's values is refused (status 2)\n"
    "  --cmap NAME      viridis (default: dark blue to yellow), cividis (blue to yellow, for\n"
    "                   colour-blind viewers), gray (black to white) or RdBu (blue through\n"
    "                   white to red, a scale centred on 0: without --min and --max it runs\n"
    "                   from -m to m, m the frame's largest magnitude)\n"
    "  --cell WxH       each grid cell W pixels wide and H high, W 1 to 64, H 1 to 16\n"
    "                   (default 2x2: square cells keep the grid's true shape, a strip 24 x\n"
    "                   2850 pixels, about 270 x 2934 in all; 1x1 halves its height, 8x1\n"
    "                   stretches the cells into bands)\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 FILE could not be read or OUT.png not written;\n"
    "4 FILE does not hold the frame (too few records, a broken framing, a short record), or is\n"
    "a netCDF or HDF5 file.\n"
    "1 to 3 stray bytes after the last record are ignored with a note on standard error.\n"
    "A pipe or device as FILE is read up to 1 GiB (then status 3).\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

using namespace picture;

// A row with true takes a value. Names looked up in run or in its option helpers must match these
// spellings.
constexpr option_spec options[] = {
      {"--frame", true}, {"--min", true}, {"--max", true}, {"--cmap", true}, {"--cell", true},
      {"--big-endian", false}};

// The picture is written only at the very end, so each earlier return leaves before write_png is
// called.
int run(const parsed_args& a) {
  if (a.positional.size() != 2) return fail_usage(cmd, "expected FILE and OUT.png");
  std::uint64_t frame = 0;
  if (const std::optional<int> bad = frame_option(cmd, a, true, frame)) return *bad;
  std::optional<std::int64_t> lo, hi;
  // One loop handles both limits by pairing each name with a pointer to its variable. An option
  // that was not given leaves its variable empty, which later means "take the frame's own value".
  for (const auto& [name, slot] : {std::pair{"--min", &lo}, std::pair{"--max", &hi}}) {
    if (auto v = a.value(name)) {
      *slot = parse_integer(*v, INT16_MIN, INT16_MAX);
      // An empty result here means the text was not a number in range, not that the option was
      // missing, because this point is reached only when a value was given.
      if (!*slot)
        return fail_usage(cmd, std::string(name) + " takes a number from -32768 to 32767, not '" + *v + "'");
    }
  }
  // Equal limits are refused as well, since they would leave the scale no extent. With only one
  // limit given, there is nothing to compare it with until the frame has been read.
  if (lo && hi && *lo >= *hi) return fail_usage(cmd, "--min must be below --max");
  cmap_id map = cmap_id::viridis;
  cell_size cell;
  if (const std::optional<int> bad = read_picture_options(cmd, a, map, cell)) return *bad;
  const recio::byte_order order = byte_order_option(a);
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];

  // Done before the input is opened, so a refused output path costs no reading.
  if (auto refused = output_option(cmd, out_path, "OUT.png", {in_path}, "the picture")) return *refused;
  int code = 0;
  auto file = open_records(cmd, in_path, code);
  if (!file) return code;
  // Asks for records 1 to 57, the whole frame, which gives 1425 x 12 = 17100 values. A non-empty
  // error means the values must not be used.
  const frame_values fv =
      read_frame(file->bytes(), order, frame, 1, records_per_frame);
  if (!fv.error.empty()) return fail(cmd, status::bad_content, in_path + ": " + fv.error);
  note_stray_bytes(cmd, in_path, fv.stray);
  // These are iterators into fv.values, dereferenced down to the last text entry, so fv.values
  // must not be changed or moved from before then.
  const auto [smallest, largest] = std::minmax_element(fv.values.begin(), fv.values.end());
  // A scale that holds none of the frame's values would draw one flat colour: surely a mistake.
  if ((lo && *lo > *largest) || (hi && *hi < *smallest))
    return fail_usage(cmd, "the range of --min and --max misses the values of frame " +
                               std::to_string(frame) + " (" + std::to_string(*smallest) + " to " +
                               std::to_string(*largest) + ")");
  // The limits are held in 64 bits because the steps below can take them past the 16-bit range of
  // the values.
  std::int64_t low = lo.value_or(*smallest), high = hi.value_or(*largest);
  // A frame from -300 to 120 gets the scale -300 to 300, so that 0 falls on the middle colour. A
  // single given limit turns the centring off, and the other end then comes from the frame.
  if (map == cmap_id::rdbu && !lo && !hi) {  // centred on 0
    // Widened before the sign change: the negative of -32768 is 32768, which 16 bits cannot hold.
    high = std::max<std::int64_t>(-static_cast<std::int64_t>(*smallest), *largest);
    low = -high;
  }
  // Only equality can occur here, as the checks above have ruled out crossed limits. Besides a
  // flat frame it covers --min set to the frame's largest value: a frame from 10 to 50 with --min
  // 50 gets the scale 50 to 51. An all-zero frame under RdBu gets 0 to 1.
  if (high <= low) high = low + 1;  // a flat frame still gets a scale

  const std::string name = shown_name(in_path);
  const std::string frame_text_shown = std::to_string(frame);
  frame_picture f;
  // The drawn title uses the escaped name, while the text entries below take the name as
  // shown_name returned it.
  f.title = {escape_name(name) + ", frame " + frame_text_shown,
             "min " + std::to_string(*smallest) + ", max " + std::to_string(*largest)};
  f.bar_title = "kap";
  f.bar_lo = low;
  f.bar_hi = high;
  f.map = cmap_entries(map);
  // Compared with the final scale, so both stay false when the limits come from the frame. For
  // values from 5 to 90, --max 60 sets over and leaves under false.
  f.over = *largest > high;
  f.under = *smallest < low;
  const std::vector<int> values(fv.values.begin(), fv.values.end());
  // Both the layout and the drawing take f, so its titles, limits and flags must all be set before
  // this line.
  const canvas c = draw_frame(f, layout_of(f, cell), values);
  // Values records what the frame holds and Scale what the bar shows; they differ once a limit is
  // given, RdBu is centred or a flat frame is widened.
  const std::vector<text_entry> text = {
      {"Title", name + ", frame " + frame_text_shown},
      {"Software", software()},
      {"Source file", name},
      {"Frame", frame_text_shown},
      {"Variable", "kap"},
      {"Values", std::to_string(*smallest) + " to " + std::to_string(*largest)},
      {"Scale", std::to_string(low) + " to " + std::to_string(high) + ", " + std::string(cmap_name(map))},
  };
  if (const std::optional<int> failed = write_png(cmd, c, out_path, text)) return *failed;
  return status::ok;
}

}  // namespace

// Without .where this command gets that member's default, unlike import, which names the netCDF
// helper.
extern const command command_png = {
    .name = cmd,
    .summary =
        "  png FILE --frame F OUT.png [--min V --max V] [--cmap MAP] [--cell WxH]\n"
        "                      draw a frame as a picture\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
