// A page on a data pipe: a 16-byte start marker, the page data and a
// 16-byte end marker, in transfers of at most 32 KiB. The host keeps each
// page behind a bitmap header and colour table of 1064 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zerik::protocol {

constexpr uint32_t kMaxTransfer = 32768;

// Marker layout: four magic words, then the type word, page number byte,
// layer byte and dpi word, then one word the host ignores. All words are
// little-endian.
constexpr uint32_t kMarkerSize = 16;
constexpr uint16_t kMarkerMagic[4] = {0x1234, 0xEDCB, 0x5678, 0xA987};
constexpr std::size_t kMarkerTypeOffset = 8;
constexpr std::size_t kMarkerPageOffset = 10;
constexpr std::size_t kMarkerLayerOffset = 11;
constexpr std::size_t kMarkerDpiOffset = 12;
constexpr uint16_t kMarkerPageStart = 1;
constexpr uint16_t kMarkerPageEnd = 2;

// The page buffer: a 40-byte bitmap information header and a 256-entry grey
// colour table, then the page data.
constexpr uint32_t kBitmapInfoSize = 40;
constexpr uint32_t kPageHeaderSize = 1064;
constexpr std::size_t kImageSizeOffset = 20;  // the header's sixth 32-bit word

// Bytes per line of a page scanned at dpi (1728 for any resolution not listed).
constexpr uint32_t LineWidth(uint32_t dpi) {
    switch (dpi) {
        case 50:
            return 432;
        case 100:
            return 864;
        case 133:
            return 1152;
        case 150:
            return 1296;
        default:
            return 1728;
    }
}

}  // namespace zerik::protocol
