// Internals of the signal handler and the allocation guard, shared by diag/ and its tests.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace diag {

// --- Signal handler (signals.cpp) -----------------------------------------------------------

// How the process ends after the report of a handled signal.
enum class signal_ending {
  exit_one,  // exit sequence, status 1
  abort,     // exit sequence, then ended by SIGABRT
  severe,    // the severe report itself ends the process with the error number
};

// What the handler reports for one signal.
struct signal_action {
  int error = 0;             // 0: nothing to report
  bool trap = false;         // trap flag set while the report is made
  signal_ending ending = signal_ending::abort;
  const char* arg = nullptr; // the one argument of the message text, if any
};

// The SIGFPE class 1..8, or 0 when there is none (error 75). async-signal-safe
int sigfpe_class(const siginfo_t* info, const ucontext_t* uc) noexcept;

// The row of the signal table for a delivered signal; reads the faulting instruction of a
// SIGSEGV through read_code_byte. async-signal-safe
signal_action action_for(int sig, const siginfo_t* info, const ucontext_t* uc) noexcept;

// Reads one byte at addr without faulting; false when it is not readable. async-signal-safe
bool read_code_byte(std::uintptr_t addr, unsigned char& out) noexcept;

// Installs the handler for the signals of the table (start-up step 2), on an alternate
// stack so that a stack overflow is reported too, then the ending guard.
void install_signal_handlers() noexcept;

// The ending guard: the signals whose default action ends the process and that have no
// handler of the table (all of them under FOR_IGNORE_EXCEPTIONS) get a handler that lets an
// output section finish, then ends the process by the default action. Inherited ignores stay.
void install_ending_guard(bool table_signals_too) noexcept;

// Whether the ending guard covers sig (the table's signals only when table_signals_too).
// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are never covered.
bool ending_guard_covers(int sig, bool table_signals_too) noexcept;

// The handler itself.
void handle_signal(int sig, siginfo_t* info, void* uc) noexcept;

// True while the handler works on a signal (the process is then ending): a report made now
// runs inside the handler. async-signal-safe
bool handling_signal() noexcept;

// --- Exit sequence (lifecycle.cpp) ----------------------------------------------------------

// True while the exit sequence closes units. async-signal-safe
bool exit_sequence_closing() noexcept;

// Called by the handler: while the exit sequence closes units, keeps sig (replacing an earlier
// one) to be raised once the closing is over, and returns true. async-signal-safe
bool hold_until_closed(int sig) noexcept;

// A signal is held until the closing is over. async-signal-safe
bool signal_held_until_closed() noexcept;

// --- Allocation guard (alloc_guard.cpp) -----------------------------------------------------

// Called by the handler: when an allocation is in progress, keeps sig as the pending signal
// (replacing an earlier one) and returns true. async-signal-safe
bool defer_signal_in_allocation(int sig) noexcept;

// Called by the handlers: inside an output section, keeps sig as the pending signal of the
// section (replacing an earlier one) and returns true. async-signal-safe
bool defer_signal_in_output(int sig) noexcept;

// Called by the handler once it ends the process: from then on the guarded operations no
// longer enter the allocator (frees are skipped, allocations fail). The interrupted code may
// have freed a block whose pointer it has not cleared yet, or hold the allocator's state
// half-changed, and the process ends moments later anyway. async-signal-safe
void stop_allocating() noexcept;

// Test seam: called inside the guard, just before the allocator, by every guarded operation.
extern void (*alloc_guard_probe)();

}  // namespace diag
