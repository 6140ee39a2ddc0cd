// gridrec series: the value of one grid cell in every frame, to follow it through a file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "command.h"
#include "grid_layout.h"
#include "record_walk.h"
#include "analysis_input.h"

namespace gridrec {

namespace {

// Follows one grid cell through a record file. The row and column are turned once into a record
// number within a frame and an item index within that record; the walk then takes one value from
// each frame that has that record. Values are gathered first and printed only after the walk has
// ended and the framing has been checked, so a file that fails leaves no partial list on standard
// output.
constexpr std::string_view cmd = "series";

constexpr const char* help_text =
    "usage: gridrec series FILE --row R --col C [--csv] [--big-endian]\n"
    "\n"
    "Prints the value of grid row R, column C in every frame of FILE, one line per frame.\n"
    "A last frame with fewer than 57 records is listed when it holds the cell. FILE - reads\n"
    "standard input (a pipe or device up to 1 GiB).\n"
    "\n"
    "  --row R          the grid row, 1 to 1425 (required)\n"
    "  --col C          the column, 1 to 12 (required)\n"
    "  --csv            comma-separated, with a header line: frame,value\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 printed; 2 bad arguments; 3 FILE could not be read; 4 FILE's framing\n"
    "breaks, a record is under 600 bytes, or FILE is a netCDF or HDF5 file. Records are read\n"
    "by their leading length fields; 1 to 3 stray bytes after the last record are ignored with\n"
    "a note on standard error.\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// The flag is true for an option that carries a value, read below with a.value, and false for a
// bare switch.
constexpr option_spec options[] = {
      {"--row", true}, {"--col", true}, {"--csv", false}, {"--big-endian", false}};

int run(const parsed_args& a) {
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one file");
  const auto row_text = a.value("--row");
  const auto col_text = a.value("--col");
  if (!row_text || !col_text) return fail_usage(cmd, "--row R and --col C are required");
  const auto row = parse_integer(*row_text, 1, geometry::rows);
  if (!row) return fail_usage(cmd, "--row takes a number from 1 to " + std::to_string(geometry::rows) + ", not '" + *row_text + "'");
  const auto col = parse_integer(*col_text, 1, geometry::columns);
  if (!col) return fail_usage(cmd, "--col takes a number from 1 to " + std::to_string(geometry::columns) + ", not '" + *col_text + "'");
  const recio::byte_order order = byte_order_option(a);
  const std::string& path = a.positional[0];
  const std::string name = shown_name(path);
  // The record of each frame that holds the cell, and the cell's item in it.
  const int in_frame = static_cast<int>((*row - 1) / rows_per_record) + 1;
  // Items count from 0, row by row. With 25 rows to a record, row 30, column 5 lies in record 29 /
  // 25 + 1 = 2 of its frame, at item (29 % 25) * 12 + 4 = 52.
  const auto item = static_cast<std::size_t>(((*row - 1) % rows_per_record) * geometry::columns + (*col - 1));

  int code = 0;
  auto file = open_records(cmd, path, code);
  if (!file) return code;
  std::vector<std::pair<std::uint64_t, std::int16_t>> series;
  record_walker w(file->bytes(), order, walk_keep::payload);
  record r;
  while (w.next(r)) {
    // Checked for every record, not just those holding the cell, so a short record anywhere ends
    // the command. It also keeps the item index, at most 299, inside the payload.
    if (r.payload.size() < geometry::payload_bytes) return fail(cmd, status::bad_content, name + ": " + short_record(r));
    const grid_position p = position_of(r.number, 0);
    // A last frame that stops before this record adds no line.
    if (p.record == in_frame) series.emplace_back(p.frame, item_value(r.payload, item, order));
  }
  // The walk stops both at the end of the records and at a framing break; only this test tells
  // them apart.
  if (!w.ends_cleanly())
    return fail(cmd, status::bad_content, name + ": " + framing_fault(file->bytes(), order));
  note_stray_bytes(cmd, name, w.stray().size());

  const bool csv = a.has("--csv");
  if (csv) std::printf("frame,value\n");
  else std::printf("row %lld, column %lld\n%6s %6s\n", static_cast<long long>(*row),
                   static_cast<long long>(*col), "frame", "value");
  for (const auto& [frame, value] : series)
    std::printf(csv ? "%llu,%d\n" : "%6llu %6d\n", static_cast<unsigned long long>(frame), value);
  return status::ok;
}

}  // namespace

// The fields where and run_args keep their defaults, so the command runs in gridrec itself,
// through run.
extern const command command_series = {
    .name = cmd,
    .summary =
        "  series FILE --row R --col C\n"
        "                      one cell's value in every frame\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
