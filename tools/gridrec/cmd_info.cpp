// gridrec info: walks a whole file through its length fields and says whether the blend can
// read it.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "cli.h"
#include "command.h"
#include "grid_layout.h"
#include "record_walk.h"

namespace gridrec {

namespace {

// Walks the record framing of a file once, gathers counts and anomalies in a survey, and prints a
// report from it. The survey is the only link between the steps: walk_file fills it, blend_verdict
// turns it into a reason for refusal or an empty string, and run prints both. The report and the
// exit status answer different questions, since a file may show anomalies and still be usable by
// the blend. A file that was read but is unusable gives status::negative, apart from the codes for
// bad arguments and failed opening.
constexpr std::string_view cmd = "info";

constexpr const char* help_text =
    "usage: gridrec info FILE [--big-endian]\n"
    "\n"
    "Walks FILE through its length fields, without loading it, and reports: its size and\n"
    "byte order, the number of records and subrecords, the payload lengths seen (with\n"
    "counts), whether it holds exactly 328 x 57 records of 600 bytes, the first anomaly with\n"
    "its byte offset (a length running past the end, stray bytes, an unfinished record, an\n"
    "end-of-file mark, a trailing length field that disagrees with its leading one), a guess\n"
    "of the byte order when the framing only makes sense the other way, and whether gridblend\n"
    "can use the file as an input. A trailing length field that disagrees and 1 to 3 stray\n"
    "bytes after the last record are listed but leave the file valid: gridblend reads records\n"
    "by their leading length fields and never past them. A pipe or device is read up to\n"
    "1 GiB (then status 3). In the file: line, a backslash, tab, newline and carriage return\n"
    "in FILE's name are written \\\\, \\t, \\n and \\r, other control characters \\xHH.\n"
    "\n"
    "  --big-endian     read the length fields most significant byte first\n"
    "\n"
    "Exit status: 0 FILE is a valid blend input; 1 it is not; 2 bad arguments;\n"
    "3 FILE could not be read; 4 FILE is a netCDF or HDF5 file (convert it with gridrec import).\n";
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// Bounds the lengths line for a file with many different record sizes; print_lengths sums up the
// rest as a count.
constexpr std::size_t max_lengths_listed = 8;

// Totals of one walk. Besides the totals it keeps the first short record and two anomalies: first
// is the earliest one the walker met, stop is the one that ended the walk. They can differ, so
// blend_verdict looks at both.
struct survey {
  std::uint64_t records = 0, subrecords = 0, split_records = 0;
  // Being an ordered map, it makes print_lengths list the shortest lengths first and leave out the
  // longest ones. It grows with the number of distinct lengths, not with the number of records.
  std::map<std::uint64_t, std::uint64_t> lengths;  // payload length -> records
  std::uint64_t first_short = 0;                   // first record under 600 bytes, 0 if none
  std::uint64_t first_short_length = 0;
  std::uint64_t odd_trails = 0;  // records with a trailing field that disagrees
  anomaly first, stop;
};

// Uses only the sizes, counts and flags of each record, never its values. The same record object
// is refilled on every turn, so whatever must outlast a turn is copied into the survey.
survey walk_file(std::span<const std::byte> bytes, recio::byte_order order) {
  survey s;
  record_walker w(bytes, order, walk_keep::counts);
  record r;
  while (w.next(r)) {
    ++s.records;
    s.subrecords += r.subrecords;
    if (r.subrecords > 1) ++s.split_records;
    ++s.lengths[r.payload_size];
    // Keeping only the first short record is enough: if it lies beyond the 328 x 57 = 18696
    // records the blend reads, no earlier one is short. Records longer than 600 bytes do not count
    // as short.
    if (s.first_short == 0 && r.payload_size < geometry::payload_bytes) {
      s.first_short = r.number;
      s.first_short_length = r.payload_size;
    }
    if (r.odd_trail) ++s.odd_trails;
  }
  // Both are read after next has returned false, when the walk is over and the walker knows why it
  // ended.
  s.first = w.first_anomaly();
  s.stop = w.stop();
  return s;
}

std::string where(std::uint64_t number) {
  const grid_position p = position_of(number, 0);
  return "record " + std::to_string(number) + " (frame " + std::to_string(p.frame) + ", record " +
         std::to_string(p.record) + ")";
}

// Why gridblend cannot use the file, or "" when it can: it reads the first 328 x 57 records,
// needs 600 payload bytes in each, and never looks past them.
// Trailing length fields and stray bytes after the last record are never read by it either.
std::string blend_verdict(const survey& s) {
  // Stray bytes end the walk too, but they lie after the last record, so they do not count as a
  // break in the framing.
  const bool breaks = s.stop.kind != anomaly_kind::none && s.stop.kind != anomaly_kind::stray_bytes;
  // The order of the checks decides which reason is reported. Framing comes before the record
  // count, so a file cut off inside record 500 is reported as broken there and not merely as too
  // short. A break in record 18697 passes, because the blend stops after 18696.
  if (s.first.kind == anomaly_kind::eof_mark && s.first.record <= geometry::records)
    return "the framing breaks " + describe(s.first);
  if (breaks && s.stop.record <= geometry::records) return "the framing breaks " + describe(s.stop);
  if (s.first_short != 0 && s.first_short <= geometry::records)
    return where(s.first_short) + " has " + std::to_string(s.first_short_length) +
           " payload bytes; the blend needs " + std::to_string(geometry::payload_bytes);
  // Reached by a file that ends between records, or with stray bytes, but too early: 327 whole
  // frames hold 18639 records, 57 fewer than needed.
  if (s.records < geometry::records)
    return "it holds " + std::to_string(s.records) + " records; the blend reads " +
           std::to_string(geometry::records);
  return "";
}

// With ten distinct lengths this prints eight of them, then "and 2 more lengths".
void print_lengths(const survey& s) {
  std::printf("payload lengths:");
  if (s.lengths.empty()) std::printf(" none");
  std::size_t listed = 0;
  for (const auto& [length, count] : s.lengths) {
    if (listed == max_lengths_listed) {
      std::printf(", and %zu more lengths", s.lengths.size() - listed);
      break;
    }
    std::printf("%s %llu bytes x %llu", listed ? "," : "", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(count));
    ++listed;
  }
  std::printf("\n");
}

constexpr option_spec options[] = {{"--big-endian", false}};

// Everything is computed before the first line is printed, so a usage or opening error leaves no
// partial report on standard output.
int run(const parsed_args& a) {
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one file");
  const std::string& path = a.positional[0];
  const recio::byte_order order = byte_order_option(a);
  int code = 0;
  // On failure open_records leaves the status to return in code. On success file must stay alive
  // to the end of run, since bytes is a view that byte_order_hint uses again below.
  auto file = open_records(cmd, path, code);
  if (!file) return code;
  const auto bytes = file->bytes();

  const survey s = walk_file(bytes, order);
  // Stricter than the blend's own test: no anomaly, exactly 18696 records and 600 as the only
  // length. A file with one extra record is therefore a valid input but prints "no" here.
  const bool exact = s.first.kind == anomaly_kind::none && s.records == geometry::records &&
                     s.lengths.size() == 1 && s.lengths.begin()->first == geometry::payload_bytes;
  const std::string verdict = blend_verdict(s);

  std::printf("file: %s\n", escape_name(path).c_str());
  std::printf("size: %zu bytes\n", bytes.size());
  std::printf("byte order: %s\n", order_name(order));
  std::printf("records: %llu\n", static_cast<unsigned long long>(s.records));
  // For example, 18700 records give 328 whole frames and 4 records left over.
  std::printf("frames: %llu whole frames of %d records, %llu records left over\n",
              static_cast<unsigned long long>(s.records / records_per_frame), records_per_frame,
              static_cast<unsigned long long>(s.records % records_per_frame));
  std::printf("subrecords: %llu (%llu records split into several)\n",
              static_cast<unsigned long long>(s.subrecords),
              static_cast<unsigned long long>(s.split_records));
  print_lengths(s);
  std::printf("%d x %d records of %llu bytes: %s\n", geometry::frames, records_per_frame,
              static_cast<unsigned long long>(geometry::payload_bytes), exact ? "yes" : "no");
  std::printf("first anomaly: %s\n", describe(s.first).c_str());
  if (s.odd_trails > 0)
    std::printf("trailing length fields: %llu record%s with one that disagrees (the leading "
                "fields are read)\n",
                static_cast<unsigned long long>(s.odd_trails), s.odd_trails == 1 ? "" : "s");
  if (s.stop.kind == anomaly_kind::stray_bytes)
    std::printf("stray bytes: %llu after the last record (never read)\n",
                static_cast<unsigned long long>(s.stop.left));
  // A wrong byte order shows up as a broken framing: the length 600, 0x00000258, read the other
  // way round is 0x58020000, about 1.5 billion, which runs past the end of an ordinary file. Stray
  // bytes alone do not call for a guess.
  if (s.stop.kind != anomaly_kind::none && s.stop.kind != anomaly_kind::stray_bytes) {
    const std::string hint = byte_order_hint(bytes, order);
    if (!hint.empty()) std::printf("byte order guess: %s\n", hint.c_str());
  }
  // An empty verdict means valid, so blend_verdict must return some text for every refusal.
  if (verdict.empty()) {
    const std::string ignored = " (records after the first " + std::to_string(geometry::records) +
                                " are ignored)";
    std::printf("blend input: valid%s\n", s.records > geometry::records ? ignored.c_str() : "");
    return status::ok;
  }
  std::printf("blend input: not valid: %s\n", verdict.c_str());
  return status::negative;
}

}  // namespace

// The name member reuses cmd, so the command's name and the prefix passed to the error helpers
// cannot drift apart.
extern const command command_info = {
    .name = cmd,
    .summary =
        "  info FILE [--big-endian]\n"
        "                      check a file: records, lengths, anomalies, blend validity\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
