// Walks a record file record by record through its length fields, without failing:
// where the framing stops making sense it records an anomaly and says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recio/record_format.h"

namespace gridrec {

enum class anomaly_kind {
  none,
  past_end,           // a length field whose subrecord runs past the end of the file (stops)
  stray_bytes,        // 1 to 3 bytes after the last record, too few for a length field (stops)
  unfinished_record,  // the file ends after a subrecord that announces a continuation (stops)
  eof_mark,           // a record whose payload is the single byte 0x1A
  trailing_mismatch,  // a trailing length field that disagrees with its leading one
};

struct anomaly {
  anomaly_kind kind = anomaly_kind::none;
  std::uint64_t offset = 0;  // byte offset where it was found
  std::uint64_t record = 0;  // 1-based number of the record it belongs to
  std::int64_t found = 0;    // the length field read (past_end, trailing_mismatch)
  std::int64_t expected = 0; // the trailing field the leading one implies (trailing_mismatch)
  std::uint64_t left = 0;    // bytes from `offset` to the end of the file
};

// Whether the walk cannot go on after this anomaly.
bool stops_walk(anomaly_kind k) noexcept;

// One line, for example "at byte 608 (record 2): length field 1000 runs past the end of the
// file (only 612 bytes left)".
std::string describe(const anomaly& a);

struct subrecord {
  std::uint64_t offset = 0;  // of the leading length field
  std::int32_t lead = 0;
  std::int32_t trail = 0;
  std::span<const std::byte> payload;
};

struct record {
  std::uint64_t number = 0;  // 1-based
  std::uint64_t offset = 0;
  std::uint64_t end = 0;     // just past its last subrecord
  bool eof_mark = false;
  std::uint64_t subrecords = 0;
  std::uint64_t payload_size = 0;      // of all parts together
  std::span<const subrecord> parts;    // empty unless the walker keeps parts
  std::span<const std::byte> payload;  // all parts' payloads in order (a copy when split);
                                       // empty for a split record unless the walker joins
  // The first trailing length field of the record that disagrees with its leading one.
  bool odd_trail = false;
  std::uint64_t odd_trail_part = 0;  // 0-based subrecord
  std::int32_t odd_trail_found = 0;
};

// What a walk keeps of a split record. A file of tiny continuation subrecords can hold
// millions of them in one record, so commands that need less ask for less.
enum class walk_keep {
  parts,    // each subrecord and the joined payload
  payload,  // the joined payload only
  counts,   // neither: counts and sizes, and the payload only when not split
};

class record_walker {
 public:
  record_walker(std::span<const std::byte> file, recio::byte_order order,
                walk_keep keep = walk_keep::parts) noexcept
      : file_(file), order_(order), keep_(keep) {}

  // The next record; false at the end of the file or at an anomaly that stops the walk.
  // The record's spans stay valid until the next call.
  bool next(record& r);

  const anomaly& first_anomaly() const noexcept { return first_; }
  const anomaly& stop() const noexcept { return stop_; }  // kind none after a clean end
  std::uint64_t records() const noexcept { return count_; }
  // The walk stopped at nothing worse than 1 to 3 stray bytes after the last record, which
  // no reader of records ever looks at.
  bool ends_cleanly() const noexcept {
    return stop_.kind == anomaly_kind::none || stop_.kind == anomaly_kind::stray_bytes;
  }
  // Those stray bytes (empty after a clean end or another stop).
  std::span<const std::byte> stray() const noexcept {
    return stop_.kind == anomaly_kind::stray_bytes ? file_.subspan(stop_.offset)
                                                   : std::span<const std::byte>{};
  }

 private:
  void note(const anomaly& a);

  std::span<const std::byte> file_;
  recio::byte_order order_;
  walk_keep keep_;
  std::uint64_t pos_ = 0;
  std::uint64_t count_ = 0;
  bool done_ = false;
  anomaly first_, stop_;
  std::vector<subrecord> parts_;
  std::vector<std::byte> joined_;
};

// Where the records of a file end and what follows them: `fault` is "" when the whole file
// frames (stray bytes after the last record included), else as framing_fault says.
struct framing_check {
  std::string fault;
  std::uint64_t records = 0;
  std::uint64_t end = 0;    // byte offset just past the last whole record
  std::uint64_t stray = 0;  // 0 to 3 stray bytes after it
};
framing_check check_framing(std::span<const std::byte> file, recio::byte_order o);

// The one note of a command that reads records and ignores stray bytes after them:
// "gridrec CMD: NAME: N stray bytes after the last record are ignored" on standard error
// (`fate` replaces "ignored"); nothing when n is 0.
void note_stray_bytes(std::string_view cmd, const std::string& name, std::uint64_t n,
                      const char* fate = "ignored");

// The joined payload of the record framed at `r.offset` (a record found by a walk of `file`
// in order `o`), written into `out`.
void join_payload(std::span<const std::byte> file, recio::byte_order o, const record& r,
                  std::vector<std::byte>& out);

// The other byte order.
recio::byte_order other(recio::byte_order o) noexcept;
const char* order_name(recio::byte_order o) noexcept;  // "little-endian" or "big-endian"

// When the framing of `file` breaks in order `o` but reads further the other way, a hint
// such as "the framing reads correctly as big-endian: try --big-endian"; else "".
std::string byte_order_hint(std::span<const std::byte> file, recio::byte_order o);

// "" when the whole file frames correctly in order `o`; otherwise "the framing breaks at
// byte ..." with the byte-order hint when there is one.
std::string framing_fault(std::span<const std::byte> file, recio::byte_order o);

// The value of 16-bit item `i` of a payload.
inline std::int16_t item_value(std::span<const std::byte> payload, std::size_t i,
                               recio::byte_order o) noexcept {
  const auto lo = static_cast<unsigned>(payload[2 * i]);
  const auto hi = static_cast<unsigned>(payload[2 * i + 1]);
  const unsigned v = o == recio::byte_order::big ? (lo << 8 | hi) : (hi << 8 | lo);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

}  // namespace gridrec
