// Colours for pictures of a frame, and the glyphs of their legend.
#pragma once

#include <array>
#include <cstdint>

namespace gridrec {

struct rgb {
  std::uint8_t r, g, b;
};

// viridis: perceptually uniform, readable in grey and by most colour-blind viewers.
// Entry 0 is the lowest value, entry 255 the highest.
extern const std::array<rgb, 256> viridis;

// cividis: like viridis, but blue to yellow only, for viewers who tell red from green poorly.
extern const std::array<rgb, 256> cividis;

// Black to white in 256 even steps, for printing.
extern const std::array<rgb, 256> gray;

// A diverging map for signed differences, dark blue through near-white to dark red, after the
// ColorBrewer RdBu scheme. An odd number of entries, so that zero has its own middle entry.
inline constexpr int diverging_middle = 127;
extern const std::array<rgb, 2 * diverging_middle + 1> diverging;

// A 5 x 7 glyph for the printable ASCII characters of titles and labels: seven rows, bit 4 the
// leftmost pixel. nullptr for a character the font lacks (control characters, bytes of 0x80 up).
const std::uint8_t* glyph(char c) noexcept;

inline constexpr int glyph_width = 5;
inline constexpr int glyph_height = 7;

}  // namespace gridrec
