// Internals of diag/, shared by its files only.
#pragma once

#include "diag/diag.h"

namespace diag {

struct table_row {
  int number;
  severity sev;
  const char* text;
};

// The row of an error number (low 16 bits), or nullptr.
const table_row* find_row(int number) noexcept;

// Ends the process after a severe report (exit sequence, then exit with the number).
[[noreturn]] void terminate_after_severe(int number) noexcept;

}  // namespace diag
