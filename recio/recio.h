// recio: the unit table and the length-framed binary record files of units 1, 2 and 3.
// Every failure ends the process through diag; these calls return only on success.
#pragma once

#include <cstddef>
#include <span>

struct stat;

namespace recio {

// Reads the next record of the unit into items of item_size bytes each (count = size/item_size),
// connecting the unit at its first use. Excess payload is skipped; a short record is error 67.
void read_record(int unit_number, std::span<std::byte> items, std::size_t item_size);

// Writes the items as one new record, connecting (and creating) the unit's file at its first use.
void write_record(int unit_number, std::span<const std::byte> items, std::size_t item_size);

// Start-up: the preconnected units -4..-1, 0, 5, 6 exist but are not connected.
void create_preconnected_units();

// Start-up: reads FORT_BLOCKSIZE, FORT_BUFFERCOUNT, FORT_FMT_RECL, FORT_UFMT_RECL.
void read_size_settings();

// Whether a unit holds a descriptor on the regular file or FIFO `st` describes (same device and
// inode), a unit still being connected included. For the reports, which must not write into
// such a file: async-signal-safe, lock-free and allocation-free.
bool unit_holds_file(const struct stat& st) noexcept;

// Exit sequence: closes every connected unit in ascending unit number and removes it from
// the table; the first failed close is reported once every unit is closed. async-signal-safe
void close_units_at_exit() noexcept;

}  // namespace recio
