// Raw page files (lines as the device delivers them) and the shading table "red.tbl".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace recognition {

inline constexpr std::size_t kRawLineBytes = 1728;
// Bytes 0..15 of a raw line are the device's line header; pixels follow.
inline constexpr std::size_t kLineHeaderBytes = 16;
inline constexpr std::size_t kFirstPixel = kLineHeaderBytes;

using RawLine = std::array<std::uint8_t, kRawLineBytes>;

// The whole lines of a raw page file; a trailing incomplete line is dropped.
std::vector<RawLine> SplitRawLines(std::span<const std::uint8_t> file_bytes);
std::vector<std::uint8_t> JoinRawLines(std::span<const RawLine> lines);

// Bit 0 of header byte 6: the sampling parity a result-line reader assumes for the line.
int SamplingParity(std::span<const std::uint8_t> line_start);

inline constexpr std::size_t kShadingHeaderBytes = 32;

// One entry per line position: dark offset in bits 15..8, gain in 1/16 steps in bits 7..0.
struct ShadingTable {
    std::array<std::uint16_t, kRawLineBytes> entries{};
};

// Skips the 32-byte header; entries missing at the end of the file stay 0.
ShadingTable ParseShadingTable(std::span<const std::uint8_t> file_bytes);
// A zero header followed by all 1728 entries.
std::vector<std::uint8_t> SerializeShadingTable(const ShadingTable& table);

constexpr std::uint16_t ShadingEntry(std::uint8_t dark_offset, std::uint8_t gain) {
    return static_cast<std::uint16_t>((dark_offset << 8) | gain);
}

// The device's 16-bit correction: the product wraps to a signed 16-bit value before the
// shift, results above 254 are clamped to 254 and the low byte is kept. Inline: it runs for
// every pixel of every line.
constexpr std::uint8_t ShadePixel(std::uint8_t pixel, std::uint16_t entry) {
    const int gain = entry & 0xFF;
    const int dark_offset = entry >> 8;
    const int a = 4 * pixel + 2;
    const int b = 4 * dark_offset;
    const int d = a > b ? a - b : 0;
    const auto product = static_cast<std::int16_t>(d * gain);
    const int r = product >> 6;
    return static_cast<std::uint8_t>(r > 254 ? 254 : r);
}

// Which instructions the line correction runs on; both give the same pixels.
enum class ShadingInstructions {
    Widest,    // the widest vectors this processor offers (AVX2 where it has them)
    Baseline,  // what every processor of the build's target has (SSE2 on x86-64)
};

// A shading table in the form the correction computes with, made once for many lines: per
// position 4 * dark offset and the gain, as 16-bit values.
class LineShading {
  public:
    explicit LineShading(const ShadingTable& table,
                         ShadingInstructions instructions = ShadingInstructions::Widest);

    // Corrects pixels 16..1727 as ShadePixel does; the line header is left as it is.
    void Apply(RawLine& line) const;

  private:
    std::array<std::uint16_t, kRawLineBytes> offset_;
    std::array<std::uint16_t, kRawLineBytes> gain_;
    bool wide_ = false;
};

// Corrects pixels 16..1727 of one line; the line header is left as it is.
void ApplyShading(const ShadingTable& table, RawLine& line,
                  ShadingInstructions instructions = ShadingInstructions::Widest);

}  // namespace recognition
