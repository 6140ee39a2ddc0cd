// End-to-end tests of the pictures gridrec draws (png, diff --png, stats --png), read back with
// libpng: their text entries, title band, axes, colour bar, over and under marks, maps and
// cell sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gridrec_run.h"
#include "picture.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
namespace pic = gridrec::picture;
using gridrec_test::expect_one_error_line;
using gridrec_test::picture;
using gridrec_test::read_png;
using testsupport::record_of;
using testsupport::write_file;

// A frame is 1425 rows by 12 columns, 17100 values. Row r, column c, both counted from 0, sits at
// index r * 12 + c, while the pictures and comments number rows and columns from 1.
constexpr int rows = blend::geometry::rows, columns = blend::geometry::columns;
using blend::geometry::records_per_frame;
using blend::geometry::values_per_frame;
using blend::geometry::values_per_record;

// Colours are packed as 0xRRGGBB, the form picture::at returns, and are compared exactly, so a
// shade one step off counts as a different colour.
constexpr std::uint32_t white = 0xffffff, black = 0;
// The two ends of the default map: the lowest value on the scale takes viridis_low and the highest
// takes viridis_high.
constexpr std::uint32_t viridis_low = 0x440154, viridis_high = 0xfde725;
constexpr std::uint32_t rdbu_middle = 0xf7f7f7;

using frame = std::vector<std::int16_t>;  // row-major, 17100 values

// Builds the bytes of a data file by cutting each frame into consecutive runs of values_per_record
// and wrapping each run with record_of. Every frame must hold values_per_frame values, because the
// iterator arithmetic does not check its length.
std::string file_of(const std::vector<frame>& frames) {
  std::string out;
  for (const frame& f : frames)
    for (int j = 0; j < records_per_frame; ++j)
      out += record_of(frame(f.begin() + j * values_per_record, f.begin() + (j + 1) * values_per_record));
  return out;
}

// value = first + step * (index in the frame): a frame from `first` to first + 17099 * step.
frame ramp(int first, int step = 1) {
  // The narrowing cast keeps the value only while first + 17099 * step fits 16 bits. ramp(50) ends
  // at 17149, which fits, whereas a step of 2 from 0 would end at 34198, which does not.
  frame v(values_per_frame);
  for (int i = 0; i < values_per_frame; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(first + step * i);
  return v;
}

// 0 and 100 in a checkerboard, 0 at row 1, column 1.
frame checkerboard() {
  frame v(values_per_frame);
  // The parity of r + c decides the value, so neighbours to the right and below always differ. The
  // last cell has r = 1424 and c = 11, sum 1435, odd, and holds 100.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) v[static_cast<std::size_t>(r * columns + c)] = static_cast<std::int16_t>((r + c) % 2 ? 100 : 0);
  return v;
}

// Anything but pure white counts, however faint. A white pixel drawn on purpose, such as the top
// of the gray map, is not ink.
bool ink(const picture& p, std::int64_t x, std::int64_t y) { return p.at(x, y) != white; }

// Pixels that are not white in the rectangle [x0, x1) x [y0, y1); wide enough for both the
// layout's ints and the picture's unsigned width.
std::size_t ink_in(const picture& p, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  // The right and bottom edges are excluded. A rectangle with x1 <= x0 or y1 <= y0 counts 0, so a
  // check for no ink passes on an empty rectangle without looking at a pixel.
  std::size_t n = 0;
  for (std::int64_t y = y0; y < y1; ++y)
    for (std::int64_t x = x0; x < x1; ++x) n += ink(p, x, y);
  return n;
}

// The layout of a png picture (two title lines) or a diff picture (four).
pic::frame_layout layout(int title_lines, pic::cell_size cell = {}) {
  // The tests compare a picture's height with this layout exactly, but treat its width only as a
  // lower bound.
  return pic::layout_for(cell, title_lines, 0);
}

// Shared fixture: SetUp writes small input files into dir, and the tests run gridrec there and
// measure the pictures it leaves. GoogleTest builds a new fixture object for each test, so the
// inputs are written anew every time.
class pictures : public ::testing::Test {
 protected:
  fs::path dir = testsupport::make_test_dir("gridrec_pictures");

  void SetUp() override {
    write_file(dir / "r.dat", file_of({ramp(0)}));  // 0 .. 17099
    frame b = ramp(0);
    b[0] = 300;            // A - B = -300 at row 1, column 1
    // The last value drops from 17099 to 16979, so A - B is +120 there. Together with the -300 in
    // the first cell this gives an asymmetric range, which shows whether the difference scale is
    // made symmetric about 0.
    b[values_per_frame - 1] -= 120;  // +120 at row 1425, column 12
    write_file(dir / "b.dat", file_of({b}));
    write_file(dir / "check.dat", file_of({checkerboard()}));
    // The middle frame has step 0, so its 17100 values are all -3000 and its min, mean and max
    // coincide. The statistics plot relies on that, and the starts -100 and 50 tell the outer
    // frames apart.
    write_file(dir / "two.dat", file_of({ramp(-100, 1), ramp(-3000, 0), ramp(50, 1)}));
  }
  testsupport::run_result run(const std::vector<std::string>& args, testsupport::run_options o = {}) {
    // Replaces whatever limit the caller passed; the caller's other options, such as stdin_file,
    // are kept.
    o.timeout_seconds = 120;
    return gridrec_test::gridrec(args, dir, o);
  }
  // Runs a command that draws a picture and reads the picture back.
  void draw(const std::vector<std::string>& args, picture& p) {
    // The assertions here return only from draw, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // otherwise they would go on to read pixels from a picture that was never loaded.
    const auto r = run(args);
    ASSERT_EQ(r.exit_status, args[0] == "diff" ? 1 : 0) << r.err;  // diff: the files differ
    // The output name is found by position: index 3 in stats F --png OUT, index 4 for the other
    // two commands. Further options must therefore come after the output name in args.
    const std::string out = args[0] == "stats" ? args[3] : args[4];  // png F --frame N OUT, diff A B --png OUT
    ASSERT_TRUE(read_png(dir / out, p)) << out;
  }
};

// Each case lists just the entries it is about; entries left out are not checked. The diff case
// has values from -300 to 120, and the larger magnitude, 300, sets both ends of its scale.
TEST_F(pictures, carry_text_entries_naming_source_frame_scale_and_map) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {{"png", "r.dat", "--frame", "1", "p.png"},
       {{"Title", "r.dat, frame 1"}, {"Source file", "r.dat"}, {"Frame", "1"}, {"Variable", "kap"},
        {"Values", "0 to 17099"}, {"Scale", "0 to 17099, viridis"}}},
      {{"png", "two.dat", "--frame", "3", "p.png", "--min", "100", "--max", "200", "--cmap", "gray"},
       {{"Source file", "two.dat"}, {"Frame", "3"}, {"Values", "50 to 17149"}, {"Scale", "100 to 200, gray"}}},
      // RdBu centres a scale of its own on 0.
      {{"png", "r.dat", "--frame", "1", "p.png", "--cmap", "RdBu"}, {{"Scale", "-17099 to 17099, RdBu"}}},
      {{"png", "r.dat", "--frame", "1", "p.png", "--cmap", "cividis"}, {{"Scale", "0 to 17099, cividis"}}},
      {{"diff", "r.dat", "b.dat", "--png", "d.png", "--frame", "1"},
       {{"Title", "A - B, frame 1"}, {"Source file A", "r.dat"}, {"Source file B", "b.dat"},
        {"Variable", "A - B"}, {"Values", "-300 to 120"}, {"Scale", "-300 to 300, RdBu"}}},
      {{"stats", "two.dat", "--png", "s.png"},
       {{"Title", "min, mean and max of two.dat by frame"}, {"Source file", "two.dat"}, {"Frames", "1 to 3"}}},
  };
  for (const auto& c : cases) {
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(c.args, p));
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves
    // whatever follows "gridrec " free.
    EXPECT_EQ(p.text("Software").rfind("gridrec ", 0), 0u) << p.text("Software");
    for (const auto& [key, value] : c.entries) EXPECT_EQ(p.text(key), value) << c.args[0] << " " << key;
  }
}

TEST_F(pictures, have_a_title_band_above_the_axes_and_the_grid) {
  const struct {
    std::vector<std::string> args;
    int title_lines;
  } cases[] = {
      {{"png", "r.dat", "--frame", "1", "p.png"}, 2},
      {{"diff", "r.dat", "b.dat", "--png", "d.png", "--frame", "1"}, 4},
  };
  for (const auto& c : cases) {
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(c.args, p));
    const pic::frame_layout l = layout(c.title_lines);
    // This has to hold before any position is taken from the layout: a wrong number of title lines
    // would shift every row checked below.
    ASSERT_EQ(p.height, static_cast<std::uint32_t>(l.height)) << c.args[0];
    ASSERT_GE(p.width, static_cast<std::uint32_t>(l.width));
    // Every title line holds text, and the band ends with a white gap before the column numbers.
    for (int i = 0; i < c.title_lines; ++i) {
      // Title line i occupies text_height rows from here; the remaining rows up to line_pitch must
      // stay white, so text that hangs below its line fails the second check.
      const int top = pic::margin + i * pic::line_pitch;
      EXPECT_GT(ink_in(p, 0, top, p.width, top + pic::text_height), 20u) << c.args[0] << " line " << i;
      EXPECT_EQ(ink_in(p, 0, top + pic::text_height, p.width, top + pic::line_pitch), 0u) << i;
    }
    EXPECT_EQ(ink_in(p, 0, 0, p.width, pic::margin), 0u);
    const int band_end = pic::margin + c.title_lines * pic::line_pitch;
    EXPECT_EQ(ink_in(p, 0, band_end, p.width, band_end + 4), 0u);
    // The axes: ticks at rows 1 and 1425 and columns 1 and 12, with numbers beside them.
    const int gl = l.grid_left, gt = l.grid_top, cw = l.cell.w, ch = l.cell.h;
    // The far end of the tick is tick_length pixels beyond the column next to the grid. Ticks
    // point at the middle of a cell: with cells 2 pixels high, row 1425 is centred at gt + 1424 *
    // 2 + 1 = gt + 2849.
    EXPECT_EQ(p.at(gl - 1 - pic::tick_length, gt + ch / 2), black);
    EXPECT_EQ(p.at(gl - 1 - pic::tick_length, gt + (rows - 1) * ch + ch / 2), black);
    // The window reaches 7 rows past the last cell on both sides because a number is taller than a
    // small cell, and it stops 2 pixels short of the tick so that the tick itself is not counted
    // as text.
    EXPECT_GT(ink_in(p, pic::margin, gt + (rows - 1) * ch - 7, gl - 1 - pic::tick_length - 2, gt + rows * ch + 7), 30u);
    EXPECT_EQ(p.at(gl + cw / 2, gt - 1 - pic::tick_length), black);
    EXPECT_EQ(p.at(gl + (columns - 1) * cw + cw / 2, gt - 1 - pic::tick_length), black);
    EXPECT_GT(ink_in(p, gl - 8, band_end + 4, gl + columns * cw + 12, gt - 1 - pic::tick_length), 30u);
  }
}

// Each run of rows in the value-label column that holds ink: [first, last] and its pixels.
struct band {
  // Both ends are inclusive, so a band is last - first + 1 rows high. Its pixels are the rows
  // joined from top to bottom, '#' for ink and '.' for white.
  int first, last;
  std::string pixels;
};
// Finds labels without reading their text, by splitting the column at blank rows. Two labels that
// touch or overlap merge into one band, which lowers the count the caller compares.
std::vector<band> label_bands(const picture& p, const pic::frame_layout& l) {
  std::vector<band> bands;
  // The 10 extra rows at each end take in the end labels, which are centred on the bar's first and
  // last rows and so stick out beyond it.
  for (int y = l.bar_top - 10; y < l.bar_top + l.bar_height + 10; ++y) {
    std::string line;
    bool any = false;
    // Stopping 2 pixels before the bar title keeps that upright text out; its ink would otherwise
    // join separate labels into one band.
    for (int x = l.label_left; x < l.bar_title_left - 2; ++x) {
      line += ink(p, x, y) ? '#' : '.';
      any = any || ink(p, x, y);
    }
    if (!any) continue;
    // The row directly follows the previous band, so it extends that band. Every row adds the same
    // number of characters, so equal text at the same x gives equal strings wherever it stands
    // along the bar.
    if (!bands.empty() && bands.back().last + 1 == y) {
      bands.back().last = y;
      bands.back().pixels += line;
    } else {
      bands.push_back({y, y, line});
    }
  }
  return bands;
}

// A middle label appears only if a whole number lies strictly between the ends: 0 to 2 has 1,
// while 7 to 8 and 6 to 7 have none and show two labels. For 0 to 17099 the middle 8549.5 is shown
// as 8549.
TEST_F(pictures, the_bars_labels_are_distinct_values_on_their_own_rows) {
  write_file(dir / "flat.dat", file_of({frame(values_per_frame, 7)}));
  const struct {
    std::vector<std::string> args;
    std::size_t labels;
  } cases[] = {
      {{"r.dat"}, 3},                              // 17099, 8549, 0
      {{"r.dat", "--min", "0", "--max", "2"}, 3},  // the narrowest scale with a middle
      {{"flat.dat"}, 2},                           // every value 7: the scale is 7 to 8
      {{"flat.dat", "--min", "6", "--max", "7"}, 2},
      {{"r.dat", "--cmap", "RdBu"}, 3},            // 17099, 0, -17099
  };
  const pic::frame_layout l = layout(2);
  for (const auto& c : cases) {
    std::vector<std::string> args{"png", c.args[0], "--frame", "1", "o.png"};
    // The first entry of c.args is the input file, already placed above; the rest are options and
    // go after the output name.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(args, p));
    const auto bands = label_bands(p, l);
    ASSERT_EQ(bands.size(), c.labels) << c.args.size();
    // Centred on the bar's top and bottom rows, each one line of text, all different.
    EXPECT_EQ(bands.front().first, l.bar_top - pic::text_height / 2);
    // The last label is centred on the bar's bottom row, bar_top + bar_height - 1. With a text
    // height of 7 it would start 3 rows above that row and end 3 rows below it. The check needs
    // digits that reach the last row of their text line.
    EXPECT_EQ(bands.back().last, l.bar_top + l.bar_height - 1 - pic::text_height / 2 + pic::text_height - 1);
    std::set<std::string> seen;
    for (const band& b : bands) {
      EXPECT_LE(b.last - b.first + 1, pic::text_height);
      seen.insert(b.pixels);
    }
    // The set drops duplicates, so a label drawn twice at different heights makes it smaller than
    // the list of bands.
    EXPECT_EQ(seen.size(), bands.size());
  }
}

// The frame runs from 0 to 17099. A limit equal to the extreme value clips nothing and must draw
// no mark; 17000 clips the top and 5 clips the bottom, each independently of the other.
TEST_F(pictures, over_and_under_marks_show_exactly_when_the_scale_clips_the_frame) {
  const struct {
    std::vector<std::string> options;
    bool over, under;
  } cases[] = {
      {{}, false, false},
      {{"--min", "0", "--max", "17099"}, false, false},  // the scale holds every value
      {{"--max", "17000"}, true, false},
      {{"--min", "5"}, false, true},
      {{"--min", "5", "--max", "17000"}, true, true},
      {{"--min", "-50", "--max", "20000"}, false, false},
  };
  const pic::frame_layout l = layout(2);
  // The over mark's box ends 4 rows above the bar and the under mark's begins 3 rows below the
  // bar's last row. The colour checks further down count from the same offsets.
  const int over_top = l.bar_top - 4 - pic::mark_height, under_top = l.bar_top + l.bar_height + 3;
  for (const auto& c : cases) {
    std::vector<std::string> args{"png", "r.dat", "--frame", "1", "o.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(args, p));
    const std::string what = c.options.empty() ? "no options" : c.options[0] + " " + c.options[1];
    // Both windows leave out the rows next to the bar, so ink bordering the bar itself is not
    // mistaken for a mark. The comparison works both ways: a missing mark and an unwanted one both
    // fail.
    EXPECT_EQ(ink_in(p, l.bar_left - 2, over_top, l.bar_left + pic::bar_width + 2, l.bar_top - 2) > 0, c.over) << what;
    EXPECT_EQ(ink_in(p, l.bar_left - 2, under_top + 2, l.bar_left + pic::bar_width + 2,
                     under_top + pic::mark_height + 2) > 0, c.under) << what;
    // Filled with the colours the clipped values take.
    const int middle = l.bar_left + pic::bar_width / 2;
    if (c.over) {
      // Sampled in the middle column, 3 rows into the mark from the side facing the bar, to reach
      // its filling and not its outline.
      EXPECT_EQ(p.at(middle, l.bar_top - 4 - 3), viridis_high) << what;
    }
    if (c.under) {
      EXPECT_EQ(p.at(middle, under_top + 3), viridis_low) << what;
    }
  }
}

TEST_F(pictures, cmap_sets_the_colours_of_bar_and_grid) {
  const pic::frame_layout l = layout(2);
  // The bar runs downwards from the highest value to the lowest, so its top row shows the map's
  // last colour and its bottom row the first.
  const int x = l.bar_left + pic::bar_width / 2, top = l.bar_top, bottom = l.bar_top + l.bar_height - 1;
  const int middle = l.bar_top + l.bar_height / 2;
  const struct {
    std::string cmap;
    std::uint32_t top, bottom;
  } cases[] = {
      {"", viridis_high, viridis_low},  // the default
      {"viridis", viridis_high, viridis_low},
      {"cividis", 0xfee838, 0x00224e},
      {"gray", 0xffffff, 0x000000},
      {"RdBu", 0x67001f, 0x053061},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"png", "r.dat", "--frame", "1", "o.png"};
    if (!c.cmap.empty()) args.insert(args.end(), {"--cmap", c.cmap});
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(args, p));
    EXPECT_EQ(p.at(x, top), c.top) << c.cmap;
    EXPECT_EQ(p.at(x, bottom), c.bottom) << c.cmap;
    if (c.cmap == "gray") {  // gray all the way, darker downwards
      // Samples every 97th row and compares it with the next sample, or with the bottom row when
      // the step would pass it. Equal neighbours are allowed, since a bar may have more rows than
      // there are grays.
      for (int y = top; y < bottom; y += 97) {
        const std::uint32_t v = p.at(x, y);
        EXPECT_EQ(v >> 16, v & 0xff) << y;
        EXPECT_EQ((v >> 8) & 0xff, v & 0xff) << y;
        EXPECT_GE(v & 0xff, p.at(x, y + 97 < bottom ? y + 97 : bottom) & 0xff);
      }
    }
    if (c.cmap == "RdBu") {
      // 0 in the bar's middle row and in the grid's first cell is the map's near white.
      EXPECT_EQ(p.at(x, middle), rdbu_middle);
      // The first cell of r.dat holds 0, and the RdBu scale is -17099 to 17099, so 0 falls exactly
      // halfway.
      EXPECT_EQ(p.at(l.grid_left, l.grid_top), rdbu_middle);
    }
  }
  const auto r = run({"png", "r.dat", "--frame", "1", "o.png", "--cmap", "jet"});
  EXPECT_EQ(r.exit_status, 2);
  expect_one_error_line(r, "png", "--cmap takes viridis, cividis, gray or RdBu, not 'jet'");
}

TEST_F(pictures, cell_sets_the_size_of_each_cell_and_refuses_absurd_sizes) {
  // An empty text means no --cell option, so the first case fixes the default at 2x2. 64x16 is the
  // largest size accepted and 1x1 the smallest.
  for (const auto& [text, cell] : {std::pair{std::string(), pic::cell_size{2, 2}}, std::pair{std::string("1x1"), pic::cell_size{1, 1}},
                                   std::pair{std::string("24x1"), pic::cell_size{24, 1}},
                                   std::pair{std::string("5x3"), pic::cell_size{5, 3}},
                                   std::pair{std::string("64x16"), pic::cell_size{64, 16}}}) {
    std::vector<std::string> args{"png", "check.dat", "--frame", "1", "o.png"};
    if (!text.empty()) args.insert(args.end(), {"--cell", text});
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(args, p));
    const pic::frame_layout l = layout(2, cell);
    ASSERT_EQ(p.height, static_cast<std::uint32_t>(l.height)) << text;
    EXPECT_EQ(p.height, static_cast<std::uint32_t>(l.grid_top + rows * cell.h + pic::margin)) << text;
    ASSERT_GE(p.width, static_cast<std::uint32_t>(l.grid_left + columns * cell.w)) << text;
    // Cell (1, 1) is low, its neighbours to the right and below are high: each cell is
    // exactly W x H pixels.
    const int x = l.grid_left, y = l.grid_top;
    // The first two checks take opposite corners of cell (1, 1), the next two the first pixel past
    // its right and lower edges. Together they catch a cell that is one pixel too small or too
    // large.
    EXPECT_EQ(p.at(x, y), viridis_low) << text;
    EXPECT_EQ(p.at(x + cell.w - 1, y + cell.h - 1), viridis_low) << text;
    EXPECT_EQ(p.at(x + cell.w, y), viridis_high) << text;
    EXPECT_EQ(p.at(x, y + cell.h), viridis_high) << text;
    // An error in cell size adds up over 11 columns and 1424 rows, so the far corner shows drift.
    // For 5x3 this is the pixel 55 right of and 4272 below the grid's origin.
    EXPECT_EQ(p.at(x + 11 * cell.w, y + 1424 * cell.h), viridis_high) << text;  // row 1425, column 12
  }
  // The accepted sizes above left this file behind; without removing it, the checks that a refused
  // size writes nothing would fail.
  fs::remove(dir / "o.png");
  // 65x1 and 1x17 are each one past a limit. The others test the form: a missing number, trailing
  // characters, signs, spaces and a capital X are refused, not skipped over.
  for (const std::string bad : {"0x2", "2x0", "65x1", "1x17", "100000x100000", "2", "x", "2x", "x2",
                                "2x2x", "-1x2", "2X2", " 2x2", "2x2 ", "+2x2"}) {
    for (const std::string command : {"png", "diff"}) {
      const auto r = command == "png" ? run({"png", "r.dat", "--frame", "1", "o.png", "--cell", bad})
                                      : run({"diff", "r.dat", "b.dat", "--png", "o.png", "--frame", "1", "--cell", bad});
      // Status 2 also separates a refused option from diff's status 1, which means that the files
      // differ.
      EXPECT_EQ(r.exit_status, 2) << bad;
      expect_one_error_line(r, command, "--cell takes WxH, W 1 to 64 and H 1 to 16 pixels, not '" + bad + "'", bad);
      EXPECT_FALSE(fs::exists(dir / "o.png")) << bad;
    }
  }
}

TEST_F(pictures, the_bar_title_reads_kap_for_a_file_and_a_minus_b_for_differences) {
  const struct {
    std::vector<std::string> args;
    int title_lines;
    std::string label;
  } cases[] = {
      {{"png", "r.dat", "--frame", "1", "p.png"}, 2, "kap"},
      {{"diff", "r.dat", "b.dat", "--png", "d.png", "--frame", "1"}, 4, "A - B"},
      {{"diff", "r.dat", "b.dat", "--png", "d.png", "--frame", "1", "--cmap", "viridis", "--cell", "4x1"}, 4, "A - B"},
  };
  for (const auto& c : cases) {
    picture p;
    ASSERT_NO_FATAL_FAILURE(draw(c.args, p));
    EXPECT_EQ(p.text("Variable"), c.label);
    // Only the last case has more than 7 arguments, and it is the one with --cell 4x1; the layout
    // must use the same cell size as the command.
    const pic::frame_layout l = layout(c.title_lines, c.args.size() > 7 ? pic::cell_size{4, 1} : pic::cell_size{});
    // The label reads upwards beside the bar, as long as its text and centred on the bar.
    int first = -1, last = -1;
    // The text is turned, so its height spans x and its width spans y. Scanning row by row, first
    // and last end up as the ends of the text along the bar, and gaps between letters do not
    // matter.
    for (int y = l.bar_top; y < l.bar_top + l.bar_height; ++y)
      if (ink_in(p, l.bar_title_left, y, l.bar_title_left + pic::text_height, y + 1)) {
        if (first < 0) first = y;
        last = y;
      }
    // Without this, a missing label would leave both at -1 and count as 1 pixel long in the next
    // check.
    ASSERT_GE(first, 0) << c.label;
    EXPECT_EQ(last - first + 1, pic::text_width(c.label)) << c.label;
    // Both midpoints are halved in whole numbers and may round differently, hence the tolerance of
    // 2 rows.
    EXPECT_NEAR((first + last) / 2, l.bar_top + l.bar_height / 2, 2) << c.label;
  }
  // --cmap and --cell belong to the picture.
  const auto r = run({"diff", "r.dat", "b.dat", "--cmap", "gray"});
  EXPECT_EQ(r.exit_status, 2);
  expect_one_error_line(r, "diff", "--cmap and --cell go with --png");
}

TEST_F(pictures, stats_plots_min_mean_and_max_as_three_lines_from_a_file_or_standard_input) {
  // The three lines are told apart by exact colour alone, so blended edge pixels are ignored when
  // counting.
  constexpr std::uint32_t max_colour = 0xd62728, mean_colour = 0x2ca02c, min_colour = 0x1f77b4;
  const auto r = run({"stats", "two.dat", "--png", "s.png", "--csv"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "frame,count,min,max,mean,std");  // the table still
  picture p;
  ASSERT_TRUE(read_png(dir / "s.png", p));
  EXPECT_EQ(p.width, 800u);
  EXPECT_EQ(p.height, 480u);
  // Frames 1 to 3: max -100+17099, -3000, 50+17099; min -100, -3000, 50. At each column the
  // max line lies above the mean line, which lies above the min line, except at frame 2,
  // where all three meet.
  std::size_t count[3] = {};
  // Index 0 is max, 1 mean and 2 min. Each entry keeps the topmost row where that colour occurs in
  // a column, and -1 means it does not occur there.
  int first_row[3][800];
  for (auto& row : first_row)
    for (int& v : row) v = -1;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int k = c == max_colour ? 0 : c == mean_colour ? 1 : c == min_colour ? 2 : -1;
      if (k < 0) continue;
      ++count[k];
      // Rows are scanned from the top, so the first hit is the highest pixel. A smaller row number
      // means a larger plotted value.
      if (first_row[k][x] < 0) first_row[k][x] = static_cast<int>(y);
    }
  for (const std::size_t n : count) EXPECT_GT(n, 200u);
  int ordered = 0;
  // Columns where one line hides another lack a colour and are skipped. Frame 1 plots max 16999,
  // mean 8449.5 and min -100, so the lines are far apart there and close up towards frame 2.
  for (int x = 0; x < 680; ++x)
    if (first_row[0][x] >= 0 && first_row[1][x] >= 0 && first_row[2][x] >= 0) {
      EXPECT_LE(first_row[0][x], first_row[1][x]) << x;
      EXPECT_LE(first_row[1][x], first_row[2][x]) << x;
      ordered += first_row[0][x] + 20 < first_row[2][x];
    }
  // Keeps the order checks from passing on too little: over 100 columns must show all three lines
  // with max more than 20 rows above min.
  EXPECT_GT(ordered, 100);

  // Standard input draws the same plot, named as such.
  testsupport::run_options o;
  o.stdin_file = dir / "two.dat";
  ASSERT_EQ(run({"stats", "-", "--png", "t.png"}, o).exit_status, 0);
  picture q;
  ASSERT_TRUE(read_png(dir / "t.png", q));
  EXPECT_EQ(q.text("Source file"), "standard input");
  ASSERT_EQ(q.rgb.size(), p.rgb.size());
  // The single title line names the source and so differs between the two pictures. The offset
  // skips the margin and that line, at 3 bytes a pixel; everything below must be identical byte
  // for byte.
  const std::size_t below_title = static_cast<std::size_t>(pic::margin + pic::line_pitch) * p.width * 3;
  ASSERT_LT(below_title, p.rgb.size());
  const auto skip = static_cast<std::ptrdiff_t>(below_title);  // inside the vector, so it fits
  // std::equal takes its length from the first range only, so the equal sizes asserted above keep
  // it from reading past the end of q.
  EXPECT_TRUE(std::equal(p.rgb.begin() + skip, p.rgb.end(), q.rgb.begin() + skip));

  write_file(dir / "empty.dat", "");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } errors[] = {
      {{"stats", "two.dat", "--png", "-"}, 2, "--png OUT.png"},
      {{"stats", "empty.dat", "--png", "e.png"}, 4, "empty.dat: holds no frame to plot"},
      {{"stats", "two.dat", "--png", "no/dir/e.png"}, 3, "cannot create no/dir/e.png"},
      {{"stats", "two.dat", "--png", "two.dat"}, 2, "the picture"},
  };
  // The statuses separate the causes: 2 for wrong arguments, including a picture named the same as
  // its input, 3 for an output that cannot be created, and 4 for input with no frame.
  for (const auto& e : errors) {
    const auto er = run(e.args);
    EXPECT_EQ(er.exit_status, e.status) << e.message;
    expect_one_error_line(er, "stats", e.message, e.message);
    // The statistics table must not appear either: a run that fails to draw prints nothing on
    // standard output.
    EXPECT_EQ(er.out, "") << e.message;
    EXPECT_FALSE(fs::exists(dir / "e.png"));
  }
}

}  // namespace
