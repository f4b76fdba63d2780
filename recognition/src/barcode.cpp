#include "recognition/barcode.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "recognition/code128.h"

namespace recognition {
namespace {

using Wide = std::int64_t;

constexpr Wide kWeakestBarStart = 55;
constexpr Wide kBarFloor = 40;
constexpr Wide kMaxThresholdDepth = 15;
constexpr std::size_t kSpaceSearchMargin = 60;
constexpr Wide kNominalTenthsPerModule = 33;
constexpr Wide kWideGapModules = 8;
constexpr std::size_t kSymbolElements = 6;
constexpr Wide kSymbolModules = 11;
constexpr Wide kWidestElement = 4;

// Below the weakest bar by half its distance to the strongest space, within the depths
// the options allow.
Wide Threshold(std::span<const std::int32_t> s, const DecoderOptions& options) {
    const std::size_t count = s.size();
    const std::size_t searched =
        count > options.weakest_bar_tail_skipped ? count - options.weakest_bar_tail_skipped : 0;
    Wide weakest_bar = kWeakestBarStart;
    // The first and the last sample have no neighbour outside the run: never a local maximum.
    for (std::size_t i = 1; i < searched && i + 1 < count; ++i) {
        if (s[i] >= kBarFloor && s[i] >= s[i - 1] && s[i] >= s[i + 1] && s[i] < weakest_bar) {
            weakest_bar = s[i];
        }
    }
    Wide strongest_space = 0;
    for (std::size_t i = kSpaceSearchMargin; i + kSpaceSearchMargin < count; ++i) {
        if (s[i] < weakest_bar && s[i] <= s[i - 1] && s[i] <= s[i + 1] && s[i] > strongest_space) {
            strongest_space = s[i];
        }
    }
    Wide depth = std::min<Wide>((weakest_bar - strongest_space + 1) / 2, kMaxThresholdDepth);
    depth = std::max<Wide>(depth, options.min_threshold_depth);
    return weakest_bar - depth;
}

// Crossing of the threshold between samples i-1 and i, in tenths of a sample.
Wide EdgeAt(std::span<const std::int32_t> s, std::size_t i, Wide threshold) {
    const auto tenths = static_cast<Wide>(10 * i);
    if (i == 0 || s[i] == s[i - 1]) return tenths;
    return tenths - (s[i] - threshold) * 10 / (static_cast<Wide>(s[i]) - s[i - 1]);
}

// Crossings of the threshold, the first one into a bar, in tenths of a sample.
std::vector<Wide> FindEdges(std::span<const std::int32_t> s, Wide threshold) {
    enum class Side { BeforeFirstBar, InBar, InSpace };
    std::vector<Wide> edges;
    Side side = Side::BeforeFirstBar;
    for (std::size_t i = 0; i < s.size() && edges.size() < kMaxEdges; ++i) {
        if (side == Side::BeforeFirstBar) {
            if (s[i] >= threshold) {
                edges.push_back(EdgeAt(s, i, threshold));
                side = Side::InBar;
            }
        } else if (side == Side::InBar) {
            if (s[i] < threshold) {
                edges.push_back(EdgeAt(s, i, threshold));
                side = Side::InSpace;
            }
        } else if (s[i] > threshold) {
            edges.push_back(EdgeAt(s, i, threshold));
            side = Side::InBar;
        }
    }
    return edges;
}

// Element widths in modules (1..4) between the edges of the symbols, read from the start
// symbol on; none when the edges hold no whole symbol.
std::optional<std::vector<Wide>> ElementWidths(std::vector<Wide> edges) {
    const Wide last_edge = static_cast<Wide>(edges.size()) - 1;
    auto modules_between = [&](Wide i) {
        return (edges[i] - edges[i - 1] + 17) / kNominalTenthsPerModule;
    };
    // A wide gap after the first or before the last bar sets that bar apart from the code.
    Wide first = 0;
    Wide last = last_edge;
    if (last_edge - 1 >= 2 && modules_between(2) > kWideGapModules) first = 2;
    if (last - 1 >= 1 && modules_between(last - 1) > kWideGapModules) last -= 2;

    const Wide symbols = last > first ? (last - first) / static_cast<Wide>(kSymbolElements) : 0;
    if (symbols == 0) return std::nullopt;
    const Wide unit = (edges[first + static_cast<Wide>(kSymbolElements) * symbols] - edges[first]) /
                      (kSymbolModules * symbols);

    // Thin elements are widened at both edges at the cost of their neighbours.
    for (Wide i = first + 1; i <= last; ++i) {
        const Wide width = edges[i] - edges[i - 1];
        if (width < unit * 3 / 4) {
            const Wide widening = (unit - width) / 2;
            edges[i] += widening;
            edges[i - 1] -= widening;
        }
    }

    const auto count = static_cast<std::size_t>(last - first);
    std::vector<Wide> widths(count);
    for (std::size_t j = 0; j < count; ++j) {
        const auto at = static_cast<std::size_t>(first) + j;
        widths[j] = edges[at + 1] - edges[at];
    }
    // Read from the stop end: the stop's fourth element is narrower than any start's.
    if (widths[3] < widths[count - 4]) std::reverse(widths.begin(), widths.end());

    // Each group of six elements is normalised to eleven modules. A group whose module
    // width comes out as 0 cannot be read: its elements become 1, which no symbol has.
    for (std::size_t i = 0; i + 1 < count; i += kSymbolElements) {
        const std::size_t group_end = std::min(i + kSymbolElements, count);
        Wide sum = 0;
        for (std::size_t k = i; k < group_end; ++k) sum += widths[k];
        const Wide module = (sum + unit / 2) / kSymbolModules;
        for (std::size_t k = i; k < group_end; ++k) {
            widths[k] = module > 0
                            ? std::clamp<Wide>((widths[k] + module / 2) / module, 1, kWidestElement)
                            : 1;
        }
    }
    return widths;
}

// Symbol values of the whole groups of six widths; the last group holds the stop's final
// bar and is left out. None when a group matches no symbol.
std::optional<std::vector<int>> ReadSymbols(const std::vector<Wide>& widths) {
    const std::size_t groups = (widths.size() + kSymbolElements - 1) / kSymbolElements;
    std::vector<int> values(groups - 1);
    for (std::size_t g = 0; g < values.size(); ++g) {
        Code128Widths group{};
        for (std::size_t k = 0; k < group.size(); ++k) {
            group[k] = static_cast<std::uint8_t>(widths[kSymbolElements * g + k]);
        }
        values[g] = Code128Value(Code128Pack(group));
        if (values[g] < 0) return std::nullopt;
    }
    return values;
}

// Checks the start, the stop and the check symbol and turns the data symbols into text.
BarcodeReading SymbolsToText(const std::vector<int>& values) {
    BarcodeReading reading;
    if (values.empty() || values[0] < kCode128StartA || values[0] > kCode128StartC) {
        reading.status = BarcodeStatus::NoStart;
        return reading;
    }
    const std::size_t last = values.size() - 1;
    if (values[last] != kCode128Stop) {
        reading.status = BarcodeStatus::NoStop;
        return reading;
    }

    int sum = values[0];
    for (std::size_t j = 1; j + 2 <= last; ++j) sum += static_cast<int>(j) * values[j];
    reading.status = sum % kCode128CheckModulus != values[last - 1] ? BarcodeStatus::CheckMismatch
                                                                    : BarcodeStatus::Decoded;

    CodeSet set = static_cast<CodeSet>(values[0] - kCode128StartA);
    for (std::size_t j = 1; j + 2 <= last; ++j) {
        const int symbol = values[j];
        if (set == CodeSet::C) {
            if (symbol == kCode128Fnc1) continue;
            if (symbol >= kCode128CodeB) {
                set = CodeSet::B;
            } else {
                reading.text.push_back(static_cast<char>('0' + symbol / 10));
                reading.text.push_back(static_cast<char>('0' + symbol % 10));
            }
        } else if (symbol == kCode128CodeC) {
            set = CodeSet::C;
        } else {
            reading.text.push_back(static_cast<char>(symbol + 32));
        }
    }
    return reading;
}

}  // namespace

BarcodeReading DecodeCode128(std::span<const std::int32_t> samples, const DecoderOptions& options) {
    const auto s = samples.first(std::min(samples.size(), kMaxDecodeSamples));
    const std::optional<std::vector<Wide>> widths =
        ElementWidths(FindEdges(s, Threshold(s, options)));
    if (!widths) return {BarcodeStatus::NoSymbols, {}};
    const std::optional<std::vector<int>> values = ReadSymbols(*widths);
    if (!values) return {BarcodeStatus::UnknownPattern, {}};
    return SymbolsToText(*values);
}

}  // namespace recognition
