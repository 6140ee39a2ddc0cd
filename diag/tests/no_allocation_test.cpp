// A report never allocates once the message texts are in place: a signal handler may report
// while the interrupted code is inside the allocator. This executable replaces the C
// library's allocator with a counting one (the C library's own calls come here too).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "run_program.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define GRIDBLEND_COUNTING_MALLOC 0  // the sanitizer owns the allocator
#else
#define GRIDBLEND_COUNTING_MALLOC 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

#if GRIDBLEND_COUNTING_MALLOC
namespace {
void count() {
  if (counting.load()) allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t s) {
  count();
  return __libc_calloc(n, s);
}
void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  count();
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  count();
  __libc_free(p);
}
}
#endif

namespace {

void report_in_handler(int, siginfo_t* info, void* uc) {
  diag::set_signal_context(info, uc, 0);
  diag::report_error(diag::err::floating_exception, 0);
  diag::clear_signal_context();
}

TEST(report_path, allocates_nothing_after_the_texts_are_in_place) {
  if (!GRIDBLEND_COUNTING_MALLOC) GTEST_SKIP() << "allocator owned by the sanitizer";
  const auto dir = testsupport::make_test_dir("noalloc");
  const testsupport::child_result r = testsupport::run_child(
      {{"FORT0", (dir / "fort0").string()}, {"FOR_DIAGNOSTIC_LOG_FILE", (dir / "log").string()}}, [] {
        diag::create_signal_context_record();
        struct sigaction sa {};
        sa.sa_sigaction = report_in_handler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGUSR1, &sa, nullptr);
        (void)diag::lookup_message(diag::err::end_of_file);  // the catalog attempt may allocate

        for (const bool verbose : {false, true}) {
          if (verbose) setenv("FOR_ENABLE_VERBOSE_STACK_TRACE", "1", 1);
          counting = true;
          diag::report_error(diag::err::sigint, 0);  // first report: FORT0 reopens here
          raise(SIGUSR1);                            // a report from a handler, context dump
          diag::write_system_error_line(ENOENT);
          (void)diag::placeholder_name();
          counting = false;
        }
        diag::set_terminate_hook([](int) {
          counting = false;
          testsupport::note(std::to_string(allocations.load()));
          _exit(0);
        });
        counting = true;
        diag::report_error(diag::err::end_of_file, 2, 1, "/data/fort.1");  // severe
      });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.side, "0") << "allocations during reports";
  const std::string logged = testsupport::read_file(dir / "log");
  EXPECT_NE(logged.find("Hex Dump of User Context"), std::string::npos);  // the paths did run
  EXPECT_NE(logged.find("forrtl: severe (24)"), std::string::npos);
}

}  // namespace
