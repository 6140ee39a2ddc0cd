// Translated texts from a message catalog built here with gencat and found through NLSPATH.
// Each case is a fresh child: the catalog is tried once per process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "run_program.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace {

namespace fs = std::filesystem;
using testsupport::child_result;
using testsupport::run_child;
using env_list = std::vector<std::pair<std::string, std::string>>;


const char* const german =
    "24 \"Dateiende beim Lesen, Einheit %d, Datei %s\"\n"
    "454 \"gbl: schwer (%i): \"\n"
    "455 \"gridblend-systemfehler\"\n"
    "513 \"Unbekannt\"\n";

// Builds the catalog "gridblend" of message set 1 at dir/<sub>/gridblend; false when gencat
// is missing.
bool build_catalog(const fs::path& dir, const std::string& sub, const std::string& messages = german) {
  fs::create_directories(dir / sub);
  const fs::path source = dir / (sub + ".msg");
  testsupport::write_file(source, "$quote \"\n$set 1\n" + messages);
  const std::string cmd = "gencat '" + (dir / sub / "gridblend").string() + "' '" + source.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// What a child shows: a report of error 24 and of error 69, the system-error line, the
// placeholder name and LANG afterwards.
child_result show_texts(const env_list& env) {
  return run_child(env, [] {
    diag::write_system_error_line(ENOENT);
    testsupport::note(std::string(diag::placeholder_name()) + "\n");
    const char* lang = std::getenv("LANG");
    testsupport::note(std::string("LANG=") + (lang ? lang : "(unset)") + "\n");
    diag::report_error(diag::err::sigint, 0);
    diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
  });
}

const std::string translated =
    "gridblend-system: No such file or directory\n"
    "forrtl: error (69): process interrupted (SIGINT)\n"
    "gbl: schwer (24): Dateiende beim Lesen, Einheit 1, Datei /data/fort.1\n";
const std::string built_in =
    "forrtl: No such file or directory\n"
    "forrtl: error (69): process interrupted (SIGINT)\n"
    "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n";

class catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::make_test_dir("catalog");
    if (!build_catalog(dir_, "xx_YY")) GTEST_SKIP() << "gencat is not installed";
  }
  // Traceback off: the texts are what these cases look at.
  env_list env(std::string lang, std::string nlspath) const {
    env_list e = {{"FOR_DISABLE_STACK_TRACE", "1"}, {"NLSPATH", std::move(nlspath)}};
    if (!lang.empty()) e.push_back({"LANG", std::move(lang)});
    return e;
  }
  fs::path dir_;
};

TEST_F(catalog, texts_and_prefixes_come_from_the_catalog_severity_from_the_table) {
  const child_result r = show_texts(env("", (dir_ / "xx_YY" / "%N").string()));
  EXPECT_EQ(r.err, translated);  // row 455 cut to 16 characters; untranslated rows built in
  EXPECT_EQ(r.exit_status, 24);  // still severe
  EXPECT_EQ(r.side, "\"Unbekannt\"\nLANG=(unset)\n");
}

TEST_F(catalog, locale_lookup_and_the_retry_without_the_encoding) {
  struct lang_case {
    const char* lang;
    bool found;
  };
  const lang_case cases[] = {
      // LANG                 catalog found
      {"xx_YY", true},        // directly
      {"xx_YY.UTF-8", true},  // on the retry without ".UTF-8"
      {"xx_YY.ISO-8859-1@euro", true},
      {"zz_ZZ.UTF-8", false},
      {"C", false},
  };
  const std::string nlspath = (dir_ / "%L" / "%N").string();
  for (const auto& c : cases) {
    const child_result r = show_texts(env(c.lang, nlspath));
    EXPECT_EQ(r.err, c.found ? translated : built_in) << c.lang;
    EXPECT_EQ(r.side, std::string(c.found ? "\"Unbekannt\"" : "\"Unknown\"") + "\nLANG=" + c.lang + "\n")
        << c.lang << ": LANG is put back";
  }
}

TEST_F(catalog, a_very_long_lang_is_left_alone) {
  const std::string lang = "xx_YY." + std::string(130, 'e');
  const child_result r = show_texts(env(lang, (dir_ / "%L" / "%N").string()));
  EXPECT_EQ(r.err, built_in);
  EXPECT_EQ(r.side, "\"Unknown\"\nLANG=" + lang + "\n");
}

TEST_F(catalog, tried_once_per_process) {
  const std::string good = (dir_ / "xx_YY" / "%N").string();
  const child_result r = run_child(env("", (dir_ / "nowhere" / "%N").string()), [good] {
    (void)diag::lookup_message(diag::err::end_of_file);  // the attempt fails here
    setenv("NLSPATH", good.c_str(), 1);
    diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
  });
  EXPECT_EQ(r.err, "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n");

  // And once opened, it stays: a later change of NLSPATH changes nothing.
  const child_result kept = run_child(env("", good), [this] {
    (void)diag::placeholder_name();
    setenv("NLSPATH", (dir_ / "nowhere" / "%N").c_str(), 1);
    diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
  });
  EXPECT_EQ(kept.err, "gbl: schwer (24): Dateiende beim Lesen, Einheit 1, Datei /data/fort.1\n");
}

TEST_F(catalog, a_huge_field_width_is_clamped) {
  ASSERT_TRUE(build_catalog(dir_, "wide", "24 \"unit %-2147483648d| file %.99999999999s\"\n"));
  const child_result r = show_texts(env("", (dir_ / "wide" / "%N").string()));
  const std::string report = "forrtl: severe (24): unit 1" + std::string(4095, ' ') + "| file /data/fort.1\n";
  EXPECT_EQ(r.err, built_in.substr(0, built_in.find("forrtl: severe")) + report);
  EXPECT_EQ(r.exit_status, 24);
}

TEST_F(catalog, first_text_needed_inside_a_signal_report_is_built_in) {
  // A handler may have interrupted the allocator, so the catalog is not opened there.
  const child_result r = run_child(env("", (dir_ / "xx_YY" / "%N").string()), [] {
    diag::create_signal_context_record();
    diag::set_signal_context(nullptr, nullptr, 0);
    diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
  });
  EXPECT_EQ(r.err, "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n");
}

}  // namespace
