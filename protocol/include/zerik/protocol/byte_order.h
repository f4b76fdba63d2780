// Little-endian field access, for the device's messages and pages and for
// every file layout the offline tools read and write. Fields are assembled
// byte by byte: never cast a struct onto a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zerik {

inline uint16_t LoadLe16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline void StoreLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLe32(uint8_t* at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t LoadLe16(std::span<const uint8_t> bytes, std::size_t offset) {
    return LoadLe16(bytes.subspan(offset, 2).data());
}

inline uint32_t LoadLe32(std::span<const uint8_t> bytes, std::size_t offset) {
    return LoadLe32(bytes.subspan(offset, 4).data());
}

inline void StoreLe16(std::span<uint8_t> bytes, std::size_t offset, uint16_t value) {
    StoreLe16(bytes.subspan(offset, 2).data(), value);
}

inline void StoreLe32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value) {
    StoreLe32(bytes.subspan(offset, 4).data(), value);
}

}  // namespace zerik
