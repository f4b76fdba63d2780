#include "recognition/raw_page.h"

#include <algorithm>
#include <array>

#include "zerik/protocol/byte_order.h"

namespace recognition {

std::vector<RawLine> SplitRawLines(std::span<const std::uint8_t> file_bytes) {
    std::vector<RawLine> lines(file_bytes.size() / kRawLineBytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::copy_n(file_bytes.begin() + static_cast<std::ptrdiff_t>(i * kRawLineBytes),
                    kRawLineBytes, lines[i].begin());
    }
    return lines;
}

std::vector<std::uint8_t> JoinRawLines(std::span<const RawLine> lines) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(lines.size() * kRawLineBytes);
    for (const RawLine& line : lines) bytes.insert(bytes.end(), line.begin(), line.end());
    return bytes;
}

int SamplingParity(std::span<const std::uint8_t> line_start) {
    return line_start[6] & 1;
}

ShadingTable ParseShadingTable(std::span<const std::uint8_t> file_bytes) {
    ShadingTable table;
    if (file_bytes.size() <= kShadingHeaderBytes) return table;
    const auto body = file_bytes.subspan(kShadingHeaderBytes);
    const std::size_t complete = std::min(body.size() / 2, table.entries.size());
    for (std::size_t i = 0; i < complete; ++i) table.entries[i] = zerik::LoadLe16(body, 2 * i);
    return table;
}

std::vector<std::uint8_t> SerializeShadingTable(const ShadingTable& table) {
    std::vector<std::uint8_t> bytes(kShadingHeaderBytes + 2 * table.entries.size(), 0);
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        zerik::StoreLe16(bytes, kShadingHeaderBytes + 2 * i, table.entries[i]);
    }
    return bytes;
}

static_assert(ShadePixel(200, ShadingEntry(0, 64)) == 34, "the product wraps at 16 bits");

namespace {

// ShadePixel in 16-bit lanes, the width the device computes in, so that the
// compiler can correct a block of pixels per instruction: every step fits or
// wraps in 16 bits exactly as ShadePixel's int arithmetic does.
inline std::uint8_t ShadePixelIn16Bits(std::uint8_t pixel, std::uint16_t entry) {
    const auto a = static_cast<std::uint16_t>(4 * pixel + 2);
    const auto b = static_cast<std::uint16_t>(4 * (entry >> 8));
    const auto d = static_cast<std::uint16_t>(a > b ? a - b : 0);
    const auto product = static_cast<std::int16_t>(static_cast<std::uint16_t>(d * (entry & 0xFF)));
    const auto r = static_cast<std::int16_t>(product >> 6);
    return static_cast<std::uint8_t>(r > 254 ? 254 : r);
}

constexpr std::size_t kShadingBlock = 16;
static_assert((kRawLineBytes - kFirstPixel) % kShadingBlock == 0);

}  // namespace

void ApplyShading(const ShadingTable& table, RawLine& line) {
    // Blocks copied to locals: the pixels may not alias the table, so the
    // block needs no overlap check before it is corrected as a whole.
    for (std::size_t x = kFirstPixel; x < kRawLineBytes; x += kShadingBlock) {
        std::array<std::uint8_t, kShadingBlock> pixels;
        std::array<std::uint16_t, kShadingBlock> entries;
        std::copy_n(line.begin() + x, kShadingBlock, pixels.begin());
        std::copy_n(table.entries.begin() + x, kShadingBlock, entries.begin());
        for (std::size_t i = 0; i < kShadingBlock; ++i) {
            pixels[i] = ShadePixelIn16Bits(pixels[i], entries[i]);
        }
        std::copy_n(pixels.begin(), kShadingBlock, line.begin() + x);
    }
}

}  // namespace recognition
