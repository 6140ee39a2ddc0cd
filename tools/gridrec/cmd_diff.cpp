// gridrec diff: compares two record files record by record and value by value.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "analysis_input.h"
#include "cli.h"
#include "colormap.h"
#include "command.h"
#include "exact_decimal.h"
#include "frame_reader.h"
#include "grid_layout.h"
#include "picture.h"
#include "record_walk.h"

namespace gridrec {

namespace {

// Compares two record files and prints the differences, a summary and a verdict that becomes the
// exit status. run reads the options, opens both files and takes one of two paths: equal bytes in
// the same order need a single counting walk, while other input has its framing checked and then
// goes pair by pair through compare_files and compare_records. Both paths fill one tally, which
// print_report reads last to decide pass or fail. The optional picture reads its frame separately
// and is written before compare_files lists anything.
constexpr std::string_view cmd = "diff";

constexpr const char* help_text =
    "usage: gridrec diff A B [--tolerance T] [--max N]\n"
    "                    [--png OUT.png --frame F [--cmap NAME] [--cell WxH]]\n"
    "                    [--big-endian | --big-endian-a | --big-endian-b]\n"
    "\n"
    "Compares two record files record by record and, within records, value by value (16-bit\n"
    "items). Lists the first differences larger than the tolerance with frame, row, column and\n"
    "both values, then the counts of differing records and values, the largest difference and\n"
    "where it is, the root mean square of the differences (4 decimals, correctly rounded) and\n"
    "the count of values over the tolerance. Records are compared by their payloads: two files\n"
    "whose values agree are identical even when one is big-endian and the other not. A or B\n"
    "(not both) may be - for standard input (a pipe or device up to 1 GiB). Records are read\n"
    "by their leading length fields; a trailing field that differs between the files, and\n"
    "1 to 3 stray bytes after the last record that differ or that one file only has, are\n"
    "framing differences, listed with a line of their own.\n"
    "\n"
    "  --tolerance T    accept differences up to T, 0 to 65535 (default 0: only identical\n"
    "                   files pass)\n"
    "  --max N          list at most N differences (default 10; 0 lists none)\n"
    "  --png OUT.png    draw the differences A - B of frame F (with --frame) on a range\n"
    "                   symmetric about zero: a title band (A - B, the frame, both file names,\n"
    "                   the smallest and largest difference), the grid with its row and column\n"
    "                   numbers, and a colour bar labelled A - B; the PNG's text entries name\n"
    "                   the files (Source file A, Source file B), the frame and the scale\n"
    "  --frame F        the frame --png draws, 1 or more\n"
    "  --cmap NAME      RdBu (default: zero white, blue below, red above), viridis, cividis or\n"
    "                   gray\n"
    "  --cell WxH       each grid cell W pixels wide and H high, W 1 to 64, H 1 to 16\n"
    "                   (default 2x2, square cells, as gridrec png draws them)\n"
    "  --big-endian     both files are big-endian\n"
    "  --big-endian-a   A is big-endian\n"
    "  --big-endian-b   B is big-endian\n"
    "\n"
    "Exit status: 0 every difference is within the tolerance (identical by default); 1 they\n"
    "differ more, or in their records or framing; 2 bad arguments; 3 a file could not be read or OUT.png\n"
    "not written; 4 a file's framing is broken, a file does not hold frame F, or a file is a\n"
    "netCDF or HDF5 file.\n";

struct place {
  std::uint64_t number = 0, item = 0;  // record (1-based) and item (0-based)
  // The decoded values from A and B, kept so that the summary can print them without reading the
  // files again.
  int a = 0, b = 0;
};

// Totals for the record pairs compared, shared by both paths through run. When a pair has 300 and
// 298 items, values grows by 300 and compared by 298; the two unpaired items count as differing
// and as over, but add nothing to squares or largest.
struct tally {
  std::uint64_t records = 0, differing_records = 0;
  std::uint64_t values = 0, differing_values = 0;
  std::uint64_t compared = 0;    // pairs of values both files hold
  // One square can reach 65535 * 65535 = 4294836225, so a 64-bit sum could overflow after about
  // 4.3 billion such pairs.
  wide_uint squares = 0;         // sum of (a - b)^2 over them, exact
  int largest = 0;               // max |a - b|, first place it occurs
  place largest_at;
  std::uint64_t over = 0;        // |a - b| > tolerance, or held by one file only
  int tolerance = 0;
  bool lengths_differ = false;   // some pair of records differs in payload length
  bool framing_differs = false;  // a trailing length field, or the stray bytes at the end
  // listed also counts the differences that are not printed. With 25 of them and max_listed 10,
  // the report says that 15 more were not listed.
  std::uint64_t listed = 0, max_listed = 10;
};

// Falls back to the record and item when position_of gives row 0, as there is then no grid row to
// name. The item comes in 0-based and is printed 1-based, so item 0 reads as item 1.
std::string where(std::uint64_t number, std::uint64_t item) {
  const grid_position p = position_of(number, item);
  const std::string frame = "frame " + std::to_string(p.frame);
  if (p.row) return frame + ", row " + std::to_string(p.row) + ", column " + std::to_string(p.column);
  return frame + ", record " + std::to_string(p.record) + ", item " + std::to_string(item + 1);
}

void list_value(tally& t, std::uint64_t number, std::uint64_t item, const std::string& va,
                const std::string& vb) {
  // The increment happens even when nothing is printed; print_report needs the full count for its
  // line about unlisted differences.
  if (t.listed++ >= t.max_listed) return;
  std::printf("%s: %s vs %s\n", where(number, item).c_str(), va.c_str(), vb.c_str());
}

// Compares one pair of records; payloads of the same byte order are compared as bytes first,
// and values are decoded only when the bytes differ.
void compare_records(tally& t, const record& ra, recio::byte_order oa, const record& rb,
                     recio::byte_order ob) {
  // An odd last byte belongs to no item. Payloads of 601 and 600 bytes both give 300 items, so the
  // pair is told apart by the test on byte sizes further down, not by the item counts.
  const std::size_t na = ra.payload.size() / 2, nb = rb.payload.size() / 2;
  const std::size_t common = na < nb ? na : nb, most = na < nb ? nb : na;
  ++t.records;
  t.values += most;
  t.compared += common;
  // Only a trailing field that disagrees with its leading one can differ while the payloads
  // agree: the leading fields follow from the payload lengths.
  const bool same_trails = ra.odd_trail == rb.odd_trail &&
                           (!ra.odd_trail || (ra.odd_trail_part == rb.odd_trail_part &&
                                              ra.odd_trail_found == rb.odd_trail_found));
  // A framing difference takes one place in the listing and counts towards max_listed, but it is
  // not a differing value. Because framing_differs is set, no tolerance can make the files pass.
  if (!same_trails) {
    t.framing_differs = true;
    if (t.listed++ < t.max_listed) {
      const grid_position p = position_of(ra.number, 0);
      const auto trail = [](const record& r) {
        return r.odd_trail ? "trailing length field " + std::to_string(r.odd_trail_found) +
                                 " in subrecord " + std::to_string(r.odd_trail_part + 1)
                           : std::string("trailing length fields as expected");
      };
      std::printf("frame %llu, record %d: framing differs: %s vs %s\n",
                  static_cast<unsigned long long>(p.frame), p.record, trail(ra).c_str(),
                  trail(rb).c_str());
    }
  }
  // Equal bytes mean equal values only in the same byte order: 01 00 is 1 when read least
  // significant byte first and 256 the other way. The sizes are tested before memcmp so that it
  // cannot run past the shorter payload.
  if (oa == ob && ra.payload.size() == rb.payload.size() &&
      std::memcmp(ra.payload.data(), rb.payload.data(), ra.payload.size()) == 0) {
    // The early return skips the count at the end of the function, so a record whose only
    // difference is a trailing field has to be counted here.
    if (!same_trails) ++t.differing_records;
    return;
  }
  // Comparing with this at the end shows whether this pair added any differing value, so the
  // record is counted once however many values differ.
  std::uint64_t before = t.differing_values;
  if (ra.payload.size() != rb.payload.size()) {
    t.lengths_differ = true;
    if (t.listed++ < t.max_listed) {
      const grid_position p = position_of(ra.number, 0);
      std::printf("frame %llu, record %d: payload lengths %zu and %zu\n",
                  static_cast<unsigned long long>(p.frame), p.record, ra.payload.size(),
                  rb.payload.size());
    }
  }
  for (std::size_t i = 0; i < common; ++i) {
    // Each side is decoded in its own byte order, which is what lets a big-endian file match one
    // that is not.
    const int a = item_value(ra.payload, i, oa), b = item_value(rb.payload, i, ob);
    if (a == b) continue;
    ++t.differing_values;
    const int d = a > b ? a - b : b - a;
    // The factors are widened before multiplying, as 65535 squared does not fit in a 32-bit int.
    t.squares += static_cast<std::uint64_t>(d) * static_cast<std::uint64_t>(d);
    // The strict comparison keeps the first place where the largest difference occurs; later ties
    // leave it alone.
    if (d > t.largest) {
      t.largest = d;
      t.largest_at = {ra.number, i, a, b};
    }
    // The tolerance affects only the over count and the listing. With tolerance 2, the values 10
    // and 12 still count as differing, add 4 to squares and can be the largest difference, but
    // they are not listed.
    if (d <= t.tolerance) continue;
    ++t.over;
    list_value(t, ra.number, i, std::to_string(a), std::to_string(b));
  }
  // Items past the shorter payload have no partner, so no difference can be computed. They count
  // as over whatever the tolerance is, and the missing side is listed as (none).
  for (std::size_t i = common; i < most; ++i) {
    ++t.differing_values;
    ++t.over;
    list_value(t, ra.number, i, i < na ? std::to_string(item_value(ra.payload, i, oa)) : "(none)",
               i < nb ? std::to_string(item_value(rb.payload, i, ob)) : "(none)");
  }
  // The size test is needed on its own because payloads that differ by one odd byte can hold the
  // same items.
  if (t.differing_values != before || ra.payload.size() != rb.payload.size() || !same_trails)
    ++t.differing_records;
}

// Identical bytes in the same order: one walk of A proves the framing and counts the records
// and values; nothing is decoded, nothing is joined.
bool count_identical(tally& t, std::span<const std::byte> file, recio::byte_order order,
                     std::uint64_t& records) {
  // This walk needs only payload_size, so split records can be counted without joining their
  // parts.
  record_walker w(file, order, walk_keep::counts);
  record r;
  while (w.next(r)) t.values += r.payload_size / 2;
  // Every value has an equal partner here, so compared equals values and the difference counts
  // keep their zeros.
  t.compared = t.values;
  t.records = records = w.records();
  // A false result sends run on to check_framing, which supplies the text of the fault.
  return w.ends_cleanly();
}

// Gives two lower-case digits a byte with spaces between, such as 0a ff, or the word none for an
// empty span. The buffer of four holds the space, both digits and the terminating zero.
std::string hex_bytes(std::span<const std::byte> b) {
  if (b.empty()) return "none";
  std::string s;
  for (const std::byte x : b) {
    char h[4];
    std::snprintf(h, sizeof h, "%s%02x", s.empty() ? "" : " ", static_cast<unsigned>(x));
    s += h;
  }
  return s;
}

// --- the picture of one frame's differences ---------------------------------------------------

using namespace picture;

// bytes is only a view, so the opened file it comes from must outlive this struct. run keeps both
// files open until it returns.
struct input {
  std::string name;
  std::span<const std::byte> bytes;
  recio::byte_order order;
};

// Draws frame `frame` of A - B into `out_path` on a scale symmetric about 0; the exit status
// of a failure, or nullopt.
std::optional<int> write_difference_picture(const input& a, const input& b, std::uint64_t frame,
                                            const std::string& out_path, cmap_id map, cell_size cell) {
  // Both frames are read over the same full range of records, so one index in the loop below
  // addresses the same grid cell in each. An error in A is reported before B is read.
  const frame_values fa = read_frame(a.bytes, a.order, frame, 1, records_per_frame);
  if (!fa.error.empty()) return fail(cmd, status::bad_content, a.name + ": " + fa.error);
  const frame_values fb = read_frame(b.bytes, b.order, frame, 1, records_per_frame);
  if (!fb.error.empty()) return fail(cmd, status::bad_content, b.name + ": " + fb.error);
  std::vector<int> d(fa.values.size());
  int range = 1;  // a frame without differences still gets a scale
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = fa.values[i] - fb.values[i];
    // The larger magnitude sets both ends of the scale. Differences from -7 to 3 give a range of 7
    // and a bar from -7 to 7, which keeps zero in the middle of the colour map.
    range = std::max(range, d[i] < 0 ? -d[i] : d[i]);
  }
  // These are iterators into d, so d must not be empty and must stay unchanged until the texts
  // below have been built from them.
  const auto [smallest, largest] = std::minmax_element(d.begin(), d.end());
  const std::string f_text = std::to_string(frame);
  frame_picture f;
  f.title = {"A - B, frame " + f_text, "A: " + escape_name(a.name), "B: " + escape_name(b.name),
             "min " + std::to_string(*smallest) + ", max " + std::to_string(*largest)};
  f.bar_title = "A - B";
  f.bar_lo = -range;
  f.bar_hi = range;
  f.map = cmap_entries(map);
  const canvas c = draw_frame(f, layout_of(f, cell), d);
  // The text entries take the file names as they are, while the drawn title uses their escaped
  // form. Values gives the actual extremes and Scale the symmetric range, so the two usually
  // differ.
  const std::vector<text_entry> text = {
      {"Title", "A - B, frame " + f_text},
      {"Software", software()},
      {"Source file A", a.name},
      {"Source file B", b.name},
      {"Frame", f_text},
      {"Variable", "A - B"},
      {"Values", std::to_string(*smallest) + " to " + std::to_string(*largest)},
      {"Scale", std::to_string(-range) + " to " + std::to_string(range) + ", " + std::string(cmap_name(map))},
  };
  return write_png(cmd, c, out_path, text);
}

// The flag is true for an option followed by a value, as in --max 5, and false for one that stands
// alone.
constexpr option_spec options[] = {{"--max", true},
                                   {"--tolerance", true},
                                   {"--png", true},
                                   {"--frame", true},
                                   {"--cmap", true},
                                   {"--cell", true},
                                   {"--big-endian", false},
                                   {"--big-endian-a", false},
                                   {"--big-endian-b", false}};

// --- the command line -----------------------------------------------------------------------

struct diff_options {
  std::string path_a, path_b;
  recio::byte_order order_a = recio::byte_order::native, order_b = recio::byte_order::native;
  int tolerance = 0;
  std::uint64_t max_listed = 10;
  std::optional<std::string> png_path;  // with the frame, the map and the cell size it draws
  std::uint64_t frame = 0;
  cmap_id map = cmap_id::rdbu;
  cell_size cell;
};

// The options into `o`; the status of a usage error, reported, or nullopt.
std::optional<int> read_options(const parsed_args& a, diff_options& o) {
  if (a.positional.size() != 2) return fail_usage(cmd, "expected two files");
  if (auto v = a.value("--max")) {
    // The signed upper limit keeps the result non-negative, so the cast to an unsigned count
    // cannot change it.
    const auto n = parse_integer(*v, 0, INT64_MAX);
    if (!n) return fail_usage(cmd, "--max takes a number from 0 up, not '" + *v + "'");
    o.max_listed = static_cast<std::uint64_t>(*n);
  }
  if (auto v = a.value("--tolerance")) {
    const auto n = parse_integer(*v, 0, 65535);
    if (!n) return fail_usage(cmd, "--tolerance takes a number from 0 to 65535, not '" + *v + "'");
    o.tolerance = static_cast<int>(*n);
  }
  o.png_path = a.value("--png");
  // An optional without a value is not equal to "-", so leaving out --png passes this test.
  if (o.png_path == "-") return refuse_stdout(cmd, "--png OUT.png");
  // The test is for exactly one of the two being given; both together or neither is accepted.
  if (o.png_path.has_value() != a.has("--frame"))
    return fail_usage(cmd, "--png OUT.png and --frame F go together");
  if (!o.png_path && (a.has("--cmap") || a.has("--cell")))
    return fail_usage(cmd, "--cmap and --cell go with --png");
  if (const std::optional<int> bad = read_picture_options(cmd, a, o.map, o.cell)) return *bad;
  // The false argument makes --frame optional here. The test above has already tied it to --png,
  // so frame keeps its 0 only when no picture is drawn.
  if (const std::optional<int> bad = frame_option(cmd, a, false, o.frame)) return *bad;
  o.path_a = a.positional[0];
  o.path_b = a.positional[1];
  if (is_stdin(o.path_a) && is_stdin(o.path_b))
    return fail_usage(cmd, "standard input can be A or B, not both");
  // Checked after the other options, so that their errors come first.
  if (o.png_path)
    if (auto refused = refuse_input_as_output(cmd, *o.png_path, {o.path_a, o.path_b}, "the picture"))
      return *refused;
  // Either name in a list makes that file big-endian. --big-endian is in both lists and so covers
  // both files.
  o.order_a = byte_order_option(a, {"--big-endian", "--big-endian-a"});
  o.order_b = byte_order_option(a, {"--big-endian", "--big-endian-b"});
  return std::nullopt;
}

// --- comparing --------------------------------------------------------------------------------

struct record_counts {
  std::uint64_t a = 0, b = 0;
};

// Walks both files side by side into `t`, listing differences as they are found; the files'
// framing has been checked. Split records are joined only when their framed bytes differ.
record_counts compare_files(tally& t, const input& in_a, const input& in_b) {
  const recio::byte_order oa = in_a.order, ob = in_b.order;
  record_walker wa(in_a.bytes, oa, walk_keep::counts), wb(in_b.bytes, ob, walk_keep::counts);
  record ra, rb;
  // The payload of a split record points into these buffers, so they are declared outside the loop
  // and must not be refilled before compare_records has returned.
  std::vector<std::byte> joined_a, joined_b;
  bool more_a = wa.next(ra), more_b = wb.next(rb);
  while (more_a && more_b) {
    // Records in one piece are compared directly, since their payloads need no joining.
    if (ra.subrecords == 1 && rb.subrecords == 1) {
      compare_records(t, ra, oa, rb, ob);
    } else if (oa == ob && ra.end - ra.offset == rb.end - rb.offset &&
               std::memcmp(in_a.bytes.data() + ra.offset, in_b.bytes.data() + rb.offset,
                           ra.end - ra.offset) == 0) {
      // The bytes compared span the whole framed record, length fields included, so only the
      // totals have to grow and compare_records is not needed.
      ++t.records;  // split the same way, with the same payload and fields
      t.values += ra.payload_size / 2;
      t.compared += ra.payload_size / 2;
    } else {
      // The tuples hold pointers because the loop works on copies of them. Setting the payload
      // through r changes the real ra or rb, which the call below then reads.
      for (auto [r, in, joined] : {std::tuple{&ra, &in_a, &joined_a}, std::tuple{&rb, &in_b, &joined_b}}) {
        if (r->subrecords == 1) continue;
        join_payload(in->bytes, in->order, *r, *joined);
        r->payload = *joined;
      }
      compare_records(t, ra, oa, rb, ob);
    }
    // Both walkers move on together, so records are paired purely by position. An extra record in
    // the middle of one file shifts every later pair; there is no attempt to line them up again.
    more_a = wa.next(ra);
    more_b = wb.next(rb);
  }
  while (more_a) more_a = wa.next(ra);  // count the records only one file has
  while (more_b) more_b = wb.next(rb);
  // Stray bytes after the last record are compared as they are, whatever the byte orders.
  const auto sa = wa.stray(), sb = wb.stray();
  // The sizes must be compared first, since this form of std::equal reads as many bytes from sb as
  // sa has.
  if (sa.size() != sb.size() || !std::equal(sa.begin(), sa.end(), sb.begin())) {
    t.framing_differs = true;
    // This line is printed whatever --max says and is not added to listed.
    std::printf("stray bytes after the last record differ: %s has %s, %s has %s\n",
                escape_name(in_a.name).c_str(), hex_bytes(sa).c_str(), escape_name(in_b.name).c_str(),
                hex_bytes(sb).c_str());
  }
  return {wa.records(), wb.records()};
}

// --- printing ---------------------------------------------------------------------------------

// The lines after the listing: the counts, the largest and rms differences, the verdict.
void print_summary(const tally& t, bool identical, bool passed) {
  // The total is the number of pairs, so records held by one file only are left out; print_report
  // gives those counts on a line of its own.
  std::printf("differing records: %llu of %llu\n",
              static_cast<unsigned long long>(t.differing_records),
              static_cast<unsigned long long>(t.records));
  std::printf("differing values: %llu of %llu\n", static_cast<unsigned long long>(t.differing_values),
              static_cast<unsigned long long>(t.values));
  // largest can be 0 although values differ, when the extra items of a longer record are the only
  // differences. There is no place to name then.
  if (t.largest > 0)
    std::printf("largest difference: %d at %s (%d vs %d)\n", t.largest,
                where(t.largest_at.number, t.largest_at.item).c_str(), t.largest_at.a, t.largest_at.b);
  else
    std::printf("largest difference: 0\n");
  // Nothing compared means no divisor, so the result is 0. Two pairs that differ by 3 and 4 give
  // the root of 25 / 2, which is printed as 3.5355.
  const std::int64_t rms = t.compared ? scaled_sqrt_ratio(t.squares, t.compared) : 0;
  std::printf("rms difference: %s\n", fixed_figure(rms).c_str());
  std::printf("values over tolerance %d: %llu\n", t.tolerance, static_cast<unsigned long long>(t.over));
  if (identical) std::printf("identical\n");
  else if (passed) std::printf("within tolerance %d\n", t.tolerance);
}

// Everything after the listing; whether the files pass.
bool print_report(const tally& t, const input& in_a, const input& in_b, record_counts n) {
  if (n.a != n.b) {
    std::printf("records: %s has %llu, %s has %llu\n", escape_name(in_a.name).c_str(),
                static_cast<unsigned long long>(n.a), escape_name(in_b.name).c_str(),
                static_cast<unsigned long long>(n.b));
  }
  // identical ignores the tolerance and passed does not. With tolerance 5 and a largest difference
  // of 3, identical is false and passed is true. The record counts are tested in both because
  // surplus records never reach the tally.
  const bool identical = t.differing_records == 0 && n.a == n.b && !t.framing_differs;
  const bool passed = t.over == 0 && !t.lengths_differ && !t.framing_differs && n.a == n.b;
  // The test also protects the unsigned subtraction, which would wrap if fewer differences were
  // found than may be listed.
  if (t.listed > t.max_listed)
    std::printf("(%llu more differences not listed)\n",
                static_cast<unsigned long long>(t.listed - t.max_listed));
  print_summary(t, identical, passed);
  return passed;
}

// Returns 2, 3 or 4 through the helpers that report an error, and otherwise the verdict of
// print_report. Order matters: options are settled before a file is opened, and framing faults and
// picture failures return before compare_files prints anything.
int run(const parsed_args& a) {
  diff_options o;
  if (const std::optional<int> bad = read_options(a, o)) return *bad;
  int code = 0;
  // The files are compared whole first: their pages are read in up front, as cmp reads them.
  auto file_a = open_records(cmd, o.path_a, code, true);
  if (!file_a) return code;
  auto file_b = open_records(cmd, o.path_b, code, true);
  if (!file_b) return code;
  const input in_a{shown_name(o.path_a), file_a->bytes(), o.order_a};
  const input in_b{shown_name(o.path_b), file_b->bytes(), o.order_b};

  tally t;
  t.tolerance = o.tolerance;
  t.max_listed = o.max_listed;
  // The same bytes in different orders hold different values, so the orders must match too. Empty
  // files skip memcmp, whose pointers must be valid even for a length of 0.
  const bool same_bytes = in_a.order == in_b.order && in_a.bytes.size() == in_b.bytes.size() &&
                          (in_a.bytes.empty() ||
                           std::memcmp(in_a.bytes.data(), in_b.bytes.data(), in_a.bytes.size()) == 0);
  record_counts n;
  if (same_bytes && count_identical(t, in_a.bytes, in_a.order, n.a)) {
    n.b = n.a;
  } else {
    // Broken framing is found before anything is listed, so the listing is never cut short.
    for (const input* in : {&in_a, &in_b}) {
      // A is checked before B, so when both are broken only the fault in A is reported.
      if (const std::string fault = check_framing(in->bytes, in->order).fault; !fault.empty())
        return fail(cmd, status::bad_content, in->name + ": " + fault);
    }
  }
  // The picture is drawn even for identical files, and a failure here ends the command without a
  // report.
  if (o.png_path)
    if (auto failed = write_difference_picture(in_a, in_b, o.frame, *o.png_path, o.map, o.cell))
      return *failed;
  // Files with the same bytes already have their totals from count_identical; walking them again
  // would count every record twice.
  if (!same_bytes) n = compare_files(t, in_a, in_b);
  return print_report(t, in_a, in_b, n) ? status::ok : status::negative;
}

}  // namespace

// A const object at namespace scope is private to its source file by default; extern lets other
// source files refer to it.
extern const command command_diff = {
    .name = cmd,
    .summary =
        "  diff A B [--png D.png --frame F]\n"
        "                      compare two files record by record and value by value\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
