/*
 * Keeps register bytes in an array guarded by one mutex, so Read, Write and Clear from different
 * threads are serialised.
 */
#include "zerik_sim/register_file.h"

namespace zerik::sim {

uint8_t RegisterFile::Read(uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_[address];
}

void RegisterFile::Write(uint16_t address, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_[address] = value;
}

void RegisterFile::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.fill(0);
}

}  // namespace zerik::sim
