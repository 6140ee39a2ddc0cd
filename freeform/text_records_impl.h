// Text records (lines) of the standard-input unit, read into the unit's record buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "recio/unit.h"

namespace freeform::detail {

using recio::status;

// Where the unit's bytes come from, which decides how much may be taken from the descriptor.
enum class record_source {
  stdin_stream,    // pipe, socket or terminal: one byte per read, nothing taken past the LF
  stdin_seekable,  // positionable standard input: blocks, then a seek back to just past the LF
  named_file,      // the FOR_READ file: blocks, bytes past the LF kept in the buffer
  named_stream,    // a FOR_READ pipe, FIFO, socket or device: as named_file, but a record
                   // ends only at LF or the end of the data, never at a short read
};

// The system calls the reader makes; tests swap entries to inject failures.
struct text_io_ops {
  ssize_t (*read)(int fd, void* buf, std::size_t n);
  off_t (*seek)(int fd, off_t offset, int whence);
  bool (*grow)(recio::unit_entry& u, std::size_t n) noexcept;
};
extern text_io_ops text_io;

// One record after another from the unit's descriptor. A record is the bytes before the next
// LF, one trailing CR removed; the end of the data ends a partial last line.
class text_records {
 public:
  text_records(recio::unit_entry& u, record_source src) noexcept : u_(u), src_(src) {}

  // Makes the next record current. Returns 0, or 24 (end of data, or a record that is the
  // single byte 0x1A), 39 (failed read or seek; u.sys_errno set) or 98 (buffer growth failed).
  status next() noexcept;

  const char* data() const noexcept { return reinterpret_cast<const char*>(u_.buf) + start_; }
  std::size_t size() const noexcept { return size_; }

 private:
  status read_bytewise() noexcept;
  status read_blocks(bool seek_back, bool short_read_ends) noexcept;
  status request(std::size_t at, std::size_t n, std::size_t& got) noexcept;
  bool double_buffer() noexcept;

  recio::unit_entry& u_;
  record_source src_;
  std::size_t start_ = 0, size_ = 0;
};

}  // namespace freeform::detail
