// gridrec stats: count, smallest, largest, mean and standard deviation of each frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "command.h"
#include "exact_decimal.h"
#include "grid_layout.h"
#include "record_walk.h"
#include "analysis_input.h"
#include "picture.h"

namespace gridrec {

namespace {

// Summarises each frame of a record file as a table and, on request, as a line plot. The walk adds
// each record to the running totals of its frame, and the mean and deviation are worked out from
// those integer totals only when a row is printed. Both ways out of the walk, the end of the
// records and the end of a single requested frame, go through the same closing step, which writes
// the picture first and the table second. The plot relies on at least one frame being present and
// on the rows being in rising frame order.
constexpr std::string_view cmd = "stats";

constexpr const char* help_text =
    "usage: gridrec stats FILE [--frame F] [--csv] [--png OUT.png] [--big-endian]\n"
    "\n"
    "Prints, for each frame of FILE (57 records, 17100 values), the count of values, the\n"
    "smallest, the largest, the mean and the population standard deviation. Sums are exact\n"
    "integers; the mean and the deviation are printed with 4 decimals, correctly rounded.\n"
    "Records longer than 600 bytes count their first 300 values, as gridblend reads them. A last\n"
    "frame with fewer than 57 records is summarised over the records present. FILE - reads\n"
    "standard input (a pipe or device up to 1 GiB).\n"
    "\n"
    "  --frame F        only frame F, 1 or more\n"
    "  --csv            comma-separated, with a header line: frame,count,min,max,mean,std\n"
    "  --png OUT.png    also draw the smallest, mean and largest value of each frame as three\n"
    "                   lines (red max, green mean, blue min) of kap against the frame number,\n"
    "                   with axes, a title and a legend; 800 x 480 pixels\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 printed; 2 bad arguments; 3 FILE could not be read or OUT.png not written; 4 FILE does not hold\n"
    "the frame, its framing breaks, a record is under 600 bytes, or FILE is a netCDF or HDF5\n"
    "file.\n"
    "Records are read by their leading length fields; 1 to 3 stray bytes after the last record\n"
    "are ignored with a note on standard error.\n";
// The help text holds the grid's numbers as typed digits, so the build stops here when the check
// on them fails.
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// Running totals of one frame. They are meaningful only once a record has been added: before that
// the count is 0, and the mean and deviation would divide by it.
struct frame_stats {
  std::uint64_t frame = 0;
  std::uint64_t count = 0;
  // The limits start crossed over, so the first value added sets both of them.
  int min = INT16_MAX, max = INT16_MIN;
  std::int64_t sum = 0;      // exact: at most 17100 * 32768 in magnitude
  std::uint64_t squares = 0; // exact: at most 17100 * 2^30
};

// Needs a payload of at least 600 bytes, which run checks before the call. Items past the first
// 300 are not looked at.
void add_record(frame_stats& s, const record& r, recio::byte_order order) {
  for (std::size_t i = 0; i < values_per_record; ++i) {
    const int v = item_value(r.payload, i, order);
    if (v < s.min) s.min = v;
    if (v > s.max) s.max = v;
    s.sum += v;
    s.squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * v);
  }
  // A whole frame reaches 57 * 300 = 17100; a last frame of 10 records stops at 3000, and its mean
  // and deviation are taken over those.
  s.count += values_per_record;
}

// Population variance times count^2 is count * squares - sum^2, an exact non-negative integer.
std::string deviation(const frame_stats& s) {
  const wide_uint n = s.count;
  // The wide type is unsigned, so the sum's magnitude is taken first; squaring makes the sign
  // irrelevant. Example: 150 values of 1 and 150 of 3 give sum 600 and squares 1500, so 300 * 1500
  // - 600 * 600 = 90000, over 300 * 300, is a variance of 1 and a deviation of 1.
  const auto m = static_cast<wide_uint>(s.sum < 0 ? -s.sum : s.sum);
  return fixed_figure(scaled_sqrt_ratio(n * s.squares - m * m, n * n));
}

void print_table(const std::vector<frame_stats>& rows, bool csv) {
  if (csv) std::printf("frame,count,min,max,mean,std\n");
  else std::printf("%6s %6s %7s %7s %12s %11s\n", "frame", "count", "min", "max", "mean", "std");
  for (const frame_stats& s : rows) {
    const std::string mean = fixed_figure(scaled_mean(s.sum, s.count));
    // Both formats take the same arguments in the same order, so a new column must go into both,
    // and into both headers.
    std::printf(csv ? "%llu,%llu,%d,%d,%s,%s\n" : "%6llu %6llu %7d %7d %12s %11s\n",
                static_cast<unsigned long long>(s.frame), static_cast<unsigned long long>(s.count),
                s.min, s.max, mean.c_str(), deviation(s).c_str());
  }
}

// --- the plot of --png ----------------------------------------------------------------------------

using namespace picture;

// Tick values: multiples of 1, 2 or 5 times a power of ten, at most about `most` of them
// between lo and hi.
std::vector<std::int64_t> ticks(std::int64_t lo, std::int64_t hi, int most) {
  std::int64_t step = 1;
  // Tries 1, 2, 5, 10, 20, 50 and so on, and keeps the first step that fits. For -120 to 950 and
  // at most 8 ticks, 100 could give 11 and 200 gives 6, so the step is 200 and the ticks are 0,
  // 200, 400, 600 and 800. The search ends for any limit of 1 or more, since a step wider than the
  // range counts as one tick.
  for (std::int64_t p = 1;; p *= 10) {
    const std::int64_t steps[] = {p, 2 * p, 5 * p};
    const auto fits = [&](std::int64_t s) { return (hi - lo) / s + 1 <= most; };
    const auto found = std::find_if(std::begin(steps), std::end(steps), fits);
    if (found != std::end(steps)) {
      step = *found;
      break;
    }
  }
  std::vector<std::int64_t> t;
  // The first multiple of step at or above lo (lo may be negative).
  std::int64_t v = lo >= 0 ? (lo + step - 1) / step * step : -((-lo) / step * step);
  for (; v <= hi; v += step) t.push_back(v);
  return t;
}

inline constexpr rgb max_colour{0xd6, 0x27, 0x28}, mean_colour{0x2c, 0xa0, 0x2c}, min_colour{0x1f, 0x77, 0xb4};

// Needs at least one row, because the frame axis is taken from the first and last; the caller
// refuses an empty list.
canvas draw_plot(const std::vector<frame_stats>& rows, const std::string& name) {
  constexpr int width = 800, height = 480;
  // Room on the left for the value axis's name, read upwards, and its numbers.
  constexpr int left = margin + text_height + 8 + text_width("-32768") + 4 + tick_length;
  constexpr int top = margin + line_pitch + 12;
  // Matches the legend drawn at the end: a 24 pixel sample, a gap of 6, then the widest label.
  constexpr int legend_width = tick_length + 24 + 6 + text_width("mean") + margin;
  constexpr int plot_w = width - left - legend_width - 16;
  // Below the box there must be room for the ticks, their numbers and the axis name, so these gaps
  // go together with the offsets used when drawing them.
  constexpr int plot_h = height - top - tick_length - 4 - text_height - 6 - text_height - margin;
  canvas c(width, height);
  draw_text(c, margin, margin, "min, mean and max of " + escape_name(name) + " by frame");

  // The value axis spans the smallest minimum to the largest maximum; the frame axis the
  // frames present, widened by half a frame each way for a single frame.
  std::int64_t lo = INT16_MAX, hi = INT16_MIN;
  for (const frame_stats& s : rows) {
    lo = std::min<std::int64_t>(lo, s.min);
    hi = std::max<std::int64_t>(hi, s.max);
  }
  // A little room above and below, so that the extreme lines and dots clear the frame.
  const std::int64_t pad = std::max<std::int64_t>(1, (hi - lo) / 20);
  // The pad is at least 1, so the range is never empty and y_of does not divide by zero: if every
  // value is 7, the axis runs from 6 to 8. The widened ends may pass the 16-bit limits, which is
  // why they are held in 64 bits.
  lo -= pad;
  hi += pad;
  // Without the half frame a single frame would make f1 - f0 zero in x_of. Frame 12 alone gives an
  // axis from 11.5 to 12.5, with its point in the middle.
  const double f0 = static_cast<double>(rows.front().frame) - (rows.size() == 1 ? 0.5 : 0.0);
  const double f1 = static_cast<double>(rows.back().frame) + (rows.size() == 1 ? 0.5 : 0.0);
  const auto x_of = [&](double f) {
    return left + static_cast<int>(std::lround((f - f0) / (f1 - f0) * (plot_w - 1)));
  };
  // Pixel rows count downwards, so the scaled value is subtracted from the bottom row: lo lands on
  // the last row of the plot and hi on the first.
  const auto y_of = [&](double v) {
    return top + plot_h - 1 - static_cast<int>(std::lround((v - static_cast<double>(lo)) /
                                                           static_cast<double>(hi - lo) * (plot_h - 1)));
  };

  draw_box(c, left, top, plot_w, plot_h);
  for (const std::int64_t v : ticks(lo, hi, 8)) {
    const int y = y_of(static_cast<double>(v));
    c.fill(left - 1 - tick_length, y, tick_length, 1, black);
    const std::string s = std::to_string(v);
    draw_text(c, left - 1 - tick_length - 3 - text_width(s), y - text_height / 2, s);
  }
  // Rounding inwards keeps ticks on real frames: 11.5 to 12.5 becomes 12 to 12, which yields one
  // tick.
  const auto first = static_cast<std::int64_t>(std::ceil(f0)), last = static_cast<std::int64_t>(std::floor(f1));
  for (const std::int64_t f : ticks(first, last, 8)) {
    const int x = x_of(static_cast<double>(f));
    c.fill(x, top + plot_h + 1, 1, tick_length, black);
    const std::string s = std::to_string(f);
    draw_text(c, x - text_width(s) / 2, top + plot_h + 1 + tick_length + 3, s);
  }
  draw_text(c, left + plot_w / 2 - text_width("frame") / 2, height - margin - text_height, "frame");
  // The text runs upwards, so it starts half its length below the middle of the axis.
  draw_text_up(c, margin, top + plot_h / 2 + text_width("kap") / 2, "kap");

  // Each line joins its frames in order; few frames get a dot at each, so one frame shows.
  const auto line = [&](rgb colour, auto value) {
    int px = 0, py = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int x = x_of(static_cast<double>(rows[i].frame)), y = y_of(value(rows[i]));
      // The first frame has no predecessor; px and py hold a real point only from the second one
      // on.
      if (i > 0) draw_line(c, px, py, x, y, colour);
      if (rows.size() <= 60) c.fill(x - 2, y - 2, 5, 5, colour);
      px = x;
      py = y;
    }
  };
  line(max_colour, [](const frame_stats& s) { return static_cast<double>(s.max); });
  // Floating point is enough to place a pixel; the printed mean comes from the exact route in
  // print_table.
  line(mean_colour, [](const frame_stats& s) {
    return static_cast<double>(s.sum) / static_cast<double>(s.count);
  });
  line(min_colour, [](const frame_stats& s) { return static_cast<double>(s.min); });

  int y = top + 4;
  const int lx = left + plot_w + 16;
  for (const auto& [colour, label] : {std::pair{max_colour, "max"}, std::pair{mean_colour, "mean"},
                                      std::pair{min_colour, "min"}}) {
    c.fill(lx, y + text_height / 2 - 1, 24, 3, colour);
    draw_text(c, lx + 30, y, label);
    y += line_pitch;
  }
  return c;
}

constexpr option_spec options[] = {
      {"--frame", true}, {"--csv", false}, {"--png", true}, {"--big-endian", false}};

int run(const parsed_args& a) {
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one file");
  // Zero can stand for no choice because frame numbers start at 1.
  std::uint64_t only = 0;  // 0: every frame
  if (const std::optional<int> bad = frame_option(cmd, a, false, only)) return *bad;
  const recio::byte_order order = byte_order_option(a);
  const std::string& path = a.positional[0];
  const std::string name = shown_name(path);
  const auto png_path = a.value("--png");
  if (png_path)
    if (auto refused = output_option(cmd, *png_path, "--png OUT.png", {path}, "the picture"))
      return *refused;
  // The plot, when asked for, is written before the table: a failure prints no table.
  const auto finish = [&](const std::vector<frame_stats>& rows) {
    // draw_plot cannot take an empty list. Without --png an empty list is no fault, and the table
    // is just its header.
    if (png_path && rows.empty())
      return fail(cmd, status::bad_content, name + ": holds no frame to plot");
    if (png_path) {
      std::string span = std::to_string(rows.front().frame) + " to " + std::to_string(rows.back().frame);
      const std::vector<text_entry> text = {
          {"Title", "min, mean and max of " + name + " by frame"},
          {"Software", software()},
          {"Source file", name},
          {"Frames", span},
      };
      if (auto failed = write_png(cmd, draw_plot(rows, name), *png_path, text)) return *failed;
    }
    print_table(rows, a.has("--csv"));
    return static_cast<int>(status::ok);
  };

  int code = 0;
  auto file = open_records(cmd, path, code);
  if (!file) return code;
  // Everything is gathered before anything is printed, so a fault never cuts a table short.
  std::vector<frame_stats> rows;
  record_walker w(file->bytes(), order, walk_keep::payload);
  record r;
  while (w.next(r)) {
    const std::uint64_t frame = position_of(r.number, 0).frame;
    // Records before the wanted frame are passed over ahead of the length check, so a short one
    // among them does not end the command.
    if (only && frame < only) continue;
    // A record of a later frame means the wanted one is complete. Its table is then printed
    // whatever the length or framing of the records that follow.
    if (only && frame > only) {
      while (w.next(r)) {  // to the records' end, only to see whether stray bytes follow
      }
      note_stray_bytes(cmd, name, w.stray().size());
      return finish(rows);
    }
    if (r.payload.size() < geometry::payload_bytes) return fail(cmd, status::bad_content, name + ": " + short_record(r));
    // Records of a frame follow one another, so comparing with the last row is enough to tell when
    // a new frame begins.
    if (rows.empty() || rows.back().frame != frame) rows.push_back({.frame = frame});
    add_record(rows.back(), r, order);
  }
  if (!w.ends_cleanly())
    return fail(cmd, status::bad_content, name + ": " + framing_fault(file->bytes(), order));
  note_stray_bytes(cmd, name, w.stray().size());
  // Reached when the records end before the wanted frame starts. A partial last frame does count
  // as present: with 100 records, frame 2 is summarised over its 43 records, while frame 3 gets
  // this message, with 1 whole frame reported.
  if (only && rows.empty())
    return fail(cmd, status::bad_content,
                name + ": the file holds " + std::to_string(w.records()) + " records (" +
                    std::to_string(w.records() / records_per_frame) + " whole frames): frame " +
                    std::to_string(only) + " is not in it");
  return finish(rows);
}

}  // namespace

// Designated initialisers must keep the order in which command declares its members.
extern const command command_stats = {
    .name = cmd,
    .summary =
        "  stats FILE [--png OUT.png]\n"
        "                      count, min, max, mean and deviation of each frame\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
