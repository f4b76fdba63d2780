/*
 * Splits a raw page file into fixed-size lines and joins them back, reads and writes the shading
 * table (a header, then little-endian 16-bit entries), and corrects a line's pixels with that
 * table. LineShading turns each entry once into a per-position offset (four times the high byte)
 * and gain (the low byte). Apply then corrects every byte from kFirstPixel to the line's end in
 * 16-pixel blocks and leaves the line header alone. The arithmetic is 16-bit and wraps, clamps to
 * 254 and keeps the low byte; the AVX2, SSE2 and portable versions follow the same steps, and AVX2
 * is used only when it is asked for and the processor reports it.
 */
#include "recognition/raw_page.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RECOGNITION_SHADING_AVX2 1
#endif

#include "zerik/protocol/byte_order.h"

namespace recognition {

std::vector<RawLine> SplitRawLines(std::span<const std::uint8_t> file_bytes) {
    // Whole lines only: a trailing part shorter than kRawLineBytes is dropped, and an empty span
    // gives no lines.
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

// Precondition: line_start holds at least seven bytes; only the low bit of byte 6 counts, so the
// result is 0 or 1.
int SamplingParity(std::span<const std::uint8_t> line_start) {
    return line_start[6] & 1;
}

ShadingTable ParseShadingTable(std::span<const std::uint8_t> file_bytes) {
    ShadingTable table;
    // A file no longer than its header yields a default-constructed table.
    if (file_bytes.size() <= kShadingHeaderBytes) return table;
    const auto body = file_bytes.subspan(kShadingHeaderBytes);
    // Entries are read as far as both the file and the table allow: a trailing odd byte is
    // ignored, and entries past the end of the file keep their default values.
    const std::size_t complete = std::min(body.size() / 2, table.entries.size());
    for (std::size_t i = 0; i < complete; ++i) table.entries[i] = zerik::LoadLe16(body, 2 * i);
    return table;
}

std::vector<std::uint8_t> SerializeShadingTable(const ShadingTable& table) {
    // The header is written as zeros, so a parsed file's own header bytes do not survive a round
    // trip.
    std::vector<std::uint8_t> bytes(kShadingHeaderBytes + 2 * table.entries.size(), 0);
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        zerik::StoreLe16(bytes, kShadingHeaderBytes + 2 * i, table.entries[i]);
    }
    return bytes;
}

// Traced through Apply's arithmetic: 4 * 200 + 2 = 802, times gain 64 is 51328, which as a signed
// 16-bit value is -14208; shifted right by 6 that is -222, below the clamp of 254, and its low
// byte is 34.
static_assert(ShadePixel(200, ShadingEntry(0, 64)) == 34, "the product wraps at 16 bits");

namespace {

constexpr std::size_t kShadingBlock = 16;
// Every loop below walks the pixel area in whole 16-byte blocks, so no step reads or writes past
// the end of the line.
static_assert((kRawLineBytes - kFirstPixel) % kShadingBlock == 0);

#if defined(RECOGNITION_SHADING_AVX2)
bool ProcessorHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The SSE2 correction below on 16 pixels at once, widened to 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i CorrectSixteen(const std::uint8_t* pixels,
                                                              const std::uint16_t* offset,
                                                              const std::uint16_t* gain) {
    // Zero-extends 16 pixel bytes to 16-bit lanes; offset and gain each supply 16 consecutive
    // 16-bit values.
    const __m256i wide =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
    const __m256i a = _mm256_add_epi16(_mm256_slli_epi16(wide, 2), _mm256_set1_epi16(2));
    const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset));
    const __m256i gains = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gain));
    const __m256i product = _mm256_mullo_epi16(_mm256_subs_epu16(a, offsets), gains);
    // The mask keeps the wrapped low byte of negative results, as in the 34 example above; without
    // it the saturating pack would turn them into 0.
    return _mm256_and_si256(_mm256_min_epi16(_mm256_srai_epi16(product, 6), _mm256_set1_epi16(254)),
                            _mm256_set1_epi16(0xFF));
}

// Packing to bytes works within each 128-bit half: the four quarters are put back in order.
__attribute__((target("avx2"))) inline __m256i PackInOrder(__m256i low, __m256i high) {
    // The pack leaves the quarters as low 0-7, high 0-7, low 8-15, high 8-15; 0xD8 reorders them
    // as quarters 0, 2, 1, 3.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
}

// 32 pixels a step; the line's pixels are not a multiple of 32, the last 16 take a half step.
__attribute__((target("avx2"))) void ApplyShadingAvx2(const std::uint16_t* offset,
                                                      const std::uint16_t* gain,
                                                      std::uint8_t* line) {
    std::size_t x = kFirstPixel;
    for (; x + 32 <= kRawLineBytes; x += 32) {
        const __m256i low = CorrectSixteen(line + x, offset + x, gain + x);
        const __m256i high = CorrectSixteen(line + x + 16, offset + x + 16, gain + x + 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + x), PackInOrder(low, high));
    }
    // Because of the block assertion this tail runs at most once; packing the result with itself
    // and keeping the lower 128 bits gives its 16 bytes in order.
    for (; x < kRawLineBytes; x += 16) {
        const __m256i pixels = CorrectSixteen(line + x, offset + x, gain + x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + x),
                         _mm256_castsi256_si128(PackInOrder(pixels, pixels)));
    }
}
#endif

}  // namespace

LineShading::LineShading(const ShadingTable& table, ShadingInstructions instructions) {
    for (std::size_t x = 0; x < kRawLineBytes; ++x) {
        // Offsets lie in 0..1020 and gains in 0..255; the header positions get values too, but
        // Apply never reads them.
        offset_[x] = static_cast<std::uint16_t>(4 * (table.entries[x] >> 8));
        gain_[x] = static_cast<std::uint16_t>(table.entries[x] & 0xFF);
    }
#if defined(RECOGNITION_SHADING_AVX2)
    // Asking for Widest on a processor without AVX2 falls back to the SSE2 path.
    wide_ = instructions == ShadingInstructions::Widest && ProcessorHasAvx2();
#else
    (void)instructions;
#endif
}

// ShadePixel in 16-bit lanes, the width the device computes in: 4 * pixel + 2 and 4 * offset
// lie within 0..1022, so the difference clamped at 0 is an unsigned saturating subtraction,
// and the product wraps in 16 bits exactly as ShadePixel's does before the arithmetic shift.
#if defined(__SSE2__)
void LineShading::Apply(RawLine& line) const {
#if defined(RECOGNITION_SHADING_AVX2)
    if (wide_) {
        ApplyShadingAvx2(offset_.data(), gain_.data(), line.data());
        return;
    }
#endif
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
        // Each block is corrected in two halves of 8 pixels; the upper half reads offset and gain
        // from x + 8.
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
            // Same steps as the vector paths: the difference is clamped at 0 like the saturating
            // subtraction, the product is cut to 16 bits and read as signed, and the cast to a
            // byte keeps the low byte.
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

void ApplyShading(const ShadingTable& table, RawLine& line, ShadingInstructions instructions) {
    // The offset and gain tables are rebuilt on every call; for many lines, one LineShading can be
    // reused.
    LineShading(table, instructions).Apply(line);
}

}  // namespace recognition
