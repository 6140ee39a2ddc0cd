// Scratch directories of the tests. Each belongs to what was running when it was made: a test
// (its fixture's constructor included), a test suite (SetUpTestSuite), or the whole program.
// When that part ends without a failure the directory is removed; after a failure it is kept
// and "scratch data kept in <path>" is printed ahead of GoogleTest's FAILED line.
// A directory several tests share is made in SetUpTestSuite, not in a function-local static.
// Header-only: the test programs that do not link the support library use the same mechanism.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace scratch_impl {

namespace fs = std::filesystem;

// The process that runs the tests, fixed before main: a forked child inherits the value and
// so can tell it is not that process.
inline const pid_t test_process = ::getpid();

// A "threadsafe" death test runs its test again in a fresh process started by the test process,
// with a flag on the command line. The command line is read too because directories made before
// main are made before GoogleTest parses its flags.
inline bool in_death_test_child() {
  static const bool by_command_line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg.rfind("--gtest_internal_run_death_test", 0) == 0) return true;
    return false;
  }();
  if (by_command_line) return true;
#if GTEST_HAS_DEATH_TEST
#ifdef GTEST_FLAG_GET
  return !GTEST_FLAG_GET(internal_run_death_test).empty();
#else
  return !::testing::GTEST_FLAG(internal_run_death_test).empty();
#endif
#else
  return false;
#endif
}

// The test process a directory made here is cleaned up by, and whether this is a child of it
// (a fork, or a death-test child). A child's directories end the child's life unseen by any
// listener, so they carry the test process's id and that process sweeps them.
struct maker {
  pid_t owner;
  bool child;
};
inline maker this_maker() {
  if (in_death_test_child()) return {::getppid(), true};
  if (::getpid() != test_process) return {test_process, true};
  return {test_process, false};
}

inline std::string child_marker(pid_t owner) {
  std::string m(".");
  m.append(std::to_string(owner)).append(".child");
  return m;
}

// Gives the owner back the right to list and empty every directory of a tree.
inline void open_up(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) open_up(it->path());
}

// Removes a tree even where a test took away the owner's write or search permission.
inline void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  open_up(dir);
  ec.clear();
  fs::remove_all(dir, ec);
  if (ec) std::printf("scratch data could not be removed: %s: %s\n", dir.c_str(), ec.message().c_str());
}

struct entry {
  fs::path dir;
  pid_t owner;                            // only this process removes it
  const ::testing::TestInfo* test;        // the test it belongs to, or null
  const ::testing::TestSuite* suite;      // else the suite, or null: the whole program
};

class registry : public ::testing::EmptyTestEventListener {
 public:
  static registry& get() {
    static registry* r = [] {
      auto* made = new registry;  // owned by GoogleTest's listener list from here on
      ::testing::UnitTest::GetInstance()->listeners().Append(made);
      return made;
    }();
    return *r;
  }

  // Creates <cwd>/test-tmp/<name>.<pid>.<n> (in a child: <name>.<owner>.child<pid>.<n>), empty.
  fs::path make(const std::string& name) {
    const maker m = this_maker();
    const fs::path root = fs::current_path() / "test-tmp";
    std::lock_guard<std::mutex> hold(mutex_);
    std::string leaf = name;
    leaf.append(".").append(std::to_string(m.owner));
    if (m.child) leaf.append(".child").append(std::to_string(::getpid()));
    leaf.append(".").append(std::to_string(counter_++));
    const fs::path dir = root / leaf;
    remove_tree(dir);  // a leftover of an earlier process with the same id
    // Another test program may remove the empty root between our two mkdirs: try again.
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      fs::create_directories(dir, ec);
      if (!ec) break;
    }
    if (ec) throw fs::filesystem_error("cannot make a scratch directory", dir, ec);
    roots_.insert(root);
    const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = u.current_test_info();
    entries_.push_back({dir, ::getpid(), test, test ? nullptr : u.current_test_suite()});
    return dir;
  }

  void OnTestEnd(const ::testing::TestInfo& t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settle([&](const entry& e) { return e.test == &t; }, t.result()->Failed());
    sweep_children(t.result()->Failed());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settle([&](const entry& e) { return !e.test && e.suite == &s; }, s.Failed());
  }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override {
    std::lock_guard<std::mutex> hold(mutex_);
    settle([](const entry&) { return true; }, u.Failed());
    sweep_children(u.Failed());
    if (::getpid() != test_process) return;
    std::error_code ec;
    for (const fs::path& root : roots_) fs::remove(root, ec);  // only when empty
  }

 private:
  registry() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) roots_.insert(cwd / "test-tmp");  // where children of this process make theirs
  }

  // Removes (passed) or names (failed) this process's directories that `match`, and forgets them.
  template <class match>
  void settle(const match& belongs, bool failed) {
    const pid_t self = ::getpid();
    std::vector<entry> left;
    for (entry& e : entries_) {
      if (e.owner != self || !belongs(e)) {
        left.push_back(std::move(e));
        continue;
      }
      std::error_code ec;
      if (!fs::exists(e.dir, ec)) continue;
      if (failed) std::printf("scratch data kept in %s\n", e.dir.c_str());
      else remove_tree(e.dir);
    }
    entries_ = std::move(left);
    std::fflush(stdout);
  }

  // Directories that children of this process made under the roots it knows.
  void sweep_children(bool failed) {
    if (this_maker().child) return;
    const std::string marker = child_marker(::getpid());
    std::vector<fs::path> found;
    for (const fs::path& root : roots_) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path());
    }
    for (const fs::path& dir : found) {
      if (kept_.count(dir)) continue;
      if (failed) {
        std::printf("scratch data kept in %s\n", dir.c_str());
        kept_.insert(dir);
      } else {
        remove_tree(dir);
      }
    }
    std::fflush(stdout);
  }

  std::mutex mutex_;
  int counter_ = 0;
  std::vector<entry> entries_;
  std::set<fs::path> roots_;
  std::set<fs::path> kept_;  // children's directories of failed tests, left alone from then on
};

// Listening from the start: a child's directories are swept even when the test process makes
// none itself.
inline const bool listening = (registry::get(), true);

}  // namespace scratch_impl

// A fresh empty directory under <cwd>/test-tmp, removed when the test (or suite, or program)
// that made it ends without a failure, and kept, with its path printed, after one.
inline std::filesystem::path make_scratch_dir(const std::string& name) {
  return scratch_impl::registry::get().make(name);
}

}  // namespace testsupport
