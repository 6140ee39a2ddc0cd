// End-to-end tests of gridrec's command line: option forms (prefixes, --opt=value, --),
// usage errors, --version, help CMD, and "-" for standard input or output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gridrec_run.h"
#include "record_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using gridrec_test::contains;
using testsupport::make_input;
using testsupport::read_file;
using testsupport::write_file;

// Every registered command, as gridrec registers it.
const std::vector<std::string> all_commands = {
#define GRIDREC_COMMAND(name) #name,
#include "command_list.h"
#undef GRIDREC_COMMAND
};

testsupport::run_result gridrec(const std::vector<std::string>& args, const fs::path& dir,
                                std::optional<fs::path> stdin_file = std::nullopt) {
  testsupport::run_options o;
  o.stdin_file = std::move(stdin_file);
  o.timeout_seconds = 60;
  return gridrec_test::gridrec(args, dir, std::move(o));
}

// A usage error: status 2 and exactly one line on standard error containing `part`.
void expect_usage_error(const testsupport::run_result& r, const std::string& part,
                        const std::string& context) {
  EXPECT_EQ(r.exit_status, 2) << context << ": " << r.err;
  gridrec_test::expect_one_error_line(r, "", part, context);
  EXPECT_EQ(r.out, "") << context;
}

// Two small files (3 whole frames) in a scratch directory, and their big-endian twin.
class gridrec_options : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::make_test_dir("gridrec_options");
    write_file(dir / "a.bin", make_input(11, 3 * blend::geometry::records_per_frame));
    write_file(dir / "b.bin", make_input(12, 3 * blend::geometry::records_per_frame));
    write_file(dir / "big.bin", make_input(11, 3 * blend::geometry::records_per_frame, true));
  }
  fs::path dir;
};

// Each row: a short form and the spelled-out form; both must succeed and give the same output
// (standard output, or the bytes of `out_a` and `out_b` when the command writes a file).
struct equivalent_forms {
  std::vector<std::string> short_form, long_form;
  std::string out_a, out_b;  // files written by each form; empty: compare standard output
};

TEST_F(gridrec_options, prefixes_inline_values_and_double_dash_mean_the_same_as_full_names) {
  // A file whose name starts with "-" can only be named after "--".
  fs::copy_file(dir / "a.bin", dir / "-a.bin");
  const std::vector<equivalent_forms> table = {
      {{"make", "m1.bin", "--fr=2", "--pat", "ramp", "--se=5"},
       {"make", "m2.bin", "--frames", "2", "--pattern", "ramp", "--seed", "5"}, "m1.bin", "m2.bin"},
      {{"info", "--big", "--", "big.bin"}, {"info", "big.bin", "--big-endian"}, "", ""},
      {{"dump", "--fr=2", "--ro", "5", "--cs", "--", "-a.bin"},
       {"dump", "a.bin", "--frame", "2", "--row", "5", "--csv"}, "", ""},
      {{"diff", "a.bin", "--tol=30000", "b.bin", "--m", "1"},
       {"diff", "a.bin", "b.bin", "--tolerance", "30000", "--max", "1"}, "", ""},
      {{"swap", "--big", "big.bin", "s1.bin"}, {"swap", "big.bin", "s2.bin", "--big-endian"},
       "s1.bin", "s2.bin"},
      {{"png", "a.bin", "--fr=3", "p1.png", "--mi", "-500", "--ma=500"},
       {"png", "a.bin", "--frame", "3", "p2.png", "--min", "-500", "--max", "500"}, "p1.png",
       "p2.png"},
      {{"stats", "--c", "--fr", "2", "--", "-a.bin"}, {"stats", "a.bin", "--frame", "2", "--csv"},
       "", ""},
      {{"series", "a.bin", "--ro=7", "--co", "4", "--cs"},
       {"series", "a.bin", "--row", "7", "--col", "4", "--csv"}, "", ""},
      {{"import", "--var=kap", "--big", "--", "e.nc", "i1.bin"},
       {"import", "e.nc", "i2.bin", "--variable", "kap", "--big-endian"}, "i1.bin", "i2.bin"},
  };
  // import reads what export writes; export's own prefixes are checked by the round trip.
  const auto e = gridrec({"export", "--de=1", "--", "a.bin", "e.nc"}, dir);
  ASSERT_EQ(e.exit_status, 0) << e.err;

  for (const auto& row : table) {
    const std::string what = row.short_form[0];
    const auto s = gridrec(row.short_form, dir);
    const auto l = gridrec(row.long_form, dir);
    EXPECT_EQ(s.exit_status, l.exit_status) << what << ": " << s.err;
    EXPECT_EQ(s.err, "") << what;
    EXPECT_EQ(l.err, "") << what;
    EXPECT_EQ(s.out, l.out) << what;
    if (row.out_a.empty()) {
      EXPECT_FALSE(s.out.empty()) << what;
    } else {
      const std::string a = read_file(dir / row.out_a), b = read_file(dir / row.out_b);
      EXPECT_FALSE(a.empty()) << what;
      EXPECT_EQ(a, b) << what;
    }
  }
  // The options really took effect: the seed-5 ramp has 2 frames, the imported file is the
  // big-endian form of a.bin, and info read big.bin as big-endian.
  EXPECT_EQ(read_file(dir / "m1.bin").size(), 2u * blend::geometry::records_per_frame * blend::geometry::record_bytes);
  EXPECT_EQ(read_file(dir / "i1.bin"), read_file(dir / "big.bin"));
  EXPECT_EQ(read_file(dir / "s1.bin"), read_file(dir / "a.bin"));
  EXPECT_TRUE(contains(gridrec({"info", "--big", "--", "big.bin"}, dir).out, "big-endian"));
  EXPECT_TRUE(contains(gridrec({"dump", "--fr=2", "--ro", "5", "--cs", "--", "-a.bin"}, dir).out,
                       "2,5,"));
}

TEST_F(gridrec_options, bad_option_forms_are_usage_errors_naming_the_option) {
  const struct {
    std::vector<std::string> args;
    std::string part;
  } table[] = {
      // ambiguous prefixes list the candidates
      {{"dump", "a.bin", "--frame", "1", "--r", "2"}, "ambiguous option --r (--record, --row)"},
      {{"diff", "a.bin", "b.bin", "--big"}, "ambiguous option --big"},
      {{"png", "a.bin", "--frame", "1", "o.png", "--m", "3"}, "ambiguous option --m (--min, --max)"},
      // unknown options, long and short
      {{"make", "o.bin", "--bogus"}, "unknown option --bogus"},
      {{"info", "a.bin", "--frame", "1"}, "unknown option --frame"},
      {{"stats", "a.bin", "-x"}, "unknown option -x"},
      {{"swap", "a.bin", "o.bin", "--big-endian-a"}, "unknown option --big-endian-a"},
      {{"export", "a.bin", "o.nc", "--deflate-level=3"}, "unknown option --deflate-level"},
      // a value missing, or given to a flag
      {{"dump", "a.bin", "--frame"}, "option --frame needs a value"},
      {{"series", "a.bin", "--row", "1", "--co"}, "option --col needs a value"},
      {{"import", "x.nc", "o.bin", "--var"}, "option --variable needs a value"},
      {{"info", "a.bin", "--big-endian=yes"}, "option --big-endian takes no value"},
      {{"dump", "a.bin", "--frame", "1", "--cs=1"}, "option --csv takes no value"},
  };
  for (const auto& row : table) {
    const auto r = gridrec(row.args, dir);
    expect_usage_error(r, "gridrec " + row.args[0] + ": " + row.part, row.args.back());
  }
  EXPECT_FALSE(fs::exists(dir / "o.bin"));
  EXPECT_FALSE(fs::exists(dir / "o.png"));
  EXPECT_FALSE(fs::exists(dir / "o.nc"));
  // A value that starts with "-" is still the option's value.
  const auto r = gridrec({"png", "a.bin", "--frame", "1", "n.png", "--min", "-32768"}, dir);
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(gridrec_options, version_and_help_for_each_command) {
  const auto v = gridrec({"--version"}, dir);
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.out, "gridrec " GRIDREC_VERSION "\n");
  EXPECT_EQ(v.err, "");

  const auto general = gridrec({"--help"}, dir);
  EXPECT_EQ(general.exit_status, 0);
  EXPECT_EQ(general.out.rfind("usage: gridrec COMMAND", 0), 0u) << general.out;
  const auto help = gridrec({"help"}, dir);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out, general.out);

  for (const std::string& c : all_commands) {
    const auto h = gridrec({"help", c}, dir);
    const auto own = gridrec({c, "--help"}, dir);
    EXPECT_EQ(h.exit_status, 0) << c << ": " << h.err;
    EXPECT_EQ(h.out.rfind("usage: gridrec " + c + " ", 0), 0u) << c << ": " << h.out;
    EXPECT_EQ(h.out, own.out) << c;
    EXPECT_EQ(h.err, "") << c;
    // -h and a prefix of --help ask for the same page
    EXPECT_EQ(gridrec({c, "-h"}, dir).out, own.out) << c;
    EXPECT_EQ(gridrec({c, "--he"}, dir).out, own.out) << c;
  }

  // Help and version that cannot be written are a failure of one line, as for every command.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } full[] = {
      {{"--version"}, "gridrec: cannot write standard output: No space left on device\n"},
      {{"--help"}, "gridrec: cannot write standard output: No space left on device\n"},
      {{"-h"}, "gridrec: cannot write standard output: No space left on device\n"},
      {{"help"}, "gridrec: cannot write standard output: No space left on device\n"},
      {{"help", "info"}, "gridrec info: cannot write standard output: No space left on device\n"},
      {{"export", "--help"}, "gridrec export: cannot write standard output: No space left on device\n"},
  };
  for (const auto& row : full) {
    testsupport::run_options o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" \"$@\" > /dev/full", GRIDREC_BINARY};
    o.args.insert(o.args.end(), row.args.begin(), row.args.end());
    o.cwd = dir;
    o.timeout_seconds = 60;
    const auto r = testsupport::run_program(o);
    EXPECT_EQ(r.exit_status, 3) << row.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, row.line) << row.args[0];
  }

  // Each registered command has its lines in the overview and its section in the manual.
  const std::string manual = read_file(GRIDREC_MANUAL);
  for (const std::string& c : all_commands) {
    EXPECT_TRUE(contains(general.out, "\n  " + c + " ")) << c << " is not in gridrec --help";
    EXPECT_TRUE(contains(manual, "\n.SS \"" + c + " ") || contains(manual, "\n.SS " + c + "\n"))
        << "man/gridrec.1 has no section .SS \"" << c << " ...\" for the command " << c;
  }

  const auto nosuch = gridrec({"help", "nosuch"}, dir);
  EXPECT_EQ(nosuch.exit_status, 2);
  EXPECT_EQ(nosuch.out, "");
  EXPECT_EQ(std::count(nosuch.err.begin(), nosuch.err.end(), '\n'), 1) << nosuch.err;
  EXPECT_TRUE(contains(nosuch.err, "nosuch")) << nosuch.err;
}

TEST_F(gridrec_options, dash_is_standard_input_for_inputs_and_refused_for_whole_file_outputs) {
  // Inputs: "-" reads standard input (here a regular file, mapped) like the file itself.
  const struct {
    std::vector<std::string> with_dash, with_name;
  } inputs[] = {
      {{"info", "-"}, {"info", "a.bin"}},
      {{"dump", "-", "--frame", "2", "--record", "3"}, {"dump", "a.bin", "--frame", "2", "--record", "3"}},
      {{"stats", "-"}, {"stats", "a.bin"}},
      {{"series", "-", "--row", "9", "--col", "2"}, {"series", "a.bin", "--row", "9", "--col", "2"}},
      {{"diff", "-", "b.bin"}, {"diff", "a.bin", "b.bin"}},
  };
  for (const auto& row : inputs) {
    const auto d = gridrec(row.with_dash, dir, dir / "a.bin");
    const auto n = gridrec(row.with_name, dir);
    EXPECT_EQ(d.exit_status, n.exit_status) << row.with_dash[0] << ": " << d.err;
    EXPECT_FALSE(n.out.empty()) << row.with_dash[0];
    if (row.with_dash[0] == "info") {  // info names its file on the first line
      EXPECT_EQ(d.out.substr(d.out.find('\n')), n.out.substr(n.out.find('\n')));
    } else {
      EXPECT_EQ(d.out, n.out) << row.with_dash[0];
    }
  }
  // Commands that write a file from standard input.
  ASSERT_EQ(gridrec({"swap", "-", "s1.bin"}, dir, dir / "a.bin").exit_status, 0);
  ASSERT_EQ(gridrec({"swap", "a.bin", "s2.bin"}, dir).exit_status, 0);
  EXPECT_EQ(read_file(dir / "s1.bin"), read_file(dir / "s2.bin"));
  EXPECT_EQ(read_file(dir / "s1.bin"), read_file(dir / "big.bin"));
  ASSERT_EQ(gridrec({"png", "-", "--frame", "1", "p1.png"}, dir, dir / "a.bin").exit_status, 0);
  ASSERT_EQ(gridrec({"png", "a.bin", "--frame", "1", "p2.png"}, dir).exit_status, 0);
  gridrec_test::picture p1, p2;
  ASSERT_TRUE(gridrec_test::read_png(dir / "p1.png", p1));
  ASSERT_TRUE(gridrec_test::read_png(dir / "p2.png", p2));
  EXPECT_TRUE(gridrec_test::same_below_title(p1, p2, 2));
  EXPECT_EQ(p1.text("Source file"), "standard input");

  // With standard input closed, "-" is a read error that names standard input, never the
  // /dev/stdin it is read through.
  testsupport::run_options closed;
  closed.stdin_closed = true;
  closed.timeout_seconds = 60;
  const std::vector<std::vector<std::string>> readers = {
      {"info", "-"},
      {"dump", "-", "--frame", "1"},
      {"stats", "-"},
      {"series", "-", "--row", "1", "--col", "1"},
      {"diff", "a.bin", "-"},
      {"swap", "-", "c1.bin"},
      {"png", "-", "--frame", "1", "c2.png"},
      {"export", "-", "c3.nc"},
  };
  for (const auto& args : readers) {
    const auto c = gridrec_test::gridrec(args, dir, closed);
    EXPECT_EQ(c.exit_status, 3) << args[0];
    gridrec_test::expect_one_error_line(
        c, args[0], "cannot read standard input: Bad file descriptor", args[0]);
    EXPECT_FALSE(contains(c.err, "/dev/stdin")) << c.err;
  }
  for (const char* name : {"c1.bin", "c2.png", "c3.nc"}) EXPECT_FALSE(fs::exists(dir / name)) << name;

  // Outputs written whole and renamed into place cannot stream: a usage error, not a file "-".
  const std::vector<std::vector<std::string>> outputs = {
      {"make", "-", "--frames", "1"},
      {"swap", "a.bin", "-"},
      {"png", "a.bin", "--frame", "1", "-"},
      {"diff", "a.bin", "b.bin", "--png", "-", "--frame", "1"},
      {"export", "a.bin", "-"},
  };
  for (const auto& args : outputs) {
    expect_usage_error(gridrec(args, dir), "standard output", args[0]);
    EXPECT_FALSE(fs::exists(dir / "-")) << args[0];
  }
  // import can stream its output.
  ASSERT_EQ(gridrec({"export", "a.bin", "e.nc"}, dir).exit_status, 0);
  const auto i = gridrec({"import", "e.nc", "-"}, dir);
  EXPECT_EQ(i.exit_status, 0) << i.err;
  EXPECT_EQ(i.out, read_file(dir / "a.bin"));
}

// A name with control characters stays on its line: info's "file:" line and diff's lines that
// name the files show it with C-style escapes, and every other line is as for a plain name.
TEST_F(gridrec_options, names_with_control_characters_are_escaped_in_output_lines) {
  write_file(dir / "long.bin", make_input(11, 4 * blend::geometry::records_per_frame));
  const auto plain = gridrec({"info", "a.bin"}, dir);
  ASSERT_EQ(plain.err, "");
  const std::string plain_rest = plain.out.substr(plain.out.find('\n'));
  const struct {
    std::string name, shown;
  } table[] = {
      //  name on disk            shown
      {"new\nline.bin",         "new\\nline.bin"},
      {"tab\tand\rreturn.bin",  "tab\\tand\\rreturn.bin"},
      {"back\\slash\\n.bin",    "back\\\\slash\\\\n.bin"},  // a real backslash is doubled
      {"bell\x07" "del\x7f.bin", "bell\\x07del\\x7f.bin"},
      {"\x1b[31mred.bin",        "\\x1b[31mred.bin"},
      {"caf\xc3\xa9.bin",        "caf\xc3\xa9.bin"},  // UTF-8 is left as it is
  };
  for (const auto& row : table) {
    fs::copy_file(dir / "a.bin", dir / row.name);
    const auto info = gridrec({"info", row.name}, dir);
    EXPECT_EQ(info.exit_status, plain.exit_status) << row.shown << ": " << info.err;
    EXPECT_EQ(info.out, "file: " + row.shown + plain_rest) << row.shown;

    const auto diff = gridrec({"diff", row.name, "long.bin", "--max", "0"}, dir);
    EXPECT_EQ(diff.exit_status, 1) << row.shown << ": " << diff.err;
    EXPECT_TRUE(diff.out.starts_with("records: " + row.shown + " has 171, long.bin has 228\n"))
        << row.shown << ": " << diff.out;
    fs::remove(dir / row.name);
  }
  // The stray bytes line names both files too.
  write_file(dir / "s\n1.bin", read_file(dir / "a.bin") + "xy");
  write_file(dir / "s\n2.bin", read_file(dir / "a.bin") + "z");
  const auto stray = gridrec({"diff", "s\n1.bin", "s\n2.bin"}, dir);
  EXPECT_EQ(stray.exit_status, 1) << stray.err;
  EXPECT_TRUE(contains(stray.out, "stray bytes after the last record differ: s\\n1.bin has 78 79, "
                                  "s\\n2.bin has 7a\n"))
      << stray.out;
}

}  // namespace
