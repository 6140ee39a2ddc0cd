// recio::record_reader: the records of one file, read exactly as gridblend reads an input unit,
// but on state of its own. No unit table, no environment, no report and no process end: each
// call returns 0 or the error number gridblend would end with, so callers that must go on (the
// Python package) can read many files at once, from as many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "recio/record_format.h"
#include "recio/status.h"

namespace recio {

struct unit_entry;

// One reader is used by one thread at a time; separate readers share nothing.
class record_reader {
 public:
  record_reader() noexcept;
  ~record_reader();
  record_reader(const record_reader&) = delete;
  record_reader& operator=(const record_reader&) = delete;

  // Opens a file, FIFO or device as gridblend connects its first input to that name (the
  // same name handling, open flags and lock), with the buffer sizes it has when no setting
  // changes them; `order` stands for the byte-order setting. 0 or the connection's error:
  // 29 no such file, 9 permission denied, 30 a directory or a file another run writes, 43 a
  // bad name, 41 no memory. A reader already open is closed first.
  status open(const char* path, byte_order order) noexcept;

  // Reads the next record into items of item_size bytes (16-bit items are converted from the
  // file's byte order); payload beyond the items is skipped. 0, or 24 (end of file), 39 (read
  // error, or a record cut short), 67 (a record shorter than the items), 98 (no memory for
  // the buffer). A failed open, read or seek is final: every later call returns its number.
  status read(std::span<std::byte> items, std::size_t item_size) noexcept;

  // Moves to byte `offset` of a regular file, dropping what was buffered: reading goes on from
  // there as from the start of a file. Between records only. 0, or 39 on a pipe or a failed seek.
  status seek(std::uint64_t offset) noexcept;

  // Whether the data was read to its very end: nothing left in the buffer, and a regular file
  // positioned at its size (a pipe that ended shows only as an empty buffer).
  bool at_end() const noexcept;

  // The errno of the system call behind the last error, 0 when none failed.
  int system_errno() const noexcept { return sys_errno_; }

  // Closes the file and frees the buffer; the reader may be opened again.
  void close() noexcept;

 private:
  status fail(int error, int sys_errno) noexcept;

  std::unique_ptr<unit_entry> u_;
  int error_ = 0;
  int sys_errno_ = 0;
};

}  // namespace recio
