// The controller's record of the command pipe: the recent packets the host
// wrote, in order, and how many of each command code it has seen since
// power-up. Safe to use from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace zerik::sim {

class CommandLog {
  public:
    // A long-running scanner keeps only the recent packets; the counts stay whole.
    static constexpr std::size_t kHistory = 200000;

    void Record(std::span<const uint8_t> packet);

    // The packets held, oldest first.
    std::vector<std::vector<uint8_t>> Packets() const;
    // How many packets with this command code the host wrote.
    int Count(uint8_t code) const;
    // The payload of the last packet with this command code; empty when none came.
    std::vector<uint8_t> LastPayload(uint8_t code) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> packets_;
    std::array<int, 256> counts_{};
    std::array<std::vector<uint8_t>, 256> last_payloads_;
};

}  // namespace zerik::sim
