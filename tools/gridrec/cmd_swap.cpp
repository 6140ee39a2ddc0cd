// gridrec swap: rewrites a record file in the other byte order.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "command.h"
#include "output_file.h"
#include "record_walk.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "swap";

constexpr const char* help_text =
    "usage: gridrec swap IN OUT [--big-endian]\n"
    "\n"
    "Writes OUT as IN in the other byte order: every length field and every 16-bit item has\n"
    "its bytes reversed. IN is read little-endian (the default of gridblend) unless\n"
    "--big-endian says it is big-endian; OUT is then little-endian. Swapping twice gives\n"
    "back the original bytes. Items are taken across the subrecords of a record, as the\n"
    "blend reads them; the odd last byte of an odd-length payload (an end-of-file mark, say)\n"
    "is copied unchanged. Records are read by their leading length fields; a trailing field\n"
    "that disagrees is swapped as it stands, and 1 to 3 stray bytes after the last record are\n"
    "copied unchanged (with a note on standard error). OUT appears only once it is complete;\n"
    "it may be IN itself. IN may be a pipe or device of up to 1 GiB.\n"
    "\n"
    "  --big-endian     IN is big-endian\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 IN could not be read or OUT not written;\n"
    "4 IN's framing is broken, or IN is a netCDF or HDF5 file (nothing is written).\n";

void put_field(std::int32_t v, recio::byte_order to, std::vector<std::byte>& out) {
  std::byte field[recio::length_field_size];
  recio::encode_length(field, v, to);
  out.insert(out.end(), field, field + sizeof field);
}

// The first payload byte of the subrecords from `pos` on (the record's end at `end`): the
// partner of an item's first byte that ends a subrecord. The caller knows there is one.
std::byte next_payload_byte(std::span<const std::byte> file, std::uint64_t pos, std::uint64_t end,
                            recio::byte_order o) {
  while (pos < end) {
    const std::uint64_t n = recio::length_magnitude(recio::decode_length(file.data() + pos, o));
    if (n > 0) return file[pos + recio::length_field_size];
    pos += 2 * recio::length_field_size;
  }
  return std::byte{0};  // not reached: the payload holds the partner
}

// Writes one record in the other order: each length field re-encoded as it stands, and the
// items swapped over the whole payload, as the blend reads them, without joining it: a
// record of millions of subrecords is written subrecord by subrecord. The odd last byte of
// an odd-length payload is copied as it is. Returns 0 or errno.
int swap_record(std::span<const std::byte> file, const record& r, recio::byte_order from,
                std::vector<std::byte>& chunk, output_file& out) {
  constexpr std::size_t flush_at = std::size_t{1} << 20;
  const recio::byte_order to = other(from);
  chunk.clear();
  if (r.subrecords == 1) {  // the usual record: one payload, swapped in place
    const std::uint64_t n = r.payload_size;
    put_field(recio::decode_length(file.data() + r.offset, from), to, chunk);
    chunk.insert(chunk.end(), r.payload.begin(), r.payload.end());
    recio::swap_items16(chunk.data() + recio::length_field_size, n / 2);
    put_field(recio::decode_length(file.data() + r.offset + recio::length_field_size + n, from), to,
              chunk);
    return out.write(chunk);
  }
  std::uint64_t j = 0;  // index in the whole payload
  std::byte first{};    // the first byte of the item being swapped
  for (std::uint64_t pos = r.offset; pos < r.end;) {
    const std::int32_t lead = recio::decode_length(file.data() + pos, from);
    const std::uint64_t n = recio::length_magnitude(lead);
    const std::byte* p = file.data() + pos + recio::length_field_size;
    put_field(lead, to, chunk);
    for (std::uint64_t k = 0; k < n; ++k, ++j) {
      if (j % 2 == 1) {
        chunk.push_back(first);
      } else if (j + 1 == r.payload_size) {
        chunk.push_back(p[k]);  // the odd last byte
      } else {
        first = p[k];
        chunk.push_back(k + 1 < n ? p[k + 1]
                                  : next_payload_byte(file, pos + n + 2 * recio::length_field_size,
                                                      r.end, from));
      }
    }
    put_field(recio::decode_length(p + n, from), to, chunk);
    pos += n + 2 * recio::length_field_size;
    if (chunk.size() >= flush_at) {
      if (int e = out.write(chunk)) return e;
      chunk.clear();
    }
  }
  return out.write(chunk);
}

constexpr option_spec options[] = {{"--big-endian", false}};

int run(const parsed_args& a) {
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN and OUT");
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];
  const recio::byte_order from = byte_order_option(a);
  if (out_path == "-") return refuse_stdout(cmd, "OUT");
  int code = 0;
  auto in = open_records(cmd, in_path, code);
  if (!in) return code;
  const framing_check framing = check_framing(in->bytes(), from);
  if (!framing.fault.empty()) return fail(cmd, status::bad_content, in_path + ": " + framing.fault);

  output_file out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  record_walker w(in->bytes(), from, walk_keep::counts);
  record r;
  std::vector<std::byte> chunk;
  while (w.next(r)) {
    if (int e = swap_record(in->bytes(), r, from, chunk, out))
      return fail_system(cmd, "cannot write " + out_path, e);
  }
  // Stray bytes are no length field nor item: copied as they are, so swapping twice gives
  // the file back.
  if (int e = out.write(w.stray())) return fail_system(cmd, "cannot write " + out_path, e);
  note_stray_bytes(cmd, in_path, framing.stray, "copied unchanged");
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace

extern const command command_swap = {
    .name = cmd,
    .summary =
        "  swap IN OUT         rewrite a file in the other byte order\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
