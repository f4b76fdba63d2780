#include "recognition/paper_detection.h"

#include <gtest/gtest.h>

#include <vector>

namespace recognition {
namespace {

constexpr std::uint8_t kPaper = 230;
constexpr std::uint8_t kBacking = 10;

// A shaded line of one shade with `others` probe pixels of another, spread over the probe.
// Pixels just outside the probe take the other shade as well: they must not count.
RawLine Line(std::uint8_t shade, int others = 0, std::uint8_t other = kBacking) {
    RawLine line;
    line.fill(shade);
    line[kPaperProbeFirst - 1] = other;
    line[kPaperProbeLast + 1] = other;
    for (int i = 0; i < others; ++i)
        line[kPaperProbeFirst + 20 * static_cast<std::size_t>(i)] = other;
    return line;
}

TEST(PaperDetector, StartIsTheFirstPaperLineAfterLineNine) {
    struct Case {
        const char* what;
        int backing_lines;   // lines 0.. before the paper
        int stray_pixels;    // dark probe pixels on every paper line
        int expected_start;  // 0: not found
    };
    const Case cases[] = {
        {"paper from the first line", 0, 0, 10},
        {"paper from line 9", 9, 0, 10},
        {"paper from line 25", 25, 0, 25},
        {"eight dark probe pixels still read as paper", 25, kPaperFewPixels - 1, 25},
        {"nine do not", 25, kPaperFewPixels, 0},
    };
    for (const Case& c : cases) {
        PaperDetector paper;
        for (int y = 0; y < 60; ++y) {
            const RawLine line =
                y < c.backing_lines ? Line(kBacking) : Line(kPaper, c.stray_pixels);
            EXPECT_FALSE(paper.Feed(line, y)) << c.what << ": no end before line 1000";
        }
        EXPECT_EQ(paper.start(), c.expected_start) << c.what;
    }
}

// Feeds paper up to line 999, then the given shades from line 1000 on; the lines on which
// Feed reported the end.
std::vector<int> EndLines(const std::vector<RawLine>& from_line_1000) {
    PaperDetector paper;
    for (int y = 0; y < kPaperEndFrom; ++y) paper.Feed(Line(kPaper), y);
    std::vector<int> ends;
    int y = kPaperEndFrom;
    for (const RawLine& line : from_line_1000) {
        if (paper.Feed(line, y)) ends.push_back(y);
        ++y;
    }
    return ends;
}

TEST(PaperDetector, EndIsNineBackingLinesInARowFromLine1000) {
    const std::vector<RawLine> backing(20, Line(kBacking));
    EXPECT_EQ(EndLines(backing), std::vector<int>{1008}) << "once, on the ninth line";

    std::vector<RawLine> interrupted(20, Line(kBacking));
    interrupted[5] = Line(kPaper);
    EXPECT_EQ(EndLines(interrupted), std::vector<int>{1014})
        << "a paper line starts the count again";

    std::vector<RawLine> specks(20, Line(kBacking, kPaperFewPixels - 1, kPaper));
    EXPECT_EQ(EndLines(specks), std::vector<int>{1008}) << "eight light probe pixels are backing";

    std::vector<RawLine> light(20, Line(kBacking, kPaperFewPixels, kPaper));
    EXPECT_TRUE(EndLines(light).empty()) << "nine light probe pixels are paper";
}

TEST(PaperDetector, BackingBeforeLine1000DoesNotEndThePaper) {
    PaperDetector paper;
    for (int y = 0; y < kPaperEndFrom; ++y) {
        EXPECT_FALSE(paper.Feed(Line(y < 100 ? kPaper : kBacking), y)) << "line " << y;
    }
    int ends = 0;
    for (int y = kPaperEndFrom; y < kPaperEndFrom + kPaperEndLines; ++y) {
        ends += paper.Feed(Line(kBacking), y) ? 1 : 0;
    }
    EXPECT_EQ(ends, 1) << "the count starts at line 1000";
    EXPECT_EQ(paper.start(), 10);
}

}  // namespace
}  // namespace recognition
