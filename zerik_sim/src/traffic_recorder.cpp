/*
 * Saves each pipe's traffic to its own file as length-prefixed records and reads such files back.
 * Create opens one file per pipe, Record appends a 4-byte little-endian length and then the bytes
 * under a single mutex, and ReadRecords splits a file back into those records.
 */
#include "zerik_sim/traffic_recorder.h"

#include <fstream>
#include <iterator>

namespace zerik::sim {

std::unique_ptr<TrafficRecorder> TrafficRecorder::Create(const std::string& dir,
                                                         std::string* error) {
    auto recorder = std::make_unique<TrafficRecorder>();
    for (std::size_t pipe = 0; pipe < recorder->files_.size(); ++pipe) {
        const std::string path = dir + "/pipe" + std::to_string(pipe) + ".rec";
        // "wb" truncates any record left by an earlier run.
        recorder->files_[pipe].reset(std::fopen(path.c_str(), "wb"));
        if (!recorder->files_[pipe]) {
            *error = "cannot record to " + path;
            return nullptr;
        }
    }
    return recorder;
}

void TrafficRecorder::Record(int pipe, std::span<const uint8_t> bytes) {
    // Pipe numbers outside the opened files are ignored.
    if (pipe < 0 || static_cast<std::size_t>(pipe) >= files_.size()) return;
    const auto size = static_cast<uint32_t>(bytes.size());
    const uint8_t length[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                               static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    // The lock keeps a record's length and bytes together when several threads record at once; the
    // flush leaves each record whole on disk.
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* file = files_[static_cast<std::size_t>(pipe)].get();
    std::fwrite(length, 1, sizeof length, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
}

// Example: 03 00 00 00 aa bb cc gives one record {aa bb cc}. An unreadable file gives no records,
// and a trailing partial header or payload is dropped.
std::vector<std::vector<uint8_t>> TrafficRecorder::ReadRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
    std::vector<std::vector<uint8_t>> records;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::size_t size = static_cast<std::size_t>(bytes[at]) | bytes[at + 1] << 8 |
                                 bytes[at + 2] << 16 |
                                 static_cast<std::size_t>(bytes[at + 3]) << 24;
        at += 4;
        if (size > bytes.size() - at) break;  // a record cut short ends the file
        records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return records;
}

}  // namespace zerik::sim
