// The built-in error table: number, default severity, message template. Only the rows this
// program raises and the texts of the reporting machinery itself are kept.
#include <cstddef>
#include <iterator>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace diag {

namespace {

constexpr auto S = severity::severe;
constexpr auto E = severity::error;
constexpr auto W = severity::warning;
constexpr auto P = severity::plain;

constexpr table_row rows[] = {
    // number  severity  template
    {8, S, "internal consistency check failure, file %s, line %d"},
    {9, S, "permission to access file denied, unit %d, file %s"},
    {24, S, "end-of-file during read, unit %d, file %s"},
    {28, S, "CLOSE error, unit %d, file %s"},
    {29, S, "file not found, unit %d, file %s"},
    {30, S, "open failure, unit %d, file %s"},
    {38, S, "error during write, unit %d, file %s"},
    {39, S, "error during read, unit %d, file %s"},
    {41, S, "insufficient virtual memory"},
    {42, S, "no such device, unit %d, file %s"},
    {43, S, "file name specification error, unit %d, file %s"},
    {46, S, "inconsistent OPEN/CLOSE parameters, unit %d, file %s"},
    {47, S, "write to READONLY file, unit %d, file %s"},
    {59, S, "list-directed I/O syntax error, unit %d, file %s"},
    {64, S, "input conversion error, unit %d, file %s"},
    {65, E, "floating invalid"},
    {66, S, "output statement overflows record, unit %d, file %s"},
    {67, S, "input statement requires too much data, unit %d, file %s"},
    {69, E, "process interrupted (SIGINT)"},
    {70, S, "integer overflow"},
    {71, S, "integer divide by zero"},
    {72, E, "floating overflow"},
    {73, E, "floating divide by zero"},
    {74, E, "floating underflow"},
    {75, E, "floating point exception"},
    {76, E, "Abort trap signal"},
    {78, E, "process killed (SIGTERM)"},
    {79, E, "process quit (SIGQUIT)"},
    {96, W, "F_UFMTENDIAN environment variable was ignored:erroneous syntax"},
    {98, S, "cannot allocate memory for the file buffer - out of memory, unit %d, file %s"},
    {99, S, "FORT_FMT_RECL environment variable has erroneous syntax"},
    {100, S, "FORT_UFMT_RECL environment variable has erroneous syntax"},
    {106, S, "FORT_BLOCKSIZE environment variable has erroneous syntax"},
    {107, S, "FORT_BUFFERCOUNT environment variable has erroneous syntax"},
    {121, S, "Cannot access current working directory for unit %d, file %s"},
    {138, S, "array index out of bounds (SIGTRAP)"},
    {140, E, "floating inexact"},
    {154, S, "array index out of bounds"},
    {168, S, "Program Exception - illegal instruction"},
    {174, S, "SIGSEGV, %s"},
    {450, P, "forrtl: "},
    {451, P, "forrtl: info (%i): "},
    {452, P, "forrtl: warning (%i): "},
    {453, P, "forrtl: error (%i): "},
    {454, P, "forrtl: severe (%i): "},
    {455, P, "forrtl"},
    {503, P, "forrtl: cannot allocate memory for the message buffer for message number %d (0x%08x)."},
    {513, P, "Unknown"},
};

constexpr bool ascending_without_duplicates() {
  for (std::size_t i = 1; i < std::size(rows); ++i)
    if (rows[i - 1].number >= rows[i].number) return false;
  return true;
}
static_assert(ascending_without_duplicates());
static_assert(std::size(rows) <= max_table_rows);

}  // namespace

std::span<const table_row> table_rows() noexcept { return rows; }

const table_row* find_row(int number) noexcept {
  const int n = number & 0xFFFF;
  for (const auto& r : rows)  // linear: the table is small and reports are rare
    if (r.number == n) return &r;
  return nullptr;
}

}  // namespace diag
