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

// A diverging map for signed differences, dark blue through near-white to dark red, after the
// ColorBrewer RdBu scheme. An odd number of entries, so that zero has its own middle entry.
inline constexpr int diverging_middle = 127;
extern const std::array<rgb, 2 * diverging_middle + 1> diverging;

// A 5 x 7 glyph for the characters of a legend label ("0" to "9" and "-"): seven rows,
// bit 4 the leftmost pixel. nullptr for any other character.
const std::uint8_t* glyph(char c) noexcept;

inline constexpr int glyph_width = 5;
inline constexpr int glyph_height = 7;

}  // namespace gridrec
