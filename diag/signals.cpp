// The signal handler: turns SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGILL, SIGSEGV and SIGFPE
// into a run-time report and ends the process. Everything in this file but the installation
// runs inside the handler and is async-signal-safe: no heap, write(2), _exit, lock-free atomics.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diag/diag.h"
#include "diag/diag_impl.h"
#include "diag/register_dump.h"
#include "diag/signals_impl.h"

namespace diag {

namespace {

std::atomic<int> active_{0};  // the handler-active flag
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> exit_pipe_writes_{false};  // a unit's flush at exit is writing to a pipe
static_assert(std::atomic<bool>::is_always_lock_free);

// x87 status/control and MXCSR exception bits in the order the classes are tried:
// invalid, divide-by-zero, overflow, underflow, precision.
struct fp_exception_bit {
  unsigned bit;
  int fpe_class;
};
constexpr fp_exception_bit fp_exception_order[] = {{0, 7}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
constexpr unsigned mxcsr_mask_shift = 7;  // MXCSR masks sit 7 bits above their flags

// async-signal-safe
int first_exception(unsigned flags, unsigned masks) noexcept {
  for (const auto& e : fp_exception_order)
    if ((flags >> e.bit) & 1u && !((masks >> e.bit) & 1u)) return e.fpe_class;
  return 0;
}

// async-signal-safe
long long trap_number(const ucontext_t* uc) noexcept { return uc->uc_mcontext.gregs[REG_TRAPNO]; }

// Class from the trap number with the unmasked exceptions (first rule, code 0). async-signal-safe
int class_from_trap(const ucontext_t* uc) noexcept {
  const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  switch (trap_number(uc)) {
    case 0: return 1;   // divide error
    case 4: return 2;   // overflow trap
    case 16: return fp ? first_exception(fp->swd, fp->cwd) : 0;  // x87 floating-point error
    case 19: return fp ? first_exception(fp->mxcsr, fp->mxcsr >> mxcsr_mask_shift) : 0;  // SIMD
    default: return 0;
  }
}

// The second rule: x87 flags count whatever their masks; SIMD traps give no class. async-signal-safe
int class_from_trap_unmasked(const ucontext_t* uc) noexcept {
  const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  switch (trap_number(uc)) {
    case 0: return 1;
    case 4: return 2;
    case 16: return fp ? first_exception(fp->swd, 0) : 0;
    default: return 0;
  }
}

// Indexed by class; 0 is "no class". The severe rows end the process in the report itself.
constexpr signal_action fpe_rows[] = {
    //  error                    trap   ending
    {err::floating_exception, false, signal_ending::abort},   // none
    {err::integer_divide, false, signal_ending::severe},      // 1
    {err::integer_overflow, false, signal_ending::severe},    // 2
    {err::floating_divide, true, signal_ending::abort},       // 3
    {err::floating_overflow, true, signal_ending::abort},     // 4
    {err::floating_underflow, true, signal_ending::abort},    // 5
    {err::floating_inexact, true, signal_ending::abort},      // 6
    {err::floating_invalid, true, signal_ending::abort},      // 7
    {err::bounds_sigtrap, false, signal_ending::severe},      // 8
};

constexpr unsigned char evex_prefix = 0x62;  // first byte of the bounds-checking instructions

// --- Endings -----------------------------------------------------------------------------------

// async-signal-safe
void restore_default_action(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void abort_process() noexcept {
  restore_default_action(SIGABRT);
  sigset_t abrt;
  sigemptyset(&abrt);
  sigaddset(&abrt, SIGABRT);
  ::sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
  ::raise(SIGABRT);
  std::abort();
}

// A fault the kernel raised for the instruction itself; returning would run it again.
bool is_fault(int sig, const siginfo_t* info) noexcept {
  return info && info->si_code > 0 &&
         (sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGBUS);
}

// A signal that arrives while another is handled.
void handle_nested(int sig, const siginfo_t* info) noexcept {
  if (sig == SIGSEGV) _exit(err::sigsegv);
  if (is_fault(sig, info)) {
    // Dropping it would re-run the faulting instruction forever; with the default action the
    // fault ends the process when it recurs.
    restore_default_action(sig);
  }
}

void handler_entry(int sig, siginfo_t* info, void* uc) { handle_signal(sig, info, uc); }

// A SIGPIPE raised by a unit's pipe flush in the exit sequence of a handled signal: the
// records a departed consumer can no longer take are dropped with it, and the run ends as
// that signal's row says. A report or dump to a broken standard stream is not one of these.
// async-signal-safe
bool dropped_sigpipe(int sig) noexcept {
  return sig == SIGPIPE && active_.load() != 0 && exit_pipe_writes_.load();
}

// The ending guard's handler: the default action, once a write to a regular file under way
// is done. async-signal-safe
void ending_entry(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (!dropped_sigpipe(sig) && !defer_signal_in_output(sig)) {
    restore_default_action(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);  // blocked while this handler runs: delivered by the unblocking
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  }
  errno = saved_errno;
}

// The handler runs here, so that a stack overflow still gets its report. Mapped rather than
// allocated: start-up has no report to make if this fails, the handler then uses the stack.
void install_alternate_stack() noexcept {
  constexpr std::size_t size = 256 * 1024;  // report, traceback and exit sequence, sanitizers too
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const std::size_t guard = static_cast<std::size_t>(page);
  void* p = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  ::mprotect(p, guard, PROT_NONE);  // an overflow of this stack faults instead of spilling over
  stack_t ss {};
  ss.ss_sp = static_cast<char*>(p) + guard;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) ::munmap(p, guard + size);
}

}  // namespace

// async-signal-safe
int sigfpe_class(const siginfo_t* info, const ucontext_t* uc) noexcept {
  const int code = info ? info->si_code : 0;
  if (code >= 1 && code <= 8) return code;
  if (code == 0 && uc) {
    if (const int c = class_from_trap(uc)) return c;
  }
  return uc ? class_from_trap_unmasked(uc) : 0;
}

// async-signal-safe
bool read_code_byte(std::uintptr_t addr, unsigned char& out) noexcept {
  unsigned char b = 0;
  iovec local{&b, 1};
  iovec remote{reinterpret_cast<void*>(addr), 1};
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (n == 1) {
    out = b;
    return true;
  }
  if (n < 0 && errno == EFAULT) return false;
  // Where the call is not permitted, a pipe does the check: write(2) fails with EFAULT on an
  // unreadable buffer instead of faulting.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  const bool ok = ::write(p[1], reinterpret_cast<const void*>(addr), 1) == 1 && ::read(p[0], &b, 1) == 1;
  ::close(p[0]);
  ::close(p[1]);
  if (ok) out = b;
  return ok;
}

// async-signal-safe
signal_action action_for(int sig, const siginfo_t* info, const ucontext_t* uc) noexcept {
  switch (sig) {
    case SIGINT: return {err::sigint, false, signal_ending::exit_one};
    case SIGTERM: return {err::sigterm, false, signal_ending::exit_one};
    case SIGQUIT: return {err::sigquit, false, signal_ending::abort};
    case SIGABRT: return {err::sigabrt, false, signal_ending::abort};
    case SIGILL: return {err::illegal_instruction, false, signal_ending::severe};
    case SIGSEGV: {
      unsigned char first = 0;
      if (uc && read_code_byte(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]), first) &&
          first == evex_prefix)
        return {err::bounds, false, signal_ending::severe};
      return {err::sigsegv, false, signal_ending::severe, "segmentation fault occurred"};
    }
    case SIGFPE: return fpe_rows[sigfpe_class(info, uc)];
    default: return {};  // no handler is installed for any other signal
  }
}

void install_signal_handlers() noexcept {
  install_alternate_stack();
  struct sigaction sa {};
  sa.sa_sigaction = handler_entry;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGTERM}) ::sigaction(s, &sa, nullptr);
  // A process started with these ignored (a background job) keeps ignoring them.
  for (int s : {SIGQUIT, SIGINT}) {
    struct sigaction old {};
    if (::sigaction(s, &sa, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
      ::sigaction(s, &old, nullptr);
  }
  install_ending_guard(false);
}

bool ending_guard_covers(int sig, bool table_signals_too) noexcept {
  switch (sig) {
    case SIGHUP: case SIGUSR1: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGSTKFLT:
    case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGIO: case SIGPWR:
      return true;
    case SIGINT: case SIGTERM: case SIGQUIT: case SIGABRT:
      return table_signals_too;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

void install_ending_guard(bool table_signals_too) noexcept {
  struct sigaction sa {};
  sa.sa_sigaction = ending_entry;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (!ending_guard_covers(s, table_signals_too)) continue;
    struct sigaction old {};
    if (::sigaction(s, &sa, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
      ::sigaction(s, &old, nullptr);
  }
}

// async-signal-safe
bool signal_ending_run() noexcept { return active_.load() != 0 || signal_held_until_closed(); }

// async-signal-safe
bool handling_signal() noexcept { return active_.load() != 0; }

// async-signal-safe
void enter_exit_pipe_writes() noexcept {
  exit_pipe_writes_.store(true);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// async-signal-safe
void leave_exit_pipe_writes() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  exit_pipe_writes_.store(false);
}

// async-signal-safe
void handle_signal(int sig, siginfo_t* info, void* ucv) noexcept {
  const int saved_errno = errno;
  if (active_.exchange(1) != 0) {
    handle_nested(sig, info);
    errno = saved_errno;
    return;
  }
  // Inside the allocator or an output section: handled when that is over. While the exit
  // sequence closes units: handled once they are closed. A fault cannot wait: returning would
  // run the faulting instruction again, so it is reported at once, the closing included.
  if (!is_fault(sig, info) &&
      (defer_signal_in_allocation(sig) || defer_signal_in_output(sig) || hold_until_closed(sig))) {
    active_.store(0);
    errno = saved_errno;
    return;
  }
  stop_allocating();  // the process ends from here on
  // A pipe flush this signal interrupted never resumes: the report that follows is not part
  // of it, and the exit sequence marks its own flushes again.
  exit_pipe_writes_.store(false);

  const auto* uc = static_cast<const ucontext_t*>(ucv);
  set_signal_context(info, ucv, 0);
  if (env_switch("FOR_DUMP_EXCEPTION_INFO")) write_exception_dump(1, sig, info, ucv);

  const signal_action a = action_for(sig, info, uc);
  if (sig == SIGABRT) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGABRT, &ign, nullptr);
  }
  if (a.error) {
    if (a.trap) set_signal_context(info, ucv, 1);
    if (a.arg) report_error(a.error, 1, a.arg);
    else report_error(a.error, 0);
    set_signal_context(info, ucv, 0);
  }
  // Only error-severity reports come back here.
  run_exit_sequence();
  release_signal_context_record();
  if (a.ending == signal_ending::exit_one) _exit(1);  // exit() is not safe in a handler
  abort_process();
}

}  // namespace diag
