/*
 * Exercises mapgen, which turns the column table 1.41 into the map file 001.map and prints a
 * listing. Each test builds a TestSheet and joins its column-value rows into 1.41 with ColumnFile.
 * It then runs the tool in a scratch directory and reads 001.map back through ParseMapFile to
 * check the rows, the end record and the barcode record. Cases cover marks, a table with no end, a
 * table with no marks, a map that cannot be created, barcodes printed down columns (including more
 * than fit), and the full chain from sheetsim through prtview.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognition/map_file.h"
#include "recognition/testkit/test_sheet.h"
#include "sheet_files.h"
#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

using recognition::testkit::SheetLayout;
using recognition::testkit::TestSheet;

// Rows are appended in order with no separator; the tables these tests build by hand use 41 bytes
// per row.
std::vector<std::uint8_t> ColumnFile(const TestSheet& sheet) {
    std::vector<std::uint8_t> bytes;
    for (const recognition::ColumnValueRow& row : sheet.ColumnValues(true)) {
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    return bytes;
}

SheetLayout ThirtyRows() {
    SheetLayout layout;
    layout.rows = 30;
    return layout;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Counts matches that do not overlap, because the search resumes after each match: "aa" occurs
    // twice in "aaaa", not three times.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
        ++n;
    }
    return n;
}

TEST(Mapgen, MissingColumnFileIsReported) {
    ScratchDir dir;
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "1.41 not found!\n");
    EXPECT_FALSE(dir.Exists("001.map"));
}

TEST(Mapgen, ThirtyRowsWithoutBarcode) {
    ScratchDir dir;
    TestSheet sheet(ThirtyRows());
    sheet.AddMark(4, 1);
    sheet.AddMark(4, 2);  // codes only in columns 1 and 2: the record stops at column 2
    // Row 9 gets a mark in all six columns.
    for (int c = 1; c <= 6; ++c) sheet.AddMark(9, c);
    dir.Write("1.41", ColumnFile(sheet));
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);

    const recognition::MapFile map = recognition::ParseMapFile(dir.Read("001.map"));
    EXPECT_TRUE(map.well_formed);
    ASSERT_EQ(map.rows.size(), 30u);
    // Map rows are indexed from 0, so sheet row 4 is rows[3] and row 9 is rows[8].
    for (std::size_t r = 0; r < map.rows.size(); ++r) {
        const std::vector<std::uint8_t>& row = map.rows[r];
        ASSERT_FALSE(row.empty());
        EXPECT_EQ(row[0], 0) << r;  // the zero byte before the codes of columns 1..N-1
    }
    ASSERT_EQ(map.rows[3].size(), 2u);
    EXPECT_NE(map.rows[3][1], 0);
    ASSERT_GE(map.rows[8].size(), 6u);
    for (std::size_t c = 1; c < 6; ++c) EXPECT_NE(map.rows[8][c], 0) << c;
    ASSERT_TRUE(map.end.has_value());
    EXPECT_EQ((*map.end)[0], 0);  // err
    EXPECT_EQ((*map.end)[3], 1);  // pass number
    ASSERT_TRUE(map.barcodes.has_value());
    EXPECT_TRUE(map.barcodes->empty());
    const auto bytes = dir.Read("001.map");
    // The file's last two bytes must be '&' followed by a zero byte.
    EXPECT_EQ(bytes[bytes.size() - 2], '&');
    EXPECT_EQ(bytes[bytes.size() - 1], 0);

    // Row labels are two digits wide, so row 4 is listed as 04.
    EXPECT_NE(result.output.find("04: "), std::string::npos);
    EXPECT_NE(result.output.find("30: "), std::string::npos);
    // Rows 4 and 9 have every printed column marked.
    EXPECT_EQ(Count(result.output, "=============\n"), 2u) << result.output;
    EXPECT_NE(result.output.find(" c63: 1\n"), std::string::npos);
    // The listing ends with its barcode line, here only '&', and then a blank line.
    EXPECT_EQ(result.output.substr(result.output.size() - 3), "&\n\n");
}

TEST(Mapgen, TableWithoutEndRunsToLine3000) {
    ScratchDir dir;
    SheetLayout layout = ThirtyRows();
    layout.trail_lines = 0;  // dark backing after the paper would read as one more timing mark
    TestSheet sheet(layout);
    std::vector<std::uint8_t> bytes;
    for (const recognition::ColumnValueRow& row : sheet.ColumnValues(false)) {
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    // After the sheet's rows, the table is filled with bytes of 6 up to 2999 rows of 41 bytes;
    // with no end in it, the tool still reports err 0 and finds the sheet's 30 rows.
    bytes.resize(2999 * 41, 6);  // light to the end of the table, never 64
    dir.Write("1.41", bytes);
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_NE(result.output.find("* err: 0 shift: "), std::string::npos) << result.output;
    EXPECT_EQ(recognition::ParseMapFile(dir.Read("001.map")).rows.size(), 30u);
}

TEST(Mapgen, ColumnFileWithoutMarksEndsWithoutRows) {
    ScratchDir dir;
    // 4100 zero bytes form 10 readable rows with no marks, so no row reaches the map.
    dir.Write("1.41", std::vector<std::uint8_t>(41 * 10, 0));
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    const recognition::MapFile map = recognition::ParseMapFile(dir.Read("001.map"));
    EXPECT_TRUE(map.rows.empty());
    EXPECT_TRUE(map.end.has_value());
    EXPECT_EQ(result.output.substr(result.output.size() - 3), "&\n\n");
}

TEST(Mapgen, MapFileThatCannotBeCreatedIsReported) {
    ScratchDir dir;
    dir.Write("1.41", ColumnFile(TestSheet(ThirtyRows())));
    std::filesystem::create_directory(dir / "001.map");
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    // The last 30 characters are the listing's closing "&\n\n" (3) plus the 27-character message,
    // so the listing is printed in full before the failure is reported.
    EXPECT_EQ(result.output.substr(result.output.size() - 30), "&\n\n001.map cannot be created!\n");
}

// A barcode printed down mark column 3, starting just above row 10's marks.
TestSheet SheetWithColumnBarcode(const std::string& text) {
    TestSheet sheet(ThirtyRows());
    // column_x is indexed from 0, so index 2 is mark column 3.
    const int x = sheet.Layout().column_x[2];
    sheet.AddVerticalBarcode(sheet.MarkCentre(10, 3) - 3, x, BarcodeModules(text), 3.3,
                             sheet.Layout().mark_width, 0, false);
    return sheet;
}

TEST(Mapgen, FindsABarcodePrintedDownAColumn) {
    ScratchDir dir;
    dir.Write("1.41", ColumnFile(SheetWithColumnBarcode("V-17")));
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    // The listing names the place as column_row, here 3_10, then gives the text and its result
    // code.
    EXPECT_EQ(result.output.substr(result.output.find("&")), "&    3_10: V-17 0\n\n")
        << result.output;
    const recognition::MapFile map = recognition::ParseMapFile(dir.Read("001.map"));
    EXPECT_TRUE(map.well_formed);
    ASSERT_TRUE(map.barcodes.has_value());
    ASSERT_EQ(map.barcodes->size(), 1u);
    const recognition::MapBarcodeEntry& entry = map.barcodes->front();
    EXPECT_EQ(entry.row, 10);
    EXPECT_EQ(entry.column, 3);
    EXPECT_EQ(entry.text, "V-17");
    EXPECT_EQ(entry.result, 0);
}

// The map's barcode record has a one-byte length: of 24 texts of 10 digits (13 bytes each with
// their row, column and result) 19 fit, and the listing names each of the 5 left out.
TEST(Mapgen, BarcodesThatDoNotFitTheRecordAreListedAsLeftOut) {
    ScratchDir dir;
    SheetLayout layout;
    layout.rows = 70;
    layout.column_x.clear();
    // This makes 16 mark columns, at x = 200, 300, ..., 1700, so column 13 exists.
    for (int x = 200; x <= 1700; x += 100) layout.column_x.push_back(x);
    TestSheet sheet(layout);
    const int columns[] = {1, 5, 9, 13};
    const int rows[] = {3, 14, 25, 36, 47, 58};
    for (int column : columns) {
        for (int row : rows) {
            // Columns are numbered from 1, while column_x is indexed from 0.
            const int x = sheet.Layout().column_x[static_cast<std::size_t>(column - 1)];
            sheet.AddVerticalBarcode(sheet.MarkCentre(row, column) - 3, x,
                                     BarcodeModules("0123456789"), 3.3, sheet.Layout().mark_width,
                                     0, false);
        }
    }
    dir.Write("1.41", ColumnFile(sheet));
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    const recognition::MapFile map = recognition::ParseMapFile(dir.Read("001.map"));
    EXPECT_TRUE(map.well_formed);
    ASSERT_TRUE(map.barcodes.has_value());
    // 19 entries take 19 × 13 = 247 bytes, and a 20th would make 260, above 255. Rows 3 to 36 give
    // 16 barcodes and the first three of row 47 make 19, so 13_47 is the first left out.
    ASSERT_EQ(map.barcodes->size(), 19u) << result.output;
    for (const recognition::MapBarcodeEntry& kept : *map.barcodes) {
        EXPECT_EQ(kept.text, "0123456789");
    }
    // Found row by row: the last of row 47 and the whole of row 58 are left out.
    EXPECT_EQ(Count(result.output, "characters left out"), 5u) << result.output;
    for (const char* place : {"13_47", "1_58", "5_58", "9_58", "13_58"}) {
        EXPECT_NE(result.output.find(std::string("& ") + place +
                                     ": 10 characters left out of 001.map, its barcode record "
                                     "holds 255 bytes\n"),
                  std::string::npos)
            << place << "\n"
            << result.output;
    }
}

// A long dark run down a column has too few edges for one symbol: the map generator says so
// and keeps no entry.
TEST(Mapgen, RunWithoutSymbolsIsReportedAndLeftOut) {
    ScratchDir dir;
    TestSheet sheet(ThirtyRows());
    const int x = sheet.Layout().column_x[2];
    // A single width stands where BarcodeModules would give a list, so the run is one dark bar
    // with no spaces.
    const std::vector<int> one_bar{60};
    sheet.AddVerticalBarcode(sheet.MarkCentre(10, 3) - 3, x, one_bar, 3.3,
                             sheet.Layout().mark_width, 0, false);
    dir.Write("1.41", ColumnFile(sheet));
    const ToolResult result = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(Count(result.output, "bad_bar_data\n"), 1u) << result.output;
    // Nothing follows '&' but the blank line, so the run gets no barcode entry.
    EXPECT_EQ(result.output.substr(result.output.find("&")), "&\n\n") << result.output;
    const recognition::MapFile map = recognition::ParseMapFile(dir.Read("001.map"));
    ASSERT_TRUE(map.barcodes.has_value());
    EXPECT_TRUE(map.barcodes->empty());
}

// The lead's demo chain on one page: sheetsim, prtview mode 2, mapgen.
TEST(Mapgen, ReadsWhatSheetsimAndPrtviewProduce) {
    ScratchDir dir;
    const SheetLayout layout = ThirtyRows();  // 1228 lines: the paper end is seen
    TestSheet sheet(layout);
    const int x = layout.column_x[2];
    sheet.AddVerticalBarcode(sheet.MarkCentre(10, 3) - 3, x, BarcodeModules("V-17"), 3.3,
                             layout.mark_width, 0, false);
    // A horizontal barcode is added as well, which sheetsim must decode and print as TOP.
    sheet.AddHorizontalBarcode(40, 1100, BarcodeModules("TOP"), 3.3, 30, 400);
    WriteSheetFiles(dir, sheet);
    // sheetsim reads 01.prt with the other files WriteSheetFiles lays down, and writes the page
    // j1.prt that prtview reads next.
    const ToolResult sim = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    // ASSERT stops the chain at the first tool that fails, so a later tool is never blamed for an
    // input it did not get.
    ASSERT_NE(sim.output.find(": TOP\n"), std::string::npos) << sim.output;
    const ToolResult chart = RunTool(PRTVIEW_PATH, {"j1.prt", "2"}, dir);
    // Mode 2 writes the picture j1.bmp and the column table 1.41 that mapgen reads next.
    ASSERT_EQ(chart.output, "j1.bmp ok!   1.41 ok! (run mapgen <pls>)\n");
    const ToolResult map = RunTool(MAPGEN_PATH, {}, dir);
    EXPECT_EQ(map.output.substr(map.output.find("&")), "&    3_10: V-17 0\n\n") << map.output;
    EXPECT_EQ(recognition::ParseMapFile(dir.Read("001.map")).rows.size(), 30u);
}

}  // namespace
}  // namespace zerik::tools::testing
