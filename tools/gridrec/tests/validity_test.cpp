// End-to-end: what every reading command makes of a full job file with a trailing length field
// that disagrees with its leading one, and of one with 1 to 3 stray bytes after its last record.
// Records are read by their leading fields, as gridblend reads them, so each command's result
// must be the one it gives for the clean file. And a netCDF or HDF5 file given to any of them
// is named as such instead of being walked as records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gridrec_run.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using gridrec_test::contains;
using testsupport::length_field;
using testsupport::read_file;
using testsupport::run_result;
using testsupport::write_file;

constexpr std::size_t record_bytes = blend::geometry::record_bytes;

class GridrecValidity : public ::testing::Test {
 protected:
  fs::path dir = testsupport::make_test_dir("gridrec_validity");

  run_result gridrec(const std::vector<std::string>& args) const {
    testsupport::run_options o;
    o.timeout_seconds = 120;
    return gridrec_test::gridrec(args, dir, std::move(o));
  }
};

struct fixture {
  std::string name;      // file name in the test directory
  std::string bytes;
  std::size_t stray = 0; // stray bytes at its end
};

// What one command must do with a fixture.
struct command_case {
  std::string command;
  std::function<std::vector<std::string>(const std::string& file)> args;
  int status;
  // The note on standard error for n stray bytes ("" when the command prints none).
  std::function<std::string(const fixture&)> err;
  // Lines standard output must hold, besides the result check.
  std::function<std::vector<std::string>(const fixture&)> out_lines;
  // The result: compared with the clean file's, or checked on its own.
  std::function<void(const fixture&, const run_result&)> result;
};

std::string stray_note(const std::string& cmd, const fixture& f, const std::string& fate) {
  if (f.stray == 0) return "";
  return "gridrec " + cmd + ": " + f.name + ": " + std::to_string(f.stray) + " stray byte" +
         (f.stray == 1 ? " after the last record is " : "s after the last record are ") + fate + "\n";
}

TEST_F(GridrecValidity, EveryCommandReadsRecordsByTheirLeadingFieldsAndAcceptsStrayBytes) {
  const std::string clean = testsupport::make_input(13, long{blend::geometry::records});
  write_file(dir / "clean.dat", clean);

  std::vector<fixture> fixtures;
  {
    // Record 2's trailing field says 601 where its leading one says 600.
    std::string odd = clean;
    odd.replace(record_bytes + 4 + blend::geometry::payload_bytes, 4, length_field(601));
    fixtures.push_back({"odd_trail.dat", odd, 0});
  }
  for (std::size_t n = 1; n <= 3; ++n)
    fixtures.push_back({"stray" + std::to_string(n) + ".dat", clean + std::string("\x1a\xff\x00", n), n});
  for (const fixture& f : fixtures) write_file(dir / f.name, f.bytes);

  // The output of a command on the clean file, for the result checks.
  const auto same_as_clean = [this](std::vector<std::string> args) {
    return [this, args](const fixture& f, const run_result& r) {
      std::vector<std::string> on_clean = args;
      for (std::string& a : on_clean)
        if (a == "FILE") a = "clean.dat";
      const run_result c = gridrec(on_clean);
      ASSERT_EQ(c.exit_status, 0) << c.err;
      EXPECT_EQ(r.out, c.out) << f.name;
    };
  };
  const auto with = [](std::vector<std::string> args) {
    return [args](const std::string& file) {
      std::vector<std::string> out = args;
      for (std::string& a : out)
        if (a == "FILE") a = file;
      return out;
    };
  };
  const auto nothing = [](const fixture&) { return std::vector<std::string>{}; };
  const auto note = [](const std::string& cmd, const std::string& fate) {
    return [cmd, fate](const fixture& f) { return stray_note(cmd, f, fate); };
  };

  const std::vector<command_case> cases = {
      {"info", with({"info", "FILE"}), 0, [](const fixture&) { return std::string(); },
       [](const fixture& f) {
         std::vector<std::string> lines = {"records: 18696\n", "blend input: valid\n"};
         if (f.stray == 0) {
           lines.push_back("first anomaly: at byte 1212 (record 2): trailing length field 601, expected 600\n");
           lines.push_back("trailing length fields: 1 record with one that disagrees (the leading fields are read)\n");
         } else {
           lines.push_back("first anomaly: at byte 11367168 (record 18697): " + std::to_string(f.stray) +
                           " stray bytes after the last record\n");
           lines.push_back("stray bytes: " + std::to_string(f.stray) + " after the last record (never read)\n");
         }
         return lines;
       },
       [](const fixture&, const run_result&) {}},
      {"dump", with({"dump", "FILE", "--frame", "1", "--record", "2"}), 0, note("dump", "ignored"),
       nothing, same_as_clean({"dump", "FILE", "--frame", "1", "--record", "2"})},
      {"stats", with({"stats", "FILE"}), 0, note("stats", "ignored"), nothing,
       same_as_clean({"stats", "FILE"})},
      {"stats --frame", with({"stats", "FILE", "--frame", "1"}), 0, note("stats", "ignored"), nothing,
       same_as_clean({"stats", "FILE", "--frame", "1"})},
      {"series", with({"series", "FILE", "--row", "30", "--col", "4"}), 0, note("series", "ignored"),
       nothing, same_as_clean({"series", "FILE", "--row", "30", "--col", "4"})},
      {"png", with({"png", "FILE", "--frame", "1", "out.png"}), 0, note("png", "ignored"), nothing,
       [this](const fixture& f, const run_result&) {
         gridrec_test::picture drawn, drawn_clean;
         ASSERT_TRUE(gridrec_test::read_png(dir / "out.png", drawn)) << f.name;
         const run_result c = gridrec({"png", "clean.dat", "--frame", "1", "clean.png"});
         ASSERT_EQ(c.exit_status, 0) << c.err;
         ASSERT_TRUE(gridrec_test::read_png(dir / "clean.png", drawn_clean));
         EXPECT_TRUE(gridrec_test::same_below_title(drawn, drawn_clean, 2)) << f.name;
       }},
      {"swap", with({"swap", "FILE", "swapped.dat"}), 0, note("swap", "copied unchanged"), nothing,
       [this](const fixture& f, const run_result&) {
         const run_result back = gridrec({"swap", "swapped.dat", "back.dat", "--big-endian"});
         EXPECT_EQ(back.exit_status, 0) << back.err;
         EXPECT_TRUE(read_file(dir / "back.dat") == f.bytes) << f.name << ": swapped twice differs";
         // The swapped file reads as the clean one does in the other byte order.
         const run_result d = gridrec({"diff", "swapped.dat", f.name, "--big-endian-a"});
         EXPECT_EQ(d.exit_status, 0) << d.out << d.err;
       }},
      // Against the clean file: the odd trailing field, or the stray bytes, is the one difference.
      {"diff", with({"diff", "FILE", "clean.dat"}), 1, [](const fixture&) { return std::string(); },
       [](const fixture& f) {
         std::vector<std::string> lines = {"differing values: 0 of 5608800\n"};
         if (f.stray == 0) {
           lines.push_back("frame 1, record 2: framing differs: trailing length field 601 in subrecord 1 "
                           "vs trailing length fields as expected\n");
           lines.push_back("differing records: 1 of 18696\n");
         } else {
           lines.push_back(std::string("stray bytes after the last record differ: ") + f.name + " has " +
                           std::string("1a ff 00").substr(0, 3 * f.stray - 1) + ", clean.dat has none\n");
           lines.push_back("differing records: 0 of 18696\n");
         }
         return lines;
       },
       [](const fixture&, const run_result& r) { EXPECT_FALSE(contains(r.out, "identical")) << r.out; }},
      // Against itself: no difference.
      {"diff itself", with({"diff", "FILE", "FILE"}), 0,
       [](const fixture&) { return std::string(); },
       [](const fixture&) { return std::vector<std::string>{"identical\n"}; },
       [](const fixture&, const run_result&) {}},
  };

  for (const fixture& f : fixtures) {
    // The copy differs from f in one value, so diff walks both files' records.
    std::string copy = f.bytes;
    copy[4] = static_cast<char>(copy[4] ^ 1);
    write_file(dir / "copy.dat", copy);
    for (const command_case& c : cases) {
      SCOPED_TRACE(c.command + " on " + f.name);
      const run_result r = gridrec(c.args(f.name));
      EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
      EXPECT_EQ(r.err, c.err(f));
      for (const std::string& line : c.out_lines(f))
        EXPECT_TRUE(contains(r.out, line)) << "expected '" << line << "' in:\n" << r.out;
      c.result(f, r);
    }
    // diff of two files that differ only in a value: the framing, stray bytes included,
    // agrees, so only the value is listed.
    const run_result r = gridrec({"diff", f.name, "copy.dat"});
    SCOPED_TRACE("diff against a copy on " + f.name);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "differing values: 1 of 5608800\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "framing")) << r.out;
    EXPECT_FALSE(contains(r.out, "stray")) << r.out;
  }
  // Stray bytes that differ, or that one file only has, are a difference even when every
  // record agrees.
  const run_result other = gridrec({"diff", "stray2.dat", "stray3.dat"});
  EXPECT_EQ(other.exit_status, 1) << other.out << other.err;
  EXPECT_TRUE(contains(other.out, "stray bytes after the last record differ: stray2.dat has 1a ff, "
                                  "stray3.dat has 1a ff 00\n")) << other.out;
}

// Each command that reads record files, with FILE in the place of a record file.
struct reading_command {
  std::string command;
  std::vector<std::string> args;
};

std::vector<std::string> with_file(std::vector<std::string> args, const std::string& file) {
  for (std::string& a : args)
    if (a == "FILE") a = file;
  return args;
}

const std::vector<reading_command>& reading_commands() {
  static const std::vector<reading_command> commands = {
      {"info", {"info", "FILE"}},
      {"dump", {"dump", "FILE", "--frame", "1"}},
      {"stats", {"stats", "FILE"}},
      {"series", {"series", "FILE", "--row", "3", "--col", "4"}},
      {"png", {"png", "FILE", "--frame", "1", "out.png"}},
      {"diff", {"diff", "FILE", "clean.dat"}},
      {"diff", {"diff", "clean.dat", "FILE"}},
      {"swap", {"swap", "FILE", "out.dat"}},
      {"export", {"export", "FILE", "out.nc"}},
      {"weights", {"weights", "0.5 0.5", "--inputs", "FILE", "clean.dat"}},
      {"weights", {"weights", "0.5 0.5", "--inputs", "clean.dat", "FILE"}},
  };
  return commands;
}

TEST_F(GridrecValidity, EveryReadingCommandNamesANetcdfOrHdf5File) {
  write_file(dir / "clean.dat", testsupport::make_input(5, long{blend::geometry::records}));
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>(i * 37 % 251);
  const std::string hdf5 = std::string("\x89HDF\r\n\x1a\n", 8);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"classic.nc", std::string("CDF\x01", 4) + junk},
           {"offset64.nc", std::string("CDF\x02", 4) + junk},
           {"cdf5.nc", std::string("CDF\x05", 4) + junk},
           {"netcdf4.nc", hdf5 + junk},
           // An HDF5 superblock after a user block of 512 or 2048 bytes.
           {"userblock512.h5", junk.substr(0, 512) + hdf5 + junk},
           {"userblock2048.h5", junk.substr(0, 2048) + hdf5 + junk},
       }) {
    write_file(dir / name, bytes);
    names.push_back(name);
  }
  // A real one, written by export.
  const run_result exported = gridrec({"export", "clean.dat", "exported.nc"});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  names.push_back("exported.nc");

  for (const std::string& name : names)
    for (const reading_command& c : reading_commands()) {
      const std::string context = c.command + " on " + name;
      const run_result r = gridrec(with_file(c.args, name));
      EXPECT_EQ(r.exit_status, 4) << context << ": " << r.err;
      EXPECT_EQ(r.err, "gridrec " + c.command + ": " + name +
                           " is a netCDF file: convert it with gridrec import\n") << context;
      EXPECT_EQ(r.out, "") << context;
      EXPECT_FALSE(fs::exists(dir / "out.png") || fs::exists(dir / "out.dat") ||
                   fs::exists(dir / "out.nc"))
          << context;
    }

  // On standard input, the name is the one the other messages use.
  testsupport::run_options o;
  o.timeout_seconds = 120;
  o.stdin_file = dir / "classic.nc";
  const run_result piped = gridrec_test::gridrec({"stats", "-"}, dir, std::move(o));
  EXPECT_EQ(piped.exit_status, 4);
  EXPECT_EQ(piped.err, "gridrec stats: standard input is a netCDF file: convert it with gridrec import\n");
}

TEST_F(GridrecValidity, OtherFirstBytesStillGetTheFramingReports) {
  write_file(dir / "clean.dat", testsupport::make_input(5, long{blend::geometry::records}));
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>(i * 37 % 251);
  const std::string hdf5 = std::string("\x89HDF\r\n\x1a\n", 8);
  // Near misses of the signatures: an unknown CDF version, a cut HDF5 signature, an HDF5
  // signature at an offset no user block ends at.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"cdf3.dat", std::string("CDF\x03", 4) + junk},
           {"hdf_cut.dat", hdf5.substr(0, 7) + junk},
           {"hdf_at_100.dat", junk.substr(0, 100) + hdf5 + junk},
       }) {
    write_file(dir / name, bytes);
    for (const reading_command& c : reading_commands()) {
      const std::string context = c.command + " on " + name;
      const run_result r = gridrec(with_file(c.args, name));
      EXPECT_FALSE(contains(r.err, "netCDF")) << context << ": " << r.err;
      if (c.command == "info") {
        EXPECT_EQ(r.exit_status, 1) << context;
        EXPECT_TRUE(contains(r.out, "first anomaly: at byte 0 (record 1): ")) << context << r.out;
        EXPECT_TRUE(contains(r.out, "blend input: not valid")) << context << r.out;
      } else {
        EXPECT_EQ(r.exit_status, 4) << context << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "byte 0") || contains(r.err, "record 1")) << context << ": " << r.err;
      }
    }
  }

  // A record file whose payload holds the HDF5 signature where a superblock could sit is still
  // a record file: its first record frames.
  std::string records = read_file(dir / "clean.dat");
  records.replace(512, hdf5.size(), hdf5);
  write_file(dir / "payload.dat", records);
  const run_result info = gridrec({"info", "payload.dat"});
  EXPECT_EQ(info.exit_status, 0) << info.out << info.err;
  EXPECT_TRUE(contains(info.out, "blend input: valid\n")) << info.out;
}

}  // namespace
