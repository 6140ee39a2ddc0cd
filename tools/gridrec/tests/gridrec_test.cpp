// End-to-end tests of gridrec: every subcommand run as a process on small record files,
// its errors included.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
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
using gridrec_test::gridrec;
using gridrec_test::picture;
using gridrec_test::read_png;
using testsupport::length_field;
using testsupport::make_input;
using testsupport::read_file;
using testsupport::record_of;
using testsupport::subrecord;
using testsupport::write_file;

// A plain record is 600 payload bytes with a 4-byte length field on each side, 608 bytes in all,
// so record n of a file of plain records starts at byte (n-1) * 608. The offsets expected in the
// tests below follow from this.
constexpr std::size_t record_bytes = blend::geometry::record_bytes;
constexpr long records_per_frame = blend::geometry::records_per_frame;
constexpr long rows_per_record = blend::geometry::rows_per_record, columns = blend::geometry::columns;

// The values of the ramp pattern: frame f, row i, column c hold (f-1)*17100 + (i-1)*12 + (c-1),
// wrapped to 16 bits.
std::int16_t ramp(long f, long i, long c) {
  // The sum is cut to 16 bits before it is taken as signed. Frame 2, row 1306, column 9 gives
  // 17100 + 15660 + 8 = 32768, the first value that wraps, to -32768.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((f - 1) * blend::geometry::values_per_frame + (i - 1) * columns + (c - 1)));
}

// Builds the expected file record by record, without calling gridrec. Record j of a frame, counted
// from 0, holds rows 25*j + 1 to 25*j + 25, so j = 1 covers rows 26 to 50. Zero frames give an
// empty string.
std::string ramp_file(long frames, bool big = false) {
  std::string out;
  for (long f = 1; f <= frames; ++f)
    for (long j = 0; j < records_per_frame; ++j) {
      std::vector<std::int16_t> v;
      for (long r = 1; r <= rows_per_record; ++r)
        for (long c = 1; c <= columns; ++c) v.push_back(ramp(f, rows_per_record * j + r, c));
      out += record_of(v, big);
    }
  return out;
}

// Makes payload bytes without framing, for subrecords whose length fields a test sets by hand: a
// whole record is built and the 4-byte field is cut off at each end. The values all equal `first`,
// so a count of 150 gives 300 bytes.
std::string values_payload(std::int16_t first, std::size_t count) {
  std::vector<std::int16_t> v(count, first);
  const std::string r = record_of(v);
  return r.substr(4, r.size() - 8);
}

// --- help and dispatch ------------------------------------------------------------------------

TEST(gridrec_cli, every_subcommand_has_help_and_unknown_ones_fail) {
  const fs::path dir = testsupport::make_test_dir("gridrec_help");
  for (const std::string c : {"make", "info", "dump", "diff", "swap", "png"}) {
    const auto r = gridrec({c, "--help"}, dir);
    EXPECT_EQ(r.exit_status, 0) << c;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check; a usage line further down would not pass.
    EXPECT_EQ(r.out.rfind("usage: gridrec " + c, 0), 0u) << c << ": " << r.out;
    EXPECT_TRUE(contains(r.out, "Exit status")) << c;
    EXPECT_EQ(r.err, "") << c;
  }
  const auto top = gridrec({"--help"}, dir);
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_TRUE(contains(top.out, "swap IN OUT"));

  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  };
  // The test creates none of the files named here, so status 2 instead of the file error 3 shows
  // that the arguments are judged before a file is opened. Several limits are tried one step
  // outside their range: record 58 where a frame has 57, row 1426 of 1425, and a --min equal to
  // --max.
  const bad_case cases[] = {
      // args                                      message
      {{"frobnicate"},                             "unknown command"},
      {{"info"},                                   "expected one file"},
      {{"info", "a", "b"},                         "expected one file"},
      {{"info", "a", "--bogus"},                   "unknown option --bogus"},
      {{"make", "x", "--frames"},                  "needs a value"},
      {{"make", "x", "--frames", "-1"},            "--frames"},
      {{"make", "x", "--frames", "100001"},        "--frames"},
      {{"make", "x", "--pattern", "noise"},        "--pattern"},
      {{"make", "x", "--seed", "1.5"},             "--seed"},
      {{"make", "x", "--big-endian=yes"},          "takes no value"},
      {{"dump", "f"},                              "--frame F is required"},
      {{"dump", "f", "--frame", "0"},              "--frame"},
      {{"dump", "f", "--frame", "1", "--record", "58"}, "--record"},
      {{"dump", "f", "--frame", "1", "--row", "1426"},  "--row"},
      {{"dump", "f", "--frame", "1", "--row", "1", "--record", "1"}, "not both"},
      {{"diff", "a"},                              "expected two files"},
      {{"diff", "a", "b", "--max", "x"},           "--max"},
      {{"swap", "a"},                              "expected IN and OUT"},
      {{"png", "f", "--frame", "1"},               "expected FILE and OUT.png"},
      {{"png", "f", "o.png", "--frame", "1", "--min", "5", "--max", "5"}, "--min must be below --max"},
      {{"png", "f", "o.png", "--frame", "1", "--max", "40000"}, "--max"},
  };
  for (const auto& c : cases) {
    const auto r = gridrec(c.args, dir);
    EXPECT_EQ(r.exit_status, 2) << c.args[0] << " " << c.message;
    // The message must stand alone: a help text printed after it would add lines and fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// --- make ---------------------------------------------------------------------------------------

TEST(gridrec_make, ramp_files_hold_the_documented_values_in_either_byte_order) {
  const fs::path dir = testsupport::make_test_dir("gridrec_make_ramp");
  ASSERT_EQ(gridrec({"make", "r.dat", "--frames", "3", "--pattern", "ramp"}, dir).exit_status, 0);
  // The comparison covers each byte, length fields included. Three frames are enough to pass the
  // 16-bit limit: frame 3 runs from 34200 to 51299, so it is stored entirely as negative numbers.
  EXPECT_EQ(read_file(dir / "r.dat"), ramp_file(3));
  // This call writes its values as --name=value where the first one used two arguments, so both
  // spellings are covered.
  ASSERT_EQ(gridrec({"make", "rb.dat", "--frames=3", "--pattern=ramp", "--big-endian"}, dir).exit_status, 0);
  EXPECT_EQ(read_file(dir / "rb.dat"), ramp_file(3, true));
  // Zero is a legal frame count that gives an empty file and status 0, not an error.
  ASSERT_EQ(gridrec({"make", "empty.dat", "--frames", "0"}, dir).exit_status, 0);
  EXPECT_EQ(read_file(dir / "empty.dat"), "");
}

TEST(gridrec_make, default_file_is_a_valid_blend_input_and_seeds_decide_the_values) {
  const fs::path dir = testsupport::make_test_dir("gridrec_make_default");
  ASSERT_EQ(gridrec({"make", "a.dat"}, dir).exit_status, 0);
  // 328 frames of 57 records make 18696 records, which at 608 bytes each are 11367168 bytes.
  EXPECT_EQ(fs::file_size(dir / "a.dat"), long{blend::geometry::records} * record_bytes);
  const auto info = gridrec({"info", "a.dat"}, dir);
  EXPECT_EQ(info.exit_status, 0) << info.out;
  EXPECT_TRUE(contains(info.out, "blend input: valid\n")) << info.out;

  // Two option lists for make, and whether the two resulting files must be equal byte for byte.
  struct seed_case {
    std::vector<std::string> a, b;
    bool same;
  };
  // The first row pins the default seed to 1 by giving no options on the other side. Rows with
  // equal seeds show that a run can be repeated; the rest show that the seed and the pattern each
  // reach the values.
  const seed_case cases[] = {
      // first                                         second                                        same
      {{"--seed", "1"},                                {},                                           true},
      {{"--seed", "7"},                                {"--seed", "7"},                              true},
      {{"--seed", "7"},                                {"--seed", "8"},                              false},
      {{"--pattern", "random", "--seed", "3"},         {"--pattern", "random", "--seed", "3"},       true},
      {{"--pattern", "random", "--seed", "3"},         {"--pattern", "random", "--seed", "4"},       false},
      {{"--pattern", "random"},                        {"--pattern", "smooth"},                      false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a{"make", "x.dat", "--frames", "2"}, b{"make", "y.dat", "--frames", "2"};
    a.insert(a.end(), c.a.begin(), c.a.end());
    b.insert(b.end(), c.b.begin(), c.b.end());
    ASSERT_EQ(gridrec(a, dir).exit_status, 0);
    ASSERT_EQ(gridrec(b, dir).exit_status, 0);
    EXPECT_EQ(read_file(dir / "x.dat") == read_file(dir / "y.dat"), c.same) << c.a.size() << c.b.size();
    // The exit status is not checked, because two frames are too few for a blend input and info
    // then returns 1. Only the framing matters here.
    EXPECT_TRUE(contains(gridrec({"info", "x.dat"}, dir).out, "first anomaly: none\n"));
  }
}

// The smooth and random files of fixed seeds never change: a digest of the whole file (64-bit
// FNV-1a) and its first values, taken from the first release of make. The ten frames cross a
// lattice step of both octaves.
TEST(gridrec_make, seeded_files_keep_their_bytes) {
  const fs::path dir = testsupport::make_test_dir("gridrec_make_golden");
  struct golden_case {
    std::vector<std::string> args;
    std::uint64_t digest;
    // The digest alone tells only that some byte changed; these values help to see whether the
    // numbers moved from the start or the change lies in the framing or further on.
    std::int16_t first[4];
  };
  const golden_case cases[] = {
      {{"--frames", "10"}, 0x6d1344774aa2b279u, {7901, 7942, 7983, 5018}},
      {{"--frames", "10", "--seed", "18446744073709551615", "--big-endian"}, 0xabf628fd72d94fc4u,
       {-6411, -3890, -1369, 2640}},
      {{"--frames", "2", "--pattern", "random", "--seed", "3"}, 0xb568de9e8a0fd399u,
       {7435, 28275, 25347, -17052}},
      {{"--frames", "2", "--pattern", "random", "--big-endian"}, 0xdee2601848f58d3du,
       {-28406, -26792, 7435, 28275}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"make", "g.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(gridrec(args, dir).exit_status, 0);
    const std::string bytes = read_file(dir / "g.dat");
    // FNV-1a starts from its offset basis and, for each byte, first xors and then multiplies by
    // the 64-bit prime, wrapping modulo 2^64. The cast to unsigned char matters where char is
    // signed: a byte such as 0xff would otherwise be sign-extended and flip the upper bits of the
    // digest too.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char ch : bytes) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3u;
    EXPECT_EQ(h, c.digest) << c.args.size() << " arguments, last " << c.args.back();
    // The byte order is read off the last argument, so a big-endian row must keep --big-endian at
    // the end of its list.
    const bool big = c.args.back() == "--big-endian";
    // Twelve bytes hold the leading length field and the four values decoded below, at offsets 4
    // to 11. A shorter file ends the test here instead of being indexed past its end.
    ASSERT_GE(bytes.size(), 12u);
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b0 = static_cast<unsigned char>(bytes[4 + 2 * k]);
      const auto b1 = static_cast<unsigned char>(bytes[5 + 2 * k]);
      // The bytes become int before the shift, so the combined number lies between 0 and 65535 and
      // the cast then gives it its sign. In the second row the bytes 0xe6 0xf5 make 59125, which
      // is -6411.
      const auto v = static_cast<std::int16_t>(big ? (b0 << 8 | b1) : (b1 << 8 | b0));
      EXPECT_EQ(v, c.first[k]) << "value " << k << ", last argument " << c.args.back();
    }
  }
}

TEST(gridrec_make, unwritable_output_fails_and_leaves_nothing) {
  const fs::path dir = testsupport::make_test_dir("gridrec_make_fail");
  // Here the parent directory is missing, so the output cannot even be created; the second call
  // gets further and fails while writing.
  const auto r = gridrec({"make", "no/such/dir/a.dat"}, dir);
  EXPECT_EQ(r.exit_status, 3);
  expect_one_error_line(r, "make", "No such file or directory");
  // On Linux /dev/full can be opened but refuses written data for lack of space, so this exercises
  // the write path without filling a disk.
  const auto full = gridrec({"make", "/dev/full", "--frames", "1"}, dir);
  EXPECT_EQ(full.exit_status, 3);
  expect_one_error_line(full, "make", "No space left on device");
  // Counts whatever the directory holds, so a temporary file left under any name fails the test as
  // well as a partial a.dat.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// --- info ---------------------------------------------------------------------------------------

TEST(gridrec_info, reports_counts_lengths_and_the_first_anomaly_with_its_offset) {
  const fs::path dir = testsupport::make_test_dir("gridrec_info");
  // Records 1 to 3 start at bytes 0, 608 and 1216, and the file ends at 1824. The offsets in the
  // table are counted from these.
  const std::string three = make_input(1, 3);
  // One 600-byte record in two halves. A negative leading length says that another subrecord
  // follows, a negative trailing length that one came before, so the fields read -300 and 300
  // around the first half, 300 and -300 around the second.
  const std::string split = subrecord(-300, values_payload(1, 150), 300) +
                            subrecord(300, values_payload(2, 150), -300);
  // An anomaly need not end the count. After the end-of-file mark the three later records are
  // still counted, 7 in all, and a wrong trailing length leaves the count at 3. Broken framing
  // does end it: the record it falls in is not counted.
  struct info_case {
    std::string name, bytes;
    std::vector<std::string> options;
    std::vector<std::string> lines;  // each must appear in the report
  };
  // The bytes left are counted from the length field itself: the truncated file has 1814 bytes,
  // and 1814 - 1216 = 598. In "trailing" the changed field sits at 4 + 600 = 604. In "unfinished"
  // a 308-byte subrecord announces another one, so the break is where that should start, 1824 +
  // 308 = 2132. A length of 600 is 0x00000258; read in the wrong byte order it becomes 0x58020000,
  // which is 1476526080.
  const info_case cases[] = {
      {"clean", three, {},
       {"records: 3\n", "subrecords: 3 (0 records split into several)\n",
        "payload lengths: 600 bytes x 3\n", "328 x 57 records of 600 bytes: no\n",
        "first anomaly: none\n", "blend input: not valid: it holds 3 records; the blend reads 18696\n"}},
      {"empty", "", {},
       {"records: 0\n", "payload lengths: none\n", "first anomaly: none\n"}},
      {"truncated", three.substr(0, three.size() - 10), {},
       {"records: 2\n",
        "first anomaly: at byte 1216 (record 3): length field 600 runs past the end of the file "
        "(only 598 bytes left)\n"}},
      {"stray", three + "abc", {},
       {"records: 3\n", "first anomaly: at byte 1824 (record 4): 3 stray bytes after the last record\n"}},
      {"eof mark", three + subrecord(1, "\x1a", 1) + three, {},
       {"records: 7\n", "payload lengths: 1 bytes x 1, 600 bytes x 6\n",
        "first anomaly: at byte 1824 (record 4): end-of-file mark"}},
      {"trailing", three.substr(0, 604) + length_field(599) + three.substr(608), {},
       {"records: 3\n", "first anomaly: at byte 604 (record 1): trailing length field 599, expected 600\n"}},
      {"unfinished", three + subrecord(-300, values_payload(0, 150), 300), {},
       {"records: 3\n", "first anomaly: at byte 2132 (record 4): the file ends inside a record"}},
      {"split", three + split, {},
       {"records: 4\n", "subrecords: 5 (1 records split into several)\n",
        "payload lengths: 600 bytes x 4\n", "first anomaly: none\n"}},
      {"short and long", record_of(std::vector<std::int16_t>(299, 0)) + record_of(std::vector<std::int16_t>(500, 0)),
       {}, {"payload lengths: 598 bytes x 1, 1000 bytes x 1\n"}},
      {"big read natively", make_input(1, 3, true), {},
       {"records: 0\n",
        "first anomaly: at byte 0 (record 1): length field 1476526080 runs past the end of the file",
        "byte order guess: the framing reads correctly as big-endian: try --big-endian\n"}},
      {"big read big", make_input(1, 3, true), {"--big-endian"},
       {"byte order: big-endian\n", "records: 3\n", "first anomaly: none\n"}},
      {"native read big", three, {"--big-endian"},
       {"byte order guess: the framing reads correctly as little-endian: try without --big-endian\n"}},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.dat", c.bytes);
    std::vector<std::string> args{"info", "f.dat"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, 1) << c.name;  // none of these is a whole blend input
    // A broken file is a finding, which belongs to the report on standard output, so standard
    // error stays empty.
    EXPECT_EQ(r.err, "") << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(contains(r.out, line)) << c.name << ": " << line << "\n" << r.out;
  }
}

TEST(gridrec_info, validity_follows_what_the_blend_reads) {
  const fs::path dir = testsupport::make_test_dir("gridrec_info_valid");
  // Exactly the 18696 records the blend reads. The cases vary only the end of the file, where the
  // verdict turns.
  const std::string full = make_input(5, long{blend::geometry::records});
  struct valid_case {
    std::string name, bytes;
    int status;
    std::string verdict;
  };
  // Surplus records do no harm, not even with stray bytes behind them, so the second row keeps
  // status 0. The 598-byte record is framed correctly and fails by its length alone. The last
  // record starts at 18695 * 608 = 11366560, the offset reported when its final byte is missing.
  const valid_case cases[] = {
      // name                       bytes                                                     status  verdict
      {"exact",                     full,                                                     0, "blend input: valid\n"},
      {"extra record and stray",    full + make_input(6, 1) + "xy",                           0,
       "blend input: valid (records after the first 18696 are ignored)\n"},
      {"one record short",          full.substr(0, full.size() - record_bytes),              1,
       "blend input: not valid: it holds 18695 records; the blend reads 18696\n"},
      {"last record 598 bytes",     full.substr(0, full.size() - record_bytes) +
                                        record_of(std::vector<std::int16_t>(299, 4)),         1,
       "blend input: not valid: record 18696 (frame 328, record 57) has 598 payload bytes; the blend needs 600\n"},
      {"cut in the last record",    full.substr(0, full.size() - 1),                          1,
       "blend input: not valid: the framing breaks at byte 11366560 (record 18696)"},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.dat", c.bytes);
    const auto r = gridrec({"info", "f.dat"}, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.verdict)) << c.name << "\n" << r.out;
    // Compares two truth values: the line must say yes for the exact file and must not for the
    // others, even where surplus records leave the input valid.
    EXPECT_EQ(contains(r.out, "328 x 57 records of 600 bytes: yes"), c.name == "exact") << c.name;
  }
}

TEST(gridrec_info, missing_file_and_directory_are_file_errors) {
  const fs::path dir = testsupport::make_test_dir("gridrec_info_missing");
  const auto r = gridrec({"info", "missing.dat"}, dir);
  EXPECT_EQ(r.exit_status, 3);
  // A file error must not be preceded by the beginning of a report.
  EXPECT_EQ(r.out, "");
  expect_one_error_line(r, "info", "cannot read missing.dat: No such file or directory");
  // On Linux a directory can be opened for reading and then fails on the first read, so this can
  // take another path through the program than a missing file does.
  const auto d = gridrec({"info", "."}, dir);
  EXPECT_EQ(d.exit_status, 3);
  expect_one_error_line(d, "info", "Is a directory");
}

// --- dump ---------------------------------------------------------------------------------------

TEST(gridrec_dump, lays_values_out_as_grid_rows) {
  const fs::path dir = testsupport::make_test_dir("gridrec_dump");
  // In the ramp a value tells its own place, so a wrong row, column or frame shows up as a wrong
  // number.
  write_file(dir / "r.dat", ramp_file(3));
  write_file(dir / "rb.dat", ramp_file(3, true));

  // Row 26 is the first row of record 2, so the lookup has to cross a record boundary. Its values
  // are 17100 + 300 + (c-1), that is 17400 to 17411.
  const auto row = gridrec({"dump", "r.dat", "--frame", "2", "--row", "26"}, dir);
  ASSERT_EQ(row.exit_status, 0) << row.err;
  std::string header = "frame 2, rows 26 to 26\n  row", line = "   26";
  for (int c = 1; c <= 12; ++c) {
    // A cell is a space and the number right-aligned in six characters, which fits even -32768.
    // With the terminating zero that takes 8 of the 16 bytes.
    char cell[16];
    std::snprintf(cell, sizeof cell, " %6d", c);
    header += cell;
    std::snprintf(cell, sizeof cell, " %6d", ramp(2, 26, c));
    line += cell;
  }
  EXPECT_EQ(row.out, header + "\n" + line + "\n");

  // Record 2 of a frame is rows 26 to 50. In frame 3 it begins at 34200 + 300 = 34500, stored as
  // -31036, so this also checks how negative values are printed.
  const auto csv = gridrec({"dump", "r.dat", "--frame", "3", "--record", "2", "--csv"}, dir);
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  std::string want = "frame,row,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12\n";
  for (int i = 26; i <= 50; ++i) {
    want += "3,";
    want += std::to_string(i);
    for (int c = 1; c <= 12; ++c) {
      want += ',';
      want += std::to_string(ramp(3, i, c));
    }
    want += '\n';
  }
  EXPECT_EQ(csv.out, want);

  const auto whole = gridrec({"dump", "r.dat", "--frame", "3", "--csv"}, dir);
  ASSERT_EQ(whole.exit_status, 0);
  // The CSV form has one header line and then one line for each of the 1425 rows.
  EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 1 + blend::geometry::rows);
  // The newline in front and the comma behind tie the match to whole fields. The value is 34200 +
  // 17088 = 51288, stored as -14248.
  EXPECT_TRUE(contains(whole.out, "\n3,1425," + std::to_string(ramp(3, 1425, 1)) + ","));

  const auto big = gridrec({"dump", "rb.dat", "--frame", "3", "--csv", "--big-endian"}, dir);
  EXPECT_EQ(big.exit_status, 0);
  // Once the values are decoded the byte order must leave no trace in the output, so the two dumps
  // are compared whole.
  EXPECT_EQ(big.out, whole.out);
}

TEST(gridrec_dump, uses_the_first_600_bytes_of_long_and_split_records) {
  const fs::path dir = testsupport::make_test_dir("gridrec_dump_shapes");
  // Values 0 to 399 make an 800-byte record. Its first 600 bytes end with value 299, so row 25
  // shows 288 to 299, and values 300 to 399 have no place in the grid.
  std::vector<std::int16_t> long_values(400, 0);
  for (std::size_t k = 0; k < 400; ++k) long_values[k] = static_cast<std::int16_t>(k);
  const std::string first = record_of(long_values);
  // Starting at byte 4 skips the leading length field, and taking 600 bytes leaves the trailing
  // one behind.
  std::string split_payload = record_of(std::vector<std::int16_t>(blend::geometry::values_per_record, 9)).substr(4, blend::geometry::payload_bytes);
  const std::string second = subrecord(-100, split_payload.substr(0, 100), 100) +
                             subrecord(500, split_payload.substr(100), -500);
  // The two shaped records and 55 plain ones add up to the 57 of one whole frame.
  write_file(dir / "f.dat", first + second + make_input(1, 55));
  const auto r = gridrec({"dump", "f.dat", "--frame", "1", "--record", "1", "--csv"}, dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n1,25,288,289,290,291,292,293,294,295,296,297,298,299\n")) << r.out;
  // Row 50 is the last row of record 2, bytes 576 to 599 of its payload, so it comes from the
  // second subrecord. Finding it also means stepping over record 1 by its real length, not by 608
  // bytes.
  const auto s = gridrec({"dump", "f.dat", "--frame", "1", "--row", "50", "--csv"}, dir);
  EXPECT_TRUE(contains(s.out, "\n1,50,9,9,9,9,9,9,9,9,9,9,9,9\n")) << s.out;
}

TEST(gridrec_dump, errors_name_the_file_and_the_cause) {
  const fs::path dir = testsupport::make_test_dir("gridrec_dump_errors");
  const std::string two_frames = make_input(2, 114);
  write_file(dir / "two.dat", two_frames);
  // With three bytes gone, 113 whole records remain. The break is at 113 * 608 = 68704, and 69309
  // - 68704 = 605 bytes are left there.
  write_file(dir / "cut.dat", two_frames.substr(0, two_frames.size() - 3));
  write_file(dir / "big.dat", make_input(2, 114, true));
  // The 20-byte record is number 61, and 61 = 57 + 4 makes it record 4 of frame 2, rows 76 to 100.
  // Asking for row 100 therefore meets it, although the frame is incomplete.
  write_file(dir / "short.dat", make_input(2, 60) + record_of(std::vector<std::int16_t>(10, 1)));
  // The mark is a single byte 0x1a framed as a record of its own. As record 58 it stands where
  // frame 2 would begin.
  write_file(dir / "mark.dat", make_input(2, records_per_frame) + subrecord(1, "\x1a", 1));
  struct error_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 3 goes with a file that cannot be read at all, status 4 with one that can be read but
  // whose contents do not serve the request.
  const error_case cases[] = {
      {{"missing.dat", "--frame", "1"}, 3, "cannot read missing.dat: No such file or directory"},
      {{"two.dat", "--frame", "3"},     4, "two.dat: the file holds 114 records (2 whole frames): frame 3 is not in it"},
      {{"cut.dat", "--frame", "2"},     4, "cut.dat: the framing breaks at byte 68704 (record 114): length field 600 "
                                           "runs past the end of the file (only 605 bytes left)"},
      {{"big.dat", "--frame", "1"},     4, "the framing reads correctly as big-endian: try --big-endian"},
      {{"short.dat", "--frame", "2", "--row", "100"}, 4, "record 61 (frame 2, record 4) has 20 payload bytes, not 600"},
      {{"mark.dat", "--frame", "2", "--record", "1"}, 4, "has 1 payload bytes, not 600 (an end-of-file mark)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"dump"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.message;
    // No header or row may be printed before the error is found, or a consumer would take it for
    // data.
    EXPECT_EQ(r.out, "") << c.message;
    expect_one_error_line(r, "dump", c.message);
  }
  // The first frame of the cut file is whole, so it still dumps.
  EXPECT_EQ(gridrec({"dump", "cut.dat", "--frame", "1", "--row", "1"}, dir).exit_status, 0);
}

// --- diff ---------------------------------------------------------------------------------------

TEST(gridrec_diff, finds_one_changed_value_in_the_last_record_of_full_files) {
  const fs::path dir = testsupport::make_test_dir("gridrec_diff_last");
  // A full-size file puts the change behind 18695 equal records, so a comparison that stopped
  // early would miss it.
  const std::string a = make_input(3, long{blend::geometry::records});
  std::string b = a;
  // The last value of the last record: frame 328, row 1425, column 12.
  const std::size_t at = b.size() - 4 - 2;
  // The offset steps back over the 4-byte trailing length field and the two bytes of the value.
  // The value is put together low byte first, the same order in which it is written back below.
  const auto old_value = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[at]) |
                                                   static_cast<std::uint8_t>(b[at + 1]) << 8);
  // Flips the lowest bit of both bytes, which moves the value by 255 or 257. A comparison that
  // looked at one byte only would print a wrong number.
  const auto new_value = static_cast<std::int16_t>(old_value ^ 0x0101);
  b[at] = static_cast<char>(new_value & 0xff);
  b[at + 1] = static_cast<char>((new_value >> 8) & 0xff);
  write_file(dir / "a.dat", a);
  write_file(dir / "b.dat", b);

  const auto r = gridrec({"diff", "a.dat", "b.dat"}, dir);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // The text ahead of the statistics is compared exactly, which also fixes its order: the listed
  // value first, then the totals. 5608800 is 18696 records of 300 values.
  EXPECT_EQ(r.out.substr(0, r.out.find("largest difference: ")), "frame 328, row 1425, column 12: " + std::to_string(old_value) + " vs " +
                       std::to_string(new_value) +
                       "\ndiffering records: 1 of 18696\ndiffering values: 1 of 5608800\n");
  EXPECT_EQ(r.err, "");

  const auto same = gridrec({"diff", "a.dat", "a.dat"}, dir);
  EXPECT_EQ(same.exit_status, 0);
  // With no differences the whole report is known in advance, so here the statistics and the
  // closing word are checked too.
  EXPECT_EQ(same.out, "differing records: 0 of 18696\ndiffering values: 0 of 5608800\nlargest difference: 0\nrms difference: 0.0000\nvalues over tolerance 0: 0\nidentical\n");
}

TEST(gridrec_diff, compares_values_across_byte_orders_lengths_and_counts) {
  const fs::path dir = testsupport::make_test_dir("gridrec_diff_cases");
  // Sixty records are all of frame 1 and the first three records of frame 2, so the cases can name
  // places on both sides of the frame boundary.
  const std::string base = make_input(4, 60);
  write_file(dir / "a.dat", base);
  write_file(dir / "a_big.dat", make_input(4, 60, true));
  write_file(dir / "fewer.dat", base.substr(0, 59 * record_bytes));
  std::string other = base;
  // Offset 4 + 2*k is the first byte of value k, just behind the length field. One flipped bit in
  // each changes three values but only one record.
  for (std::size_t k = 0; k < 3; ++k) other[4 + 2 * k] ^= 1;  // frame 1, row 1, columns 1..3
  write_file(dir / "other.dat", other);
  // Record 60, which is frame 2, record 3, is replaced by one of 299 values. Its 300th value, at
  // row 75, column 12, then exists in one file only and is shown against (none).
  write_file(dir / "shorter.dat", base.substr(0, 59 * record_bytes) +
                                      record_of(std::vector<std::int16_t>(299, 0)));
  // Record 2 split into subrecords of 101, 300 and 199 bytes, so that items straddle them.
  const auto split_record_2 = [](const std::string& file, bool big, std::int32_t second_trail) {
    // The cuts at 101 and 401 are odd, so item 50 (bytes 100 and 101) and item 200 (bytes 400 and
    // 401), counted from 0, each lie in two subrecords. The two extra subrecords add 16 bytes of
    // framing and shift whatever follows record 2. The middle trailing field is a parameter so
    // that one case can make it disagree with its leading field.
    const std::string payload = file.substr(record_bytes + 4, blend::geometry::payload_bytes);
    return file.substr(0, record_bytes) + subrecord(-101, payload.substr(0, 101), 101, big) +
           subrecord(-300, payload.substr(101, 300), second_trail, big) +
           subrecord(199, payload.substr(401), -199, big) + file.substr(2 * record_bytes);
  };
  const std::string split = split_record_2(base, false, -300);
  write_file(dir / "split.dat", split);
  write_file(dir / "split_big.dat", split_record_2(make_input(4, 60, true), true, -300));
  write_file(dir / "split_trail.dat", split_record_2(base, false, -299));
  std::string later = split;
  // Counted from the end, where 58 plain records follow record 2, because the extra framing shifts
  // offsets counted from the start. The 4 skips the leading length field of record 3.
  later[later.size() - 58 * record_bytes + 4] ^= 1;  // record 3 (frame 1, row 51), column 1
  write_file(dir / "split_later.dat", later);
  std::string inside = split;
  // The sum passes record 1, the first leading field and its 101 bytes, then 8 bytes for a
  // trailing and a leading field, then 116 bytes. That is payload byte 101 + 116 = 217, the second
  // byte of item 108. As 108 = 9 * 12, the item opens the tenth row of record 2, and 25 + 10 = 35.
  inside[record_bytes + 4 + 101 + 8 + 116] ^= 1;  // payload byte 217: item 108, row 35, column 1
  write_file(dir / "split_inside.dat", inside);
  struct diff_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  // --max limits the listing only: the totals still count all three changed values. Files of
  // different length are compared over the 59 records they share, yet the status is 1. A limit of
  // 400 exceeds the 300 values of a record, so the missing value at its end is sure to be listed.
  // In the last row the values agree and the framing alone makes the record differ, hence one
  // differing record and no differing values.
  const diff_case cases[] = {
      {{"a.dat", "a_big.dat", "--big-endian-b"}, 0, {"differing values: 0 of 18000\n", "identical\n"}},
      {{"a_big.dat", "a.dat", "--big-endian-a"}, 0, {"identical\n"}},
      {{"a_big.dat", "a_big.dat", "--big-endian"}, 0, {"identical\n"}},
      {{"a.dat", "fewer.dat"}, 1, {"records: a.dat has 60, fewer.dat has 59\n", "differing records: 0 of 59\n"}},
      {{"a.dat", "other.dat", "--max", "2"}, 1,
       {"frame 1, row 1, column 1: ", "frame 1, row 1, column 2: ", "(1 more differences not listed)\n",
        "differing records: 1 of 60\n", "differing values: 3 of 18000\n"}},
      {{"a.dat", "other.dat", "--max", "0"}, 1, {"(3 more differences not listed)\n"}},
      {{"a.dat", "shorter.dat", "--max", "400"}, 1,
       {"frame 2, record 3: payload lengths 600 and 598\n", "frame 2, row 75, column 12: ", " vs (none)\n",
        "differing records: 1 of 60\n"}},
      // Records split into subrecords: compared by their values however they are split.
      {{"a.dat", "split.dat"}, 0, {"differing values: 0 of 18000\n", "identical\n"}},
      {{"split.dat", "split_big.dat", "--big-endian-b"}, 0, {"identical\n"}},
      {{"split.dat", "split_later.dat"}, 1,
       {"frame 1, row 51, column 1: ", "differing records: 1 of 60\n", "differing values: 1 of 18000\n"}},
      {{"split.dat", "split_inside.dat"}, 1,
       {"frame 1, row 35, column 1: ", "differing records: 1 of 60\n", "differing values: 1 of 18000\n"}},
      {{"split.dat", "split_trail.dat"}, 1,
       {"frame 1, record 2: framing differs: trailing length fields as expected vs trailing length "
        "field -299 in subrecord 2\n", "differing records: 1 of 60\n", "differing values: 0 of 18000\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.args[1] << "\n" << r.out << r.err;
    for (const auto& line : c.lines) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
  // The table looks for a line anywhere in the output. This run checks its place: with nothing
  // listed, the count of unlisted differences comes first.
  const auto listed = gridrec({"diff", "a.dat", "other.dat", "--max", "0"}, dir);
  EXPECT_EQ(listed.out.rfind("(3 more differences not listed)\n", 0), 0u) << listed.out;
}

TEST(gridrec_diff, missing_truncated_and_other_order_files_are_errors) {
  const fs::path dir = testsupport::make_test_dir("gridrec_diff_errors");
  const std::string base = make_input(4, 10);
  write_file(dir / "a.dat", base);
  // Nine whole records remain, and the break is at 9 * 608 = 5472.
  write_file(dir / "cut.dat", base.substr(0, base.size() - 2));
  write_file(dir / "big.dat", make_input(4, 10, true));
  struct error_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // A broken file is named whether it is given first or second. For big.dat the 6080 bytes left
  // are the whole file, since the count starts at the length field that could not be used.
  const error_case cases[] = {
      {{"a.dat", "missing.dat"}, 3, "cannot read missing.dat: No such file or directory"},
      {{"cut.dat", "a.dat"},     4, "cut.dat: the framing breaks at byte 5472 (record 10): length field 600"},
      {{"a.dat", "big.dat"},     4, "big.dat: the framing breaks at byte 0 (record 1): length field 1476526080 "
                                    "runs past the end of the file (only 6080 bytes left); the framing reads "
                                    "correctly as big-endian: try --big-endian"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.message;
    // Nine records of cut.dat could still be compared, but no partial result may be printed for a
    // file with broken framing.
    EXPECT_EQ(r.out, "") << c.message;
    expect_one_error_line(r, "diff", c.message);
  }
}

// --- swap ---------------------------------------------------------------------------------------

TEST(gridrec_swap, rewrites_fields_and_items_in_the_other_order_and_back) {
  const fs::path dir = testsupport::make_test_dir("gridrec_swap");
  // 120 records are two frames and six records more, so this also shows that swap works record by
  // record and does not need whole frames.
  const std::string native = make_input(8, 120);
  write_file(dir / "n.dat", native);
  ASSERT_EQ(gridrec({"swap", "n.dat", "b.dat"}, dir).exit_status, 0);
  EXPECT_EQ(read_file(dir / "b.dat"), testsupport::swap_record_file(native));
  // --big-endian describes the input, so the way back needs it where the way out did not.
  ASSERT_EQ(gridrec({"swap", "b.dat", "back.dat", "--big-endian"}, dir).exit_status, 0);
  EXPECT_EQ(read_file(dir / "back.dat"), native);
  // In place: the output replaces its own input only once complete.
  ASSERT_EQ(gridrec({"swap", "n.dat", "n.dat"}, dir).exit_status, 0);
  // `native` still holds the bytes from before the run, so output that overwrote input not yet
  // read would show up as a mismatch.
  EXPECT_EQ(read_file(dir / "n.dat"), testsupport::swap_record_file(native));
}

TEST(gridrec_swap, items_straddling_subrecords_and_odd_payloads_are_swapped_as_the_blend_reads_them) {
  const fs::path dir = testsupport::make_test_dir("gridrec_swap_shapes");
  // One record in two subrecords of 3 bytes: items "ab", "cd", "ef" with "cd" straddling;
  // then items straddling one-byte subrecords with an odd last byte "k", and a record that
  // ends in an empty subrecord.
  const std::string in = subrecord(-3, "abc", 3) + subrecord(3, "def", -3) + subrecord(1, "\x1a", 1) +
                         subrecord(-1, "g", 1) + subrecord(-2, "hi", -2) + subrecord(-1, "j", -1) +
                         subrecord(1, "k", -1) + subrecord(-1, "l", 1) + subrecord(-1, "m", -1) +
                         subrecord(0, "", 0);
  // A subrecord in the middle of a record has a minus on both sides, as "hi" and "j" do. An empty
  // one has length 0 and so no sign to carry in either field.
  write_file(dir / "in.dat", in);
  ASSERT_EQ(gridrec({"swap", "in.dat", "out.dat"}, dir).exit_status, 0);
  // Bytes are swapped in pairs across the whole record and then cut at the same subrecord lengths.
  // abcdef becomes badcfe, cut as bad and cfe. ghijk becomes hgjik, with the odd k left in place,
  // cut as h, gj, i and k. lm becomes ml, and the empty subrecord stays. The length fields keep
  // their values and signs and change only their byte order.
  const std::string want = subrecord(-3, "bad", 3, true) + subrecord(3, "cfe", -3, true) +
                           subrecord(1, "\x1a", 1, true) + subrecord(-1, "h", 1, true) +
                           subrecord(-2, "gj", -2, true) + subrecord(-1, "i", -1, true) +
                           subrecord(1, "k", -1, true) + subrecord(-1, "m", 1, true) +
                           subrecord(-1, "l", -1, true) + subrecord(0, "", 0, true);
  EXPECT_EQ(read_file(dir / "out.dat"), want);
  ASSERT_EQ(gridrec({"swap", "out.dat", "again.dat", "--big-endian"}, dir).exit_status, 0);
  // Swapping twice must restore the file exactly, with its lone bytes, signs and empty subrecord.
  EXPECT_EQ(read_file(dir / "again.dat"), in);
}

TEST(gridrec_swap, broken_inputs_write_nothing) {
  const fs::path dir = testsupport::make_test_dir("gridrec_swap_errors");
  const std::string base = make_input(8, 5);
  // The break lies in the last of five records, at 4 * 608 = 2432, so four good records precede it
  // and a program writing as it reads would have output by then.
  write_file(dir / "cut.dat", base.substr(0, base.size() - 1));
  write_file(dir / "big.dat", make_input(8, 5, true));
  write_file(dir / "n.dat", base);
  struct error_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The wrong byte order is refused in both directions, each time with the advice that fits. The
  // last two rows have a good input and fail on the output instead, one when creating it and one
  // when writing it.
  const error_case cases[] = {
      {{"missing.dat", "out.dat"}, 3, "cannot read missing.dat: No such file or directory"},
      {{"cut.dat", "out.dat"},     4, "cut.dat: the framing breaks at byte 2432 (record 5): length field 600 "
                                      "runs past the end of the file (only 607 bytes left)"},
      {{"big.dat", "out.dat"},     4, "try --big-endian"},
      {{"n.dat", "out.dat", "--big-endian"}, 4, "try without --big-endian"},
      {{"n.dat", "no/dir/out.dat"}, 3, "cannot create no/dir/out.dat: No such file or directory"},
      {{"n.dat", "/dev/full"},     3, "cannot write /dev/full: No space left on device"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"swap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.message;
    expect_one_error_line(r, "swap", c.message);
    // Checked after each run, so a leftover is tied to the case that made it.
    EXPECT_FALSE(fs::exists(dir / "out.dat")) << c.message;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // The three are the inputs cut.dat, big.dat and n.dat; the name of a leftover does not matter to
  // this count.
  EXPECT_EQ(entries, 3u);  // no temporary file left behind either
}

// --- png ----------------------------------------------------------------------------------------

constexpr std::uint32_t viridis_low = 0x440154, viridis_high = 0xfde725;

// The ramp puts the lowest and highest value of frame 1 in opposite corners, so the two end
// colours of the viridis scale, 0x440154 and 0xfde725, can be looked up at known pixels.
TEST(gridrec_png, writes_a_valid_png_of_the_documented_size_and_scale) {
  const fs::path dir = testsupport::make_test_dir("gridrec_png");
  write_file(dir / "r.dat", ramp_file(2));
  const auto r = gridrec({"png", "r.dat", "--frame", "1", "f.png"}, dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // These are the eight signature bytes that open a PNG file. None of them is zero, so the literal
  // is compared at its full length.
  EXPECT_EQ(read_file(dir / "f.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  picture p;
  ASSERT_TRUE(read_png(dir / "f.png", p));
  // Two title lines, then cells of 2 x 2 pixels.
  const gridrec::picture::frame_layout l = gridrec::picture::layout_for({}, 2, 0);
  EXPECT_EQ(p.height, static_cast<png_uint_32>(l.height));
  // The height is worked out again from its parts: 1425 rows of 2 pixels are 2850, with the place
  // of the grid above and the margin below.
  EXPECT_EQ(p.height, static_cast<png_uint_32>(l.grid_top + 2 * 1425 + gridrec::picture::margin));
  // The width is only bounded from below, because a title that names the file can make the picture
  // wider.
  EXPECT_GE(p.width, static_cast<png_uint_32>(l.width));
  const int gl = l.grid_left, gt = l.grid_top;
  // Frame 1 of the ramp runs from 0 (row 1, column 1) to 17099 (row 1425, column 12).
  EXPECT_EQ(p.at(gl, gt), viridis_low);
  EXPECT_EQ(p.at(gl + 1, gt + 1), viridis_low);             // a cell is 2 pixels wide and high
  // Twelve columns of 2 pixels end at offset 23 and 1425 rows at offset 2849, so this is the last
  // pixel of the last cell, which holds 17099.
  EXPECT_EQ(p.at(gl + 23, gt + 2849), viridis_high);
  // Pixel row 1424 belongs to grid row 713, whose first value is 712 * 12 = 8544, about half of
  // 17099.
  EXPECT_NE(p.at(gl, gt + 1424), viridis_low);              // the middle lies between the ends
  EXPECT_NE(p.at(gl, gt + 1424), viridis_high);
  // One is taken off because the bar starts at bar_top itself, so its last pixel row is bar_top +
  // bar_height - 1.
  const int bar_bottom = l.bar_top + l.bar_height - 1;
  EXPECT_EQ(p.at(l.bar_left, l.bar_top), viridis_high);     // the colour bar: highest at the top
  EXPECT_EQ(p.at(l.bar_left + 23, bar_bottom), viridis_low);
  EXPECT_EQ(p.at(gl + 24 + 4, gt + 1400), 0xffffffu);       // the gap between grid and bar
  std::size_t dark = 0;                                     // the labels are drawn in black
  // Scans a strip 14 pixel rows high around the top edge of the bar, and each black pixel adds
  // one. Asking for more than 20 shows that text was drawn without fixing its exact shape.
  for (int y = l.bar_top - 7; y < l.bar_top + 7; ++y)
    for (int x = l.label_left; x < l.bar_title_left; ++x) dark += p.at(x, y) == 0;
  EXPECT_GT(dark, 20u);

  // A fixed scale: everything at or above --max is the top colour, at or below --min the bottom.
  ASSERT_EQ(gridrec({"png", "r.dat", "--frame", "2", "g.png", "--min", "-5", "--max", "0"}, dir).exit_status, 0);
  ASSERT_TRUE(read_png(dir / "g.png", p));
  EXPECT_EQ(p.at(gl, gt), viridis_high);         // frame 2 starts at 17100
  // Row 1425, column 1 of frame 2 is 17100 + 17088 = 34188, stored as -31348 and so far below
  // --min.
  EXPECT_EQ(p.at(gl, gt + 2849), viridis_low);  // and wraps to negative values long before its end

  // A scale that touches the frame's values at one end only is still drawn.
  EXPECT_EQ(gridrec({"png", "r.dat", "--frame", "1", "h.png", "--min", "17099"}, dir).exit_status, 0);
  // Frame 1 runs from 0 to 17099, so --min 17099 and --max 0 are the outermost limits that still
  // meet a value. One step further, 17100 and -1, is refused in the next test.
  EXPECT_EQ(gridrec({"png", "r.dat", "--frame", "1", "h.png", "--max", "0"}, dir).exit_status, 0);
}

TEST(gridrec_png, errors_leave_no_picture) {
  const fs::path dir = testsupport::make_test_dir("gridrec_png_errors");
  write_file(dir / "r.dat", ramp_file(1));
  write_file(dir / "big.dat", ramp_file(1, true));
  const std::string one = ramp_file(1);
  // The cut falls in record 57, which starts at 56 * 608 = 34048. The frame needs all of its 57
  // records, so it cannot be drawn.
  write_file(dir / "cut.dat", one.substr(0, one.size() - 100));
  struct error_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // A scale that misses the frame is an argument error with status 2, although it can be found
  // only once the values have been read. The message gives the range of the frame so that the
  // caller can choose a better one.
  const error_case cases[] = {
      {{"missing.dat", "--frame", "1", "o.png"}, 3, "cannot read missing.dat"},
      {{"r.dat", "--frame", "2", "o.png"},       4, "frame 2 is not in it"},
      {{"cut.dat", "--frame", "1", "o.png"},     4, "the framing breaks at byte 34048 (record 57)"},
      {{"big.dat", "--frame", "1", "o.png"},     4, "try --big-endian"},
      {{"r.dat", "--frame", "1", "no/dir/o.png"}, 3, "cannot create no/dir/o.png"},
      // Frame 1 of the ramp holds 0 to 17099: a scale beside it would draw one flat colour.
      {{"r.dat", "--frame", "1", "o.png", "--min", "17100"}, 2, "misses the values of frame 1 (0 to 17099)"},
      {{"r.dat", "--frame", "1", "o.png", "--max", "-1"},    2, "misses the values of frame 1 (0 to 17099)"},
      {{"r.dat", "--frame", "1", "o.png", "--min", "-9", "--max", "-1"}, 2, "misses the values"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = gridrec(args, dir);
    EXPECT_EQ(r.exit_status, c.status) << c.message;
    expect_one_error_line(r, "png", c.message);
    EXPECT_FALSE(fs::exists(dir / "o.png"));
  }
  picture p;
  // Runs after the loop because it creates the o.png whose absence the loop checks. The file
  // refused above is drawn once its byte order is given.
  ASSERT_EQ(gridrec({"png", "big.dat", "--frame", "1", "o.png", "--big-endian"}, dir).exit_status, 0);
  ASSERT_TRUE(read_png(dir / "o.png", p));
  const gridrec::picture::frame_layout l = gridrec::picture::layout_for({}, 2, 0);
  EXPECT_EQ(p.at(l.grid_left, l.grid_top), viridis_low);
}

}  // namespace
