/*
 * Models a DSP's memory of 16-bit words with two power-up states: running with a program and
 * identity gamma tables, or stopped with random contents. Writing the boot flag with its start bit
 * starts the DSP at the entry point unless it is held in reset. While the DSP runs, every Read of
 * the heartbeat word advances it; Peek reads without that side effect. Every method takes the
 * mutex.
 */
#include "zerik_sim/dsp_memory.h"

#include "zerik/protocol/registers.h"

namespace zerik::sim {
namespace {

constexpr uint32_t kCodeStart = 0x0100;  // word address of the program
constexpr uint32_t kCodeWords = 0x1800;
constexpr uint32_t kGammaWords = 3 * 256;
// Each word is two bytes, so word 0x0100 is byte 0x0200.
constexpr uint32_t kEntryPoint = 2 * kCodeStart;  // byte address

// A small deterministic generator for memory contents.
uint32_t NextRandom(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    // Three shift-xor steps, so the same starting state always gives the same contents.
    return *state;
}

}  // namespace

Dsp::Dsp(int number) : number_(number), words_(kWords, 0) {}

void Dsp::PowerUpRunning(uint16_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Seeding with the DSP number gives each DSP different program words, but the same ones on
    // every power-up.
    uint32_t state = 0x9E3779B9u + static_cast<uint32_t>(number_);
    for (uint32_t i = 0; i < kWords; ++i) words_[i] = 0;
    for (uint32_t i = 0; i < kCodeWords; ++i) {
        words_[kCodeStart + i] = static_cast<uint16_t>(NextRandom(&state));
    }
    for (uint32_t i = 0; i < kGammaWords; ++i) {
        // Three 256-entry tables that map each value to itself.
        words_[protocol::dsp_word::kGammaArea + i] =
            static_cast<uint16_t>(i & 0xFF);  // identity tables
    }
    // The entry point is split in two: its bits above 16 go in the low byte of the boot flag
    // beside the start bit, and its low 16 bits go in kBootEntryLow. For 0x0200 the high part is
    // 0. Write rebuilds the entry point the same way.
    words_[protocol::dsp_word::kBootFlag] =
        static_cast<uint16_t>(protocol::dsp_word::kBootStart | (kEntryPoint >> 16));
    words_[protocol::dsp_word::kBootEntryLow] = static_cast<uint16_t>(kEntryPoint & 0xFFFF);
    words_[protocol::dsp_word::kVersion] = version;
    words_[protocol::dsp_word::kHeartbeat] = static_cast<uint16_t>(NextRandom(&state));
    words_[protocol::dsp_word::kDspNumber] = static_cast<uint16_t>(number_);
    words_[protocol::dsp_word::kDpi] = 200;
    words_[protocol::dsp_word::kLayer] = 0;
    running_ = true;
    in_reset_ = false;
    entry_point_ = kEntryPoint;
}

void Dsp::PowerUpStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t state = 0x2545F491u ^ static_cast<uint32_t>(number_ * 7919 + 1);
    // Every word is random, including the code and gamma areas. The boot flag is then cleared, so
    // the DSP does not look started.
    for (uint32_t i = 0; i < kWords; ++i) words_[i] = static_cast<uint16_t>(NextRandom(&state));
    words_[protocol::dsp_word::kBootFlag] = 0;
    running_ = false;
    in_reset_ = false;
    entry_point_ = 0;
}

uint16_t Dsp::Read(uint16_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a Read of the heartbeat while running changes memory.
    if (address == protocol::dsp_word::kHeartbeat && running_)
        ++words_[protocol::dsp_word::kHeartbeat];
    return words_[address];
}

void Dsp::Write(uint16_t address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_[address] = value;
    // The word is stored in any case. A start happens only when the start bit is set and the DSP
    // is not in reset. Because the entry point takes kBootEntryLow as it is at this moment, that
    // word must be written before the flag. starts_ counts these starts.
    if (address == protocol::dsp_word::kBootFlag && (value & protocol::dsp_word::kBootStart) != 0 &&
        !in_reset_) {
        entry_point_ =
            static_cast<uint32_t>(value & 0xFF) << 16 | words_[protocol::dsp_word::kBootEntryLow];
        running_ = true;
        ++starts_;
    }
}

void Dsp::HoldInReset() {
    std::lock_guard<std::mutex> lock(mutex_);
    in_reset_ = true;
    running_ = false;
}

void Dsp::ReleaseReset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_reset_) return;
    in_reset_ = false;
    // Releasing clears the boot flag but does not run the DSP; it needs a later boot-flag write to
    // start. When the DSP is not in reset, nothing happens.
    words_[protocol::dsp_word::kBootFlag] = 0;
}

uint16_t Dsp::Peek(uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_[address];
}

bool Dsp::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

uint32_t Dsp::EntryPoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entry_point_;
}

int Dsp::Starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

}  // namespace zerik::sim
