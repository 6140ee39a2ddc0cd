// gridrec-weights: the helper of `gridrec weights`. Starts gridblend's run-time as gridblend
// does and reads the two weights with the same statement, so every text gives the same values,
// reports and exit statuses; then prints them. With --inputs it also counts, with the blend's
// own kernel, the elements of two input files that the blend sets to 0 or wraps.
//   gridrec-weights [--inputs IN1 IN2 [--big-endian]]   (run through gridrec)
#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis_input.h"
#include "blend/blend.h"
#include "cli.h"
#include "diag/diag.h"
#include "freeform/freeform.h"
#include "grid_layout.h"
#include "record_walk.h"
#include "recio/recio.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "weights";

// The weights main() read, for the count that runs as a gridrec command after it, and their
// lines, written before flush-to-zero is on: under it a subnormal weight would print as 0.
std::array<float, 2> read_weights{};
std::string weight_lines;

// The shortest decimal that the reader turns back into these bits. The reader spells infinity
// INF and gives the positive NaN only with an explicit plus sign.
std::string weight_line(const char* name, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  char text[64];
  if (value != value) {
    std::snprintf(text, sizeof text, "%s", negative ? "NaN" : "+NaN");
  } else if (value == __builtin_inff() || value == -__builtin_inff()) {
    std::snprintf(text, sizeof text, "%s", negative ? "-Inf" : "Inf");
  } else {
    const auto r = std::to_chars(text, text + sizeof text - 1, value);
    *r.ptr = '\0';
  }
  char line[96];
  std::snprintf(line, sizeof line, "%s = %s (0x%08X)\n", name, text, static_cast<unsigned>(bits));
  return line;
}

// Both lines, then on standard error a warning for each weight that makes every sum NaN or
// infinite (0 times infinity included). Standard output is flushed first so that on a shared
// terminal the warnings follow the lines they speak of.
void print_weights() {
  std::fputs(weight_lines.c_str(), stdout);
  std::fflush(stdout);
  const char* names[] = {"WT1", "WT2"};
  for (int i = 0; i < 2; ++i) {
    const float w = read_weights[static_cast<std::size_t>(i)];
    if (std::isfinite(w)) continue;
    std::fprintf(stderr, "gridrec weights: %s is %s: every element blends to 0\n", names[i],
                 std::isnan(w) ? "NaN" : "infinite");
  }
}

struct blend_counts {
  std::uint64_t elements = 0;
  std::uint64_t zeroed = 0;   // sum NaN, infinite or outside the int32 range
  std::uint64_t wrapped = 0;  // truncated sum outside -32768..32767
};

// One input walked as the blend reads it: its first 328 x 57 records, 600 payload bytes each.
class blend_input {
 public:
  blend_input(std::string path, std::span<const std::byte> bytes, recio::byte_order order)
      : path_(std::move(path)), walker_(bytes, order, walk_keep::payload), order_(order),
        bytes_(bytes) {}

  // The next record's payload, or "" with `fault` set ("IN: why") when the blend could not
  // read it.
  std::span<const std::byte> next(std::string& fault) {
    if (!walker_.next(record_)) {
      fault = path_ + ": " + (walker_.ends_cleanly() ? too_few() : framing());
      return {};
    }
    if (record_.payload.size() < geometry::payload_bytes) {
      fault = path_ + ": " + short_record(record_);
      return {};
    }
    return record_.payload.first(geometry::payload_bytes);  // a longer record gives its first 600 bytes
  }

 private:
  std::string too_few() const {
    return "the file holds " + std::to_string(walker_.records()) + " records; the blend reads " +
           std::to_string(geometry::records) + " (" + std::to_string(geometry::frames) + " frames of " +
           std::to_string(records_per_frame) + ")";
  }
  std::string framing() const {
    std::string why = "the framing breaks " + describe(walker_.stop());
    const std::string hint = byte_order_hint(bytes_, order_);
    return hint.empty() ? why : why + "; " + hint;
  }

  std::string path_;
  record_walker walker_;
  recio::byte_order order_;
  std::span<const std::byte> bytes_;
  record record_;
};

// Adds one record pair: each element's value before the wrap comes from the blend kernel.
void count_record(blend_counts& c, std::span<const std::byte> a, std::span<const std::byte> b,
                  recio::byte_order order) {
  const auto [w1, w2] = read_weights;
  for (std::size_t i = 0; i < values_per_record; ++i) {
    const std::optional<std::int32_t> v =
        blend::blend_wide(item_value(a, i, order), item_value(b, i, order), w1, w2);
    if (!v) ++c.zeroed;
    else if (*v < INT16_MIN || *v > INT16_MAX) ++c.wrapped;
  }
  c.elements += values_per_record;
}

// argv after the helper's name: nothing, or --inputs IN1 IN2 [--big-endian].
int run_report(std::span<char* const> args) {
  if (args.empty()) {
    print_weights();
    return status::ok;
  }
  const recio::byte_order order =
      args.size() == 4 ? recio::byte_order::big : recio::byte_order::native;
  const std::string paths[] = {args[1], args[2]};
  int code = 0;
  auto file1 = open_records(cmd, paths[0], code);
  if (!file1) return code;
  auto file2 = open_records(cmd, paths[1], code);
  if (!file2) return code;
  // Everything is counted before anything is printed, so a bad input leaves one line only.
  blend::enable_flush_to_zero();  // as the job blends
  blend_input in1(paths[0], file1->bytes(), order), in2(paths[1], file2->bytes(), order);
  blend_counts c;
  for (std::uint64_t n = 0; n < geometry::records; ++n) {
    std::string fault;
    const auto a = in1.next(fault);
    if (!fault.empty()) return fail(cmd, status::bad_content, fault);
    const auto b = in2.next(fault);
    if (!fault.empty()) return fail(cmd, status::bad_content, fault);
    count_record(c, a, b, order);
  }
  print_weights();
  std::printf("elements: %llu; set to 0 (out of the 32-bit range): %llu; wrapped (outside 16 "
              "bits): %llu\n",
              static_cast<unsigned long long>(c.elements),
              static_cast<unsigned long long>(c.zeroed),
              static_cast<unsigned long long>(c.wrapped));
  return status::ok;
}

// gridrec passes exactly these forms.
bool well_formed(int argc, char** argv) {
  if (argc == 1) return true;
  if (argc < 4 || std::string_view(argv[1]) != "--inputs") return false;
  return argc == 4 || (argc == 5 && std::string_view(argv[4]) == "--big-endian");
}

}  // namespace

}  // namespace gridrec

int main(int argc, char** argv) {
  if (!gridrec::well_formed(argc, argv)) {
    std::fputs("usage: gridrec-weights [--inputs IN1 IN2 [--big-endian]] (run through gridrec)\n",
               stderr);
    return gridrec::status::usage;
  }
  diag::start_up({recio::create_preconnected_units, recio::read_size_settings,
                  recio::close_units_at_exit, recio::unit_holds_file});
  float* const weights[] = {&gridrec::read_weights[0], &gridrec::read_weights[1]};
  freeform::free_form_read(-4, weights);
  gridrec::weight_lines = gridrec::weight_line("WT1", gridrec::read_weights[0]) +
                          gridrec::weight_line("WT2", gridrec::read_weights[1]);
  // From here on this is a gridrec command: its handlers, its one-line reports, its statuses.
  const int code = gridrec::run_command(
      gridrec::cmd, gridrec::run_report,
      std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  diag::request_exit(code);
}
