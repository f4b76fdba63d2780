/*
 * Finds the first page marker, four 16-bit magic words stored little-endian, in a range of words,
 * and can copy the words before it in the same pass. FindMarker and CopyUntilMarker return `to`
 * for an empty range; otherwise they pick the AVX2 variant or the 16-byte baseline at run time.
 * Each variant is ScanWords built with one vector width and one copy flag. ScanWords screens whole
 * blocks for the first magic word only, and FindMarkerWordByWord then confirms a candidate with
 * IsMarkerAt.
 */
#include "marker_scan.h"

#include <cstring>

#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/page.h"

namespace zerik {
namespace {

// Returns `to` when no marker starts in [from, to). A marker starting at to-1 is still checked,
// and IsMarkerAt then reads three words past `to`.
uint32_t FindMarkerWordByWord(const uint8_t* bytes, uint32_t from, uint32_t to) {
    for (uint32_t p = from; p < to; ++p) {
        if (IsMarkerAt(bytes + 2 * p)) return p;
    }
    return to;
}

// Sixteen 16-bit words as one vector value in the widest variant, eight in
// the baseline one; the comparisons are compiled to the vector instructions
// of the function the scan is inlined into.
using WideLanes = uint16_t __attribute__((vector_size(32)));
using NarrowLanes = uint16_t __attribute__((vector_size(16)));

// The scan over [from, to) shared by both variants. Blocks of four vectors
// that hold no first magic word are passed over with four comparisons; a
// block that holds one is searched word by word. When `kCopy`, every word
// before the marker found goes to `target` on the way, stored from the same
// vector values the comparison loaded.
template <class Lanes, bool kCopy>
__attribute__((always_inline)) inline uint32_t ScanWords(uint8_t* target, const uint8_t* bytes,
                                                         uint32_t from, uint32_t to) {
    // A block is 32 words with 16-byte lanes and 64 words with 32-byte lanes.
    constexpr uint32_t kLanesPerBlock = 4;
    constexpr uint32_t kBlockBytes = kLanesPerBlock * sizeof(Lanes);
    constexpr uint32_t kBlockWords = kBlockBytes / 2;
    // StoreLe16 gives each lane the same byte layout that memcpy brings in from the stream, so
    // lanes compare equal on any host byte order.
    Lanes first_magic;
    for (uint32_t i = 0; i < sizeof(Lanes) / 2; ++i) {
        StoreLe16(reinterpret_cast<uint8_t*>(&first_magic) + 2 * i, protocol::kMarkerMagic[0]);
    }
    uint32_t p = from;
    // Works on whole blocks only. For example, with narrow lanes, from=0 and to=100 screens the
    // blocks at 0, 32 and 64, and words 96 to 99 are left for the tail.
    while (to - p >= kBlockWords) {
        const uint8_t* block = bytes + 2 * p;
        Lanes lanes[kLanesPerBlock];
        std::memcpy(&lanes[0], block, sizeof(Lanes));
        std::memcpy(&lanes[1], block + sizeof(Lanes), sizeof(Lanes));
        std::memcpy(&lanes[2], block + 2 * sizeof(Lanes), sizeof(Lanes));
        std::memcpy(&lanes[3], block + 3 * sizeof(Lanes), sizeof(Lanes));
        // A lane is all ones where it equals the first magic word, and the four results are ORed
        // into one mask.
        const auto hits = (lanes[0] == first_magic) | (lanes[1] == first_magic) |
                          (lanes[2] == first_magic) | (lanes[3] == first_magic);
        uint64_t hit_words[sizeof(Lanes) / 8];
        std::memcpy(hit_words, &hits, sizeof hit_words);
        // The mask is folded into one integer so that a single test decides whether the block
        // needs a word-by-word search.
        uint64_t any = 0;
        for (uint64_t word : hit_words) any |= word;
        if (any != 0) {
            // A hit on the first word alone may not be a whole marker. In that case the block is
            // copied and the scan goes on.
            const uint32_t marker = FindMarkerWordByWord(bytes, p, p + kBlockWords);
            if (marker != p + kBlockWords) {
                // Only the words before the marker are written, so target ends at the marker.
                if (kCopy) std::memcpy(target + 2 * (p - from), block, 2 * (marker - p));
                return marker;
            }
        }
        if (kCopy) {
            uint8_t* out = target + 2 * (p - from);
            std::memcpy(out, &lanes[0], sizeof(Lanes));
            std::memcpy(out + sizeof(Lanes), &lanes[1], sizeof(Lanes));
            std::memcpy(out + 2 * sizeof(Lanes), &lanes[2], sizeof(Lanes));
            std::memcpy(out + 3 * sizeof(Lanes), &lanes[3], sizeof(Lanes));
        }
        p += kBlockWords;
    }
    // The last words, fewer than a block, are checked one at a time. When no marker is found,
    // marker equals to and all of them are copied.
    const uint32_t marker = FindMarkerWordByWord(bytes, p, to);
    if (kCopy) std::memcpy(target + 2 * (p - from), bytes + 2 * p, 2 * (marker - p));
    return marker;
}

uint32_t FindMarkerBaseline(const uint8_t* bytes, uint32_t from, uint32_t to) {
    return ScanWords<NarrowLanes, false>(nullptr, bytes, from, to);
}

uint32_t CopyUntilMarkerBaseline(uint8_t* target, const uint8_t* bytes, uint32_t from,
                                 uint32_t to) {
    return ScanWords<NarrowLanes, true>(target, bytes, from, to);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZERIK_MARKER_SCAN_AVX2 1

// The function-local static runs the detection once, on the first call, and every later call
// reuses the answer.
bool ProcessorHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The target attribute lets ScanWords inline here with AVX2 vector instructions, while the rest of
// the file keeps the baseline instructions.
__attribute__((target("avx2"))) uint32_t FindMarkerAvx2(const uint8_t* bytes, uint32_t from,
                                                        uint32_t to) {
    return ScanWords<WideLanes, false>(nullptr, bytes, from, to);
}

__attribute__((target("avx2"))) uint32_t CopyUntilMarkerAvx2(uint8_t* target, const uint8_t* bytes,
                                                             uint32_t from, uint32_t to) {
    return ScanWords<WideLanes, true>(target, bytes, from, to);
}
#endif

}  // namespace

// Compares the four words in order and stops at the first mismatch, reading at most eight bytes.
bool IsMarkerAt(const uint8_t* word) {
    for (uint32_t i = 0; i < 4; ++i) {
        if (LoadLe16(word + 2 * i) != protocol::kMarkerMagic[i]) return false;
    }
    return true;
}

uint32_t FindMarker(const uint8_t* bytes, uint32_t from, uint32_t to,
                    ScanInstructions instructions) {
    // Also covers from > to, which returns to without reading the buffer.
    if (from >= to) return to;
#if defined(ZERIK_MARKER_SCAN_AVX2)
    // Falls back to the baseline when the processor lacks AVX2 or the build is not x86-64.
    if (instructions == ScanInstructions::Widest && ProcessorHasAvx2())
        return FindMarkerAvx2(bytes, from, to);
#else
    (void)instructions;
#endif
    return FindMarkerBaseline(bytes, from, to);
}

// On return, target holds 2 × (result − from) bytes.
uint32_t CopyUntilMarker(uint8_t* target, const uint8_t* bytes, uint32_t from, uint32_t to,
                         ScanInstructions instructions) {
    if (from >= to) return to;
#if defined(ZERIK_MARKER_SCAN_AVX2)
    if (instructions == ScanInstructions::Widest && ProcessorHasAvx2())
        return CopyUntilMarkerAvx2(target, bytes, from, to);
#else
    (void)instructions;
#endif
    return CopyUntilMarkerBaseline(target, bytes, from, to);
}

}  // namespace zerik
