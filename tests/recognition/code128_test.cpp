/*
 * Checks the Code 128 width table through its pack and value lookups, and the encoder's start
 * symbol, set switches and check symbol. Every value's six widths must add up to 11 modules with
 * an even bar sum, and each packed code must be unique and map back to its value.
 */
#include "recognition/code128.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace recognition {
namespace {

TEST(Code128Table, EverySymbolIsElevenModulesWithEvenBarsAndUnique) {
    std::set<std::uint16_t> seen;
    for (int value = 0; value < kCode128SymbolCount; ++value) {
        const Code128Widths w = Code128WidthsOf(value);
        EXPECT_EQ(w[0] + w[1] + w[2] + w[3] + w[4] + w[5], 11) << value;
        EXPECT_EQ((w[0] + w[2] + w[4]) % 2, 0) << value;
        const std::uint16_t packed = Code128Pack(w);
        EXPECT_TRUE(seen.insert(packed).second) << value;
        EXPECT_EQ(Code128Value(packed), value);
    }
    EXPECT_EQ(Code128Pack(Code128WidthsOf(0)), 1109);
    EXPECT_EQ(Code128Pack(Code128WidthsOf(106)), 1664);
    EXPECT_EQ(Code128Value(0), -1) << "111111 is no symbol";
}

TEST(Code128Encoder, SymbolsWithSetSwitchesAndCheck) {
    EXPECT_EQ(Code128Symbols("1234", CodeSet::C), (std::vector<int>{105, 12, 34, 82, 106}));
    // 104 + 1*33 + 2*34 = 205; 205 mod 103 = 102.
    EXPECT_EQ(Code128Symbols("AB", CodeSet::B), (std::vector<int>{104, 33, 34, 102, 106}));
    // "12" stays in set C as the single value 12, then a switch to set B carries X, whose set B
    // value is its character code minus 32.
    const auto mixed = Code128Symbols("12X", CodeSet::C);
    EXPECT_EQ(mixed[1], 12);
    EXPECT_EQ(mixed[2], kCode128CodeB);
    EXPECT_EQ(mixed[3], 'X' - 32);
    const auto to_c = Code128Symbols("A123456", CodeSet::A);
    EXPECT_EQ(to_c[2], kCode128CodeC);
    EXPECT_EQ(to_c[3], 12);
    EXPECT_THROW(Code128Symbols("a", CodeSet::A), std::invalid_argument);
}

}  // namespace
}  // namespace recognition
