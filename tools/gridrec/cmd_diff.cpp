// gridrec diff: compares two record files record by record and value by value.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "cli.h"
#include "commands.h"
#include "grid_layout.h"
#include "record_walk.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "diff";

constexpr const char* help_text =
    "usage: gridrec diff A B [--max N] [--big-endian | --big-endian-a | --big-endian-b]\n"
    "\n"
    "Compares two record files record by record and, within records, value by value (16-bit\n"
    "items). Lists the first differences with frame, row, column and both values, then the\n"
    "counts of differing records and values. Records are compared by their payloads: two\n"
    "files whose values agree are identical even when one is big-endian and the other not.\n"
    "\n"
    "  --max N          list at most N differences (default 10; 0 lists none)\n"
    "  --big-endian     both files are big-endian\n"
    "  --big-endian-a   A is big-endian\n"
    "  --big-endian-b   B is big-endian\n"
    "\n"
    "Exit status: 0 identical; 1 they differ; 2 bad arguments; 3 a file could not be read;\n"
    "4 a file's framing is broken.\n";

struct tally {
  std::uint64_t records = 0, differing_records = 0;
  std::uint64_t values = 0, differing_values = 0;
  std::uint64_t listed = 0, max_listed = 10;
};

void list_value(tally& t, std::uint64_t number, std::uint64_t item, const std::string& va,
                const std::string& vb) {
  if (t.listed++ >= t.max_listed) return;
  const grid_position p = position_of(number, item);
  if (p.row)
    std::printf("frame %llu, row %d, column %d: %s vs %s\n", static_cast<unsigned long long>(p.frame),
                p.row, p.column, va.c_str(), vb.c_str());
  else
    std::printf("frame %llu, record %d, item %llu: %s vs %s\n",
                static_cast<unsigned long long>(p.frame), p.record,
                static_cast<unsigned long long>(item + 1), va.c_str(), vb.c_str());
}

// Compares one pair of records; payloads of the same byte order are compared as bytes first.
void compare_records(tally& t, const record& ra, recio::byte_order oa, const record& rb,
                     recio::byte_order ob) {
  const std::size_t na = ra.payload.size() / 2, nb = rb.payload.size() / 2;
  const std::size_t common = na < nb ? na : nb, most = na < nb ? nb : na;
  ++t.records;
  t.values += most;
  if (oa == ob && ra.payload.size() == rb.payload.size() &&
      std::memcmp(ra.payload.data(), rb.payload.data(), ra.payload.size()) == 0)
    return;
  std::uint64_t before = t.differing_values;
  if (ra.payload.size() != rb.payload.size() && t.listed++ < t.max_listed) {
    const grid_position p = position_of(ra.number, 0);
    std::printf("frame %llu, record %d: payload lengths %zu and %zu\n",
                static_cast<unsigned long long>(p.frame), p.record, ra.payload.size(),
                rb.payload.size());
  }
  for (std::size_t i = 0; i < common; ++i) {
    const std::int16_t a = item_value(ra.payload, i, oa), b = item_value(rb.payload, i, ob);
    if (a == b) continue;
    ++t.differing_values;
    list_value(t, ra.number, i, std::to_string(a), std::to_string(b));
  }
  for (std::size_t i = common; i < most; ++i) {
    ++t.differing_values;
    list_value(t, ra.number, i, i < na ? std::to_string(item_value(ra.payload, i, oa)) : "(none)",
               i < nb ? std::to_string(item_value(rb.payload, i, ob)) : "(none)");
  }
  if (t.differing_values != before || ra.payload.size() != rb.payload.size()) ++t.differing_records;
}

}  // namespace

int run_diff(std::span<char* const> args) {
  static constexpr option_spec spec[] = {{"--max", true},
                                         {"--big-endian", false},
                                         {"--big-endian-a", false},
                                         {"--big-endian-b", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 2) return fail_usage(cmd, "expected two files");
  tally t;
  if (auto v = a.value("--max")) {
    const auto n = parse_integer(*v, 0, INT64_MAX);
    if (!n) return fail_usage(cmd, "--max takes a number from 0 up, not '" + *v + "'");
    t.max_listed = static_cast<std::uint64_t>(*n);
  }
  const bool both = a.has("--big-endian");
  const recio::byte_order oa = both || a.has("--big-endian-a") ? recio::byte_order::big
                                                               : recio::byte_order::native;
  const recio::byte_order ob = both || a.has("--big-endian-b") ? recio::byte_order::big
                                                               : recio::byte_order::native;
  const std::string& path_a = a.positional[0];
  const std::string& path_b = a.positional[1];
  int code = 0;
  auto file_a = open_input(cmd, path_a, code);
  if (!file_a) return code;
  auto file_b = open_input(cmd, path_b, code);
  if (!file_b) return code;

  // Broken framing is found before anything is listed, so the listing is never cut short.
  for (const auto& [path, bytes, order] :
       {std::tuple{path_a, file_a->bytes(), oa}, std::tuple{path_b, file_b->bytes(), ob}}) {
    if (const std::string fault = framing_fault(bytes, order); !fault.empty())
      return fail(cmd, status::bad_content, path + ": " + fault);
  }
  record_walker wa(file_a->bytes(), oa), wb(file_b->bytes(), ob);
  record ra, rb;
  bool more_a = wa.next(ra), more_b = wb.next(rb);
  while (more_a && more_b) {
    compare_records(t, ra, oa, rb, ob);
    more_a = wa.next(ra);
    more_b = wb.next(rb);
  }
  while (more_a) more_a = wa.next(ra);  // count the records only one file has
  while (more_b) more_b = wb.next(rb);
  if (wa.records() != wb.records()) {
    std::printf("records: %s has %llu, %s has %llu\n", path_a.c_str(),
                static_cast<unsigned long long>(wa.records()), path_b.c_str(),
                static_cast<unsigned long long>(wb.records()));
  }
  const bool same = t.differing_records == 0 && wa.records() == wb.records();
  if (t.listed > t.max_listed)
    std::printf("(%llu more differences not listed)\n",
                static_cast<unsigned long long>(t.listed - t.max_listed));
  std::printf("differing records: %llu of %llu\n",
              static_cast<unsigned long long>(t.differing_records),
              static_cast<unsigned long long>(t.records));
  std::printf("differing values: %llu of %llu\n", static_cast<unsigned long long>(t.differing_values),
              static_cast<unsigned long long>(t.values));
  if (same) std::printf("identical\n");
  return same ? status::ok : status::negative;
}

}  // namespace gridrec
