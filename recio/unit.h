// The unit entry and the connection steps that the free-form reader shares with the record
// layer. Only recio/ and freeform/ include this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diag/diag.h"
#include "recio/record_format.h"
#include "recio/status.h"

struct stat;

namespace recio {

inline constexpr int stdin_unit = -4;
inline constexpr std::size_t max_name_length = 4096;

enum class float_format : std::uint8_t { ieee, vax_d, vax_g, ibm, cray, fdx, fgx };
// What a failed statement does to its unit: keep or release it connected (the same since no
// statement state outlives a statement), discard the connection unclosed, or close it.
enum class disposition { keep, release, discard, close };

// Sizes a unit has unless the environment sets others.
inline constexpr std::size_t default_block_size = 131072;  // largest single request
inline constexpr std::size_t default_buffer_unit = 8192;   // record buffer per buffer counted
inline constexpr std::size_t default_recl_figure = 2048;   // record length figure

struct unit_entry {
  // --- Connection --------------------------------------------------------------------------
  int number = 0;
  bool exists = false;        // in the table (created, or preconnected at start-up)
  bool preconnected = false;  // one of -4..-1, 0, 5, 6
  bool connected = false;
  bool formatted = false;
  bool named_file = false;    // the input unit: connected to FOR_READ's file, not standard input
  bool read_only = false;
  bool positionable = false;
  bool pipe = false;  // a pipe or FIFO: written in atomic pieces of whole records
  bool truncate_pending = false;
  // The cut after the first record failed: the old tail of the file may follow this run's
  // records. The close tries the cut once more.
  bool cut_owed = false;
  // Set by the exit sequence: a pipe then takes what it can without waiting for its reader.
  bool closing_at_exit = false;
  int fd = -1;
  char* name = nullptr;  // absolute path, owned; nullptr shows the placeholder name
  int sys_errno = 0;     // platform error code of the last failed system call

  // --- Record buffer -----------------------------------------------------------------------
  // Reading: unread bytes are [cursor, cursor + unread).
  // Writing: [0, pending) holds whole records not yet written (buffered output only); a record
  // being built lies beyond pending and is never written by a close.
  std::byte* buf = nullptr;
  std::size_t capacity = 0;
  std::size_t cursor = 0;
  std::size_t unread = 0;
  std::atomic<std::size_t> pending{0};
  // While held records are being written to a positionable file: the file offset of buf[0].
  // A close from a signal handler then asks the file how far the writing got.
  std::atomic<bool> flushing{false};
  std::uint64_t flush_base = 0;
  std::uint64_t file_offset = 0;  // bytes of the file before the next write (data units)

  // --- Read state: the record being read ---------------------------------------------------
  bool continued = false;
  bool streaming = false;
  std::uint64_t sub_remaining = 0;  // payload bytes of the current subrecord not yet taken

  // --- Sizes and conversion, fixed at connection -------------------------------------------
  std::size_t block_size = default_block_size;
  std::size_t buffer_unit = default_buffer_unit;
  int buffer_count = 1;
  std::size_t recl_figure = default_recl_figure;
  bool recl_fixed = false;   // FORT_UFMT_RECL given: written payload limited to recl_limit
  std::size_t recl_limit = 0;
  bool buffered = false;
  byte_order order = byte_order::native;
  // The conversion's floating-point format: part of the unit's settings, though the 16-bit
  // items of these files never use it.
  float_format fp_format = float_format::ieee;
};

// The entry of a unit number, created empty when absent (nullptr only when no memory). Marks
// the table for closing at exit.
unit_entry* take_unit(int unit_number) noexcept;

// Another connected unit whose descriptor is open on the regular file `st` describes (same
// device and inode), or nullptr.
const unit_entry* unit_on_same_file(const unit_entry& u, const struct stat& st) noexcept;

// The connected unit whose descriptor is fd, or nullptr.
const unit_entry* unit_with_descriptor(int fd) noexcept;

// Starts a statement on a unit: finds or creates its entry and, at its first statement,
// connects it. A failed connection, like a table without room for the entry, ends the process.
// Inline so that a report raised here shows the statement routine as its caller.
[[gnu::always_inline]] inline unit_entry& begin_statement(int unit_number,
                                                          void (*connect)(unit_entry&)) {
  unit_entry* u = take_unit(unit_number);
  if (!u) {
    diag::report_error(diag::err::no_memory, 2, unit_number, "unknown");
    __builtin_unreachable();  // a severe report does not return
  }
  if (!u->connected) connect(*u);
  return *u;
}

// Trims the raw name, expands "~/", prefixes the working directory, checks the length and
// stores it in u.name. Errors 43, 121, 41.
status resolve_file_name(unit_entry& u, const char* raw) noexcept;

// Opens u.name read-write (creating it when asked), retrying read-only on EACCES/EROFS/EPERM;
// a FIFO only in the statement's direction. Sets positionable and truncate_pending. An output
// that is a file of another unit, or that another run reads or writes, is refused, and so is
// an input that another run writes (a regular input holds a shared lock, a regular output an
// exclusive one), and any unit on the file standard error was moved to. An output named by
// one of the process's inherited descriptors (/dev/stdout, /dev/fd/N) writes to a duplicate
// of it, keeping its position and append mode, never truncated. A name of descriptor 0, 1 or
// 2 that was closed at start-up fails with 30 and EBADF, and so does a file whose status
// (fstat) cannot be read. Errors 29, 9, 42, 43, 30 with u.sys_errno set when a system call
// failed.
status open_unit_file(unit_entry& u, bool create) noexcept;

// Whether the descriptor is neither a pipe, a socket nor a terminal, and has a link; false
// when its status cannot be read.
bool is_positionable(int fd) noexcept;

// Size settings at connection (record length figure, buffering, buffer count, block size,
// capacity); allocates the record buffer. Errors 99, 100, 107, 106, 41.
status apply_size_settings(unit_entry& u) noexcept;

// Completes a unit outside the table that a library read owns, once its descriptor is open:
// connected for reading, with the sizes no setting changes. The environment steers nothing in
// a library read. The caller closes the unit itself. Error 41.
status connect_private_reader(unit_entry& u, bool formatted) noexcept;

// Byte order of units 1, 2, 3 at connection. Error 46; may warn 96 once.
status apply_byte_order(unit_entry& u) noexcept;

// Grows the record buffer to at least n bytes, keeping its contents. False when out of memory.
bool grow_buffer(unit_entry& u, std::size_t n) noexcept;

// Completes a failed statement: system-error line, disposition, report. Every error a statement
// ends with is severe, so this ends the process.
[[noreturn]] void fail_io_statement(unit_entry& u, int error_number, disposition d) noexcept;

// Closes a connected unit (writes held records, cuts the file after them when the cut after
// the first record failed, closes the descriptor unless it is 0, 1 or 2, frees name and
// buffer). 0, 38 or 28, with u.sys_errno set. async-signal-safe
status close_unit(unit_entry& u) noexcept;

}  // namespace recio
