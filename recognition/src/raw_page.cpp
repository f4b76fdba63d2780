#include "recognition/raw_page.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        offset_[x] = static_cast<std::uint16_t>(4 * (table.entries[x] >> 8));
        gain_[x] = static_cast<std::uint16_t>(table.entries[x] & 0xFF);
    }
}

// ShadePixel in 16-bit lanes, the width the device computes in: 4 * pixel + 2 and 4 * offset
// lie within 0..1022, so the difference clamped at 0 is an unsigned saturating subtraction,
// and the product wraps in 16 bits exactly as ShadePixel's does before the arithmetic shift.
#if defined(__SSE2__)
void LineShading::Apply(RawLine& line) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    const __m128i clamp = _mm_set1_epi16(254);
    const __m128i low_byte = _mm_set1_epi16(0xFF);
    // One half of a block: 8 pixels widened to 16 bits and corrected; the low byte is kept.
    const auto correct = [&](__m128i pixels, std::size_t x) {
        const __m128i a = _mm_add_epi16(_mm_slli_epi16(pixels, 2), two);
        const __m128i offset = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&offset_[x]));
        const __m128i gain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&gain_[x]));
        const __m128i product = _mm_mullo_epi16(_mm_subs_epu16(a, offset), gain);
        return _mm_and_si128(_mm_min_epi16(_mm_srai_epi16(product, 6), clamp), low_byte);
    };
    for (std::size_t x = kFirstPixel; x < kRawLineBytes; x += kShadingBlock) {
        auto* block = reinterpret_cast<__m128i*>(&line[x]);
        const __m128i pixels = _mm_loadu_si128(block);
        const __m128i low = correct(_mm_unpacklo_epi8(pixels, zero), x);
        const __m128i high = correct(_mm_unpackhi_epi8(pixels, zero), x + kShadingBlock / 2);
        _mm_storeu_si128(block, _mm_packus_epi16(low, high));
    }
}
#else
// Each block is copied to locals, which the tables cannot alias, so that the compiler can
// correct it with vector instructions without an overlap check.
void LineShading::Apply(RawLine& line) const {
    for (std::size_t x = kFirstPixel; x < kRawLineBytes; x += kShadingBlock) {
        std::array<std::uint8_t, kShadingBlock> pixels;
        std::copy_n(line.begin() + x, kShadingBlock, pixels.begin());
        for (std::size_t i = 0; i < kShadingBlock; ++i) {
            const auto a = static_cast<std::uint16_t>(4 * pixels[i] + 2);
            const auto d = static_cast<std::uint16_t>(a > offset_[x + i] ? a - offset_[x + i] : 0);
            const auto product =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(d * gain_[x + i]));
            const auto r = static_cast<std::int16_t>(product >> 6);
            pixels[i] = static_cast<std::uint8_t>(std::min<std::int16_t>(r, 254));
        }
        std::copy_n(pixels.begin(), kShadingBlock, line.begin() + x);
    }
}
#endif

void ApplyShading(const ShadingTable& table, RawLine& line) {
    LineShading(table).Apply(line);
}

}  // namespace recognition
