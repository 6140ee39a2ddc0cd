// Running run-time code whose severe reports end the process inside a process that must go on
// (the fuzz targets, the Python package): with `land` as diag's terminate hook, a severe report
// jumps back to the innermost `run_guarded` instead of exiting. Nothing between a guard and
// the report may own memory through a destructor: the run-time keeps its state in the unit
// table, which the caller resets after a jump.
#pragma once

#include <setjmp.h>

namespace diag::guarded {

inline jmp_buf* landing = nullptr;
inline int severe_error = 0;

[[noreturn]] inline void land(int number) {
  severe_error = number;
  longjmp(*landing, 1);
}

// Runs f(); returns 0 when it came back, or the number of the severe error that ended it.
template <class F>
int run_guarded(F&& f) {
  jmp_buf here;
  jmp_buf* const outer = landing;
  landing = &here;
  severe_error = 0;
  if (setjmp(here) == 0) f();
  landing = outer;
  return severe_error;
}

}  // namespace diag::guarded
