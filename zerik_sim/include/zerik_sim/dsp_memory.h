// One of the scanner's two DSPs as the host sees it through the controller:
// 64 K words of data memory, and whether its firmware runs. Safe to use
// from several threads: the controller writes while the scan side and the
// console read.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zerik::sim {

class Dsp {
  public:
    static constexpr uint32_t kWords = 0x10000;

    explicit Dsp(int number);
    Dsp(const Dsp&) = delete;
    Dsp& operator=(const Dsp&) = delete;

    // Memory as a DSP that runs its firmware holds it: code, tables, the
    // version word and a beating heart.
    void PowerUpRunning(uint16_t version);
    // Memory as a DSP that came up without firmware holds it: undefined RAM
    // contents and a boot code waiting for its start word.
    void PowerUpStopped();

    // A host read of one word. Each read of the heartbeat of a running DSP
    // sees it moved on, as the firmware's main loop keeps advancing it.
    uint16_t Read(uint16_t address);
    // A host write of one word; the start word at dsp_word::kBootFlag starts the
    // firmware at its entry point.
    void Write(uint16_t address, uint16_t value);

    // Held in reset: the firmware stops; on release the boot code clears
    // the start word and waits for a new one.
    void HoldInReset();
    void ReleaseReset();

    // A word as it stands, without the side effects of a host read.
    uint16_t Peek(uint16_t address) const;
    bool Running() const;
    // Byte address the firmware last started at; 0 before any start.
    uint32_t EntryPoint() const;
    // How often a start word started the firmware since power-up.
    int Starts() const;

  private:
    mutable std::mutex mutex_;
    int number_;
    std::vector<uint16_t> words_;
    bool running_ = false;
    bool in_reset_ = false;
    uint32_t entry_point_ = 0;
    int starts_ = 0;
};

}  // namespace zerik::sim
