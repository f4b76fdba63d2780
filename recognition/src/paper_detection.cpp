#include "recognition/paper_detection.h"

namespace recognition {
namespace {

// Counting loops of their own, each with a fixed comparison, so that they are vectorised.
int CountDarkerThan(const RawLine& line, std::uint8_t limit) {
    int count = 0;
    for (std::size_t x = kPaperProbeFirst; x <= kPaperProbeLast; ++x) count += line[x] < limit;
    return count;
}

int CountLighterThan(const RawLine& line, std::uint8_t limit) {
    int count = 0;
    for (std::size_t x = kPaperProbeFirst; x <= kPaperProbeLast; ++x) count += line[x] > limit;
    return count;
}

}  // namespace

bool PaperDetector::Feed(const RawLine& shaded, int y) {
    if (y > kPaperStartAfter && start_ == 0 &&
        CountDarkerThan(shaded, kPaperLight) < kPaperFewPixels) {
        start_ = y;
    }
    if (y < kPaperEndFrom || end_count_ >= kPaperEndLines) return false;
    end_count_ = CountLighterThan(shaded, kBackingDark) < kPaperFewPixels ? end_count_ + 1 : 0;
    return end_count_ == kPaperEndLines;
}

}  // namespace recognition
