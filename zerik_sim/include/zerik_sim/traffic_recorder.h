// The traffic of every open link, kept in files for replay and as seed
// inputs: one file per pipe ("pipe0.rec" commands from the host, "pipe1.rec"
// messages, "pipe2.rec" and "pipe3.rec" page data), each a sequence of
// records of a 32-bit little-endian length and that many bytes, in the order
// they passed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zerik::sim {

class TrafficRecorder {
  public:
    // Creates (or empties) the four files in `dir`; nullptr with *error when
    // one cannot be made.
    static std::unique_ptr<TrafficRecorder> Create(const std::string& dir, std::string* error);

    void Record(int pipe, std::span<const uint8_t> bytes);

    // Reads one recorded file back; empty when it cannot be read.
    static std::vector<std::vector<uint8_t>> ReadRecords(const std::string& path);

  private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::mutex mutex_;
    std::array<std::unique_ptr<std::FILE, FileCloser>, 4> files_;
};

}  // namespace zerik::sim
