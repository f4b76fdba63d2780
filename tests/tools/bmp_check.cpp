/*
 * Checks the header and colour table of the 8-bit BMP files the tools write, and asks
 * ImageMagick's identify how it reads such a file.
 */
#include "bmp_check.h"

#include <gtest/gtest.h>

namespace zerik::tools::testing {

void ExpectColourTable(const std::vector<std::uint8_t>& bmp, std::array<int, 3> last_entry_rgb) {
    // 1078 = 14-byte file header + 40-byte info header + 256 four-byte colour entries, and offset
    // 10 must point just past them.
    ASSERT_GE(bmp.size(), 1078u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(Le32At(bmp, 10), 1078u);
    EXPECT_EQ(Le32At(bmp, 14), 40u);
    EXPECT_EQ(Le16At(bmp, 26), 1u);
    EXPECT_EQ(Le16At(bmp, 28), 8u);
    EXPECT_EQ(Le32At(bmp, 30), 0u);
    // Each entry is stored as blue, green, red, zero, which is why the last entry is compared in
    // reverse; ASSERT stops at the first bad grey entry.
    for (std::size_t i = 0; i < 255; ++i) {
        const std::size_t at = 54 + 4 * i;
        ASSERT_EQ(bmp[at], i);
        ASSERT_EQ(bmp[at + 1], i);
        ASSERT_EQ(bmp[at + 2], i);
        ASSERT_EQ(bmp[at + 3], 0);
    }
    const std::size_t last = 54 + 4 * 255;
    EXPECT_EQ(bmp[last], last_entry_rgb[2]);
    EXPECT_EQ(bmp[last + 1], last_entry_rgb[1]);
    EXPECT_EQ(bmp[last + 2], last_entry_rgb[0]);
    EXPECT_EQ(bmp[last + 3], 0);
}

void ExpectReaderSees(const ScratchDir& dir, const std::string& name, int width, int height) {
    // GTEST_SKIP marks the test as skipped and returns from this helper only.
    if (RunShell("command -v identify >/dev/null", dir).exit_status != 0) {
        GTEST_SKIP() << "identify (ImageMagick) is not installed";
    }
    const ToolResult size = RunShell("identify -format '%m %w %h %z' " + name, dir);
    EXPECT_EQ(size.exit_status, 0);
    EXPECT_EQ(size.output, "BMP3 " + std::to_string(width) + " " + std::to_string(height) + " 8");
    const ToolResult verbose =
        RunShell("identify -verbose " + name + " | grep -c 'Colormap entries: 256'", dir);
    EXPECT_EQ(verbose.output, "1\n");
}

}  // namespace zerik::tools::testing
