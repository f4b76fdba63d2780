/*
 * Runs sheetsim on pages built with TestSheet and checks both its console listing and the j1.prt
 * result file it writes beside the page. WriteSheetFiles supplies the page, the parameter file and
 * the shading table. Result records are split and decoded with the recognition library, so column
 * darkness, row events and barcode events can be compared with what the sheet says should be
 * found. The SheetsimSheet fixture builds one 12-row sheet with marks and a horizontal barcode
 * that several tests share. Other tests cover missing and refused inputs, short pages, output
 * names and agreement with marksim.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "recognition/parameter_file.h"
#include "recognition/result_line.h"
#include "recognition/testkit/test_sheet.h"
#include "sheet_files.h"
#include "short_pages.h"
#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

using recognition::testkit::SheetLayout;
using recognition::testkit::TestSheet;

// Each input line yields one result record of this size.
constexpr std::size_t kRecord = 960;

// Twelve rows on a page long enough for the paper end (looked for from line 1000 on): the
// paper runs from line 30 to 1059, the backing follows.
SheetLayout LongLayout() {
    SheetLayout layout;
    layout.rows = 12;
    layout.bottom_margin = 1060 - (30 + 60 + 11 * 36 + 14);
    return layout;
}
constexpr int kFirstBackingLine = 1060;

// Filled marks where (row + column) is a multiple of 3, row 5 filled across, and one faint
// mark (row 2, column 2) that must not count.
std::map<std::pair<int, int>, bool> AddMarks(TestSheet& sheet) {
    std::map<std::pair<int, int>, bool> filled;
    for (int row = 1; row <= sheet.Layout().rows; ++row) {
        // Only columns 1..ColumnCount() - 1 get marks. In row 1, for example, columns 2 and 5 are
        // filled because 3 and 6 are multiples of 3.
        for (int column = 1; column < sheet.ColumnCount(); ++column) {
            if ((row + column) % 3 == 0 || row == 5) {
                sheet.AddMark(row, column);
                filled[{row, column}] = true;
            }
        }
    }
    // The faint mark is left out of `filled`, so every expectation treats (2, 2) as empty unless
    // the row-5 or multiple-of-3 rule fills it.
    sheet.AddMark(2, 2, 14);
    return filled;
}

std::vector<recognition::ResultLine> ResultLines(const std::vector<std::uint8_t>& file) {
    std::vector<recognition::ResultLine> lines;
    for (const recognition::ResultRecord& record : recognition::SplitResultRecords(file)) {
        lines.push_back(recognition::DecodeResultLine(record));
    }
    return lines;
}

// The "%02d: " line the cut prints for a row of codes.
std::string RowLine(int row, const std::vector<std::uint8_t>& codes) {
    // Eight bytes hold "NN: " or a three-digit row such as "255: ", as well as each "%02x " code.
    char text[8];
    std::snprintf(text, sizeof text, "%02d: ", row);
    std::string line = text;
    for (std::uint8_t code : codes) {
        // A zero code prints three spaces; any other code prints two hex digits and a space, so
        // 0x1f becomes "1f ".
        if (code == 0) {
            line += "   ";
        } else {
            std::snprintf(text, sizeof text, "%02x ", code);
            line += text;
        }
    }
    return line + "\n";
}

TEST(Sheetsim, UsageWithoutArguments) {
    ScratchDir dir;
    const ToolResult result = RunTool(SHEETSIM_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output,
              "\n\t*** Simulating tallon scanning a sheet ****\n"
              "\n\tUsage: sheetsim 01.prt [!]\n"
              "\n\tneed c5502.par support\n\tinclude:\n\tn41 p1 p2 ....\n\tbarT barX barY barL\n"
              "\n\t! make marker at outfile j*.prt\n"
              "\n\tafter run prtview\n\n");
}

struct MissingCase {
    const char* name;
    const char* removed;
    const char* expected_end;
};

void PrintTo(const MissingCase& tc, std::ostream* os) {
    *os << tc.name;
}

class SheetsimMissingFile : public ::testing::TestWithParam<MissingCase> {};

// Each case removes one input file. The output must end with that case's message, and j1.prt must
// not be created.
TEST_P(SheetsimMissingFile, IsReportedAndNothingIsWritten) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    std::filesystem::remove(dir / GetParam().removed);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    const std::string end = GetParam().expected_end;
    // Guards the substr below against output shorter than the expected tail.
    ASSERT_GE(result.output.size(), end.size());
    EXPECT_EQ(result.output.substr(result.output.size() - end.size()), end);
    EXPECT_FALSE(dir.Exists("j1.prt"));
}

INSTANTIATE_TEST_SUITE_P(
    Sheetsim, SheetsimMissingFile,
    ::testing::Values(MissingCase{"Parameters", "c5502.par", "\n\tc5502.par not found!\n"},
                      MissingCase{"Shading", "red.tbl", "\n0 0 0 0\nred.tbl not found!\n"},
                      MissingCase{"Page", "01.prt", "\n0 0 0 0\n01.prt not found!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

struct RefusedCase {
    const char* name;
    const char* parameters;
};

void PrintTo(const RefusedCase& tc, std::ostream* os) {
    *os << tc.name;
}

class SheetsimRefusedParameters : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SheetsimRefusedParameters, AreReportedBeforeAnyLineIsRead) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    dir.WriteText("c5502.par", GetParam().parameters);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    // rfind with position 0 only matches at the very start, so this checks the message is a prefix
    // of the output.
    EXPECT_EQ(result.output.rfind("\n\tc5502.par refused: ", 0), 0u) << result.output;
    EXPECT_FALSE(dir.Exists("j1.prt"));
}

INSTANTIATE_TEST_SUITE_P(
    Sheetsim, SheetsimRefusedParameters,
    ::testing::Values(RefusedCase{"TooManyColumns", "42\n"},
                      RefusedCase{"PositionAtLineStart", "2\n0\n300\n0 0 0 0\n"},
                      RefusedCase{"PositionAtLineEnd", "2\n60\n1727\n0 0 0 0\n"},
                      RefusedCase{"TooManyBarSamples", "1\n60\n1 100 10 501\n"},
                      RefusedCase{"BarRunPastLineEnd", "1\n60\n1 1500 10 300\n"},
                      RefusedCase{"Empty", ""}),
    [](const auto& param) { return std::string(param.param.name); });

class SheetsimSheet : public ::testing::Test {
  protected:
    // sheet_ is optional so the TestSheet can be built here. Marks and the barcode are added
    // before WriteSheetFiles so the written page contains them.
    void SetUp() override {
        sheet_.emplace(LongLayout());
        filled_ = AddMarks(*sheet_);
        sheet_->AddHorizontalBarcode(40, 1100, BarcodeModules("ZK-42"), 3.3, 30, 500);
        WriteSheetFiles(dir_, *sheet_);
    }

    std::vector<std::uint8_t> ExpectedCodesFilled(int row) const {
        std::vector<std::uint8_t> marked;
        // count() yields 1 for a filled cell and 0 otherwise, so the vector lines up with the
        // tool's codes tested as non-zero.
        for (int c = 1; c < sheet_->ColumnCount(); ++c) marked.push_back(filled_.count({row, c}));
        return marked;
    }

    ScratchDir dir_;
    std::optional<TestSheet> sheet_;
    std::map<std::pair<int, int>, bool> filled_;
};

TEST_F(SheetsimSheet, FindsEveryMarkAndTheBarcode) {
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir_);
    EXPECT_EQ(result.exit_status, 0);
    const std::string& out = result.output;

    const std::string echo = "c5502.par\n7 60 200 300 400 500 600 700 \n1 ";
    // The listing starts with the echoed parameters exactly as the tool prints them.
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    // The barcode report has the form "& 0 x_y: text", built from the sheet's own bar sampling
    // position.
    EXPECT_NE(out.find("\n& 0 " + std::to_string(sheet_->Parameters().bar.x) + "_" +
                       std::to_string(sheet_->Parameters().bar.y) + ": ZK-42\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("* err: 0 shift: "), std::string::npos);
    // The end line's fch is 1060 + 9 = 1069, the same line where the barcode event is expected.
    EXPECT_NE(out.find(" fch: " + std::to_string(kFirstBackingLine + 9) + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - 17), "j1.prt produced!\n");

    const auto file = dir_.Read("j1.prt");
    // One record per input line, with no header and no trailer.
    ASSERT_EQ(file.size(), kRecord * static_cast<std::size_t>(sheet_->LineCount()));
    const std::vector<recognition::ResultLine> lines = ResultLines(file);
    const auto columns = sheet_->ColumnValues(false);

    std::vector<int> rows_seen;
    for (std::size_t y = 0; y < lines.size(); ++y) {
        const recognition::ResultLine& line = lines[y];
        ASSERT_EQ(line.column_count, 7);
        // Each of the seven darkness bytes must equal the sheet's column value for that line.
        for (std::size_t c = 0; c < 7; ++c) ASSERT_EQ(line.darkness[c], columns[y][c]) << y;
        if (const auto* row = std::get_if<recognition::RowEvent>(&line.event)) {
            rows_seen.push_back(row->row);
            // The row's event stands in the line read after the row was evaluated: 23 lines
            // after the timing mark's first light line (row 1 is evaluated one line later).
            const int light = sheet_->RowLine(row->row) + sheet_->Layout().mark_lines;
            EXPECT_EQ(static_cast<int>(y), light + 23 + (row->row == 1 ? 1 : 0)) << row->row;
            ASSERT_EQ(row->codes.size(), 6u);
            std::vector<std::uint8_t> marked;
            for (std::uint8_t code : row->codes) marked.push_back(code != 0);
            EXPECT_EQ(marked, ExpectedCodesFilled(row->row)) << "row " << int{row->row};
            for (std::uint8_t code : row->codes) {
                if (code != 0) {
                    // Every non-zero code has 15 in its low four bits.
                    EXPECT_EQ(code & 0x0f, 15) << "row " << int{row->row};
                }
            }
            EXPECT_NE(out.find(RowLine(row->row, row->codes)), std::string::npos) << out;
        } else if (const auto* bar = std::get_if<recognition::BarcodeEvent>(&line.event)) {
            EXPECT_EQ(static_cast<int>(y), kFirstBackingLine + 9);
            EXPECT_EQ(bar->err, 99);
            EXPECT_EQ(bar->result, 0);
            EXPECT_EQ(bar->text, "ZK-42");
        }
    }
    // Rows must appear once each and in order, 1 through 12.
    EXPECT_EQ(rows_seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_TRUE(
        std::holds_alternative<recognition::BarcodeEvent>(lines[kFirstBackingLine + 9].event));
}

TEST_F(SheetsimSheet, MarkersPaintTheSamplingPointsFromPaperStartToPaperEnd) {
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt", "!"}, dir_);
    EXPECT_EQ(result.exit_status, 0);
    const auto plain = sheet_->RawLines();
    const std::vector<recognition::ResultLine> lines = ResultLines(dir_.Read("j1.prt"));
    ASSERT_EQ(lines.size(), plain.size());
    const recognition::ParameterFile parameters = sheet_->Parameters();
    const int paper_start = sheet_->PaperStart();
    const int paper_end_seen = kFirstBackingLine + 8;  // ninth line without paper
    // Every column position is even, so even lines carry them at (p - 16) / 2.
    for (int y = 0; y < static_cast<int>(lines.size()); y += 2) {
        for (std::int16_t p : parameters.positions) {
            // Even lines sample pixels 16, 18, ..., so position p sits at index (p - 16) / 2; p =
            // 60 gives index 22.
            const std::uint8_t pixel = lines[y].image[static_cast<std::size_t>(p - 16) / 2];
            // Inside paper_start..1067 the sampled pixel is painted 255; outside that range it
            // keeps the raw pixel.
            if (y >= paper_start && y < paper_end_seen) {
                ASSERT_EQ(pixel, 255) << "line " << y << " position " << p;
            } else {
                ASSERT_EQ(pixel, plain[y][p]) << "line " << y << " position " << p;
            }
        }
    }
    // The barcode run is painted on its one sampling line.
    const int bar_line = paper_start + parameters.bar.y;
    const recognition::ResultLine& bar = lines[bar_line];
    // q is the line's parity: odd lines sample the odd pixels 17 + 2i.
    const int q = bar_line % 2;
    // The start is moved to the first x of the line's parity. With bar.x = 1100 and q = 1, (1099)
    // % 2 = 1 gives x = 1101, stored at (1101 - 17) / 2 = 542.
    for (int x = parameters.bar.x + (parameters.bar.x - q) % 2;
         x < parameters.bar.x + parameters.bar.length; x += 2) {
        ASSERT_EQ(bar.image[static_cast<std::size_t>(x - 16 - q) / 2], 255) << x;
    }
    // The column values come from the pixels before the markers were painted.
    const auto columns = sheet_->ColumnValues(false);
    // The markers change only the image bytes, never the darkness computed before them.
    for (std::size_t y = 0; y < lines.size(); ++y) {
        for (std::size_t c = 0; c < 7; ++c) ASSERT_EQ(lines[y].darkness[c], columns[y][c]);
    }
    EXPECT_NE(result.output.find(": ZK-42\n"), std::string::npos);
}

TEST_F(SheetsimSheet, MarkersReachThePagePictureUnaveraged) {
    RunTool(SHEETSIM_PATH, {"01.prt", "!"}, dir_);
    const ToolResult view = RunTool(PRTVIEW_PATH, {"j1.prt", "1"}, dir_);
    ASSERT_EQ(view.output, "j1.bmp ok!\n");
    const auto bmp = dir_.Read("j1.bmp");
    const std::size_t lines = static_cast<std::size_t>(sheet_->LineCount());
    // A page of n lines gives n - 2 picture rows of 1728 bytes after the 1078-byte header.
    ASSERT_EQ(bmp.size(), 1078 + 1728 * (lines - 2));
    // Picture row i is built around record i + 1. For an odd record the even positions are
    // not averaged: they keep the pixels of the even record before it.
    const int paper_start = sheet_->PaperStart();
    for (std::size_t i = 0; i + 2 < lines; ++i) {
        const std::size_t record = i + 1;
        // Only odd records are checked, since their even positions copy the previous even record
        // unaveraged.
        if (record % 2 == 0) continue;
        const int previous = static_cast<int>(record) - 1;
        // The previous line was painted only if it lies between paper start and the ninth line
        // without paper.
        const bool painted = previous >= paper_start && previous < kFirstBackingLine + 8;
        for (std::int16_t p : sheet_->Parameters().positions) {
            const std::uint8_t pixel = bmp[1078 + i * 1728 + static_cast<std::size_t>(p)];
            if (painted) {
                ASSERT_EQ(pixel, 255) << "row " << i << " position " << p;
            } else {
                ASSERT_NE(pixel, 255) << "row " << i << " position " << p;
            }
        }
    }
}

TEST_F(SheetsimSheet, ImageIsTheHalfResolutionOfTheShadedLine) {
    RunTool(SHEETSIM_PATH, {"01.prt"}, dir_);
    const auto plain = sheet_->RawLines();
    const auto file = dir_.Read("j1.prt");
    for (std::size_t y : {0u, 1u, 97u, 500u, 1079u}) {
        const std::size_t q = y % 2;
        // The first eight bytes of each record are copied unchanged from the raw line.
        for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(file[y * kRecord + i], plain[y][i]);
        for (std::size_t i = 0; i < 856; ++i) {
            // Identity shading turns 255 into 254; the sheet has no 255 pixels.
            ASSERT_EQ(file[y * kRecord + 8 + i], plain[y][16 + q + 2 * i]) << y << " " << i;
        }
    }
}

TEST(Sheetsim, VerticalBarcodeIsSampledOnePixelPerLine) {
    ScratchDir dir;
    TestSheet sheet(LongLayout());
    // Down the right-hand side, clear of the mark columns and the paper probe.
    sheet.AddVerticalBarcode(300, 1400, BarcodeModules("V-17"), 3.3, 40, 480);
    WriteSheetFiles(dir, sheet);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    const recognition::BarSampling bar = sheet.Parameters().bar;
    EXPECT_NE(result.output.find("\n& 0 " + std::to_string(bar.x) + "_" + std::to_string(bar.y) +
                                 ": V-17\n"),
              std::string::npos)
        << result.output;
}

TEST(Sheetsim, WithoutBarcodeAreaNoReportAndNoBarcodeEvent) {
    ScratchDir dir;
    TestSheet sheet(LongLayout());
    AddMarks(sheet);
    WriteSheetFiles(dir, sheet);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    // With no barcode area there is no "&" report at all, yet the end line is still printed.
    EXPECT_EQ(result.output.find("&"), std::string::npos);
    EXPECT_NE(result.output.find("* err: 0"), std::string::npos);
    for (const recognition::ResultLine& line : ResultLines(dir.Read("j1.prt"))) {
        ASSERT_FALSE(std::holds_alternative<recognition::BarcodeEvent>(line.event));
    }
}

// Row 255's number is the byte that otherwise marks a barcode event: the row must still go out
// as a row event (its codes after the number), not as a barcode event's fields.
TEST(Sheetsim, Row255IsWrittenAsARowEvent) {
    ScratchDir dir;
    SheetLayout layout;
    // 255 rows make one row number equal 255, the same value as the barcode marker byte.
    layout.rows = 255;
    TestSheet sheet(layout);
    const std::vector<bool> marked = {true, false, true, false, false, true};
    for (std::size_t column = 0; column < marked.size(); ++column) {
        if (marked[column]) sheet.AddMark(255, static_cast<int>(column) + 1);
    }
    WriteSheetFiles(dir, sheet);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    ASSERT_EQ(result.exit_status, 0);

    const std::vector<std::uint8_t> file = dir.Read("j1.prt");
    ASSERT_EQ(file.size() % kRecord, 0u);
    int row_events = 0;
    for (std::size_t at = 0; at < file.size(); at += kRecord) {
        const std::uint8_t* record = file.data() + at;
        // Skips records without an event or whose byte 907 is not 255. With no barcode on this
        // sheet, only the row-255 event remains.
        if (record[906] == 0 || record[907] != 255) continue;
        ++row_events;
        // Length: the number and six codes; then the codes and the closing 0xFF.
        ASSERT_EQ(record[906], 7);
        // The six codes occupy bytes 908..913, right after the row number.
        const std::vector<std::uint8_t> codes(record + 908, record + 914);
        for (std::size_t column = 0; column < marked.size(); ++column) {
            EXPECT_EQ(codes[column] != 0, marked[column]) << "column " << column + 1;
        }
        EXPECT_EQ(record[914], 0xFF);
        // The same codes as the listing shows for the row.
        EXPECT_NE(result.output.find("\n" + RowLine(255, codes)), std::string::npos)
            << result.output.substr(result.output.size() > 400 ? result.output.size() - 400 : 0);
    }
    // Row 255 must yield exactly one such record.
    EXPECT_EQ(row_events, 1);
}

TEST(Sheetsim, ShortPageGetsNoEndLineButEveryResultLine) {
    ScratchDir dir;
    TestSheet sheet(SheetLayout{});  // 508 lines: the paper end is never looked for
    AddMarks(sheet);
    sheet.AddHorizontalBarcode(40, 1100, BarcodeModules("A"), 3.3, 30, 300);
    WriteSheetFiles(dir, sheet);
    auto page = sheet.RawPageFile();
    // 100 bytes are less than one 1728-byte line, so they are dropped, and the result still has
    // one record per whole line.
    page.resize(page.size() + 100, 0x55);  // a trailing partial line is dropped
    dir.Write("01.prt", page);
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    // No end line and no barcode report on this short page, yet the row listing still reaches row
    // 10.
    EXPECT_EQ(result.output.find("* err"), std::string::npos);
    EXPECT_EQ(result.output.find("&"), std::string::npos);
    EXPECT_NE(result.output.find("10: "), std::string::npos);
    EXPECT_EQ(dir.Read("j1.prt").size(), kRecord * static_cast<std::size_t>(sheet.LineCount()));
}

TEST(Sheetsim, OneLinePageGivesOneResultLine) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    // One 1728-byte line of 0x80 is a whole page of a single line.
    dir.Write("01.prt", std::vector<std::uint8_t>(1728, 0x80));
    const ToolResult result = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    EXPECT_EQ(result.output.substr(result.output.size() - 17), "j1.prt produced!\n");
    EXPECT_EQ(dir.Read("j1.prt").size(), kRecord);
}

TEST(Sheetsim, OutputProblemsAreReported) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    // A directory named j1.prt blocks the result file. This is reported while the exit status
    // stays 0.
    std::filesystem::create_directory(dir / "j1.prt");
    const ToolResult blocked = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    EXPECT_EQ(blocked.exit_status, 0);
    EXPECT_NE(blocked.output.find("j1.prt cannot be created!\n"), std::string::npos);

    // A page whose name already starts with 'j' would be its own result file.
    WriteSheetFiles(dir, TestSheet(SheetLayout{}), "j7.prt");
    const auto page = dir.Read("j7.prt");
    const ToolResult self = RunTool(SHEETSIM_PATH, {"j7.prt"}, dir);
    EXPECT_NE(self.output.find("j7.prt would overwrite the input!\n"), std::string::npos);
    EXPECT_EQ(dir.Read("j7.prt"), page);
}

TEST(Sheetsim, PageInAnotherDirectoryGetsItsResultBesideIt) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    std::filesystem::create_directory(dir / "pages");
    std::filesystem::rename(dir / "01.prt", dir / "pages" / "01.prt");
    // The directory part of the page's path is kept for the result file.
    const ToolResult result = RunTool(SHEETSIM_PATH, {"pages/01.prt"}, dir);
    EXPECT_NE(result.output.find("pages/j1.prt produced!\n"), std::string::npos);
    EXPECT_TRUE(dir.Exists("pages/j1.prt"));
}

// The 31-character limit is the file name's: a long folder name is kept whole.
TEST(Sheetsim, PageInAFolderWithALongNameGetsItsResultBesideIt) {
    ScratchDir dir;
    WriteSheetFiles(dir, TestSheet(SheetLayout{}));
    const std::string folder = "answer_sheets_of_the_spring_term";
    std::filesystem::create_directory(dir / folder);
    std::filesystem::rename(dir / "01.prt", dir / folder / "01.prt");
    const ToolResult result = RunTool(SHEETSIM_PATH, {folder + "/01.prt"}, dir);
    EXPECT_NE(result.output.find(folder + "/j1.prt produced!\n"), std::string::npos)
        << result.output;
    EXPECT_TRUE(dir.Exists(folder + "/j1.prt"));
    // The folder name is 32 characters long, so a folder cut to 31 characters must not be created.
    EXPECT_FALSE(dir.Exists(folder.substr(0, 31)));
}

TEST(Sheetsim, AgreesWithMarksimOnTheSameSheet) {
    ScratchDir dir;
    SheetLayout layout;
    layout.rows = 12;
    // Twelve rows and a margin of 560 give the same layout as LongLayout. Both tools must print
    // identical row lines for the same sheet.
    layout.bottom_margin = 560;
    const TestSheet sheet = MarkedSheet(layout);
    dir.Write("001.prt", MarkPage(sheet));
    WriteSheetFiles(dir, sheet, "01.prt");
    const ToolResult marks = RunTool(MARKSIM_PATH, {"001.prt"}, dir);
    const ToolResult sheet_run = RunTool(SHEETSIM_PATH, {"01.prt"}, dir);
    const std::vector<std::string> rows = RowLines(marks.output);
    EXPECT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows, RowLines(sheet_run.output));
}

}  // namespace
}  // namespace zerik::tools::testing
