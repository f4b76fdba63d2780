/*
 * Keeps a bounded history of command packets, a count for each command code and the payload last
 * sent with each code. Every method holds the mutex, and the readers return copies.
 */
#include "zerik_sim/command_log.h"

#include <algorithm>

namespace zerik::sim {

void CommandLog::Record(std::span<const uint8_t> packet) {
    if (packet.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the oldest half at once means the erase runs only every kHistory / 2 packets.
    if (packets_.size() >= kHistory) {
        packets_.erase(packets_.begin(), packets_.begin() + kHistory / 2);
    }
    packets_.emplace_back(packet.begin(), packet.end());
    const uint8_t code = packet[0];
    ++counts_[code];
    // A packet is: command code, a zero byte, payload length, payload.
    const std::span<const uint8_t> payload =
        packet.size() < 3 ? std::span<const uint8_t>()
                          : packet.subspan(3, std::min<std::size_t>(packet[2], packet.size() - 3));
    // A five-byte packet claiming 10 payload bytes stores 2; a packet under three bytes stores an
    // empty payload.
    last_payloads_[code].assign(payload.begin(), payload.end());
}

std::vector<std::vector<uint8_t>> CommandLog::Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

int CommandLog::Count(uint8_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[code];
}

std::vector<uint8_t> CommandLog::LastPayload(uint8_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_payloads_[code];
}

}  // namespace zerik::sim
