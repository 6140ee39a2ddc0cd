// End-to-end tests of gridrec stats, series, and diff's tolerance, figures and picture, run as
// processes on record files whose values the tests choose.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gridrec_run.h"
#include "picture.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using gridrec_test::contains;
using gridrec_test::expect_one_error_line;
using gridrec_test::picture;
using gridrec_test::read_png;
using testsupport::read_file;
using testsupport::record_of;
using testsupport::write_file;

constexpr int rows = blend::geometry::rows, columns = blend::geometry::columns;
using blend::geometry::records_per_frame;
using blend::geometry::values_per_frame;  // 17100 values
using blend::geometry::values_per_record;

using frame = std::vector<std::int16_t>;  // row-major, 17100 values

// A record file of whole frames; `records_of_last` < 57 cuts the last frame short.
std::string file_of(const std::vector<frame>& frames, bool big = false, int records_of_last = records_per_frame) {
  std::string out;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const int records = f + 1 == frames.size() ? records_of_last : records_per_frame;
    for (int j = 0; j < records; ++j)
      out += record_of(frame(frames[f].begin() + j * values_per_record, frames[f].begin() + (j + 1) * values_per_record), big);
  }
  return out;
}

std::size_t cell(int row, int col) { return static_cast<std::size_t>((row - 1) * columns + col - 1); }

// Values spread over the whole 16-bit range, from a fixed seed.
frame noise(std::uint32_t seed) {
  frame v(values_per_frame);
  std::uint32_t x = seed;
  for (auto& e : v) {
    x = x * 1664525u + 1013904223u;
    e = static_cast<std::int16_t>(x >> 16);
  }
  return v;
}

// The figures of the tool, computed here another way: two passes in long double, printed
// with four decimals (the test values lie far from rounding ties).
std::string stats_row(std::uint64_t number, const std::vector<std::int16_t>& v) {
  long double sum = 0;
  for (auto x : v) sum += x;
  const long double mean = sum / v.size();
  long double dev = 0;
  for (auto x : v) dev += (x - mean) * (x - mean);
  char text[128];
  std::snprintf(text, sizeof text, "%llu,%zu,%d,%d,%.4Lf,%.4Lf", static_cast<unsigned long long>(number),
                v.size(), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                mean, std::sqrt(dev / v.size()));
  return text;
}

class analysis : public ::testing::Test {
 protected:
  fs::path dir = testsupport::make_test_dir("gridrec_analysis");

  // stdin_text goes through a pipe (at most 64 KiB); stdin_file is opened as the input.
  testsupport::run_result gridrec(const std::vector<std::string>& args,
                                  std::optional<std::string> stdin_text = std::nullopt,
                                  std::optional<std::string> stdin_file = std::nullopt) const {
    testsupport::run_options o;
    o.stdin_pipe = std::move(stdin_text);
    if (stdin_file) o.stdin_file = dir / *stdin_file;
    o.timeout_seconds = 60;
    return gridrec_test::gridrec(args, dir, std::move(o));
  }

  // A failure is one line on standard error naming the command, and nothing on standard output.
  void expect_error(const std::vector<std::string>& args, int status, const std::string& part) const {
    const auto r = gridrec(args);
    const std::string row = args[0] + " ... " + part;
    EXPECT_EQ(r.exit_status, status) << row << "\n" << r.err;
    EXPECT_EQ(r.out, "") << row;
    expect_one_error_line(r, args[0], part, row);
  }
};

// Frame 1 holds both extremes in equal numbers, frame 2 is constant, frame 3 noise, and the
// last frame only its first two records.
std::vector<frame> sample_frames() {
  frame extremes(values_per_frame);
  for (std::size_t i = 0; i < values_per_frame; ++i) extremes[i] = i % 2 ? INT16_MAX : INT16_MIN;
  return {extremes, frame(values_per_frame, -7), noise(11), noise(12)};
}

// --- stats --------------------------------------------------------------------------------------

TEST_F(analysis, stats_gives_exact_figures_per_frame_in_both_layouts_and_orders) {
  const auto frames = sample_frames();
  write_file(dir / "s.dat", file_of(frames, false, 2));
  write_file(dir / "s.be", file_of(frames, true, 2));

  // Half -32768 and half 32767: the mean is -0.5 and the deviation 32767.5, both exact.
  const std::string expected =
      "frame,count,min,max,mean,std\n"
      "1,17100,-32768,32767,-0.5000,32767.5000\n"
      "2,17100,-7,-7,-7.0000,0.0000\n" +
      stats_row(3, frames[2]) + "\n" +
      stats_row(4, std::vector<std::int16_t>(frames[3].begin(), frames[3].begin() + 2 * values_per_record)) + "\n";
  const auto csv = gridrec({"stats", "s.dat", "--csv"});
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out, expected);
  EXPECT_EQ(gridrec({"stats", "s.be", "--csv", "--big-endian"}).out, expected);

  // --frame gives the same row alone.
  const auto one = gridrec({"stats", "s.dat", "--csv", "--frame", "3"});
  EXPECT_EQ(one.exit_status, 0) << one.err;
  EXPECT_EQ(one.out, "frame,count,min,max,mean,std\n" + stats_row(3, frames[2]) + "\n");

  // The table: a header, then one right-aligned row per frame.
  const auto table = gridrec({"stats", "s.dat"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  const std::string head = " frame  count     min     max         mean         std\n";
  EXPECT_EQ(table.out.substr(0, 2 * head.size()),
            head + "     1  17100  -32768   32767      -0.5000  32767.5000\n");
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 5);
}

TEST_F(analysis, stats_and_series_read_standard_input_from_a_pipe_or_a_file) {
  const auto frames = sample_frames();
  const std::string bytes = file_of(frames);
  // A pipe takes at most 64 KiB before the program runs: the first frame and two records.
  const std::string piped = file_of({frames[0], frames[1]}, false, 2);
  ASSERT_LT(piped.size(), 65536u);
  write_file(dir / "s.dat", bytes);
  write_file(dir / "p.dat", piped);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stats", "--csv"}, {"series", "--row", "50", "--col", "5", "--csv"}}) {
    std::vector<std::string> with = args, from_stdin = args;
    with.insert(with.begin() + 1, "s.dat");
    from_stdin.insert(from_stdin.begin() + 1, "-");
    const auto want = gridrec(with);
    const auto got = gridrec(from_stdin, std::nullopt, "s.dat");
    EXPECT_EQ(got.exit_status, 0) << args[0] << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << args[0];
    EXPECT_NE(got.out.find("\n4,"), std::string::npos) << args[0] << ": all four frames\n" << got.out;

    with[1] = "p.dat";
    const auto pipe_want = gridrec(with);
    const auto pipe_got = gridrec(from_stdin, piped);
    EXPECT_EQ(pipe_got.exit_status, 0) << args[0] << ": " << pipe_got.err;
    EXPECT_EQ(pipe_got.out, pipe_want.out) << args[0];
    EXPECT_NE(pipe_got.out.find("\n2,"), std::string::npos) << args[0] << ": two frames\n" << pipe_got.out;
  }
  // A broken stream is named as standard input.
  const auto cut = gridrec({"stats", "-"}, piped.substr(0, piped.size() - 3));
  EXPECT_EQ(cut.exit_status, 4);
  EXPECT_EQ(cut.err.rfind("gridrec stats: standard input: the framing breaks", 0), 0u) << cut.err;
}

// --- series -------------------------------------------------------------------------------------

TEST_F(analysis, series_follows_one_cell_through_every_frame) {
  auto frames = sample_frames();
  frames[1][cell(rows, columns)] = INT16_MAX;  // the last cell of a frame
  frames[2][cell(rows, columns)] = INT16_MIN;
  write_file(dir / "s.dat", file_of(frames, false, 2));
  write_file(dir / "s.be", file_of(frames, true, 2));

  struct series_case {
    int row, col;
    int frames;  // frames that hold the cell: the cut last frame holds only rows 1 to 50
  };
  const series_case cases[] = {
      // row  col  frames
      {1,     1,   4},   // the first value of a frame
      {50,    12,  4},   // the last value of the cut frame's records
      {51,    1,   3},   // beyond them
      {700,   7,   3},
      {1425,  12,  3},
  };
  for (const auto& c : cases) {
    std::string expected = "frame,value\n";
    for (int f = 0; f < c.frames; ++f)
      expected += std::to_string(f + 1) + "," + std::to_string(frames[static_cast<std::size_t>(f)][cell(c.row, c.col)]) + "\n";
    const std::string row = std::to_string(c.row), col = std::to_string(c.col);
    const auto r = gridrec({"series", "s.dat", "--row", row, "--col", col, "--csv"});
    EXPECT_EQ(r.exit_status, 0) << row << "," << col << ": " << r.err;
    EXPECT_EQ(r.out, expected) << row << "," << col;
    EXPECT_EQ(gridrec({"series", "s.be", "--row=" + row, "--col=" + col, "--csv", "--big-endian"}).out,
              expected) << row << "," << col;
  }
  EXPECT_EQ(gridrec({"series", "s.dat", "--row", "1425", "--col", "12"}).out,
            "row 1425, column 12\n frame  value\n     1  32767\n     2  32767\n     3 -32768\n");
}

// --- diff ---------------------------------------------------------------------------------------

TEST_F(analysis, diff_tolerance_decides_the_status_and_the_summary_gives_the_figures) {
  const std::vector<frame> base{noise(1), noise(2)};
  std::vector<frame> other = base;
  const std::pair<std::size_t, int> changes[] = {  // cell of frame 2, change
      {cell(3, 4), +3}, {cell(1000, 12), -5}, {cell(1425, 1), +5}, {cell(10, 10), -1}};
  for (const auto& [at, by] : changes) {
    other[1][at] = static_cast<std::int16_t>(std::clamp(other[1][at] + by, -32768, 32767));
    ASSERT_EQ(other[1][at] - base[1][at], by) << at;  // no clamping in the chosen cells
  }
  write_file(dir / "a.dat", file_of(base));
  write_file(dir / "b.dat", file_of(other));
  // b - a is +3, -5, +5, -1, so a - b at the first largest (row 1000) is +5.
  const std::string a1000 = std::to_string(base[1][cell(1000, 12)]);
  const std::string b1000 = std::to_string(other[1][cell(1000, 12)]);
  char rms[32];
  std::snprintf(rms, sizeof rms, "%.4Lf", std::sqrt((9.0L + 25 + 25 + 1) / (2 * values_per_frame)));

  struct tolerance_case {
    std::string tolerance;
    int status;
    std::string over;
  };
  const tolerance_case cases[] = {
      // tolerance  status  over line
      {"0",         1,      "values over tolerance 0: 4\n"},
      {"4",         1,      "values over tolerance 4: 2\n"},
      {"5",         0,      "values over tolerance 5: 0\n"},
      {"65535",     0,      "values over tolerance 65535: 0\n"},
  };
  for (const auto& c : cases) {
    const auto r = gridrec({"diff", "a.dat", "b.dat", "--tolerance", c.tolerance});
    EXPECT_EQ(r.exit_status, c.status) << c.tolerance << ": " << r.err;
    const std::string summary = "differing records: 3 of 114\ndiffering values: 4 of 34200\n"
                                "largest difference: 5 at frame 2, row 1000, column 12 (" +
                                a1000 + " vs " + b1000 + ")\nrms difference: " + rms + "\n" + c.over;
    EXPECT_TRUE(contains(r.out, summary)) << c.tolerance << "\n" << r.out;
    // The last line says why a run passes; a failing one ends with the count.
    const std::string last = c.status == 0 ? "within tolerance " + c.tolerance + "\n" : c.over;
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last) << c.tolerance;
  }
  // Only the differences over the tolerance are listed.
  const auto listed = gridrec({"diff", "a.dat", "b.dat", "--tolerance", "4"});
  EXPECT_EQ(listed.out.substr(0, listed.out.find("differing records")),
            "frame 2, row 1000, column 12: " + a1000 + " vs " + b1000 + "\nframe 2, row 1425, column 1: " +
                std::to_string(base[1][cell(1425, 1)]) + " vs " + std::to_string(other[1][cell(1425, 1)]) + "\n");

  // Standard input can stand for either file.
  const auto piped = gridrec({"diff", "-", "b.dat", "--tolerance", "4"}, std::nullopt, "a.dat");
  EXPECT_EQ(piped.exit_status, 1) << piped.err;
  EXPECT_EQ(piped.out, listed.out);
  const auto same = gridrec({"diff", "a.dat", "-"}, std::nullopt, "a.dat");
  EXPECT_EQ(same.exit_status, 0) << same.err;
  EXPECT_EQ(same.out, "differing records: 0 of 114\ndiffering values: 0 of 34200\nlargest difference: 0\n"
                      "rms difference: 0.0000\nvalues over tolerance 0: 0\nidentical\n");
}

TEST_F(analysis, diff_measures_the_extreme_difference_and_structural_differences_fail_any_tolerance) {
  frame low(values_per_frame, 0), high(values_per_frame, 0);
  low[cell(1, 1)] = INT16_MIN;
  high[cell(1, 1)] = INT16_MAX;
  write_file(dir / "low.dat", file_of({low}));
  write_file(dir / "high.be", file_of({high}, true));
  write_file(dir / "fewer.dat", file_of({low}, false, 56));
  char rms[32];
  std::snprintf(rms, sizeof rms, "%.4Lf", 65535.0L / std::sqrt(static_cast<long double>(values_per_frame)));

  const auto r = gridrec({"diff", "high.be", "low.dat", "--big-endian-a", "--tolerance", "65534"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "largest difference: 65535 at frame 1, row 1, column 1 (32767 vs -32768)\n"
                              "rms difference: " + std::string(rms) + "\nvalues over tolerance 65534: 1\n"))
      << r.out;
  EXPECT_EQ(gridrec({"diff", "high.be", "low.dat", "--big-endian-a", "--tolerance", "65535"}).exit_status, 0);
  // A record missing from one file is never within a tolerance.
  const auto fewer = gridrec({"diff", "low.dat", "fewer.dat", "--tolerance", "65535"});
  EXPECT_EQ(fewer.exit_status, 1);
  EXPECT_TRUE(contains(fewer.out, "records: low.dat has 57, fewer.dat has 56\n")) << fewer.out;
}

// --- diff --png ---------------------------------------------------------------------------------

TEST_F(analysis, diff_png_draws_a_frames_differences_on_a_symmetric_diverging_scale) {
  const frame a = noise(5);
  frame b = a;
  // Frame 2 of A - B: +1000 at row 10, column 2, and -400 at row 1425, column 12; the scale
  // runs from -1000 to 1000, so -400 is a light blue, not the blue end.
  b[cell(10, 2)] = static_cast<std::int16_t>(a[cell(10, 2)] - 1000);
  b[cell(1425, 12)] = static_cast<std::int16_t>(a[cell(1425, 12)] + 400);
  b[cell(700, 6)] = static_cast<std::int16_t>(a[cell(700, 6)] + 1000);
  ASSERT_EQ(a[cell(10, 2)] - b[cell(10, 2)], 1000);
  ASSERT_EQ(a[cell(700, 6)] - b[cell(700, 6)], -1000);
  write_file(dir / "a.dat", file_of({a, a}));
  write_file(dir / "b.dat", file_of({a, b}));

  const auto r = gridrec({"diff", "a.dat", "b.dat", "--png", "d.png", "--frame", "2", "--max", "0"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "largest difference: 1000 at frame 2, row 10, column 2")) << r.out;
  picture p;
  ASSERT_TRUE(read_png(dir / "d.png", p));
  // Cell (i, c) of the default 2 x 2 pixel cells, below a title band of four lines.
  const gridrec::picture::frame_layout l = gridrec::picture::layout_for({}, 4, 0);
  ASSERT_EQ(p.height, static_cast<png_uint_32>(l.height));
  const auto at_cell = [&](int i, int c) {
    return p.at(l.grid_left + (c - 1) * l.cell.w + 1, l.grid_top + (i - 1) * l.cell.h + 1);
  };
  constexpr std::uint32_t middle = 0xf7f7f7, red_end = 0x67001f, blue_end = 0x053061;
  EXPECT_EQ(at_cell(1, 1), middle);     // no difference
  EXPECT_EQ(at_cell(10, 2), red_end);   // +1000, the top of the scale
  EXPECT_EQ(at_cell(700, 6), blue_end);  // -1000, the bottom
  const std::uint32_t light = at_cell(1425, 12);  // -400
  EXPECT_NE(light, middle);
  EXPECT_NE(light, blue_end);
  EXPECT_GT(light & 0xff, light >> 16) << std::hex << light;  // more blue than red
  // The bar: the red end at the top, zero's colour in the middle row, the blue end at the bottom.
  const int bar_x = l.bar_left + 10;
  EXPECT_EQ(p.at(bar_x, l.bar_top), red_end);
  EXPECT_EQ(p.at(bar_x, l.bar_top + l.bar_height / 2), middle);
  EXPECT_EQ(p.at(bar_x, l.bar_top + l.bar_height - 1), blue_end);
  std::size_t dark = 0;  // the label "1000" beside the top
  for (int y = l.bar_top - 7; y < l.bar_top + 7; ++y)
    for (int x = l.label_left; x < l.bar_title_left; ++x) dark += p.at(x, y) == 0;
  EXPECT_GT(dark, 40u);

  // Identical frames draw in zero's colour alone on a scale of -1 to 1.
  ASSERT_EQ(gridrec({"diff", "a.dat", "b.dat", "--png", "z.png", "--frame", "1"}).exit_status, 1);
  ASSERT_TRUE(read_png(dir / "z.png", p));
  for (int i = 1; i <= rows; i += 50)
    for (int c = 1; c <= columns; ++c) EXPECT_EQ(at_cell(i, c), middle) << i << "," << c;
}

// --- errors -------------------------------------------------------------------------------------

TEST_F(analysis, bad_arguments_and_files_give_one_line_and_their_status) {
  write_file(dir / "s.dat", file_of({frame(values_per_frame, 1), frame(values_per_frame, 2)}));
  write_file(dir / "short.dat", file_of({frame(values_per_frame, 1)}) + record_of({1, 2, 3}));
  struct error_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const error_case cases[] = {
      // args                                                     status  message
      {{"stats"},                                                 2, "expected one file"},
      {{"stats", "s.dat", "--frame", "0"},                        2, "--frame takes a number from 1 up, not '0'"},
      {{"stats", "s.dat", "--frame", "x"},                        2, "--frame"},
      {{"stats", "s.dat", "--frame"},                             2, "option --frame needs a value"},
      {{"stats", "s.dat", "--frame", "3"},                        4, "s.dat: the file holds 114 records (2 whole frames): frame 3 is not in it"},
      {{"stats", "short.dat"},                                    4, "record 58 (frame 2, record 1) has 6 payload bytes, not 600"},
      {{"stats", "missing.dat"},                                  3, "cannot read missing.dat: No such file or directory"},
      {{"series", "s.dat", "--row", "1"},                         2, "--row R and --col C are required"},
      {{"series", "s.dat", "--col", "1"},                         2, "--row R and --col C are required"},
      {{"series", "s.dat", "--row", "0", "--col", "1"},           2, "--row takes a number from 1 to 1425, not '0'"},
      {{"series", "s.dat", "--row", "1426", "--col", "1"},        2, "--row takes a number from 1 to 1425"},
      {{"series", "s.dat", "--row", "1", "--col", "13"},          2, "--col takes a number from 1 to 12, not '13'"},
      {{"series", "s.dat", "--row", "1", "--col", "0"},           2, "--col"},
      {{"series", "short.dat", "--row", "1", "--col", "1"},       4, "has 6 payload bytes"},
      {{"diff", "s.dat", "s.dat", "--tolerance", "-1"},           2, "--tolerance takes a number from 0 to 65535"},
      {{"diff", "s.dat", "s.dat", "--tolerance", "65536"},        2, "--tolerance"},
      {{"diff", "-", "-"},                                        2, "standard input can be A or B, not both"},
      {{"diff", "s.dat", "s.dat", "--png", "o.png"},              2, "--png OUT.png and --frame F go together"},
      {{"diff", "s.dat", "s.dat", "--frame", "1"},                2, "--png OUT.png and --frame F go together"},
      {{"diff", "s.dat", "s.dat", "--png", "o.png", "--frame", "0"}, 2, "--frame"},
      {{"diff", "s.dat", "s.dat", "--png", "o.png", "--frame", "3"}, 4, "s.dat: the file holds 114 records (2 whole frames): frame 3 is not in it"},
      {{"diff", "s.dat", "s.dat", "--png", "no/dir/o.png", "--frame", "1"}, 3, "cannot create no/dir/o.png"},
  };
  for (const auto& c : cases) expect_error(c.args, c.status, c.message);
  EXPECT_FALSE(fs::exists(dir / "o.png"));
  for (const std::string command : {"stats", "series"}) {
    const auto help = gridrec({command, "--help"});
    EXPECT_EQ(help.exit_status, 0) << command;
    EXPECT_EQ(help.out.rfind("usage: gridrec " + command, 0), 0u) << command << ": " << help.out;
    EXPECT_TRUE(contains(help.out, "Exit status")) << command;
  }
}

}  // namespace
