// gridrec swap: rewrites a record file in the other byte order.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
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
    "4 IN's framing is broken (nothing is written).\n";

// Appends one record in the other order: each length field re-encoded, the items swapped
// over the whole payload and put back into the subrecords they came from.
void swap_record(const record& r, recio::byte_order from, std::vector<std::byte>& payload,
                 std::vector<std::byte>& out) {
  payload.assign(r.payload.begin(), r.payload.end());
  recio::swap_items16(payload.data(), payload.size() / 2);
  const recio::byte_order to = other(from);
  std::size_t taken = 0;
  for (const subrecord& s : r.parts) {
    std::byte field[recio::length_field_size];
    recio::encode_length(field, s.lead, to);
    out.insert(out.end(), field, field + sizeof field);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(taken),
               payload.begin() + static_cast<std::ptrdiff_t>(taken + s.payload.size()));
    taken += s.payload.size();
    recio::encode_length(field, s.trail, to);
    out.insert(out.end(), field, field + sizeof field);
  }
}

}  // namespace

int run_swap(std::span<char* const> args) {
  static constexpr option_spec spec[] = {{"--big-endian", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected IN and OUT");
  const std::string& in_path = a.positional[0];
  const std::string& out_path = a.positional[1];
  const recio::byte_order from =
      a.has("--big-endian") ? recio::byte_order::big : recio::byte_order::native;
  if (out_path == "-") return refuse_stdout(cmd, "OUT");
  int code = 0;
  auto in = open_input(cmd, in_path, code);
  if (!in) return code;
  const framing_check framing = check_framing(in->bytes(), from);
  if (!framing.fault.empty()) return fail(cmd, status::bad_content, in_path + ": " + framing.fault);

  output_file out;
  if (int e = out.open(out_path)) return fail_system(cmd, "cannot create " + out_path, e);
  record_walker w(in->bytes(), from);
  record r;
  std::vector<std::byte> payload, chunk;
  while (w.next(r)) {
    chunk.clear();
    swap_record(r, from, payload, chunk);
    if (int e = out.write(chunk)) return fail_system(cmd, "cannot write " + out_path, e);
  }
  // Stray bytes are no length field nor item: copied as they are, so swapping twice gives
  // the file back.
  if (int e = out.write(w.stray())) return fail_system(cmd, "cannot write " + out_path, e);
  note_stray_bytes(cmd, in_path, framing.stray, "copied unchanged");
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + out_path, e);
  return status::ok;
}

}  // namespace gridrec
