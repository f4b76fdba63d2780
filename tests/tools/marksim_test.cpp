/*
 * Runs marksim as a separate process against page files built from a marked test sheet, and checks
 * its printed output byte for byte. Each test writes "001.prt" into a fresh ScratchDir. RunTool
 * then executes the program in that directory and returns its exit status and output. RowLines
 * picks the row lines out of that output. The tests cover the usage text, a missing file, the
 * layout of rows and separators, the end line, a trailing partial record, a column count that is
 * too large and lines that carry no columns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// With no argument only the usage text is printed. With a name that is absent from the scratch
// directory only the single not-found line appears.
TEST(Marksim, UsageAndMissingFile) {
    ScratchDir dir;
    EXPECT_EQ(RunTool(MARKSIM_PATH, {}, dir).output,
              "\n\t*** Simulating tallon of cut ****\n\n\tUsage: marksim 001.prt\n");
    EXPECT_EQ(RunTool(MARKSIM_PATH, {"001.prt"}, dir).output, "001.prt not found!\n");
}

TEST(Marksim, PrintsRowsSeparatorsAndTheEndLine) {
    ScratchDir dir;
    const TestSheet sheet = MarkedSheet(SheetLayout{});
    // MarkPage turns the sheet into the record file marksim reads. The default layout yields ten
    // rows, as asserted below.
    const std::vector<std::uint8_t> page = MarkPage(sheet);
    dir.Write("001.prt", page);
    const ToolResult result = RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> rows = RowLines(result.output);
    ASSERT_EQ(rows.size(), 10u) << result.output;
    // Each row line is "NN: " followed by six three-character codes, so 4 + 6 * 3 = 22 characters;
    // for r = 7 the prefix is "07: ".
    for (int r = 1; r <= 10; ++r) {
        char number[8];
        std::snprintf(number, sizeof number, "%02d: ", r);
        EXPECT_EQ(rows[r - 1].substr(0, 4), number);
        EXPECT_EQ(rows[r - 1].size(), 4u + 6u * 3u);
    }
    // Only row 5 has every column marked; the separator follows it.
    const std::size_t row5 = result.output.find(rows[4] + "\n");
    ASSERT_NE(row5, std::string::npos);
    // The 17 equals signs plus the newline are 18 characters, compared at the position just after
    // row 5's line and its newline.
    EXPECT_EQ(result.output.compare(row5 + rows[4].size() + 1, 18, "=================\n"), 0);
    std::size_t separators = 0;
    // The search restarts one character past each hit, so each occurrence is counted once; exactly
    // one separator is expected in the whole output.
    for (std::size_t at = 0;
         (at = result.output.find("=================\n", at)) != std::string::npos; ++at) {
        ++separators;
    }
    EXPECT_EQ(separators, 1u);
    // The end row is line LineCount(); the cut examines it once 22 more lines are stored.
    const std::string end_line = "* err: 0 shift: ";
    const std::size_t end = result.output.find(end_line);
    ASSERT_NE(end, std::string::npos) << result.output;
    // The fch field is searched for from the end line onward, so an fch value printed earlier in
    // the output cannot satisfy the check.
    EXPECT_NE(result.output.find(" fch: " + std::to_string(sheet.LineCount() + 23) + "\n", end),
              std::string::npos)
        << result.output;
}

// The 500 padding bytes make only a partial record, so the padded file must print exactly what the
// unpadded one did, including the end line.
TEST(Marksim, TrailingPartialRecordIsDropped) {
    ScratchDir dir;
    const TestSheet sheet = MarkedSheet(SheetLayout{});
    std::vector<std::uint8_t> page = MarkPage(sheet);
    // The lambda runs at once, so `whole` is taken from the page before it is padded below.
    const ToolResult whole = [&] {
        dir.Write("001.prt", page);
        return RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    }();
    page.resize(page.size() + 500, 0x40);
    dir.Write("001.prt", page);
    const ToolResult with_tail = RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    EXPECT_EQ(with_tail.exit_status, 0);
    EXPECT_EQ(with_tail.output, whole.output);
    EXPECT_NE(whole.output.find("* err: 0"), std::string::npos);
}

TEST(Marksim, ColumnCountAbove41IsRefused) {
    ScratchDir dir;
    std::vector<std::uint8_t> page;
    for (int i = 0; i < 3; ++i) Append(page, ShortRecord(ColumnLine(7, 6)));
    auto bad = ShortRecord(ColumnLine(7, 6));
    bad[864] = 100;
    Append(page, bad);
    dir.Write("001.prt", page);
    const ToolResult result = RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "001.prt: line 3 has 100 columns, at most 41!\n");
}

TEST(Marksim, LinesWithoutColumnsCopyNothing) {
    ScratchDir dir;
    // Negative and zero counts carry no columns; the cut sees an empty ring and ends nowhere.
    std::vector<std::uint8_t> page;
    // Even records carry a count of 0 and odd ones -5. All 200 lines together must print nothing
    // at all.
    for (int i = 0; i < 200; ++i) Append(page, ShortRecord(ColumnLine(i % 2 == 0 ? 0 : -5, 63)));
    dir.Write("001.prt", page);
    const ToolResult result = RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace zerik::tools::testing
