/*
 * Steps through the file's records in order and collects the values of the requested span in one
 * result. A short record, broken framing or a file that ends too early sets the error text. Values
 * taken before the failure stay in the result, so a caller must test error first.
 */
#include "frame_reader.h"

#include "grid_layout.h"
#include "record_walk.h"

namespace gridrec {

frame_values read_frame(std::span<const std::byte> file, recio::byte_order order,
                        std::uint64_t frame, int first, int last) {
  frame_values out;
  // Both ends count from 1 over the whole file: records 2 to 4 of frame 3 give from = 2 * 57 + 2 =
  // 116 and to = 118.
  const std::uint64_t from = record_number(frame, first), to = record_number(frame, last);
  record_walker w(file, order, walk_keep::payload);
  record r;
  while (w.next(r)) {
    if (r.number < from) continue;
    if (r.payload.size() < geometry::payload_bytes) {
      out.error = "record " + std::to_string(r.number) + " (frame " + std::to_string(frame) +
                  ", record " + std::to_string(r.number - (frame - 1) * records_per_frame) +
                  ") has " + std::to_string(r.payload.size()) + " payload bytes, not " +
                  std::to_string(geometry::payload_bytes);
      if (r.eof_mark) out.error += " (an end-of-file mark)";
      return out;
    }
    for (std::size_t i = 0; i < values_per_record; ++i)
      out.values.push_back(item_value(r.payload, i, order));
    if (r.number == to) {
      // Only the records' end tells whether stray bytes follow; a fault past them is no
      // concern of these records.
      while (w.next(r)) {
      }
      out.stray = w.stray().size();
      return out;
    }
  }
  // Reached only when the walk ended before record `to`.
  if (!w.ends_cleanly()) {
    out.error = "the framing breaks " + describe(w.stop());
    const std::string hint = byte_order_hint(file, order);
    if (!hint.empty()) out.error += "; " + hint;
  } else {
    out.error = "the file holds " + std::to_string(w.records()) + " records (" +
                std::to_string(w.records() / records_per_frame) + " whole frames): " +
                (w.records() < from ? "frame " + std::to_string(frame) + " is not in it"
                                    : "the records asked for are not all in it");
  }
  return out;
}

}  // namespace gridrec
