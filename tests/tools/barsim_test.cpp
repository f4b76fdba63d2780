/*
 * Runs the barsim tool on short pages built from records and checks its one-line report on the
 * first bar-sample line. Pages are put together with ShortRecord around column or bar lines, and
 * BarSamples renders a text as barcode samples. The tests cover a decode, reversed samples, a
 * failed decode, pages with no complete bar line, and a sample count above the 500 the tool will
 * store.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "recognition/code128.h"
#include "recognition/result_line.h"
#include "recognition/testkit/bar_rendering.h"
#include "recognition/testkit/test_sheet.h"
#include "sheet_files.h"
#include "short_pages.h"
#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

using recognition::testkit::SheetLayout;
using recognition::testkit::TestSheet;

// Renders the modules of text into int32 samples, then narrows each one to a byte through the
// vector's range constructor; any value outside 0..255 would wrap modulo 256.
std::vector<std::uint8_t> BarSamples(const std::string& text, bool reversed = false) {
    recognition::testkit::BarRendering rendering;
    rendering.reversed = reversed;
    const std::vector<std::int32_t> samples =
        recognition::testkit::RenderBarSamples(BarcodeModules(text), rendering);
    return {samples.begin(), samples.end()};
}

TEST(Barsim, UsageAndMissingFile) {
    ScratchDir dir;
    // With no arguments, only the banner and the usage line are printed.
    EXPECT_EQ(RunTool(BARSIM_PATH, {}, dir).output,
              "\n\t*** Simulating tallon of bar ****\n\n\tUsage: barsim 002.prt\n");
    const ToolResult missing = RunTool(BARSIM_PATH, {"002.prt"}, dir);
    EXPECT_EQ(missing.exit_status, 0);
    EXPECT_EQ(missing.output, "002.prt not found!\n");
}

TEST(Barsim, DecodesTheFirstBarSampleLine) {
    ScratchDir dir;
    std::vector<std::uint8_t> page;
    // Two column lines come first, so the bar line is record 3, and the report counts records from
    // 1.
    Append(page, ShortRecord(ColumnLine(7, 6)));
    Append(page, ShortRecord(ColumnLine(7, 6)));
    const std::vector<std::uint8_t> samples = BarSamples("Bar-99");
    Append(page, ShortRecord(BarLine(samples)));
    Append(page, ShortRecord(BarLine(BarSamples("OTHER"))));  // never read
    dir.Write("002.prt", page);
    const ToolResult result = RunTool(BARSIM_PATH, {"002.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    // After the line number and sample count comes the result code, 0 here, and then the decoded
    // text.
    EXPECT_EQ(result.output,
              "line: 3  length: " + std::to_string(samples.size()) + "  & 0 : Bar-99\n");
}

TEST(Barsim, ReversedSamplesGiveTheSameText) {
    ScratchDir dir;
    const std::vector<std::uint8_t> samples = BarSamples("Bar-99", true);
    dir.Write("002.prt", ShortRecord(BarLine(samples)));
    EXPECT_EQ(RunTool(BARSIM_PATH, {"002.prt"}, dir).output,
              "line: 1  length: " + std::to_string(samples.size()) + "  & 0 : Bar-99\n");
}

TEST(Barsim, DecodeFailureIsOnlyTheResultCode) {
    ScratchDir dir;
    // 200 equal samples have no edges to decode, but the report line is still printed, with code 5
    // and an empty text.
    dir.Write("002.prt", ShortRecord(BarLine(std::vector<std::uint8_t>(200, 5))));
    EXPECT_EQ(RunTool(BARSIM_PATH, {"002.prt"}, dir).output, "line: 1  length: 200  & 5 : \n");
}

struct NoBarCase {
    const char* name;
    std::size_t records;
    std::size_t extra_bytes;  // a partial record at the end
};

void PrintTo(const NoBarCase& tc, std::ostream* os) {
    *os << tc.name;
}

class BarsimWithoutBarLine : public ::testing::TestWithParam<NoBarCase> {};

TEST_P(BarsimWithoutBarLine, SaysSo) {
    ScratchDir dir;
    std::vector<std::uint8_t> page;
    // First come records of column lines, then extra_bytes of a bar-line record; when extra_bytes
    // is 0, resize leaves nothing to append.
    for (std::size_t i = 0; i < GetParam().records; ++i)
        Append(page, ShortRecord(ColumnLine(7, 6)));
    // A bar-sample line cut short by the end of the file does not count.
    std::vector<std::uint8_t> partial = ShortRecord(BarLine(BarSamples("X")));
    partial.resize(GetParam().extra_bytes);
    Append(page, partial);
    dir.Write("002.prt", page);
    const ToolResult result = RunTool(BARSIM_PATH, {"002.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "no bar data!!\n");
}

INSTANTIATE_TEST_SUITE_P(Barsim, BarsimWithoutBarLine,
                         ::testing::Values(NoBarCase{"OnlyAPartialLine", 0, 500},
                                           NoBarCase{"NoBarLine", 5, 0},
                                           NoBarCase{"TruncatedBarLine", 2, 947}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Barsim, SampleCountBeyondTheStoreIsRefused) {
    ScratchDir dir;
    auto record = ShortRecord(BarLine(std::vector<std::uint8_t>(100, 5)));
    // The count is little-endian in bytes 8 and 9: 0xF5 + 0x01 × 256 = 245 + 256 = 501, one over
    // the limit.
    record[8] = 0xF5;  // 501 samples
    record[9] = 0x01;
    dir.Write("002.prt", record);
    EXPECT_EQ(RunTool(BARSIM_PATH, {"002.prt"}, dir).output,
              "line: 1  length: 501  more than 500 samples!!\n");
    // The same refusal is expected here, even though the record holds only 100 samples.
    record[8] = 0xFF;  // 65535 samples: far past the record
    record[9] = 0xFF;
    dir.Write("002.prt", record);
    EXPECT_EQ(RunTool(BARSIM_PATH, {"002.prt"}, dir).output,
              "line: 1  length: 65535  more than 500 samples!!\n");
}

}  // namespace
}  // namespace zerik::tools::testing
