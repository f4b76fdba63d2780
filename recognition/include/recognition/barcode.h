// Code 128 decoding from a run of darkness samples taken straight across the bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace recognition {

// The numbers are the result codes the tools print and the result lines carry.
enum class BarcodeStatus {
    Decoded = 0,
    UnknownPattern = 1,  // a group of six elements matches no symbol
    NoStart = 2,
    NoStop = 3,
    CheckMismatch = 4,  // read, but the check symbol disagrees: the text is still given
    NoSymbols = 5,      // too few edges for one symbol
};

struct DecoderOptions {
    // The threshold lies this far at least below the weakest bar (at most 15 below, half the
    // range between the weakest bar and the strongest space).
    int min_threshold_depth = 0;
    // Samples at the end of the run left out of the weakest-bar search (a bar cut by the end
    // of the run reads weak).
    std::size_t weakest_bar_tail_skipped = 0;
};

// The sample store and the edge list of the decoder.
inline constexpr std::size_t kMaxDecodeSamples = 500;
inline constexpr std::size_t kMaxEdges = 100;

struct BarcodeReading {
    BarcodeStatus status = BarcodeStatus::NoSymbols;
    std::string text;  // set for Decoded and CheckMismatch only
};

constexpr int ResultCode(BarcodeStatus status) {
    return static_cast<int>(status);
}

// Samples beyond the first 500 are not looked at, and crossings after the 100th edge are
// not recorded. The samples before the first and after the last count as darker than any
// sample (an end sample is never the weakest bar), and an edge in the first sample lies at
// its start.
BarcodeReading DecodeCode128(std::span<const std::int32_t> samples, const DecoderOptions& options);

}  // namespace recognition
