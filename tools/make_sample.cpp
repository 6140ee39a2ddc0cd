// make_sample: writes one input file for the blend job, N frames of 57 records of smooth
// synthetic 16-bit fields, each record framed by its length (600) before and after.
//
//   make_sample OUT [--frames N] [--seed S]      (defaults: 328 frames, seed 1)
//
// Different seeds give different fields; the same seed always gives the same file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

constexpr int rows_per_record = 25;
constexpr int columns = 12;
constexpr int records_per_frame = 57;
constexpr std::uint32_t payload_bytes = rows_per_record * columns * 2;  // 600
constexpr std::size_t record_bytes = 4 + payload_bytes + 4;

struct options {
  const char* out = nullptr;
  std::uint64_t frames = 328;
  std::uint64_t seed = 1;
};

int usage() {
  std::fputs("usage: make_sample OUT [--frames N] [--seed S]\n", stderr);
  return 2;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--frames" || arg == "--seed") && i + 1 < argc) {
      if (!parse_number(argv[++i], arg == "--frames" ? o.frames : o.seed)) return false;
    } else if (!arg.starts_with("--") && o.out == nullptr) {
      o.out = argv[i];
    } else {
      return false;
    }
  }
  return o.out != nullptr && o.frames <= 1000000;
}

// splitmix64: a small, well-mixed generator, so nearby seeds give unrelated fields.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

double uniform(std::uint64_t& state, double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(next_random(state) >> 11) * 0x1p-53;
}

// A sum of slowly varying waves over row, column and frame.
struct wave {
  double amplitude, per_row, per_column, per_frame, phase;
};

std::vector<wave> make_field(std::uint64_t seed) {
  std::uint64_t state = seed;
  std::vector<wave> waves;
  double amplitude = 14000.0;  // the amplitudes halve, so the sum stays below 28000
  for (int k = 0; k < 4; ++k, amplitude /= 2) {
    waves.push_back({uniform(state, 0.5, 1.0) * amplitude, uniform(state, 0.002, 0.03),
                     uniform(state, 0.05, 0.5), uniform(state, 0.01, 0.1),
                     uniform(state, 0.0, 6.283185307179586)});
  }
  return waves;
}

std::int16_t value_at(const std::vector<wave>& field, int row, int column, std::uint64_t frame) {
  double v = 0;
  for (const wave& w : field)
    v += w.amplitude * std::sin(w.per_row * row + w.per_column * column +
                                w.per_frame * static_cast<double>(frame) + w.phase);
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One frame, every record framed: length, 25 rows of 12 values (row by row), length.
void fill_frame(const std::vector<wave>& field, std::uint64_t frame, std::vector<unsigned char>& buf) {
  unsigned char* p = buf.data();
  for (int j = 0; j < records_per_frame; ++j) {
    put_le32(p, payload_bytes);
    p += 4;
    for (int r = 0; r < rows_per_record; ++r) {
      for (int c = 0; c < columns; ++c) {
        const auto v = static_cast<std::uint16_t>(value_at(field, j * rows_per_record + r, c, frame));
        *p++ = static_cast<unsigned char>(v & 0xff);
        *p++ = static_cast<unsigned char>(v >> 8);
      }
    }
    put_le32(p, payload_bytes);
    p += 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) return usage();

  const std::vector<wave> field = make_field(o.seed);
  std::vector<unsigned char> frame_bytes(records_per_frame * record_bytes);
  std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
  for (std::uint64_t f = 0; out && f < o.frames; ++f) {
    fill_frame(field, f, frame_bytes);
    out.write(reinterpret_cast<const char*>(frame_bytes.data()),
              static_cast<std::streamsize>(frame_bytes.size()));
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_sample: cannot write %s\n", o.out);
    return 1;
  }
  return 0;
}
