// gridrec stats: count, smallest, largest, mean and standard deviation of each frame.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "exact_decimal.h"
#include "grid_layout.h"
#include "record_walk.h"
#include "analysis_input.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "stats";

constexpr const char* help_text =
    "usage: gridrec stats FILE [--frame F] [--csv] [--big-endian]\n"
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
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 printed; 2 bad arguments; 3 FILE could not be read; 4 FILE does not hold\n"
    "the frame, its framing breaks, a record is under 600 bytes, or FILE is a netCDF or HDF5\n"
    "file.\n"
    "Records are read by their leading length fields; 1 to 3 stray bytes after the last record\n"
    "are ignored with a note on standard error.\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

struct frame_stats {
  std::uint64_t frame = 0;
  std::uint64_t count = 0;
  int min = INT16_MAX, max = INT16_MIN;
  std::int64_t sum = 0;      // exact: at most 17100 * 32768 in magnitude
  std::uint64_t squares = 0; // exact: at most 17100 * 2^30
};

void add_record(frame_stats& s, const record& r, recio::byte_order order) {
  for (std::size_t i = 0; i < values_per_record; ++i) {
    const int v = item_value(r.payload, i, order);
    if (v < s.min) s.min = v;
    if (v > s.max) s.max = v;
    s.sum += v;
    s.squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * v);
  }
  s.count += values_per_record;
}

// Population variance times count^2 is count * squares - sum^2, an exact non-negative integer.
std::string deviation(const frame_stats& s) {
  const wide_uint n = s.count;
  const auto m = static_cast<wide_uint>(s.sum < 0 ? -s.sum : s.sum);
  return fixed_figure(scaled_sqrt_ratio(n * s.squares - m * m, n * n));
}

void print_table(const std::vector<frame_stats>& rows, bool csv) {
  if (csv) std::printf("frame,count,min,max,mean,std\n");
  else std::printf("%6s %6s %7s %7s %12s %11s\n", "frame", "count", "min", "max", "mean", "std");
  for (const frame_stats& s : rows) {
    const std::string mean = fixed_figure(scaled_mean(s.sum, s.count));
    std::printf(csv ? "%llu,%llu,%d,%d,%s,%s\n" : "%6llu %6llu %7d %7d %12s %11s\n",
                static_cast<unsigned long long>(s.frame), static_cast<unsigned long long>(s.count),
                s.min, s.max, mean.c_str(), deviation(s).c_str());
  }
}

}  // namespace

int run_stats(std::span<char* const> args) {
  static constexpr option_spec spec[] = {{"--frame", true}, {"--csv", false}, {"--big-endian", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one file");
  std::uint64_t only = 0;  // 0: every frame
  if (auto v = a.value("--frame")) {
    const auto f = parse_integer(*v, 1, INT64_MAX / records_per_frame);
    if (!f) return fail_usage(cmd, "--frame takes a number from 1 up, not '" + *v + "'");
    only = static_cast<std::uint64_t>(*f);
  }
  const recio::byte_order order =
      a.has("--big-endian") ? recio::byte_order::big : recio::byte_order::native;
  const std::string& path = a.positional[0];
  const std::string name = shown_name(path);

  int code = 0;
  auto file = open_records(cmd, path, code);
  if (!file) return code;
  // Everything is gathered before anything is printed, so a fault never cuts a table short.
  std::vector<frame_stats> rows;
  record_walker w(file->bytes(), order, walk_keep::payload);
  record r;
  while (w.next(r)) {
    const std::uint64_t frame = position_of(r.number, 0).frame;
    if (only && frame < only) continue;
    if (only && frame > only) {
      while (w.next(r)) {  // to the records' end, only to see whether stray bytes follow
      }
      note_stray_bytes(cmd, name, w.stray().size());
      print_table(rows, a.has("--csv"));
      return status::ok;
    }
    if (r.payload.size() < record_payload) return fail(cmd, status::bad_content, name + ": " + short_record(r));
    if (rows.empty() || rows.back().frame != frame) rows.push_back({.frame = frame});
    add_record(rows.back(), r, order);
  }
  if (!w.ends_cleanly())
    return fail(cmd, status::bad_content, name + ": " + framing_fault(file->bytes(), order));
  note_stray_bytes(cmd, name, w.stray().size());
  if (only && rows.empty())
    return fail(cmd, status::bad_content,
                name + ": the file holds " + std::to_string(w.records()) + " records (" +
                    std::to_string(w.records() / records_per_frame) + " whole frames): frame " +
                    std::to_string(only) + " is not in it");
  print_table(rows, a.has("--csv"));
  return status::ok;
}

}  // namespace gridrec
