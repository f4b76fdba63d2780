// The 5 x 7 font of a form's printed labels (digits, A-Z, blank, - . : /), for drawing
// them on the sheet and for writing on pictures of it.
#pragma once

#include <array>
#include <cstdint>

namespace zerik::forms {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// One row per byte, bit 4 the leftmost pixel.
using GlyphRows = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of a character; null for one the font lacks (a blank draws nothing either).
const GlyphRows* Glyph(char c);

inline bool GlyphPixel(const GlyphRows& glyph, int column, int row) {
    return (glyph[static_cast<std::size_t>(row)] & (0x10 >> column)) != 0;
}

}  // namespace zerik::forms
