// Start-up, the exit sequence, the signal handler and the allocation guard, each case in a
// forked child: the handler ends the process and start-up runs once per process.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "run_program.h"
#include "signal_outcomes.h"
#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/signals_impl.h"

namespace {

using testsupport::child_result;
using testsupport::run_child;
using testsupport::bounds_outcome;
using testsupport::ended_as;
using testsupport::floating_divide_outcome;
using testsupport::integer_divide_outcome;
using testsupport::report_line;
using testsupport::sigill_outcome;
using testsupport::sigint_outcome;
using testsupport::signal_outcome;
using testsupport::signal_outcomes;
using testsupport::sigquit_outcome;
using testsupport::sigsegv_outcome;
using testsupport::sigterm_outcome;
using env_list = std::vector<std::pair<std::string, std::string>>;

constexpr int returned = 100;  // the child's status when the body ran to its end

// Child-side notes: plain write(2), usable from hooks that run inside the handler.
void say(int fd, const char* s) { diag::write_raw(fd, s, std::strlen(s)); }
void side(const char* s) { say(testsupport::side_fd, s); }

void closed_hook() { say(2, "units closed\n"); }

// Start-up as the program does it, with hooks that say what ran.
void start(void (*close_hook)() = closed_hook) {
  ::unsetenv("FOR_DUMP_EXCEPTION_INFO");
  diag::start_up({[] { side("preconnected "); }, [] { side("sizes "); }, close_hook});
  diag::mark_close_at_exit();
}

// In case a fault is dropped where it should not be: the child then dies by SIGALRM.
void watchdog() { ::alarm(20); }

bool handled(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction != nullptr;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// --- Start-up ----------------------------------------------------------------------------------

// The actions before start-up, to tell what start-up changed (a sanitizer may have installed
// handlers of its own before).
struct action_snapshot {
  struct sigaction a[65] = {};
  action_snapshot() {
    for (int s = 1; s <= 64; ++s) ::sigaction(s, nullptr, &a[s]);  // fails for the C library's own
  }
  bool changed(int s) const {
    struct sigaction now {};
    ::sigaction(s, nullptr, &now);
    return now.sa_handler != a[s].sa_handler || now.sa_flags != a[s].sa_flags;
  }
};

constexpr int table_signals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM, SIGQUIT, SIGINT};

TEST(start_up, installs_the_handler_then_runs_the_hooks_once) {
  const child_result r = run_child({}, [] {
    const action_snapshot before;
    start();
    diag::start_up({[] { side("again "); }, [] { side("again "); }, nullptr});
    struct sigaction first {};
    ::sigaction(SIGFPE, nullptr, &first);
    for (int s : table_signals) {
      struct sigaction sa {};
      ::sigaction(s, nullptr, &sa);
      bool empty_mask = true;  // only the kernel's 64 signals are meaningful in the copy
      for (int m = 1; m <= 64; ++m) empty_mask = empty_mask && sigismember(&sa.sa_mask, m) != 1;
      const int want = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_ONSTACK;
      const bool ok = (sa.sa_flags & want) == want && handled(s) && empty_mask &&
                      sa.sa_sigaction == first.sa_sigaction;
      side(ok ? "+" : "-");
    }
    side(" ");
    // The ending guard: a handler of its own on the signals it covers, nothing else touched.
    int guarded = 0, others_changed = 0, wrong_guard = 0;
    for (int s = 1; s <= 64; ++s) {
      bool in_table = false;
      for (int t : table_signals) in_table = in_table || t == s;
      if (in_table) continue;
      if (diag::ending_guard_covers(s, false)) {
        struct sigaction sa {};
        ::sigaction(s, nullptr, &sa);
        ++guarded;
        wrong_guard += !(handled(s) && (sa.sa_flags & SA_ONSTACK) && sa.sa_sigaction != first.sa_sigaction);
      } else {
        others_changed += before.changed(s);
      }
    }
    side(wrong_guard == 0 && guarded > 12 ? "guarded " : "guard wrong ");
    side(others_changed == 0 ? "others kept " : "others changed ");
    stack_t ss {};
    ::sigaltstack(nullptr, &ss);
    side(!(ss.ss_flags & SS_DISABLE) && ss.ss_size >= 64 * 1024 ? "altstack" : "no altstack");
    _exit(returned);
  });
  EXPECT_EQ(r.exit_status, returned);
  EXPECT_EQ(r.side, "preconnected sizes +++++++ guarded others kept altstack");
}

TEST(start_up, inherited_ignore_is_kept_for_sigint_and_sigquit_only) {
  struct row {
    int ignored;
    const char* installed;  // per signal SIGINT, SIGQUIT, SIGTERM, SIGABRT: handler or not
  };
  const row rows[] = {
      // ignored   INT QUIT TERM ABRT
      {SIGINT, "-+++"},
      {SIGQUIT, "+-++"},
      {SIGTERM, "++++"},
      {SIGABRT, "++++"},
  };
  for (const row& w : rows) {
    const child_result r = run_child({}, [&] {
      ::signal(w.ignored, SIG_IGN);
      start();
      for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) side(handled(s) ? "+" : "-");
      if (!handled(w.ignored)) {
        struct sigaction sa {};
        ::sigaction(w.ignored, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN) side("?");  // must still be ignored, not defaulted
        ::raise(w.ignored);  // no effect
        side(" alive");
      }
      _exit(returned);
    });
    EXPECT_EQ(r.exit_status, returned) << w.ignored;
    const std::string expect = std::string("preconnected sizes ") + w.installed +
                               (w.installed[0] == '-' || w.installed[1] == '-' ? " alive" : "");
    EXPECT_EQ(r.side, expect) << w.ignored;
  }
}

TEST(start_up, for_ignore_exceptions_switch) {
  struct row {
    const char* value;
    bool installed;
  };
  const row rows[] = {
      // value   handler installed
      {"1", false}, {"y", false}, {"TRUE", false}, {"007", false},
      {"0", true},  {"no", true}, {"", true},      {" 1", true},   {"on", true},
  };
  for (const row& w : rows) {
    const child_result r = run_child({{"FOR_IGNORE_EXCEPTIONS", w.value}}, [] {
      const action_snapshot before;
      start();
      // Per signal of the table: changed or not. Switched off, the faults keep the default
      // action and the others get only the ending guard.
      for (int s : table_signals) side(before.changed(s) ? "h" : ".");
      struct sigaction term {}, fpe {};
      ::sigaction(SIGTERM, nullptr, &term);
      ::sigaction(SIGFPE, nullptr, &fpe);
      side(term.sa_sigaction == fpe.sa_sigaction ? " table" : " guard");
      _exit(returned);
    });
    EXPECT_EQ(r.side, std::string("preconnected sizes ") + (w.installed ? "hhhhhhh table" : "...hhhh guard"))
        << '"' << w.value << '"';
  }
}

TEST(start_up, ignored_exceptions_end_by_the_default_action) {
  const child_result r = run_child({{"FOR_IGNORE_EXCEPTIONS", "yes"}}, [] {
    start();
    ::raise(SIGTERM);
    _exit(returned);
  });
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.err, "");  // no report, units not closed
}

// --- Exit sequence -------------------------------------------------------------------------------

TEST(exit_sequence, closes_once_when_marked_and_releases_the_context) {
  const child_result r = run_child({}, [] {
    start();
    siginfo_t si{};
    diag::set_signal_context(&si, nullptr, 1);
    diag::run_exit_sequence();
    const diag::signal_context c = diag::current_signal_context();
    side(c.info == nullptr && c.trap == 0 ? "released " : "kept ");
    diag::set_signal_context(&si, nullptr, 1);  // no record any more: nothing stored
    side(diag::current_signal_context().info == nullptr ? "empty " : "stored ");
    diag::run_exit_sequence();  // marker clear: closes nothing
    diag::mark_close_at_exit();
    diag::request_exit(7);
  });
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.side, "preconnected sizes released empty ");
  EXPECT_EQ(r.err, "units closed\nunits closed\n");
}

TEST(exit_sequence, unmarked_closes_nothing) {
  const child_result r = run_child({}, [] {
    ::unsetenv("FOR_DUMP_EXCEPTION_INFO");
    diag::start_up({nullptr, nullptr, closed_hook});
    diag::request_exit(3);
  });
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "");
}

TEST(exit_sequence, nested_run_closes_nothing) {
  const child_result r = run_child({}, [] {
    start([] {
      say(2, "closing\n");
      diag::mark_close_at_exit();  // even marked again, the nested run stops
      diag::run_exit_sequence();
      say(2, "nested returned\n");
    });
    diag::request_exit(0);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "closing\nnested returned\n");
}

TEST(exit_sequence, signals_during_the_closing_wait_until_it_is_over) {
  // The report comes as the first line after the closing. SIGSEGV is sent, not a fault.
  const signal_outcome rows[] = {sigint_outcome, sigterm_outcome, sigquit_outcome, sigsegv_outcome};
  for (const signal_outcome& w : rows) {
    static int sig;
    sig = w.sig;
    const child_result r = run_child({}, [] {
      start([] {
        say(2, "closing\n");
        ::raise(sig);
        ::raise(sig);  // a second one replaces the first: still one report
        say(2, "closed\n");
      });
      diag::request_exit(7);
    });
    const std::string closed = "closing\nclosed\n";
    EXPECT_EQ(r.err.substr(0, closed.size() + std::strlen(w.report) + 1), closed + report_line(w)) << w.sig;
    EXPECT_EQ(count_of(r.err, "forrtl:"), 1) << w.sig << ":\n" << r.err;
    EXPECT_EQ(count_of(r.err, "closing"), 1) << w.sig;  // the signal's exit sequence closes nothing
    EXPECT_TRUE(ended_as(r, w)) << w.sig;
  }
}

// --- The handler -------------------------------------------------------------------------------

TEST(signal_handler, raised_signals_follow_the_table) {
  for (const signal_outcome& c : signal_outcomes) {
    static int sig;
    sig = c.sig;
    const child_result r = run_child({}, [] {
      start();
      ::raise(sig);
      _exit(returned);
    });
    EXPECT_EQ(first_line(r.err), c.report) << c.sig;
    EXPECT_NE(r.err.find("\nImage "), std::string::npos) << c.sig << ": traceback expected";
    EXPECT_TRUE(ends_with(r.err, "units closed\n")) << c.sig << ":\n" << r.err;
    EXPECT_EQ(count_of(r.err, "units closed"), 1) << c.sig;
    EXPECT_TRUE(ended_as(r, c)) << c.sig;
  }
}

TEST(signal_handler, sigabrt_is_ignored_while_it_is_reported) {
  // Debugger mode raises SIGABRT while a severe report terminates; during the report of a
  // SIGABRT that must neither recurse nor end the process early.
  const child_result r = run_child({}, [] {
    start([] {
      struct sigaction sa {};
      ::sigaction(SIGABRT, nullptr, &sa);
      say(2, sa.sa_handler == SIG_IGN ? "ignored\n" : "not ignored\n");
    });
    ::raise(SIGABRT);
    _exit(returned);
  });
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_TRUE(ends_with(r.err, "ignored\n")) << r.err;
}

TEST(signal_handler, a_signal_during_the_report_is_dropped) {
  // In debugger mode the report itself raises SIGINT after an error report.
  const child_result r = run_child({{"FOR_DEBUGGER_IS_PRESENT", "1"}}, [] {
    start();
    ::raise(SIGTERM);
    _exit(returned);
  });
  EXPECT_TRUE(ended_as(r, sigterm_outcome));
  EXPECT_EQ(r.err, report_line(sigterm_outcome) + "units closed\n");
}

TEST(signal_handler, dump_comes_before_the_report) {
  const child_result r = run_child({}, [] {
    ::dup2(2, 1);  // one file shows the order
    start();
    ::setenv("FOR_DUMP_EXCEPTION_INFO", "1", 1);
    ::raise(SIGINT);
    _exit(returned);
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("signum = 2, p_siginfo = ", 0), 0u) << r.err;
  const std::size_t dump_end = r.err.find("p_ctx->__fpregs_mem._xmm[15].element[3] = ");
  const std::size_t report = r.err.find(report_line(sigint_outcome));
  ASSERT_NE(dump_end, std::string::npos);
  ASSERT_NE(report, std::string::npos);
  EXPECT_LT(dump_end, report);
  EXPECT_NE(r.err.find("p_siginfo->si_code  = -6\n"), std::string::npos);  // sent by raise
}

// --- Real faults -------------------------------------------------------------------------------

void load_from_null() { asm volatile("movl 0, %%eax" ::: "eax", "memory"); }
void illegal_instruction() { asm volatile("ud2"); }
void integer_divide_by_zero() {
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
void float_divide_by_zero() {
  unsigned csr = 0x1F80 & ~(1u << 9);  // divide-by-zero unmasked
  asm volatile("ldmxcsr %0" ::"m"(csr));
  const float one = 1.0f, zero = 0.0f;
  float q = one;
  asm volatile("divss %1, %0" : "+x"(q) : "x"(zero));
}
void evex_load_from_null() {
  asm volatile("xorl %%eax, %%eax\n\tvmovdqu64 (%%rax), %%zmm0" ::: "eax", "xmm0", "memory");
}

struct fault_case {
  const char* name;
  void (*fault)();
  const signal_outcome& outcome;
};

TEST(signal_handler, machine_faults_follow_the_table) {
  const fault_case cases[] = {
      {"null load", load_from_null, sigsegv_outcome},
      {"ud2", illegal_instruction, sigill_outcome},
      {"idiv by zero", integer_divide_by_zero, integer_divide_outcome},
      {"divss by zero", float_divide_by_zero, floating_divide_outcome},
      {"EVEX load", evex_load_from_null, bounds_outcome},
  };
  for (const fault_case& c : cases) {
    if (c.fault == evex_load_from_null && !__builtin_cpu_supports("avx512f")) continue;
    const child_result r = run_child({}, [&c] {
      watchdog();
      start();
      c.fault();
      _exit(returned);
    });
    EXPECT_EQ(first_line(r.err), c.outcome.report) << c.name;
    EXPECT_TRUE(ends_with(r.err, "units closed\n")) << c.name << ":\n" << r.err;
    EXPECT_TRUE(ended_as(r, c.outcome)) << c.name;
  }
}

TEST(signal_handler, trap_flag_is_set_while_a_floating_class_is_reported) {
  struct row {
    const char* name;
    void (*fault)();
    const char* seen;  // the trap flag that the traceback of the report sees
  };
  const row rows[] = {
      // name              fault                     trap flag during the report
      {"floating divide", float_divide_by_zero, "1"},
      {"integer divide", integer_divide_by_zero, "0"},
      {"SIGINT", [] { ::raise(SIGINT); }, "0"},
  };
  for (const row& w : rows) {
    const child_result r = run_child({}, [&w] {
      watchdog();
      start([] {
        side(diag::current_signal_context().trap ? " closing:1" : " closing:0");
      });
      diag::traceback_frame_probe = [] {
        diag::traceback_frame_probe = nullptr;  // one note per report
        side(diag::current_signal_context().trap ? "1" : "0");
      };
      w.fault();
      _exit(returned);
    });
    // The exit sequence runs after the report: the flag is down again by then.
    EXPECT_EQ(r.side, std::string("preconnected sizes ") + w.seen + " closing:0") << w.name;
  }
}

// Deep enough to run out of any stack; the volatile bound keeps the compiler from calling it
// endless, and the use after the call keeps the frames.
volatile int recursion_bound = 1 << 30;
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursion_bound) return frame[0];
  return recurse(depth + 1) + frame[0];
}

TEST(signal_handler, a_stack_overflow_is_reported) {
  const child_result r = run_child({}, [] {
    watchdog();
    start();
    volatile int depth = recurse(0);
    (void)depth;
    _exit(returned);
  });
  EXPECT_TRUE(ended_as(r, sigsegv_outcome));
  EXPECT_EQ(first_line(r.err), sigsegv_outcome.report);
  EXPECT_NE(r.err.find("\nImage "), std::string::npos) << "traceback expected";
  EXPECT_TRUE(ends_with(r.err, "units closed\n")) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
}

// A child whose unit-closing hook says "closing", runs `fault`, and would say "closed"; the
// run then ends by `end_run`, which starts the exit sequence that calls the hook.
child_result fault_while_closing(void (*fault)(), void (*end_run)()) {
  static void (*closing_fault)();  // the hook is a plain function: it finds the fault here
  closing_fault = fault;
  return run_child({}, [end_run] {
    watchdog();
    start([] {
      say(2, "closing\n");
      closing_fault();
      say(2, "closed\n");
    });
    end_run();
  });
}

TEST(exit_sequence, a_fault_during_the_closing_is_reported) {
  const fault_case rows[] = {
      {"null load", load_from_null, sigsegv_outcome},
      {"ud2", illegal_instruction, sigill_outcome},
      {"idiv by zero", integer_divide_by_zero, integer_divide_outcome},
      {"divss by zero", float_divide_by_zero, floating_divide_outcome},
  };
  for (const fault_case& w : rows) {
    const child_result r = fault_while_closing(w.fault, [] { diag::request_exit(7); });
    EXPECT_EQ(r.err.rfind("closing\n" + report_line(w.outcome), 0), 0u) << w.name << ":\n" << r.err;
    EXPECT_NE(r.err.find("\nImage "), std::string::npos) << w.name << ": traceback expected";
    EXPECT_EQ(count_of(r.err, "closing"), 1) << w.name;  // the nested exit sequence closes nothing
    EXPECT_EQ(count_of(r.err, "closed"), 0) << w.name;
    EXPECT_TRUE(ended_as(r, w.outcome)) << w.name;
  }
}

TEST(signal_handler, a_fault_during_the_exit_sequence_ends_the_process) {
  struct row {
    const char* name;
    void (*fault)();
    int status;       // exit status, or
    int term_signal;  // the signal that ends the process
  };
  const row rows[] = {
      // name           fault                   status  signal
      {"SIGSEGV", load_from_null, 174, 0},
      {"SIGFPE", integer_divide_by_zero, -1, SIGFPE},  // default action, not an endless loop
      {"SIGILL", illegal_instruction, -1, SIGILL},
  };
  for (const row& w : rows) {
    const child_result r = fault_while_closing(w.fault, [] {
      ::raise(SIGINT);
      _exit(returned);
    });
    EXPECT_EQ(first_line(r.err), sigint_outcome.report) << w.name;
    EXPECT_TRUE(ends_with(r.err, "closing\n")) << w.name << ":\n" << r.err;
    EXPECT_EQ(r.exit_status, w.status) << w.name;
    EXPECT_EQ(r.term_signal, w.term_signal) << w.name;
  }
}

// --- Deferral sections: the allocation guard and the output section -----------------------------

// The allocation guard and the output section defer a handled signal alike.
struct section_kind {
  const char* name;
  void (*enter)() noexcept;
  void (*leave)() noexcept;
};

const section_kind sections[] = {
    {"alloc_guard", diag::enter_alloc_guard, diag::leave_alloc_guard},
    {"output_section", diag::enter_output_section, diag::leave_output_section},
};

TEST(deferral_section, a_handled_signal_inside_waits_for_the_outermost_leave) {
  const signal_outcome rows[] = {sigint_outcome, sigterm_outcome};
  for (const section_kind& k : sections) {
    for (const signal_outcome& w : rows) {
      const child_result r = run_child({}, [&k, &w] {
        start();
        k.enter();
        k.enter();
        ::raise(w.sig);
        say(2, "deferred\n");
        k.leave();
        say(2, "inner leave\n");
        k.leave();
        say(2, "after leave\n");
        _exit(returned);
      });
      EXPECT_TRUE(ended_as(r, w)) << k.name << " " << w.sig;
      EXPECT_EQ(r.err.rfind("deferred\ninner leave\n" + report_line(w), 0), 0u)
          << k.name << ":\n" << r.err;
      EXPECT_TRUE(ends_with(r.err, "units closed\n")) << k.name << ":\n" << r.err;
    }
  }
}

TEST(deferral_section, a_later_deferred_signal_replaces_an_earlier_one) {
  for (const section_kind& k : sections) {
    const child_result r = run_child({}, [&k] {
      start();
      k.enter();
      ::raise(SIGQUIT);
      ::raise(SIGTERM);
      k.leave();
      _exit(returned);
    });
    EXPECT_TRUE(ended_as(r, sigterm_outcome)) << k.name;
    EXPECT_EQ(first_line(r.err), sigterm_outcome.report) << k.name;
    EXPECT_EQ(count_of(r.err, "forrtl:"), 1) << k.name << ":\n" << r.err;
  }
}

TEST(deferral_section, a_fault_inside_is_not_deferred) {
  for (const section_kind& k : sections) {
    const child_result r = run_child({}, [&k] {
      watchdog();
      start();
      k.enter();
      load_from_null();
      _exit(returned);
    });
    EXPECT_TRUE(ended_as(r, sigsegv_outcome)) << k.name;
    EXPECT_EQ(first_line(r.err), sigsegv_outcome.report) << k.name;
  }
}

TEST(deferral_section, leaving_without_a_signal_keeps_errno) {
  for (const section_kind& k : sections) {
    const child_result r = run_child({}, [&k] {
      start();
      k.enter();
      errno = ENOSPC;
      k.leave();
      side(errno == ENOSPC ? "kept" : "lost");
      _exit(returned);
    });
    EXPECT_EQ(r.exit_status, returned) << k.name;
    EXPECT_EQ(r.side, "preconnected sizes kept") << k.name;
  }
}

// Each allocation form, with a signal landing inside it (the probe raises it there).
struct allocation_case {
  const char* name;
  void (*allocate)();
};

void keep(void* p) { asm volatile("" ::"r"(p) : "memory"); }

const allocation_case allocation_cases[] = {
    {"guarded_malloc", [] { keep(diag::guarded_malloc(64)); }},
    {"guarded_realloc", [] { keep(diag::guarded_realloc(nullptr, 64)); }},
    {"new", [] { keep(new int(1)); }},
    {"new[]", [] { keep(new char[100]); }},
    {"aligned new", [] { keep(new (std::align_val_t{64}) char); }},
    {"aligned new[]", [] { keep(new (std::align_val_t{256}) char[300]); }},
    {"nothrow new", [] { keep(new (std::nothrow) long); }},
    {"nothrow new[]", [] { keep(new (std::nothrow) long[3]); }},
    {"aligned nothrow new", [] { keep(::operator new(32, std::align_val_t{128}, std::nothrow)); }},
    {"std::string", [] { keep(new std::string(200, 'x')); }},
    {"std::vector", [] { keep(std::make_unique<std::vector<int>>(1000).release()); }},
};

TEST(alloc_guard, every_allocation_form_defers_a_signal) {
  for (const allocation_case& c : allocation_cases) {
    const child_result r = run_child({}, [&c] {
      start();
      diag::alloc_guard_probe = [] {
        diag::alloc_guard_probe = nullptr;
        ::raise(SIGTERM);
        say(2, "inside\n");
      };
      c.allocate();
      say(2, "allocated\n");  // never: the signal is handled as the allocation ends
      _exit(returned);
    });
    EXPECT_TRUE(ended_as(r, sigterm_outcome)) << c.name;
    EXPECT_EQ(r.err.rfind("inside\n" + report_line(sigterm_outcome), 0), 0u)
        << c.name << ":\n" << r.err;
    EXPECT_EQ(r.err.find("allocated"), std::string::npos) << c.name;
  }
}

struct release_case {
  const char* name;
  std::size_t alignment;  // of the block released; 0: a plain ::operator new block
  void (*release)(void*);
};

// Each release form, plain and aligned, with a signal landing inside it.
TEST(alloc_guard, every_release_form_defers_a_signal) {
  const release_case cases[] = {
      {"guarded_free", 0, [](void* p) { diag::guarded_free(p); }},
      {"delete", 0, [](void* p) { ::operator delete(p); }},
      {"sized delete", 0, [](void* p) { ::operator delete(p, 64); }},
      {"delete[]", 0, [](void* p) { ::operator delete[](p); }},
      {"sized delete[]", 0, [](void* p) { ::operator delete[](p, 64); }},
      {"nothrow delete", 0, [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow delete[]", 0, [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"aligned delete", 64, [](void* p) { ::operator delete(p, std::align_val_t{64}); }},
      {"aligned sized delete", 64, [](void* p) { ::operator delete(p, 64, std::align_val_t{64}); }},
      {"aligned delete[]", 64, [](void* p) { ::operator delete[](p, std::align_val_t{64}); }},
      {"aligned sized delete[]", 64, [](void* p) { ::operator delete[](p, 64, std::align_val_t{64}); }},
      {"aligned nothrow delete", 64, [](void* p) { ::operator delete(p, std::align_val_t{64}, std::nothrow); }},
      {"aligned nothrow delete[]", 64, [](void* p) { ::operator delete[](p, std::align_val_t{64}, std::nothrow); }},
  };
  for (const release_case& c : cases) {
    static const release_case* current;
    current = &c;
    const child_result r = run_child({}, [] {
      start();
      void* p = current->alignment ? ::operator new(64, std::align_val_t{current->alignment})
                                   : ::operator new(64);
      diag::alloc_guard_probe = [] {
        diag::alloc_guard_probe = nullptr;
        ::raise(SIGTERM);
        say(2, "inside\n");
      };
      current->release(p);
      _exit(returned);
    });
    EXPECT_TRUE(ended_as(r, sigterm_outcome)) << c.name;
    EXPECT_EQ(r.err.rfind("inside\n" + report_line(sigterm_outcome), 0), 0u)
        << c.name << ":\n" << r.err;
  }
}

TEST(alloc_guard, a_block_freed_under_a_deferred_signal_is_not_freed_again) {
  // The deferred signal is handled as the free returns, before the caller can clear its
  // pointer; the exit sequence then releases the same block again, as a unit close would.
  const child_result r = run_child({}, [] {
    static void* block;
    start([] {
      diag::guarded_free(block);
      say(2, "units closed\n");
    });
    block = diag::guarded_malloc(48);
    diag::alloc_guard_probe = [] {
      diag::alloc_guard_probe = nullptr;
      ::raise(SIGINT);
    };
    diag::guarded_free(block);
    block = nullptr;
    _exit(returned);
  });
  EXPECT_TRUE(ended_as(r, sigint_outcome)) << r.err;
  EXPECT_EQ(first_line(r.err), sigint_outcome.report);
  EXPECT_TRUE(ends_with(r.err, "units closed\n")) << r.err;
}

TEST(alloc_guard, works_without_signals) {
  void* p = diag::guarded_malloc(10);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 10);
  p = diag::guarded_realloc(p, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[9], 1);
  diag::guarded_free(p);
  diag::guarded_free(nullptr);
  auto* a = new (std::align_val_t{4096}) char[10];
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 4096, 0u);
  ::operator delete[](a, std::align_val_t{4096});
}


// --- Ending guard (output section) -------------------------------------------------------------

// Signals whose default action ends the process keep that ending, but not in the middle of an
// output section: no report, no exit sequence.
TEST(ending_guard, a_default_ending_waits_for_the_output_section) {
  struct row {
    int sig;
    bool inside;
  };
  const row rows[] = {
      // signal   raised inside a section
      {SIGHUP, true},  {SIGUSR1, true}, {SIGALRM, true},  {SIGXFSZ, true}, {SIGPIPE, true},
      {SIGUSR2, true}, {SIGHUP, false}, {SIGXFSZ, false},
  };
  for (const row& w : rows) {
    static row current;
    current = w;
    const child_result r = run_child({}, [] {
      start();
      if (current.inside) diag::enter_output_section();
      ::raise(current.sig);
      say(2, "write finished\n");
      if (current.inside) diag::leave_output_section();
      say(2, "survived\n");
      _exit(returned);
    });
    EXPECT_EQ(r.term_signal, w.sig) << w.sig;
    EXPECT_EQ(r.err, w.inside ? "write finished\n" : "") << w.sig;
  }
}

TEST(ending_guard, realtime_signals_are_guarded_too) {
  const child_result r = run_child({}, [] {
    start();
    diag::enter_output_section();
    ::raise(SIGRTMIN + 3);
    say(2, "write finished\n");
    diag::leave_output_section();
    _exit(returned);
  });
  EXPECT_EQ(r.term_signal, SIGRTMIN + 3);
  EXPECT_EQ(r.err, "write finished\n");
}

TEST(ending_guard, inherited_ignore_is_kept) {
  const child_result r = run_child({}, [] {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    start();
    ::raise(SIGHUP);
    ::raise(SIGXFSZ);
    side(handled(SIGHUP) || handled(SIGXFSZ) ? "handled" : "ignored");
    _exit(returned);
  });
  EXPECT_EQ(r.exit_status, returned);
  EXPECT_EQ(r.side, "preconnected sizes ignored");
}

TEST(ending_guard, switched_off_exceptions_still_wait_for_the_section) {
  const child_result r = run_child({{"FOR_IGNORE_EXCEPTIONS", "1"}}, [] {
    start();
    diag::enter_output_section();
    ::raise(SIGTERM);
    say(2, "write finished\n");
    diag::leave_output_section();
    _exit(returned);
  });
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.err, "write finished\n");  // no report, no closing
}

// A SIGPIPE is dropped only when a unit's pipe flush raises it in the exit sequence of a
// handled signal; everything else that raises one ends the process by it.
TEST(ending_guard, a_pipe_closed_under_a_handled_signal_keeps_its_ending) {
  struct row {
    int ending;           // SIGTERM, or 0: a normal exit (request_exit)
    int during_closing;   // raised while the units are closed
    bool in_pipe_writes;  // ... by a unit's pipe flush
    int status;           // exit status, or
    int term_signal;      // the signal that ended the process
  };
  const row rows[] = {
      // ending   raised   pipe flush  status  signal
      {SIGTERM, SIGPIPE, true, 1, 0},          // a departed consumer: SIGTERM's ending
      {SIGTERM, SIGPIPE, false, -1, SIGPIPE},  // a SIGPIPE from anything else
      {SIGTERM, SIGHUP, true, -1, SIGHUP},     // any other signal keeps its own ending
      {0, SIGPIPE, true, -1, SIGPIPE},         // no handled signal: as any program
  };
  for (const row& w : rows) {
    static row current;
    current = w;
    const std::string label = std::to_string(w.ending) + "/" + std::to_string(w.during_closing) +
                              (w.in_pipe_writes ? " in a pipe flush" : "");
    const child_result r = run_child({}, [] {
      start([] {
        if (current.in_pipe_writes) diag::enter_exit_pipe_writes();
        ::raise(current.during_closing);
        if (current.in_pipe_writes) diag::leave_exit_pipe_writes();
        say(2, "closed\n");
      });
      if (current.ending) ::raise(current.ending);
      else diag::request_exit(0);
      _exit(returned);
    });
    EXPECT_EQ(first_line(r.err), w.ending ? sigterm_outcome.report : "") << label;
    EXPECT_EQ(r.exit_status, w.status) << label;
    EXPECT_EQ(r.term_signal, w.term_signal) << label;
    EXPECT_EQ(ends_with(r.err, "closed\n"), w.status == 1) << label;
  }
}

// The report of a handled signal to a standard error whose reader is gone ends the process by
// SIGPIPE, also when the signal interrupted a pipe flush at exit (which never resumes).
TEST(ending_guard, a_report_to_a_broken_standard_error_ends_by_sigpipe) {
  for (const bool interrupted_flush : {false, true}) {
    static bool in_flush;
    in_flush = interrupted_flush;
    const child_result r = run_child({}, [] {
      int ends[2];
      if (::pipe(ends) != 0) _exit(returned + 1);
      ::close(ends[0]);
      ::dup2(ends[1], 2);
      start([] { side("closed"); });
      if (in_flush) diag::enter_exit_pipe_writes();
      ::raise(SIGTERM);
      _exit(returned);
    });
    EXPECT_EQ(r.term_signal, SIGPIPE) << "interrupted flush: " << interrupted_flush;
    EXPECT_EQ(r.side, "preconnected sizes ") << "no closing after the failed report";
  }
}

TEST(ending_guard, signal_ending_run_is_set_by_a_handled_signal_and_a_held_one) {
  const child_result r = run_child({}, [] {
    start([] {
      side(diag::signal_ending_run() ? "closing:ending " : "closing:running ");
      ::raise(SIGINT);  // held until the closing is over
      side(diag::signal_ending_run() ? "held:ending" : "held:running");
    });
    side(diag::signal_ending_run() ? "start:ending " : "start:running ");
    diag::request_exit(0);
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.side, "preconnected sizes start:running closing:running held:ending");
}

// --- The harness itself -------------------------------------------------------------------------

// A child that never ends is killed at its deadline, and the test fails instead of hanging.
TEST(run_child, child_past_its_deadline_is_killed_and_fails_the_test) {
  child_result r;
  EXPECT_NONFATAL_FAILURE(r = run_child({}, [] { ::pause(); }, 1), "still ran after 1 s: killed");
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
}

}  // namespace
