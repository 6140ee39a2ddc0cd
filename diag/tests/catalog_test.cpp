// Translated texts from a message catalog built here with gencat and found through NLSPATH.
// Each case is a fresh child: the catalog is tried once per process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "message_catalog.h"
#include "run_program.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/signals_impl.h"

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

// The same with the texts of a SIGTERM report.
const std::string german_signals = std::string(german) +
                                   "78 \"Prozess beendet (SIGTERM)\"\n"
                                   "453 \"gbl: Fehler (%i): \"\n";

// Builds the catalog "gridblend" of message set 1 at dir/<sub>/gridblend; false when gencat
// is missing.
bool build_catalog(const fs::path& dir, const std::string& sub, const std::string& messages = german) {
  return testsupport::build_message_catalog(dir / sub / "gridblend", messages);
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
    if (!build_catalog(dir_, "xx_YY") || !build_catalog(dir_, "yy_ZZ", german_signals))
      GTEST_SKIP() << "gencat is not installed";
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

// --- Signal reports ----------------------------------------------------------------------------

const std::string sigterm_translated = "gbl: Fehler (78): Prozess beendet (SIGTERM)\n";
const std::string sigterm_built_in = "forrtl: error (78): process killed (SIGTERM)\n";

// A report made by the signal handler cannot open the catalog (the handler may have
// interrupted the allocator); start-up opens it when the environment names one.
TEST_F(catalog, a_first_report_made_by_the_signal_handler_uses_the_catalog_from_start_up) {
  struct env_case {
    const char* label;
    const char* lang;  // "": unset
    std::string nlspath;
    bool translated;
  };
  const env_case cases[] = {
      // label                      LANG           NLSPATH                                    translated
      {"NLSPATH names the file", "", (dir_ / "yy_ZZ" / "%N").string(), true},
      {"LANG, retried without .UTF-8", "yy_ZZ.UTF-8", (dir_ / "%L" / "%N").string(), true},
      {"no catalog there", "zz_YY", (dir_ / "%L" / "%N").string(), false},
  };
  for (const env_case& c : cases) {
    const child_result r = run_child(env(c.lang, c.nlspath), [] {
      diag::start_up({});
      ::raise(SIGTERM);
    });
    EXPECT_EQ(r.err, c.translated ? sigterm_translated : sigterm_built_in) << c.label;
    EXPECT_EQ(r.exit_status, 1) << c.label;
  }
}

// Start-up tries the catalog only when NLSPATH or LANG name one; otherwise the first need
// outside a handler does, as it did before. Seen from which NLSPATH the texts follow: the
// one at start-up (tried there) or the one set afterwards (tried at the report).
TEST_F(catalog, start_up_tries_the_catalog_only_when_the_environment_names_one) {
  const std::string good = (dir_ / "xx_YY" / "%N").string();
  const std::string nowhere = (dir_ / "nowhere" / "%N").string();
  struct env_case {
    env_list at_start;
    const std::string* nlspath_after;
    bool translated;
  };
  const env_case cases[] = {
      // environment at start-up                         NLSPATH after  translated
      {{{"NLSPATH", good}}, &nowhere, true},             // opened at start-up
      {{{"LANG", "xx_YY"}, {"NLSPATH", (dir_ / "%L" / "%N").string()}}, &nowhere, true},
      {{{"LANG", "zz_ZZ"}}, &good, false},               // tried at start-up, for good
      {{}, &good, true},                                 // not tried at start-up
      {{{"LANG", "C"}}, &good, true},
      {{{"LANG", "C.UTF-8"}}, &good, true},
      {{{"LANG", "POSIX"}}, &good, true},
      {{{"NLSPATH", ""}}, &good, true},
      {{{"FOR_IGNORE_EXCEPTIONS", "1"}, {"NLSPATH", good}}, &nowhere, false},  // no handler
  };
  for (const env_case& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.at_start) label += name + "=" + value + " ";
    env_list e = c.at_start;
    e.push_back({"FOR_DISABLE_STACK_TRACE", "1"});
    static const std::string* after;
    after = c.nlspath_after;
    const child_result r = run_child(e, [] {
      diag::start_up({});
      setenv("NLSPATH", after->c_str(), 1);
      diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");
    });
    EXPECT_EQ(r.err, c.translated ? "gbl: schwer (24): Dateiende beim Lesen, Einheit 1, Datei /data/fort.1\n"
                                  : "forrtl: severe (24): end-of-file during read, unit 1, file /data/fort.1\n")
        << label;
  }
}

TEST_F(catalog, a_signal_report_does_not_open_the_catalog_itself) {
  // The handler without start-up's attempt: the built-in texts.
  const child_result r = run_child(env("", (dir_ / "yy_ZZ" / "%N").string()), [] {
    diag::install_signal_handlers();
    ::raise(SIGTERM);
  });
  EXPECT_EQ(r.err, sigterm_built_in);
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
