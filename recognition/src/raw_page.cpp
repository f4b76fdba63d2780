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

constexpr std::size_t kShadingBlock = 16;
static_assert((kRawLineBytes - kFirstPixel) % kShadingBlock == 0);

}  // namespace

LineShading::LineShading(const ShadingTable& table) {
    for (std::size_t x = 0; x < kRawLineBytes; ++x) {
        offset_[x] = static_cast<std::int16_t>(4 * (table.entries[x] >> 8) - 2);
        gain_[x] = static_cast<std::int16_t>(table.entries[x] & 0xFF);
    }
}

// ShadePixel in signed 16-bit lanes, the width the device computes in, so that the compiler
// corrects a block of pixels per instruction: 4 * pixel + 2 - 4 * offset lies within
// -1018..1022, clamping it at 0 is a mask of its sign, and the product wraps in 16 bits
// exactly as ShadePixel's does. Each block is copied to locals, which the tables cannot
// alias, so that it needs no overlap check.
void LineShading::Apply(RawLine& line) const {
    for (std::size_t x = kFirstPixel; x < kRawLineBytes; x += kShadingBlock) {
        std::array<std::uint8_t, kShadingBlock> pixels;
        std::copy_n(line.begin() + x, kShadingBlock, pixels.begin());
        for (std::size_t i = 0; i < kShadingBlock; ++i) {
            const auto difference = static_cast<std::int16_t>(4 * pixels[i] - offset_[x + i]);
            const auto d = static_cast<std::int16_t>(difference & ~(difference >> 15));
            const auto product =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(d * gain_[x + i]));
            const auto r = static_cast<std::int16_t>(product >> 6);
            pixels[i] = static_cast<std::uint8_t>(std::min<std::int16_t>(r, 254));
        }
        std::copy_n(pixels.begin(), kShadingBlock, line.begin() + x);
    }
}

void ApplyShading(const ShadingTable& table, RawLine& line) {
    LineShading(table).Apply(line);
}

}  // namespace recognition
