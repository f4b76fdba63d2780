// The decoder on arbitrary samples: the first byte picks the options (those of the sheet
// simulator, of a page's bar samples, of a run down a mark column) and the sample width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recognition/barcode.h"

using namespace recognition;

namespace {

constexpr DecoderOptions kOptions[] = {
    {},
    {.min_threshold_depth = 7},
    {.min_threshold_depth = 7, .weakest_bar_tail_skipped = 10},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int choice = data[0] % 3;
    const bool wide = (data[0] & 0x80) != 0;
    std::vector<std::int32_t> samples;
    if (wide) {
        for (std::size_t i = 1; i + 3 < size; i += 4) {
            samples.push_back(
                static_cast<std::int32_t>(static_cast<std::uint32_t>(data[i]) |
                                          (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                                          (static_cast<std::uint32_t>(data[i + 2]) << 16) |
                                          (static_cast<std::uint32_t>(data[i + 3]) << 24)));
        }
    } else {
        // Samples read down a mark column are signed bytes.
        for (std::size_t i = 1; i < size; ++i) {
            samples.push_back(choice == 2 ? static_cast<std::int8_t>(data[i]) : data[i]);
        }
    }
    const BarcodeReading reading = DecodeCode128(samples, kOptions[choice]);
    const int code = ResultCode(reading.status);
    if (code < 0 || code > 5) std::abort();
    if (reading.status != BarcodeStatus::Decoded &&
        reading.status != BarcodeStatus::CheckMismatch && !reading.text.empty()) {
        std::abort();
    }
    return 0;
}
