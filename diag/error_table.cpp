// The built-in error table: number, default severity, message template. Only the rows this
// program raises and the texts of the reporting machinery itself are kept.
#include <cstddef>
#include <iterator>

#include "diag/diag.h"
#include "diag/diag_impl.h"

namespace diag {

namespace {

// These are the severities lookup_message hands out. A catalog translation replaces a row's text
// but never its severity.
constexpr auto S = severity::severe;
constexpr auto E = severity::error;
constexpr auto W = severity::warning;
constexpr auto P = severity::plain;

// A row's position matters as well as its number: the catalog code stores each translation under
// the row's index here. The five prefix rows follow the order of the severity enum, since
// prefix_template adds the severity to prefix_plain: error is 3, so 450 + 3 picks row 453. That
// function and placeholder_name use the row they find without a null test, so the rows they ask
// for must stay in the table. The text of system_error_prefix is also the initial value of
// system_prefix_ in the catalog code, and the two have to agree.
constexpr table_row rows[] = {
    // number  severity  template
    {err::internal_check, S, "internal consistency check failure, file %s, line %d"},
    {err::permission_denied, S, "permission to access file denied, unit %d, file %s"},
    {err::end_of_file, S, "end-of-file during read, unit %d, file %s"},
    {err::close_error, S, "CLOSE error, unit %d, file %s"},
    {err::file_not_found, S, "file not found, unit %d, file %s"},
    {err::open_failure, S, "open failure, unit %d, file %s"},
    {err::write_error, S, "error during write, unit %d, file %s"},
    {err::read_error, S, "error during read, unit %d, file %s"},
    {err::no_memory, S, "insufficient virtual memory"},
    {err::no_such_device, S, "no such device, unit %d, file %s"},
    {err::file_name_error, S, "file name specification error, unit %d, file %s"},
    {err::inconsistent_open, S, "inconsistent OPEN/CLOSE parameters, unit %d, file %s"},
    {err::write_read_only, S, "write to READONLY file, unit %d, file %s"},
    {err::list_syntax, S, "list-directed I/O syntax error, unit %d, file %s"},
    {err::input_conversion, S, "input conversion error, unit %d, file %s"},
    {err::floating_invalid, E, "floating invalid"},
    {err::record_overflow, S, "output statement overflows record, unit %d, file %s"},
    {err::too_much_data, S, "input statement requires too much data, unit %d, file %s"},
    {err::sigint, E, "process interrupted (SIGINT)"},
    {err::integer_overflow, S, "integer overflow"},
    {err::integer_divide, S, "integer divide by zero"},
    {err::floating_overflow, E, "floating overflow"},
    {err::floating_divide, E, "floating divide by zero"},
    {err::floating_underflow, E, "floating underflow"},
    {err::floating_exception, E, "floating point exception"},
    {err::sigabrt, E, "Abort trap signal"},
    {err::sigterm, E, "process killed (SIGTERM)"},
    {err::sigquit, E, "process quit (SIGQUIT)"},
    {err::bad_endian_setting, W, "F_UFMTENDIAN environment variable was ignored:erroneous syntax"},
    {err::buffer_no_memory, S, "cannot allocate memory for the file buffer - out of memory, unit %d, file %s"},
    {err::bad_fmt_recl, S, "FORT_FMT_RECL environment variable has erroneous syntax"},
    {err::bad_ufmt_recl, S, "FORT_UFMT_RECL environment variable has erroneous syntax"},
    {err::bad_blocksize, S, "FORT_BLOCKSIZE environment variable has erroneous syntax"},
    {err::bad_buffercount, S, "FORT_BUFFERCOUNT environment variable has erroneous syntax"},
    {err::no_working_directory, S, "Cannot access current working directory for unit %d, file %s"},
    {err::bounds_sigtrap, S, "array index out of bounds (SIGTRAP)"},
    {err::floating_inexact, E, "floating inexact"},
    {err::bounds, S, "array index out of bounds"},
    {err::illegal_instruction, S, "Program Exception - illegal instruction"},
    {err::sigsegv, S, "SIGSEGV, %s"},
    {row::prefix_plain, P, "forrtl: "},
    {row::prefix_info, P, "forrtl: info (%i): "},
    {row::prefix_warning, P, "forrtl: warning (%i): "},
    {row::prefix_error, P, "forrtl: error (%i): "},
    {row::prefix_severe, P, "forrtl: severe (%i): "},
    {row::system_error_prefix, P, "forrtl"},
    {row::no_report_buffer, P, "forrtl: cannot allocate memory for the message buffer for message number %d (0x%08x)."},
    {row::unknown_name, P, "Unknown"},
};

// Starts at 1 so that rows[i - 1] exists. The comparison is strict, so a repeated number fails as
// well as a falling one: 8, 9 passes, 9, 9 does not.
constexpr bool ascending_without_duplicates() {
  for (std::size_t i = 1; i < std::size(rows); ++i)
    if (rows[i - 1].number >= rows[i].number) return false;
  return true;
}
// Checked at compile time. With a duplicate, find_row would return the first row and the second
// could never be reached.
static_assert(ascending_without_duplicates());
// ensure_catalog writes one entry of texts_ per row, and that array has max_table_rows entries, so
// a longer table would overrun it.
static_assert(std::size(rows) <= max_table_rows);

}  // namespace

// The span views the same static array find_row points into, which lets text_of turn a row pointer
// into an index by subtraction.
std::span<const table_row> table_rows() noexcept { return rows; }

const table_row* find_row(int number) noexcept {
  // Only the low 16 bits count: 65577 (65536 + 41) finds row 41, while -1 becomes 65535 and finds
  // none.
  const int n = number & 0xFFFF;
  for (const auto& r : rows)  // linear: the table is small and reports are rare
    if (r.number == n) return &r;
  // lookup_message answers a null row with a severe "unknown error".
  return nullptr;
}

}  // namespace diag
