// gridrec dump: the values of a frame, a record or a grid row, laid out as the grid.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "command.h"
#include "frame_reader.h"
#include "grid_layout.h"
#include "record_walk.h"

namespace gridrec {

namespace {

// Prints the values of one frame, or of one record or row in it, as a table or as comma-separated
// lines. run turns the options into a range of grid rows, works out which records hold those rows
// and has read_frame fetch only these. print_rows then picks the wanted rows out of the values,
// which start at the first row of the first record read. Output begins only after the read has
// succeeded, so an error never follows a partial table.
constexpr std::string_view cmd = "dump";

constexpr const char* help_text =
    "usage: gridrec dump FILE --frame F [--record J | --row I] [--csv] [--big-endian]\n"
    "\n"
    "Prints the values of frame F (1-based) as grid rows: one line per row i, columns 1 to 12.\n"
    "A frame is 57 records; record J (1 to 57) of a frame holds rows 25*J-24 to 25*J.\n"
    "\n"
    "  --frame F        the frame, 1 or more (required)\n"
    "  --record J       only record J of the frame (rows 25*J-24 to 25*J)\n"
    "  --row I          only grid row I, 1 to 1425\n"
    "  --csv            comma-separated, with a header line: frame,row,c1,...,c12\n"
    "  --big-endian     read the file most significant byte first\n"
    "\n"
    "Exit status: 0 printed; 2 bad arguments; 3 FILE could not be read; 4 FILE does not\n"
    "hold the records asked for (too few records, a broken framing, a record under 600 bytes),\n"
    "or is a netCDF or HDF5 file.\n"
    "Records are read by their leading length fields; 1 to 3 stray bytes after the last\n"
    "record are ignored with a note on standard error.\n"
    "A pipe or device as FILE is read up to 1 GiB (then status 3).\n";
// The help has the grid sizes as literal text, which does not follow the constants. This stops the
// build when the two no longer agree.
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// values must begin at first_row and reach at least row_to, with the rows packed one after
// another. first_row may be lower than row_from, since whole records are read even for a single
// row.
void print_rows(const std::vector<std::int16_t>& values, std::uint64_t frame, int first_row,
                int row_from, int row_to, bool csv) {
  if (csv) {
    std::printf("frame,row");
    for (int c = 1; c <= geometry::columns; ++c) std::printf(",c%d", c);
  } else {
    // The heading uses the same widths as the rows below, 5 for the row number and 6 for a value.
    // -32768 has six characters, so every 16-bit value keeps the columns aligned.
    std::printf("frame %llu, rows %d to %d\n%5s", static_cast<unsigned long long>(frame), row_from,
                row_to, "row");
    for (int c = 1; c <= geometry::columns; ++c) std::printf(" %6d", c);
  }
  std::printf("\n");
  for (int i = row_from; i <= row_to; ++i) {
    // For row 30 read from record 2, first_row is 26 and base is (30 - 26) * 12 = 48.
    const std::size_t base = static_cast<std::size_t>(i - first_row) * geometry::columns;
    if (csv) std::printf("%llu,%d", static_cast<unsigned long long>(frame), i);
    else std::printf("%5d", i);
    for (std::size_t c = 0; c < geometry::columns; ++c) std::printf(csv ? ",%d" : " %6d", values[base + c]);
    std::printf("\n");
  }
}

constexpr option_spec options[] = {{"--frame", true},
                                   {"--record", true},
                                   {"--row", true},
                                   {"--csv", false},
                                   {"--big-endian", false}};

int run(const parsed_args& a) {
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one file");
  std::uint64_t frame = 0;
  // The true argument makes --frame required, so the 0 above is never used as a frame number.
  if (const std::optional<int> bad = frame_option(cmd, a, true, frame)) return *bad;
  if (a.has("--record") && a.has("--row")) return fail_usage(cmd, "give --record or --row, not both");

  // Without --record or --row the range stays the whole frame.
  int row_from = 1, row_to = geometry::rows;
  if (auto v = a.value("--record")) {
    const auto j = parse_integer(*v, 1, records_per_frame);
    if (!j) return fail_usage(cmd, "--record takes a number from 1 to " + std::to_string(records_per_frame) + ", not '" + *v + "'");
    // Record 2 starts at row (2 - 1) * 25 + 1 = 26 and ends at row 50.
    row_from = static_cast<int>(*j - 1) * rows_per_record + 1;
    row_to = row_from + rows_per_record - 1;
  }
  if (auto v = a.value("--row")) {
    const auto i = parse_integer(*v, 1, geometry::rows);
    if (!i) return fail_usage(cmd, "--row takes a number from 1 to " + std::to_string(geometry::rows) + ", not '" + *v + "'");
    row_from = row_to = static_cast<int>(*i);
  }
  const recio::byte_order order = byte_order_option(a);

  int code = 0;
  auto file = open_records(cmd, a.positional[0], code);
  if (!file) return code;
  // Turns rows back into records, the reverse of the step for --record. Row 25 gives 24 / 25 + 1 =
  // 1 and row 26 gives 25 / 25 + 1 = 2, so a single row needs one record only.
  const int first = (row_from - 1) / rows_per_record + 1, last = (row_to - 1) / rows_per_record + 1;
  const frame_values fv = read_frame(file->bytes(), order, frame, first, last);
  if (!fv.error.empty()) return fail(cmd, status::bad_content, a.positional[0] + ": " + fv.error);
  note_stray_bytes(cmd, a.positional[0], fv.stray);
  // The third argument is the first row actually read, not the first row wanted; passing row_from
  // instead would print the wrong values for --row in the middle of a record.
  print_rows(fv.values, frame, (first - 1) * rows_per_record + 1,
             row_from, row_to, a.has("--csv"));
  return status::ok;
}

}  // namespace

// extern makes this const object visible to other source files; without it the name would be local
// to this one.
extern const command command_dump = {
    .name = cmd,
    .summary =
        "  dump FILE --frame F [--record J | --row I] [--csv]\n"
        "                      print the values of a frame, a record or a grid row\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
