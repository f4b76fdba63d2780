/*
 * Encodes text as Code 128 symbol values, turns symbols into bar and space widths, and maps a
 * packed width pattern back to its symbol value. One constant table of six element widths per
 * symbol value serves all three tasks. It is expanded to widths on demand and, at compile time,
 * inverted into a 4096-slot lookup keyed by Code128Pack. Encoding picks code sets greedily as it
 * walks the text, then appends the modulo check symbol and the stop symbol. Code128Modules
 * flattens such a symbol list into module widths, with the stop's extra bar.
 */
#include "recognition/code128.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace recognition {
namespace {

// Element widths of symbol values 0..106, bar first.
constexpr std::string_view kPatterns[kCode128SymbolCount] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "233111",
};

constexpr Code128Widths WidthsOf(std::string_view pattern) {
    Code128Widths widths{};
    for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = static_cast<std::uint8_t>(pattern[i] - '0');
    }
    return widths;
}

// Each slot holds the symbol value whose widths pack to that index, or -1 for keys that no symbol
// packs to.
struct PackedTable {
    std::array<std::int8_t, 4096> value_of{};

    constexpr PackedTable() {
        for (auto& v : value_of) v = -1;
        for (int value = 0; value < kCode128SymbolCount; ++value) {
            value_of[Code128Pack(WidthsOf(kPatterns[value]))] = static_cast<std::int8_t>(value);
        }
    }
};

constexpr PackedTable kPackedTable;

// These pin the packing of two patterns, so a change to Code128Pack stops the build instead of
// quietly changing the lookup.
static_assert(Code128Pack(WidthsOf(kPatterns[0])) == 1109);
static_assert(Code128Pack(WidthsOf(kPatterns[kCode128Stop])) == 1664);

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::size_t DigitRun(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && IsDigit(text[end])) ++end;
    return end - from;
}

}  // namespace

Code128Widths Code128WidthsOf(int value) {
    // An out-of-range value gives six zero widths.
    if (value < 0 || value >= kCode128SymbolCount) return {};
    return WidthsOf(kPatterns[value]);
}

int Code128Value(std::uint16_t packed) {
    // Keys outside the table and keys of no known pattern both give -1.
    return packed < kPackedTable.value_of.size() ? kPackedTable.value_of[packed] : -1;
}

std::vector<int> Code128Symbols(std::string_view text, CodeSet start) {
    static constexpr int kStart[] = {kCode128StartA, kCode128StartB, kCode128StartC};
    std::vector<int> symbols{kStart[static_cast<int>(start)]};
    CodeSet set = start;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In set C each symbol carries two digits, so 4 and 7 give 47. Anything else switches to B
        // without consuming the character.
        if (set == CodeSet::C) {
            if (i + 1 < text.size() && IsDigit(text[i]) && IsDigit(text[i + 1])) {
                symbols.push_back((text[i] - '0') * 10 + (text[i + 1] - '0'));
                i += 2;
            } else {
                symbols.push_back(kCode128CodeB);
                set = CodeSet::B;
            }
            continue;
        }
        const std::size_t digits = DigitRun(text, i);
        // Switching to C is done only for an even run of at least four digits. An odd run emits
        // one digit in the current set first, so 12345 in B gives 1, Code C, 23, 45.
        if (digits >= 4 && digits % 2 == 0) {
            symbols.push_back(kCode128CodeC);
            set = CodeSet::C;
            continue;
        }
        // Set A takes codes 32..95 and set B codes 32..127, each stored as the code minus 32.
        // Control characters are rejected in both sets.
        const unsigned char highest = set == CodeSet::A ? 95 : 127;
        if (c < 32 || c > highest) throw std::invalid_argument("character not in the code set");
        symbols.push_back(c - 32);
        ++i;
    }
    // The check value is the start symbol plus each later symbol times its position, switch
    // symbols included, taken modulo kCode128CheckModulus.
    int sum = symbols[0];
    for (std::size_t j = 1; j < symbols.size(); ++j) sum += static_cast<int>(j) * symbols[j];
    symbols.push_back(sum % kCode128CheckModulus);
    symbols.push_back(kCode128Stop);
    return symbols;
}

std::vector<int> Code128Modules(std::span<const int> symbols) {
    std::vector<int> modules;
    for (int value : symbols) {
        for (std::uint8_t w : Code128WidthsOf(value)) modules.push_back(w);
        // The stop symbol gets one extra bar after its six elements.
        if (value == kCode128Stop) modules.push_back(kCode128StopFinalBar);
    }
    return modules;
}

}  // namespace recognition
