// The tests' scratch directories: gone once the test (suite, program) that made them passes,
// kept and named when it fails, also when a forked or death-test child made them.
// The cases run this program again on its DISABLED_ tests, in a directory of their own, and
// look at what that run left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "scratch_dirs.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// --- The inner run: tests that make directories, run only by the cases below --------------------

bool inner() { return std::getenv("SCRATCH_DIRS_INNER") != nullptr; }

// Appends a directory the inner run made to made.txt in its working directory (any process).
void note_made(const fs::path& dir) {
  const std::string line = dir.string() + "\n";
  const int fd = ::open("made.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::close(fd);
}

// A directory with a file in it and a subdirectory that its owner may not write to.
fs::path made_with_contents(const std::string& name) {
  const fs::path dir = make_scratch_dir(name);
  write_file(dir / "data", std::string(4096, 'x'));
  fs::create_directory(dir / "locked");
  write_file(dir / "locked" / "inside", "y");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  note_made(dir);
  return dir;
}

// Made before main: belongs to the whole program.
const fs::path program_dir = inner() ? made_with_contents("program") : fs::path();

class scratch_inner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inner()) GTEST_SKIP() << "only run by scratch_dirs tests";
  }
  fs::path fixture_dir =
      inner() ? made_with_contents(std::string("fixture_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name())
              : fs::path();
};

TEST_F(scratch_inner, DISABLED_passes) {
  made_with_contents("body");
  EXPECT_TRUE(fs::exists(program_dir));
}

TEST_F(scratch_inner, DISABLED_fails) {
  made_with_contents("failing_body");
  ADD_FAILURE() << "failing on purpose";
}

TEST_F(scratch_inner, DISABLED_death_test_children) {
  for (const char* style : {"threadsafe", "fast"}) {
    GTEST_FLAG_SET(death_test_style, style);
    EXPECT_EXIT(
        {
          made_with_contents("death_child");
          std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "")
        << style;
  }
}

TEST_F(scratch_inner, DISABLED_forked_child_leaves_the_parents_directories) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    made_with_contents("fork_child");
    // As if the child ran on into the end of this test: it may only touch its own directories.
    scratch_impl::registry::get().OnTestEnd(*::testing::UnitTest::GetInstance()->current_test_info());
    std::_Exit(fs::exists(fixture_dir) && fs::exists(program_dir) ? 0 : 1);
  }
  int status = 0;
  for (int waited_ms = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited_ms) {
    if (waited_ms == 10000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child did not end";
    }
    ::usleep(1000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child removed the parent's directories";
  EXPECT_TRUE(fs::exists(fixture_dir));
}

// One directory for the whole suite: the second test still finds what the first wrote there.
class scratch_inner_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (inner()) shared_ = made_with_contents("suite");
  }
  void SetUp() override {
    if (!inner()) GTEST_SKIP() << "only run by scratch_dirs tests";
  }
  static inline fs::path shared_;
};

TEST_F(scratch_inner_suite, DISABLED_first) {
  ASSERT_TRUE(fs::exists(shared_));
  write_file(shared_ / "from_first", "1");
}

TEST_F(scratch_inner_suite, DISABLED_second) { EXPECT_EQ(read_file(shared_ / "from_first"), "1"); }

// --- The cases ----------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class scratch_dirs : public ::testing::Test {
 protected:
  fs::path dir = make_test_dir("scratch_dirs");

  // Runs this program on the inner tests that match `filter`, in `dir`.
  run_result run_inner(const std::string& filter) {
    run_options o;
    o.program = fs::read_symlink("/proc/self/exe").string();
    o.args = {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
    o.env = {"SCRATCH_DIRS_INNER=1"};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(v)) o.env.push_back(std::string(v) + "=" + value);
    o.cwd = dir;
    o.timeout_seconds = 60;
    return run_program(o);
  }

  std::vector<std::string> made() { return lines_of(read_file(dir / "made.txt")); }

  // What is left under the inner run's scratch root.
  std::set<fs::path> left() {
    std::set<fs::path> found;
    if (fs::exists(dir / "test-tmp"))
      for (const auto& e : fs::directory_iterator(dir / "test-tmp")) found.insert(e.path());
    return found;
  }
};

TEST_F(scratch_dirs, passing_tests_leave_nothing_behind) {
  const struct {
    const char* filter;
    std::size_t made;  // directories the inner run makes, the program's own included
  } cases[] = {
      {"scratch_inner.DISABLED_passes", 3},
      {"scratch_inner_suite.*", 2},
      // The threadsafe child runs the program's and the fixture's set-up again.
      {"scratch_inner.DISABLED_death_test_children", 6},
      {"scratch_inner.DISABLED_forked_child_leaves_the_parents_directories", 3},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "made.txt");
    const run_result r = run_inner(c.filter);
    EXPECT_EQ(r.exit_status, 0) << c.filter << "\n" << r.out << r.err;
    const std::vector<std::string> made_dirs = made();
    EXPECT_EQ(made_dirs.size(), c.made) << c.filter << "\n" << read_file(dir / "made.txt");
    for (const std::string& d : made_dirs) EXPECT_FALSE(fs::exists(d)) << c.filter << ": " << d;
    EXPECT_FALSE(fs::exists(dir / "test-tmp")) << c.filter << ": the empty root stays";
    EXPECT_EQ(r.out.find("scratch data"), std::string::npos) << c.filter << "\n" << r.out;
  }
}

TEST_F(scratch_dirs, a_failing_test_keeps_its_data_and_names_it_before_the_failure_line) {
  const run_result r = run_inner("scratch_inner.DISABLED_passes:scratch_inner.DISABLED_fails");
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  const std::vector<std::string> out = lines_of(r.out);
  std::size_t failed_line = out.size();
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].rfind("[  FAILED  ] scratch_inner.DISABLED_fails (", 0) == 0) failed_line = i;
  ASSERT_LT(failed_line, out.size()) << r.out;

  std::set<fs::path> kept, named_before_failure;
  for (const std::string& d : made()) {
    const std::string leaf = fs::path(d).filename().string();
    const std::string kept_line = "scratch data kept in " + d;
    const bool named = r.out.find(kept_line + "\n") != std::string::npos;
    if (leaf.rfind("body.", 0) == 0 || leaf.rfind("fixture_DISABLED_passes.", 0) == 0) {
      EXPECT_FALSE(fs::exists(d)) << d;
      EXPECT_FALSE(named) << d;
      continue;
    }
    // The failing test's fixture and body, and the program's directory (the program failed).
    EXPECT_TRUE(named) << d << "\n" << r.out;
    EXPECT_EQ(read_file(fs::path(d) / "data"), std::string(4096, 'x')) << d;
    kept.insert(d);
    for (std::size_t i = 0; i < failed_line; ++i)
      if (out[i] == kept_line) named_before_failure.insert(d);
  }
  EXPECT_EQ(kept.size(), 3u) << r.out;
  EXPECT_EQ(left(), kept);
  // Both of the failing test's own directories come ahead of its FAILED line.
  EXPECT_EQ(named_before_failure.size(), 2u) << r.out;
  for (const fs::path& d : kept) scratch_impl::remove_tree(d);  // the locked parts included
}

}  // namespace
