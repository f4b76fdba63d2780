// Code 128: the symbol table the decoder reads with and the encoder writes with, and the
// encoder from text to symbols and module widths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace recognition {

inline constexpr int kCode128SymbolCount = 107;
inline constexpr int kCode128StartA = 103;
inline constexpr int kCode128StartB = 104;
inline constexpr int kCode128StartC = 105;
inline constexpr int kCode128Stop = 106;
inline constexpr int kCode128CodeC = 99;
inline constexpr int kCode128CodeB = 100;
inline constexpr int kCode128CodeA = 101;
inline constexpr int kCode128Fnc1 = 102;
// The check symbol is the weighted sum of the symbols before it modulo this.
inline constexpr int kCode128CheckModulus = 103;
// The stop symbol ends with a seventh element, a bar of this many modules.
inline constexpr int kCode128StopFinalBar = 2;

using Code128Widths = std::array<std::uint8_t, 6>;

// Widths in modules (bar, space, bar, space, bar, space) of symbol value 0..106.
Code128Widths Code128WidthsOf(int value);

// Six widths of 1..4 modules packed as width − 1 in two bits each, first element highest.
constexpr std::uint16_t Code128Pack(const Code128Widths& widths) {
    std::uint16_t packed = 0;
    for (std::uint8_t w : widths)
        packed = static_cast<std::uint16_t>((packed << 2) | ((w - 1) & 3));
    return packed;
}

// The symbol value whose packed pattern this is, or −1 when no symbol has it.
int Code128Value(std::uint16_t packed);

enum class CodeSet { A, B, C };

// Start symbol, data symbols, check symbol and stop. Set A takes characters 32..95, set B
// 32..127, set C digit pairs. Set C switches to B (symbol 100) for anything that is not a
// digit pair; sets A and B switch to C (symbol 99) before a run of four or more digits of
// even length. Throws std::invalid_argument for a character the start set cannot carry.
std::vector<int> Code128Symbols(std::string_view text, CodeSet start);

// Element widths in modules, bar first: six per symbol, seven for the stop.
std::vector<int> Code128Modules(std::span<const int> symbols);

}  // namespace recognition
