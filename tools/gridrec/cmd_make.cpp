// gridrec make: writes a valid blend input of synthetic values.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "cli.h"
#include "command.h"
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
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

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

// One octave over one frame. The lattice corners of both lattice frames around it are hashed
// once per lattice step; the blend is then done one axis at a time (frame, row, column), which
// gives the same exact integer sum as weighting the eight corners of every value.
template <int K>
struct octave_plane {
  static constexpr octave o = octaves[K];
  static constexpr int rows = (geometry::rows - 1) / o.row_step + 2;
  static constexpr int columns = (geometry::columns - 1) / o.column_step + 2;
  // The same counts as array bounds (each at least 2).
  static constexpr auto row_count = static_cast<std::size_t>(rows);
  static constexpr auto column_count = static_cast<std::size_t>(columns);
  std::int64_t t0 = -1;
  std::int64_t corner[2][row_count][column_count];
  std::int64_t in_frame[row_count][column_count];  // corners blended to the frame

  void prepare(std::uint64_t seed, std::int64_t f) {
    const std::int64_t t = f / o.frame_step, wt = f % o.frame_step;
    if (t != t0) {
      t0 = t;
      for (int dt = 0; dt < 2; ++dt)
        for (int a = 0; a < rows; ++a)
          for (int b = 0; b < columns; ++b)
            corner[dt][a][b] = lattice(seed, K, t + dt, a, b, o.amplitude);
    }
    for (int a = 0; a < rows; ++a)
      for (int b = 0; b < columns; ++b)
        in_frame[a][b] = (o.frame_step - wt) * corner[0][a][b] + wt * corner[1][a][b];
  }

  // Adds the octave's values of row i (0-based), truncated like the full weighted sum.
  void add_row(std::int64_t i, std::int64_t* sum) const {
    const std::int64_t a0 = i / o.row_step, wa = i % o.row_step;
    std::int64_t in_row[column_count];
    for (int b = 0; b < columns; ++b)
      in_row[b] = (o.row_step - wa) * in_frame[a0][b] + wa * in_frame[a0 + 1][b];
    for (int c = 0; c < geometry::columns; ++c) {
      const std::int64_t b0 = c / o.column_step, wb = c % o.column_step;
      const std::int64_t acc = (o.column_step - wb) * in_row[b0] + wb * in_row[b0 + 1];
      sum[c] += acc / (o.frame_step * o.row_step * o.column_step);
    }
  }
};
static_assert(std::size(octaves) == 2, "smooth_field blends two octaves");

struct smooth_field {
  octave_plane<0> coarse;
  octave_plane<1> fine;

  void prepare(std::uint64_t seed, std::int64_t f) {
    coarse.prepare(seed, f);
    fine.prepare(seed, f);
  }
  // The 12 values of row i of the prepared frame; |sum| <= 20000, so they fit 16 bits.
  void row(std::int64_t i, std::uint16_t* out) const {
    std::int64_t sum[geometry::columns] = {};
    coarse.add_row(i, sum);
    fine.add_row(i, sum);
    for (int c = 0; c < geometry::columns; ++c) out[c] = static_cast<std::uint16_t>(sum[c]);
  }
};

struct make_options {
  std::string out;
  std::int64_t frames = geometry::frames;
  pattern pat = pattern::smooth;
  std::uint64_t seed = 1;
  recio::byte_order order = recio::byte_order::native;
};

// Values are built in host order and swapped as one block for a big-endian file.
void fill_record(const make_options& o, const smooth_field& field, std::int64_t frame, int j,
                 std::uint64_t& random_state, std::byte* rec) {
  std::uint16_t v[values_per_record];
  const std::int64_t first_row = std::int64_t{j - 1} * rows_per_record;
  switch (o.pat) {
    case pattern::smooth:
      for (int r = 0; r < rows_per_record; ++r) field.row(first_row + r, v + r * geometry::columns);
      break;
    case pattern::random:
      for (std::uint64_t item = 0; item < values_per_record; ++item)
        v[item] = static_cast<std::uint16_t>(mix(random_state++) >> 48);
      break;
    case pattern::ramp: {
      const std::int64_t base = (frame - 1) * geometry::rows * geometry::columns + first_row * geometry::columns;
      for (std::uint64_t item = 0; item < values_per_record; ++item)
        v[item] = static_cast<std::uint16_t>(base + static_cast<std::int64_t>(item));
      break;
    }
  }
  std::byte* p = rec + recio::length_field_size;
  std::memcpy(p, v, geometry::payload_bytes);
  if (o.order != recio::byte_order::native) recio::swap_items16(p, values_per_record);
  recio::encode_length(rec, static_cast<std::int32_t>(geometry::payload_bytes), o.order);
  recio::encode_length(p + geometry::payload_bytes, static_cast<std::int32_t>(geometry::payload_bytes), o.order);
}

constexpr option_spec options[] = {
      {"--frames", true}, {"--pattern", true}, {"--seed", true}, {"--big-endian", false}};

int run(const parsed_args& a) {
  if (a.positional.size() != 1) return fail_usage(cmd, "expected one output file");
  make_options o;
  o.out = a.positional[0];
  if (o.out == "-") return refuse_stdout(cmd, "OUT");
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
  o.order = byte_order_option(a);

  output_file out;
  if (int e = out.open(o.out)) return fail_system(cmd, "cannot create " + o.out, e);
  std::byte rec[record_bytes];
  std::uint64_t random_state = o.seed;
  smooth_field field;  // about 17 KB of lattice corners
  for (std::int64_t f = 1; f <= o.frames; ++f) {
    if (o.pat == pattern::smooth) field.prepare(o.seed, f - 1);
    for (int j = 1; j <= records_per_frame; ++j) {
      fill_record(o, field, f, j, random_state, rec);
      if (int e = out.write(rec)) return fail_system(cmd, "cannot write " + o.out, e);
    }
  }
  if (int e = out.commit()) return fail_system(cmd, "cannot write " + o.out, e);
  return status::ok;
}

}  // namespace

extern const command command_make = {
    .name = cmd,
    .summary =
        "  make OUT [--frames N] [--pattern smooth|random|ramp] [--seed S] [--big-endian]\n"
        "                      write a valid blend input\n",
    .help = help_text,
    .options = options,
    .run = run,
};

}  // namespace gridrec
