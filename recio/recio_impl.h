// Internals of recio/, shared by its files only.
#pragma once

#include <cstddef>
#include <span>

#include "recio/unit.h"

namespace recio {

// Reads the unit's next record into the items (16-bit items swapped on a big-endian unit) and
// skips what they do not take. Returns 0 or the error the statement fails with: 24, 39, 67
// or 98, with u.sys_errno set when a system call failed. read_record and record_reader both
// read through it, so the two cannot part ways on the format.
status read_next_record(unit_entry& u, std::span<std::byte> items, std::size_t item_size) noexcept;

// A unit on a pipe gets a wider pipe and, for reading, a bigger buffer. Best effort.
void widen_pipe(unit_entry& u, bool create) noexcept;

// Connects a data unit at its first statement: name from FORT<n> or fort.<n>, open, sizes,
// byte order. Failures end the process.
void connect_data_unit(unit_entry& u, bool create);

// The descriptor of this process that an absolute name reaches through the process's
// descriptor directory (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one), read
// from the name and not from the file; -1 for any other name.
int descriptor_named(const char* name) noexcept;

// Writes [0, pending) of the record buffer: to a file in requests of at most the block size
// inside an output section, to a pipe in atomic pieces of whole records. A signal's exit
// sequence never writes the same bytes twice. Returns 0 or 38 (u.sys_errno set).
status flush_pending(unit_entry& u) noexcept;

// Cuts the unit's file at its current position. Returns 0 or 38 (u.sys_errno set); a file
// that cannot be cut at all (EINVAL: a device) counts as cut. async-signal-safe
status cut_at_position(unit_entry& u) noexcept;

// Writes all n bytes with as many requests as it takes. Returns bytes written; sets errno
// when short.
std::size_t write_fully(int fd, const std::byte* p, std::size_t n) noexcept;

// The unit's name (or the placeholder) copied into a static buffer that outlives a close,
// for the report that follows it. async-signal-safe
const char* name_for_report(const unit_entry& u) noexcept;

// Frees the name and the record buffer and marks the entry not connected.
void forget_connection(unit_entry& u) noexcept;

}  // namespace recio
