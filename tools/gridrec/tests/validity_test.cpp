// End-to-end: what every reading command makes of a full job file with a trailing length field
// that disagrees with its leading one, and of one with 1 to 3 stray bytes after its last record.
// Records are read by their leading fields, as gridblend reads them, so each command's result
// must be the one it gives for the clean file.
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

constexpr long full_records = blend::geometry::records;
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
  const std::string clean = testsupport::make_input(13, full_records);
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
         const std::string drawn = read_file(dir / "out.png");
         const run_result c = gridrec({"png", "clean.dat", "--frame", "1", "clean.png"});
         ASSERT_EQ(c.exit_status, 0) << c.err;
         EXPECT_TRUE(drawn == read_file(dir / "clean.png")) << f.name;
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

}  // namespace
