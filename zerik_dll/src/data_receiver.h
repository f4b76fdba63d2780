// The page assembler: cuts the word stream of a data pipe into pages at the
// page markers and queues each finished page for the page thread.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>

#include "context.h"

namespace zerik {

constexpr uint32_t kLayerCapacity = 8388608;  // data bytes per layer

// Feeds one received chunk of data pipe `idx` (0 or 1) to its assembler.
// A marker counts only when it lies wholly inside the chunk and at least one
// more word of the chunk follows it; every other word is page data.
void AssembleChunk(DeviceContext* dev, int idx, const uint8_t* bytes, uint32_t count);

// Where the next read of data pipe `idx` goes: straight into its open page
// when the page keeps every word of a whole chunk, else to `area`, the read's
// place in the receive area.
uint8_t* ReadTarget(DeviceContext* dev, int idx, uint8_t* area);

// Assembles `count` bytes read to `target`, as ReadTarget gave it for `area`;
// the same pages come out as from AssembleChunk on the same bytes.
void AssembleRead(DeviceContext* dev, int idx, uint8_t* target, uint8_t* area, uint32_t count);

// Frees the page that data pipe `idx` is filling, if any, and returns the
// pipe to Idle.
void AbandonOpenPage(DeviceContext* dev, int idx);

// While page data comes in a burst, the data receiver watches its pipe awake
// for the next record instead of sleeping in the wait for it: on a machine
// with idle cores a sleeping thread takes 25 to 50 us to wake, longer than
// the gap between two records of a burst on a local socket. A watch lasts
// kLongestWatchNs at most; a read that waited longer than kBurstGapNs (its
// watch included) or brought no data ends the burst, and the next read
// sleeps at once. A slower stream, such as a scanner on USB sending a record
// about every millisecond, is never watched. Nor is any stream while more
// threads are ready to run than there are cores: wake-ups are then quick,
// and a watch would only keep the sender from running. The receiver looks
// at the cores every kReadsBetweenChecks reads.
class BurstWatch {
  public:
    static constexpr int64_t kLongestWatchNs = 50'000;
    static constexpr int64_t kBurstGapNs = 200'000;
    static constexpr int kReadsBetweenChecks = 64;

    // Whether the next read watches before it sleeps.
    bool Watching() const { return bursting_ && cores_free_; }
    // Whether the cores are to be looked at before the next read.
    bool CheckDue() const { return reads_since_check_ >= kReadsBetweenChecks; }
    void CoresChecked(int runnable_threads, int processors) {
        cores_free_ = runnable_threads > 0 && runnable_threads <= processors;
        reads_since_check_ = 0;
    }
    // A read ended after `waited_ns` (its watch included), with data or not.
    void ReadEnded(bool data, int64_t waited_ns) {
        bursting_ = data && waited_ns <= kBurstGapNs;
        ++reads_since_check_;
    }

  private:
    bool bursting_ = false;
    bool cores_free_ = false;
    int reads_since_check_ = kReadsBetweenChecks;
};

}  // namespace zerik
