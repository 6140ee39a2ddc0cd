/*
 * Follows the length fields of a record file held in memory, checks that they agree, and turns
 * what it finds into records, anomalies and messages. record_walker::next does the stepping and
 * note keeps the first anomaly and the one that stopped the walk. The functions after it run
 * count-only walks, so they copy no payload: byte_order_hint compares both byte orders, and
 * framing_fault and check_framing report the result. join_payload goes back to a record already
 * walked and gathers its bytes.
 */
#include "record_walk.h"

#include <cstdio>

#include "recio/record_format.h"

namespace gridrec {

// The other kinds let the walk go on, because the leading length field still tells where the next
// subrecord starts.
bool stops_walk(anomaly_kind k) noexcept {
  return k == anomaly_kind::past_end || k == anomaly_kind::stray_bytes ||
         k == anomaly_kind::unfinished_record;
}

std::string describe(const anomaly& a) {
  char head[96];
  std::snprintf(head, sizeof head, "at byte %llu (record %llu): ",
                static_cast<unsigned long long>(a.offset),
                static_cast<unsigned long long>(a.record));
  char body[192];
  switch (a.kind) {
    // Returns without the position, since there is nothing to point to.
    case anomaly_kind::none:
      return "none";
    case anomaly_kind::past_end:
      std::snprintf(body, sizeof body,
                    "length field %lld runs past the end of the file (only %llu bytes left)",
                    static_cast<long long>(a.found), static_cast<unsigned long long>(a.left));
      break;
    case anomaly_kind::stray_bytes:
      std::snprintf(body, sizeof body, "%llu stray bytes after the last record",
                    static_cast<unsigned long long>(a.left));
      break;
    case anomaly_kind::unfinished_record:
      std::snprintf(body, sizeof body,
                    "the file ends inside a record (its last subrecord announces a continuation)");
      break;
    case anomaly_kind::eof_mark:
      std::snprintf(body, sizeof body, "end-of-file mark (a payload of the single byte 0x1A)");
      break;
    case anomaly_kind::trailing_mismatch:
      std::snprintf(body, sizeof body, "trailing length field %lld, expected %lld",
                    static_cast<long long>(a.found), static_cast<long long>(a.expected));
      break;
  }
  return std::string(head) + body;
}

// The first anomaly is kept even if a later one ends the walk. A trailing mismatch followed by
// past_end leaves the mismatch in first_ and past_end in stop_.
void record_walker::note(const anomaly& a) {
  if (first_.kind == anomaly_kind::none) first_ = a;
  if (stops_walk(a.kind)) {
    stop_ = a;
    done_ = true;
  }
}

// Handles one subrecord per turn of the loop until a leading field announces no continuation. `r`
// is filled in and count_ raised only after that, so a false return leaves `r` as it was and the
// broken record uncounted.
bool record_walker::next(record& r) {
  if (done_) return false;
  // Clearing these reuses their memory, and it ends the life of the spans given out for the
  // previous record.
  parts_.clear();
  joined_.clear();
  const std::uint64_t size = file_.size();
  const std::uint64_t start = pos_;
  const std::uint64_t number = count_ + 1;
  bool eof_mark = false, odd_trail = false;
  std::uint64_t parts = 0, payload_size = 0, odd_part = 0;
  std::int32_t odd_found = 0;
  std::span<const std::byte> first_payload;
  for (;;) {
    const std::uint64_t left = size - pos_;
    if (left == 0) {
      if (parts == 0) {
        done_ = true;  // a clean end between records
      } else {
        note({anomaly_kind::unfinished_record, pos_, number, 0, 0, 0});
      }
      return false;
    }
    if (left < recio::length_field_size) {
      note({anomaly_kind::stray_bytes, pos_, number, 0, 0, left});
      return false;
    }
    const std::byte* p = file_.data() + pos_;
    const std::int32_t lead = recio::decode_length(p, order_);
    const std::uint64_t n = recio::length_magnitude(lead);
    // The first test keeps the subtraction from wrapping below zero, and n is compared with what
    // is left so that no sum can overflow. With 20 bytes left, a length of 12 just fits and 13 is
    // past_end.
    if (left < 2 * recio::length_field_size || n > left - 2 * recio::length_field_size) {
      note({anomaly_kind::past_end, pos_, number, lead, 0, left});
      return false;
    }
    const std::int32_t trail = recio::decode_length(p + recio::length_field_size + n, order_);
    // A subrecord's trailing field is negative when it has a predecessor in the record.
    const std::int64_t expected = parts == 0 ? static_cast<std::int64_t>(n)
                                             : -static_cast<std::int64_t>(n);
    if (trail != expected) {
      note({anomaly_kind::trailing_mismatch, pos_ + recio::length_field_size + n, number, trail,
            expected, left - recio::length_field_size - n});
      // Each mismatch goes to note, but the record itself reports only its first.
      if (!odd_trail) {
        odd_trail = true;
        odd_part = parts;
        odd_found = trail;
      }
    }
    const std::span<const std::byte> payload(p + recio::length_field_size, n);
    // The length is tested first, so an empty payload is not read.
    if (n == 1 && payload[0] == recio::end_of_file_mark) {
      eof_mark = true;
      note({anomaly_kind::eof_mark, pos_, number, lead, 0, left});
    }
    if (keep_ == walk_keep::parts) parts_.push_back({pos_, lead, trail, payload});
    // The first payload stays a view into the file and is copied only when a second part arrives,
    // so an unsplit record costs no copy.
    if (parts == 0) {
      first_payload = payload;
    } else if (keep_ != walk_keep::counts) {
      if (parts == 1) joined_.assign(first_payload.begin(), first_payload.end());
      joined_.insert(joined_.end(), payload.begin(), payload.end());
    }
    ++parts;
    payload_size += n;
    pos_ += n + 2 * recio::length_field_size;
    // A negative leading field means that another subrecord follows. Parts of 10, 10 and 5 bytes
    // have leading fields -10, -10, 5 and trailing fields 10, -10, -5.
    if (lead >= 0) break;
  }
  ++count_;
  r.number = number;
  r.offset = start;
  r.end = pos_;
  r.eof_mark = eof_mark;
  r.subrecords = parts;
  r.payload_size = payload_size;
  r.odd_trail = odd_trail;
  r.odd_trail_part = odd_part;
  r.odd_trail_found = odd_found;
  // Taken after the loop, since growing parts_ could have moved its elements.
  r.parts = parts_;
  if (parts == 1) r.payload = first_payload;
  else if (keep_ == walk_keep::counts) r.payload = {};
  else r.payload = joined_;
  return true;
}

recio::byte_order other(recio::byte_order o) noexcept {
  return o == recio::byte_order::big ? recio::byte_order::native : recio::byte_order::big;
}

const char* order_name(recio::byte_order o) noexcept {
  return o == recio::byte_order::big ? "big-endian" : "little-endian";
}

namespace {

// Records that frame correctly before the walk stops, and whether it reached the end.
struct reach {
  std::uint64_t records = 0;
  bool clean = false;
};

reach walk_reach(std::span<const std::byte> file, recio::byte_order o) {
  record_walker w(file, o, walk_keep::counts);
  record r;
  while (w.next(r)) {
  }
  // Stricter than ends_cleanly: stray bytes after the last record make this false.
  return {w.records(), w.stop().kind == anomaly_kind::none};
}

}  // namespace

std::string byte_order_hint(std::span<const std::byte> file, recio::byte_order o) {
  const reach here = walk_reach(file, o);
  // A file that frames as it stands gets no hint, and the second walk is saved.
  if (here.clean) return "";
  const reach there = walk_reach(file, other(o));
  const std::string option = o == recio::byte_order::big ? "without --big-endian" : "--big-endian";
  if (there.clean && there.records > 0)
    return std::string("the framing reads correctly as ") + order_name(other(o)) + ": try " + option;
  // Further means more whole records, so equal counts give no hint.
  if (there.records > here.records)
    return std::string("the framing reads further as ") + order_name(other(o)) + " (" +
           std::to_string(there.records) + " records against " + std::to_string(here.records) +
           "): try " + option;
  return "";
}

std::string framing_fault(std::span<const std::byte> file, recio::byte_order o) {
  record_walker w(file, o, walk_keep::counts);
  record r;
  while (w.next(r)) {
  }
  // Stray bytes count as a fault here; check_framing accepts them by testing ends_cleanly before
  // it calls this.
  if (w.stop().kind == anomaly_kind::none) return "";
  std::string message = "the framing breaks " + describe(w.stop());
  const std::string hint = byte_order_hint(file, o);
  if (!hint.empty()) message += "; " + hint;
  return message;
}

// Nothing is checked here: `r` must come from a walk of the same file in the same order, which has
// already shown that the lengths fit.
void join_payload(std::span<const std::byte> file, recio::byte_order o, const record& r,
                  std::vector<std::byte>& out) {
  out.clear();
  out.reserve(r.payload_size);
  for (std::uint64_t pos = r.offset; pos < r.end;) {
    const std::uint64_t n = recio::length_magnitude(recio::decode_length(file.data() + pos, o));
    const std::byte* p = file.data() + pos + recio::length_field_size;
    out.insert(out.end(), p, p + n);
    // Steps over the payload and both length fields. A record at 0 with parts of 10 and 5 bytes is
    // read at 0 and 18 and ends at 31.
    pos += n + 2 * recio::length_field_size;
  }
}

framing_check check_framing(std::span<const std::byte> file, recio::byte_order o) {
  record_walker w(file, o, walk_keep::counts);
  record r;
  while (w.next(r)) {
  }
  framing_check c;
  c.records = w.records();
  // On a fault, `records` holds the count up to the break, while `end` and `stray` stay 0.
  if (!w.ends_cleanly()) {
    c.fault = framing_fault(file, o);
    return c;
  }
  c.stray = w.stray().size();
  // For a file of 103 bytes with 3 stray bytes, this gives 100.
  c.end = file.size() - c.stray;
  return c;
}

void note_stray_bytes(std::string_view cmd, const std::string& name, std::uint64_t n,
                      const char* fate) {
  if (n == 0) return;
  // The precision argument bounds the print, because a string_view need not end in a null byte.
  std::fprintf(stderr, "gridrec %.*s: %s: %llu stray byte%s after the last record %s %s\n",
               static_cast<int>(cmd.size()), cmd.data(), name.c_str(),
               static_cast<unsigned long long>(n), n == 1 ? "" : "s", n == 1 ? "is" : "are", fate);
}

}  // namespace gridrec
