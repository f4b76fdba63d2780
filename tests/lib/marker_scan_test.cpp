// The marker scan in both its vector variants, held to a word-by-word search.
#include "marker_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/page.h"

namespace zerik::test {
namespace {

constexpr uint8_t kFill = 0x55;
constexpr uint8_t kGuard = 0xEE;

uint32_t FindWordByWord(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to) {
    for (uint32_t p = from; p < to; ++p) {
        if (IsMarkerAt(bytes.data() + 2 * p)) return p;
    }
    return to;
}

// The first `count` magic words of a marker at word `at`.
void PutMagic(std::vector<uint8_t>* bytes, uint32_t at, uint32_t count = 4) {
    for (uint32_t i = 0; i < count; ++i) {
        StoreLe16(bytes->data() + 2 * (at + i), protocol::kMarkerMagic[i]);
    }
}

class MarkerScan : public ::testing::TestWithParam<ScanInstructions> {
  protected:
    // Checks FindMarker and CopyUntilMarker on [from, to) against the
    // word-by-word search: the same position, exactly the words before it
    // copied, nothing written past them.
    void ExpectScan(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to) {
        const uint32_t expected = FindWordByWord(bytes, from, to);
        EXPECT_EQ(FindMarker(bytes.data(), from, to, GetParam()), expected)
            << "from " << from << " to " << to;
        std::vector<uint8_t> target(2 * (to - from) + 64, kGuard);
        ASSERT_EQ(CopyUntilMarker(target.data(), bytes.data(), from, to, GetParam()), expected)
            << "from " << from << " to " << to;
        const std::size_t copied = 2 * (expected - from);
        EXPECT_TRUE(std::equal(target.begin(), target.begin() + copied, bytes.begin() + 2 * from))
            << "from " << from << " to " << to;
        for (std::size_t i = copied; i < target.size(); ++i) {
            ASSERT_EQ(target[i], kGuard) << "byte " << i << " written, from " << from;
        }
    }
};

// A marker at every word of a buffer longer than several vector blocks, seen
// from starts on and off the block boundaries.
TEST_P(MarkerScan, FindsAMarkerAtEveryWord) {
    constexpr uint32_t kWords = 300;
    for (uint32_t at = 0; at < kWords; ++at) {
        std::vector<uint8_t> bytes(2 * (kWords + 8), kFill);
        PutMagic(&bytes, at);
        for (uint32_t from : {0u, 1u, 31u, 33u, 64u, 65u}) ExpectScan(bytes, from, kWords);
    }
}

TEST_P(MarkerScan, EndsAtTheEndGivenAndPassesMarkersBeforeTheStart) {
    std::vector<uint8_t> bytes(2 * 208, kFill);
    PutMagic(&bytes, 10);
    PutMagic(&bytes, 150);
    EXPECT_EQ(FindMarker(bytes.data(), 11, 150, GetParam()), 150u);
    EXPECT_EQ(FindMarker(bytes.data(), 11, 151, GetParam()), 150u);
    EXPECT_EQ(FindMarker(bytes.data(), 10, 200, GetParam()), 10u);
    EXPECT_EQ(FindMarker(bytes.data(), 150, 150, GetParam()), 150u);
    ExpectScan(bytes, 11, 150);
    ExpectScan(bytes, 11, 200);
}

// First magic words that begin no marker, in many blocks and at the very
// word before a real one; and the magic bytes off the word grid.
TEST_P(MarkerScan, PartialMarkersAndOddBytesAreData) {
    std::vector<uint8_t> bytes(2 * 520, kFill);
    for (uint32_t at = 0; at + 4 < 480; at += 37) PutMagic(&bytes, at, 1 + at % 3);
    std::vector<uint8_t> odd = bytes;
    PutMagic(&bytes, 499, 3);
    PutMagic(&bytes, 500);
    ExpectScan(bytes, 0, 512);
    EXPECT_EQ(FindMarker(bytes.data(), 0, 512, GetParam()), 500u);

    for (uint32_t i = 0; i < 4; ++i)
        StoreLe16(odd.data() + 2 * 300 + 1 + 2 * i, protocol::kMarkerMagic[i]);
    EXPECT_EQ(FindMarker(odd.data(), 0, 512, GetParam()), 512u);
    ExpectScan(odd, 0, 512);
}

// Random streams dense with magic words, scanned over random ranges.
TEST_P(MarkerScan, AgreesWithTheWordByWordSearchOnRandomStreams) {
    std::mt19937 random(16);
    for (int round = 0; round < 300; ++round) {
        const uint32_t words = 8 + random() % 1200;
        std::vector<uint8_t> bytes(2 * (words + 8));
        for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
        const uint32_t magic_runs = random() % 12;
        for (uint32_t i = 0; i < magic_runs; ++i)
            PutMagic(&bytes, random() % words, 1 + random() % 4);
        const uint32_t from = random() % words;
        const uint32_t to = from + random() % (words - from + 1);
        ExpectScan(bytes, from, to);
    }
}

INSTANTIATE_TEST_SUITE_P(Instructions, MarkerScan,
                         ::testing::Values(ScanInstructions::Widest, ScanInstructions::Baseline),
                         [](const ::testing::TestParamInfo<ScanInstructions>& param) {
                             return param.param == ScanInstructions::Widest ? "Widest" : "Baseline";
                         });

}  // namespace
}  // namespace zerik::test
