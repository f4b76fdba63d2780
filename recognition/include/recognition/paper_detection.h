// Paper detection on a page: pixels across the middle of each shaded line tell the paper
// from the dark backing behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recognition/raw_page.h"

namespace recognition {

inline constexpr std::size_t kPaperProbeFirst = 764;
inline constexpr std::size_t kPaperProbeLast = 963;
// Fewer probe pixels than this off the paper's (or the backing's) shade: the line shows it.
inline constexpr int kPaperFewPixels = 9;
inline constexpr int kPaperStartAfter = 9;  // lines 0..9 never start the paper
inline constexpr int kPaperEndFrom = 1000;  // the paper end is not looked for earlier
inline constexpr int kPaperEndLines = 9;    // lines without paper that end the sheet
inline constexpr std::uint8_t kPaperLight = 200;
inline constexpr std::uint8_t kBackingDark = 20;

// Follows the paper down a page, fed one shaded line after the other from line 0.
class PaperDetector {
  public:
    // Looks at line y; true on the line that completes the paper's end (once).
    bool Feed(const RawLine& shaded, int y);

    // The first line of paper; 0 until it is found.
    int start() const { return start_; }

  private:
    int start_ = 0;
    int end_count_ = 0;
};

}  // namespace recognition
