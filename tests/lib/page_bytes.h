// A data pipe's stream in pieces, for the tests that drive the page assembly
// directly: markers and page data as the simulated scanner sends them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "zerik_sim/page_stream.h"

namespace zerik::test {

using Bytes = std::vector<uint8_t>;

// The page buffer's bitmap header and colour table, as the application sees them.
constexpr uint32_t kHeaderBytes = 1064;

inline Bytes Marker(uint16_t type, uint8_t page_no, uint8_t layer = 1, uint16_t dpi = 200) {
    const auto marker = sim::PageMarkerBytes(type, page_no, layer, dpi);
    return Bytes(marker.begin(), marker.end());
}

inline Bytes Data(uint32_t count, uint8_t page_no = 1) {
    Bytes data(count);
    for (uint32_t i = 0; i < count; ++i) data[i] = sim::PageDataByte(page_no, i);
    return data;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace zerik::test
