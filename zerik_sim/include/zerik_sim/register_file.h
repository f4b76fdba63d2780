// The controller's register file as the host sees it: 64 K byte registers.
// Safe to use from several threads: the controller writes while the scan
// side and the console read.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace zerik::sim {

class RegisterFile {
  public:
    static constexpr uint32_t kSize = 0x10000;

    uint8_t Read(uint16_t address) const;
    void Write(uint16_t address, uint8_t value);
    // Every register back to 0, as at power-up.
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::array<uint8_t, kSize> bytes_{};
};

}  // namespace zerik::sim
