// gridrec make: writes a valid blend input of synthetic values.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "cli.h"
#include "commands.h"
#include "grid_layout.h"
#include "output_file.h"
#include "recio/record_format.h"

namespace gridrec {

namespace {

constexpr std::string_view cmd = "make";

constexpr const char* help_text =
    "usage: gridrec make OUT [--frames N] [--pattern smooth|random|ramp] [--seed S] [--big-endian]\n"
    "\n"
    "Writes a valid blend input: N frames (default 328) of 57 records of 300 16-bit values,\n"
    "each record framed by its length (600) before and after.\n"
    "\n"
    "  --frames N       frames to write, 0 to 100000 (default 328)\n"
    "  --pattern P      smooth: a smooth field that drifts from frame to frame (default)\n"
    "                   random: every value drawn uniformly from -32768..32767\n"
    "                   ramp:   the value of frame f, row i, column c is\n"
    "                           (f-1)*17100 + (i-1)*12 + (c-1), wrapped to 16 bits\n"
    "  --seed S         seed of smooth and random, 0 to 2^64-1 (default 1); the same seed\n"
    "                   always gives the same file\n"
    "  --big-endian     length fields and values most significant byte first\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 OUT could not be written.\n";

enum class pattern { smooth, random, ramp };

// splitmix64: well mixed, so neighbouring seeds and lattice points give unrelated values.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// One octave of value noise: random values on a lattice over (frame, row, column), blended
// linearly in between. Integer arithmetic only, so every platform makes the same file.
struct octave {
  std::int64_t frame_step, row_step, column_step, amplitude;
};
constexpr octave octaves[] = {
    // frames rows columns amplitude
    {8, 64, 4, 16000},
    {4, 16, 2, 4000},
};

std::int64_t lattice(std::uint64_t seed, int k, std::int64_t t, std::int64_t a, std::int64_t b,
                     std::int64_t amplitude) {
  std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(k) + 1));
  h = mix(h ^ static_cast<std::uint64_t>(t));
  h = mix(h ^ static_cast<std::uint64_t>(a));
  h = mix(h ^ static_cast<std::uint64_t>(b));
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude;
}

std::int16_t smooth_value(std::uint64_t seed, std::int64_t f, std::int64_t i, std::int64_t c) {
  std::int64_t sum = 0;
  for (int k = 0; k < static_cast<int>(std::size(octaves)); ++k) {
    const octave& o = octaves[k];
    const std::int64_t t0 = f / o.frame_step, a0 = i / o.row_step, b0 = c / o.column_step;
    const std::int64_t wt = f % o.frame_step, wa = i % o.row_step, wb = c % o.column_step;
    std::int64_t acc = 0;
    for (int dt = 0; dt < 2; ++dt)
      for (int da = 0; da < 2; ++da)
        for (int db = 0; db < 2; ++db) {
          const std::int64_t w = (dt ? wt : o.frame_step - wt) * (da ? wa : o.row_step - wa) *
                                 (db ? wb : o.column_step - wb);
          acc += w * lattice(seed, k, t0 + dt, a0 + da, b0 + db, o.amplitude);
        }
    sum += acc / (o.frame_step * o.row_step * o.column_step);
  }
  return static_cast<std::int16_t>(sum);  // |sum| <= 20000
}

struct make_options {
  std::string out;
  std::int64_t frames = blend_frames;
  pattern pat = pattern::smooth;
  std::uint64_t seed = 1;
  recio::byte_order order = recio::byte_order::native;
};

void fill_record(const make_options& o, std::int64_t frame, int j, std::uint64_t& random_state,
                 std::byte* rec) {
  recio::encode_length(rec, static_cast<std::int32_t>(record_payload), o.order);
  std::byte* p = rec + recio::length_field_size;
  for (std::uint64_t item = 0; item < values_per_record; ++item) {
    const std::int64_t i = (j - 1) * rows_per_record + static_cast<std::int64_t>(item / grid_columns);
    const std::int64_t c = static_cast<std::int64_t>(item % grid_columns);
    std::uint16_t v = 0;
    switch (o.pat) {
      case pattern::smooth:
        v = static_cast<std::uint16_t>(smooth_value(o.seed, frame - 1, i, c));
        break;
      case pattern::random:
        v = static_cast<std::uint16_t>(mix(random_state++) >> 48);
        break;
      case pattern::ramp:
        v = static_cast<std::uint16_t>((frame - 1) * grid_rows * grid_columns + i * grid_columns + c);
        break;
    }
    const auto lo = static_cast<std::byte>(v & 0xff), hi = static_cast<std::byte>(v >> 8);
    p[2 * item] = o.order == recio::byte_order::big ? hi : lo;
    p[2 * item + 1] = o.order == recio::byte_order::big ? lo : hi;
  }
  recio::encode_length(p + record_payload, static_cast<std::int32_t>(record_payload), o.order);
}

}  // namespace

int run_make(std::span<char* const> args) {
  static constexpr option_spec spec[] = {
      {"--frames", true}, {"--pattern", true}, {"--seed", true}, {"--big-endian", false}};
  const parsed_args a = parse_args(args, spec);
  if (const std::optional<int> done = answer_help_or_error(cmd, a, help_text)) return *done;
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one output file");
  make_options o;
  o.out = a.positional[0];
  if (auto v = a.value("--frames")) {
    const auto n = parse_integer(*v, 0, 100000);
    if (!n) return fail_usage(cmd, "--frames takes a number from 0 to 100000, not '" + *v + "'");
    o.frames = *n;
  }
  if (auto v = a.value("--pattern")) {
    if (*v == "smooth") o.pat = pattern::smooth;
    else if (*v == "random") o.pat = pattern::random;
    else if (*v == "ramp") o.pat = pattern::ramp;
    else return fail_usage(cmd, "--pattern takes smooth, random or ramp, not '" + *v + "'");
  }
  if (auto v = a.value("--seed")) {
    std::uint64_t s = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), s);
    if (ec != std::errc() || end != v->data() + v->size() || v->empty())
      return fail_usage(cmd, "--seed takes a number from 0 to 18446744073709551615, not '" + *v + "'");
    o.seed = s;
  }
  if (a.has("--big-endian")) o.order = recio::byte_order::big;

  output_file out;
  if (int e = out.open(o.out)) return fail_system(cmd, "cannot create " + o.out, e);
  std::byte rec[record_payload + 2 * recio::length_field_size];
  std::uint64_t random_state = o.seed;
  for (std::int64_t f = 1; f <= o.frames; ++f)
    for (int j = 1; j <= records_per_frame; ++j) {
      fill_record(o, f, j, random_state, rec);
      if (int e = out.write(rec)) return fail_system(cmd, "cannot write " + o.out, e);
    }
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + o.out, e);
  return status::ok;
}

}  // namespace gridrec
