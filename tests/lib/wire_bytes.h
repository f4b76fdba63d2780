// Wire bytes the tests write out literally: a flash command packet, and the
// device's side of the pipe loop-back test. Literal on purpose: a test that took
// them from the protocol module would not catch a wrong constant there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zerik::test {

using Bytes = std::vector<uint8_t>;

// A flash command: code, 0, length of what follows, the address (little-endian),
// the byte count, then the data.
inline Bytes FlashPacket(uint8_t code, uint32_t address, const Bytes& data, uint8_t count) {
    Bytes packet(8 + data.size());
    packet[0] = code;
    packet[2] = static_cast<uint8_t>(5 + data.size());
    for (std::size_t i = 0; i < 4; ++i) packet[3 + i] = static_cast<uint8_t>(address >> (8 * i));
    packet[7] = count;
    std::copy(data.begin(), data.end(), packet.begin() + 8);
    return packet;
}

// The host's loop-back probe (three bytes: 0, n, 0), and the answer a scanner
// gives it: the bytes 0, 1, ..., 63 on the message pipe.
inline bool IsLoopBackProbe(std::span<const uint8_t> bytes) {
    return bytes.size() == 3 && bytes[0] == 0 && bytes[2] == 0;
}
inline Bytes LoopBackAnswer() {
    Bytes answer(64);
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
    return answer;
}

}  // namespace zerik::test
