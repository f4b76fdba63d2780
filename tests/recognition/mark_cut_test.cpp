#include "recognition/mark_cut.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <variant>

#include "recognition/map_file.h"
#include "recognition/result_line.h"
#include "recognition/testkit/test_sheet.h"

namespace recognition {
namespace {

constexpr int kPaper = 4;

// Column darkness lines built by hand: blank paper, timing marks, marks, an end line.
struct Table {
    int n;
    std::vector<ColumnValueRow> lines;

    Table(int columns, int count, int paper = kPaper) : n(columns) {
        ColumnValueRow blank{};
        for (int c = 0; c < columns; ++c)
            blank[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(paper);
        lines.assign(static_cast<std::size_t>(count), blank);
    }
    void Fill(int column, int from, int to, int value) {
        for (int y = from; y < to; ++y) {
            lines.at(static_cast<std::size_t>(y))[static_cast<std::size_t>(column)] =
                static_cast<std::uint8_t>(value);
        }
    }
    void EndAt(int line) { Fill(0, line, line + 1, kEndOfMarks); }
};

// Rows of 14 dark lines every 40 lines from line 40; columns marked per row as asked.
Table Grid(int columns, int rows, int end_line = -1) {
    Table t(columns, 80 + rows * 40);
    for (int r = 1; r <= rows; ++r) t.Fill(0, 40 * r, 40 * r + 14, 63);
    t.EndAt(end_line < 0 ? 40 + rows * 40 : end_line);
    return t;
}
int RowStart(int row) {
    return 40 * row;
}

// The sheet simulator's ring; the cut replay's waits for light columns; the map
// generator's pass over the whole table.
CutOptions Ring() {
    return {};
}
CutOptions LightWaitingRing() {
    CutOptions options;
    options.wait_for_light_background = true;
    return options;
}
CutOptions TablePass() {
    return WholeTablePass();
}

// The listing the tools print: rows, the end line and, for a table pass, the separators
// after calibration and after fully marked rows, and the pass number. Table rows and the
// end also go into map records as the map generator writes them.
struct Listing {
    std::ostringstream text;
    std::vector<CutRow> rows;
    std::vector<std::uint8_t> map;

    void Add(const std::vector<CutEvent>& events, bool table) {
        for (const CutEvent& event : events) {
            if (const auto* calibrated = std::get_if<CutCalibrated>(&event)) {
                if (table && !calibrated->stopped_at_first_columns) text << "=============\n";
            } else if (const auto* row = std::get_if<CutRow>(&event)) {
                char number[16];
                std::snprintf(number, sizeof number, "%02d: ", row->row);
                text << number;
                std::vector<std::uint8_t> record;
                if (!row->grades.empty()) record.push_back(0);
                for (const int grade : row->grades) {
                    char code[8];
                    std::snprintf(code, sizeof code, "%02x ", grade);
                    text << (grade == 0 ? "   " : code);
                    if (record.size() < row->grades.size()) {
                        record.push_back(static_cast<std::uint8_t>(grade));
                    }
                }
                text << "\n";
                if (table) {
                    AppendMapRow(map, record);
                    if (row->all_marked) text << "=============\n";
                }
                rows.push_back(*row);
            } else if (const auto* end = std::get_if<CutEnd>(&event)) {
                text << "* err: " << end->error << " shift: " << end->shift
                     << " fch: " << end->reached;
                if (table) {
                    text << " c63: 1";
                    AppendMapEnd(map, end->error, end->shift, end->reached, 1);
                }
                text << "\n";
            }
        }
    }
};

// Feeds the lines one at a time as the ring tools do, then enough end lines for the cut to
// reach the end.
std::string RunRing(MarkCut& cut, const Table& t, std::vector<CutRow>* rows = nullptr) {
    Listing listing;
    std::vector<ColumnValueRow> lines = t.lines;
    ColumnValueRow end;
    end.fill(kEndOfMarks);
    lines.insert(lines.end(), 30, end);
    for (std::size_t y = 0; y < lines.size(); ++y) {
        cut.StoreLine(static_cast<int>(y), lines[y]);
        if (cut.State().error == 0) listing.Add(cut.Run(static_cast<int>(y) + 1).events, false);
    }
    if (rows != nullptr) *rows = listing.rows;
    return listing.text.str();
}

std::string RunTablePass(MarkCut& cut, const Table& t, std::vector<std::uint8_t>* map = nullptr) {
    std::vector<std::uint8_t> bytes;
    for (const auto& line : t.lines) bytes.insert(bytes.end(), line.begin(), line.end());
    cut.LoadTable(bytes);
    cut.StartPass();
    Listing listing;
    for (int chunk = 0; chunk <= 98 && !cut.Ended(); ++chunk) {
        listing.Add(cut.RunPass(chunk).events, true);
    }
    if (map != nullptr) *map = listing.map;
    return listing.text.str();
}

// Row lines: a row number, ": ", the codes.
int RowsListed(const std::string& text) {
    int rows = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(": ");
        if (colon >= 2 && colon != std::string::npos &&
            line.find_first_not_of("0123456789") == colon) {
            ++rows;
        }
    }
    return rows;
}

int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(MarkCut, ListsRowsAndEndLine) {
    Table t = Grid(3, 3);
    t.Fill(1, RowStart(1), RowStart(1) + 14, 63);
    t.Fill(2, RowStart(3), RowStart(3) + 14, 63);
    MarkCut cut(Ring(), 3);
    std::vector<CutRow> rows;
    const std::string out = RunRing(cut, t, &rows);
    EXPECT_EQ(out, "01: 0f    \n02:       \n03:    0f \n* err: 0 shift: 64 fch: 183\n");
    EXPECT_EQ(cut.State().error, 99);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().row, 3) << "row number of the last row event";
    EXPECT_EQ(rows.back().centre, RowStart(3) + 6) << "centre line of the row's timing mark";
    EXPECT_EQ(rows.back().grades, (std::vector<int>{0, 0x0F}));
    EXPECT_EQ(cut.State().grades[2], 0x0F);
}

TEST(MarkCut, LineZeroIsNeverExamined) {
    Table t(2, 60);
    t.EndAt(0);
    MarkCut cut(Ring(), 2);
    for (int y = 0; y < 60; ++y) cut.StoreLine(y, t.lines[static_cast<std::size_t>(y)]);
    const CutRun waiting = cut.Run(25);
    EXPECT_EQ(waiting.progress, CutProgress::Waiting);
    EXPECT_TRUE(waiting.events.empty());
    EXPECT_EQ(cut.State().line, 2) << "lines 1 and 2 examined, line 0 skipped";
    cut.EndAtNextLine();
    const CutRun ended = cut.Run(27);
    EXPECT_EQ(ended.progress, CutProgress::Ended);
    ASSERT_EQ(ended.events.size(), 1u);
    const auto* end = std::get_if<CutEnd>(&ended.events.front());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->error, 0);
    EXPECT_EQ(end->shift, 64);
    EXPECT_EQ(end->reached, 27);
    EXPECT_EQ(cut.State().line, 3);
}

TEST(MarkCut, DarkLeadInIsPassedOver) {
    for (const int lead : {38, 37}) {
        Table t = Grid(2, 3);
        t.Fill(0, 0, 30, lead);  // timing column reads this dark until line 30
        t.Fill(0, 31, 35, 50);   // a dark run inside the lead-in is no timing mark
        t.Fill(0, 30, 31, lead);
        MarkCut cut(Ring(), 2);
        const std::string out = RunRing(cut, t);
        EXPECT_EQ(RowsListed(out), 3) << "three rows whatever the lead-in, lead " << lead;
        EXPECT_EQ(out.substr(0, 4), "01: ");
    }
    // A timing column that never reads lighter than 38 produces nothing.
    Table dark = Grid(2, 3);
    dark.Fill(0, 0, 40 + 3 * 40, 38);
    for (int r = 1; r <= 3; ++r) dark.Fill(0, RowStart(r), RowStart(r) + 14, 63);
    MarkCut cut(Ring(), 2);
    EXPECT_EQ(RunRing(cut, dark), "* err: 0 shift: 64 fch: 183\n");
}

TEST(MarkCut, SevenDarkLinesMakeATimingMarkSixDoNot) {
    struct Case {
        int dark_lines;
        int rows;
    };
    for (const Case c : {Case{7, 2}, Case{6, 0}}) {
        Table t(2, 200);
        t.Fill(0, 40, 40 + c.dark_lines, 63);
        t.Fill(0, 80, 80 + c.dark_lines, 63);
        t.EndAt(150);
        MarkCut cut(Ring(), 2);
        EXPECT_EQ(RowsListed(RunRing(cut, t)), c.rows) << c.dark_lines << " dark lines";
    }
}

TEST(MarkCut, ThresholdAfterRowOneStaysWithin36And45) {
    struct Case {
        int paper;
        int timing;
        int thr;
    };
    const Case cases[] = {{4, 63, 36}, {20, 63, 41}, {30, 63, 45}, {34, 63, 45}, {4, 41, 36}};
    for (const Case& c : cases) {
        Table t(2, 200, c.paper);
        t.Fill(0, 40, 54, c.timing);
        t.EndAt(150);
        MarkCut cut(Ring(), 2);
        RunRing(cut, t);
        EXPECT_EQ(cut.State().threshold, c.thr) << "paper " << c.paper << " timing " << c.timing;
    }
}

struct GradeCase {
    int peak;
    int soft_flank;  // lines of ramp on each side of the mark
    int code_low;    // darkness grade in bits 0..3 (0 = no mark)
    bool edge_bits;  // edge grade in bits 4..6 expected non-zero
    int bg_after;
};

TEST(MarkCut, GradesEdgeBitsAndBackground) {
    const GradeCase cases[] = {
        {10, 0, 0, false, 7},   // grade 1: no mark, background moves toward the window median
        {13, 0, 0, false, 4},   // grade 2: no mark and the background stays
        {15, 0, 3, false, 4},   // grade 3: code 3 without an edge grade
        {29, 0, 7, false, 4},   // grade 7, sharp edges
        {55, 0, 15, false, 4},  // grade 15, sharp edges
        {55, 6, 15, true, 4},   // soft flanks give an edge grade
    };
    for (const GradeCase& g : cases) {
        Table t = Grid(2, 3);
        const int top = RowStart(2) - g.soft_flank;
        for (int k = 0; k < g.soft_flank; ++k) {
            const int v = kPaper + (g.peak - kPaper) * (k + 1) / (g.soft_flank + 1);
            t.Fill(1, top + k, top + k + 1, v);
            t.Fill(1, RowStart(2) + 14 + g.soft_flank - 1 - k, RowStart(2) + 14 + g.soft_flank - k,
                   v);
        }
        t.Fill(1, RowStart(2), RowStart(2) + 14, g.peak);
        MarkCut cut(Ring(), 2);
        std::ostringstream out;
        Table upto = t;
        upto.lines.resize(static_cast<std::size_t>(RowStart(3)));  // row 2 evaluated, row 3 not
        const std::string text = RunRing(cut, upto);
        ASSERT_NE(text.find("02: "), std::string::npos) << text;
        const int code = cut.State().grades[1];
        EXPECT_EQ(code & 0x0F, g.code_low) << "peak " << g.peak;
        EXPECT_EQ((code & 0x70) != 0, g.edge_bits) << "peak " << g.peak << " code " << code;
        EXPECT_EQ(cut.State().background[1], g.bg_after) << "peak " << g.peak;
    }
}

TEST(MarkCut, NegativeShiftIsReportedPlus128) {
    Table t = Grid(3, 3);
    for (int r = 1; r <= 3; ++r) {
        t.Fill(1, RowStart(r), RowStart(r) + 14, 63);
        t.Fill(2, RowStart(r), RowStart(r) + 14, 50);
    }
    // Row 2's last column peaks 3 lines above the timing mark's centre line (start + 6).
    t.Fill(2, RowStart(2) + 3, RowStart(2) + 4, 55);
    t.lines.resize(static_cast<std::size_t>(RowStart(3)));
    MarkCut cut(LightWaitingRing(), 3);
    std::vector<CutRow> rows;
    const std::string out = RunRing(cut, t, &rows);
    EXPECT_EQ(cut.State().shift, 125) << out;
    int fully_marked = 0;
    for (const CutRow& row : rows) fully_marked += row.all_marked ? 1 : 0;
    EXPECT_EQ(fully_marked, 2) << "one separator per fully marked row";
}

TEST(MarkCut, MergedTimingMarksAreSplit) {
    testkit::SheetLayout layout;
    layout.rows = 8;
    layout.column_x = {200, 300};
    testkit::TestSheet sheet(layout);
    sheet.JoinTimingMarks(5);
    sheet.AddMark(5, 1);
    sheet.AddMark(6, 2);
    sheet.AddMark(8, 1);
    Table t(3, 0);
    t.lines = sheet.ColumnValues();
    MarkCut cut(Ring(), 3);
    const std::string out = RunRing(cut, t);
    EXPECT_NE(out.find("05: 0f    \n06:    0f \n07:       \n08: 0f    \n"), std::string::npos)
        << out;
    EXPECT_EQ(RowsListed(out), 8) << out;
}

TEST(MarkCut, LongRunThatCannotBeSplitIsOneLongMark) {
    // A short blip moves the centre without making a row; the long run after it starts
    // so early that its first part would again be longer than a pitch. It is evaluated once
    // as a long mark, and the cut goes on to the end.
    for (const bool table : {false, true}) {
        Table t(2, 440);
        for (int r = 1; r <= 4; ++r) t.Fill(0, RowStart(r), RowStart(r) + 14, 63);
        t.Fill(0, RowStart(4) + 30, RowStart(4) + 33, 63);
        t.Fill(0, RowStart(4) + 35, RowStart(4) + 150, 63);
        t.EndAt(400);
        MarkCut cut(table ? TablePass() : Ring(), 2);
        const std::string out = table ? RunTablePass(cut, t) : RunRing(cut, t);
        EXPECT_EQ(RowsListed(out), 5) << out;
        EXPECT_TRUE(cut.Ended());
    }
}

TEST(MarkCut, SkewedSheetIsCalibratedPerColumn) {
    testkit::SheetLayout layout;
    layout.rows = 6;
    layout.skew = 12;  // the last column sits 8 lines lower than the timing track
    testkit::TestSheet sheet(layout);
    for (int c = 1; c <= 6; ++c) sheet.AddMark(1, c);
    sheet.AddMark(3, 6, 40);
    sheet.AddMark(4, 1, 63);
    Table t(7, 0);
    t.lines = sheet.ColumnValues();
    MarkCut cut(Ring(), 7);
    const std::string out = RunRing(cut, t);
    EXPECT_NE(out.find("01: 0f 0f 0f 0f 0f 0f \n02:                   \n03:                "
                       "0a \n04: 0f                \n"),
              std::string::npos)
        << out;
    // The carried-over centroid follows the skew from column to column (8 lines at column 6,
    // a flat mark pulls it a little less).
    for (int c = 2; c <= 6; ++c)
        EXPECT_GE(cut.State().column_offsets[c], cut.State().column_offsets[c - 1]);
    EXPECT_GE(cut.State().column_offsets[6], 6);
    EXPECT_LE(cut.State().column_offsets[6], 8);
}

TEST(MarkCut, MarksimWaitsForLightColumnsBeforeCalibrating) {
    Table t = Grid(3, 3);
    t.Fill(2, 0, 100, 25);  // column 2 is grey until line 100: rows 1 and 2 pass unseen
    MarkCut cut(LightWaitingRing(), 3);
    const std::string out = RunRing(cut, t);
    EXPECT_EQ(out.substr(0, 4), "01: ") << out;
    EXPECT_EQ(RowsListed(out), 1) << out;

    MarkCut sheet_cut(Ring(), 3);
    EXPECT_EQ(RowsListed(RunRing(sheet_cut, t)), 3) << "the sheet simulator has no guard";
}

TEST(MarkCut, ColumnAtFullBackgroundGradesZero) {
    Table t = Grid(2, 3);
    t.Fill(1, 0, static_cast<int>(t.lines.size()), 60);  // never lighter than full
    MarkCut cut(Ring(), 2);
    const std::string out = RunRing(cut, t);
    EXPECT_EQ(RowsListed(out), 3);
    EXPECT_EQ(cut.State().grades[1], 0);
}

TEST(MapgenCut, FindsItsColumnCountFromDarkColumns) {
    // Columns from 8 on lie off the paper and read dark: the row step ends the range there.
    Table t = Grid(41, 3);
    for (int c = 8; c < 41; ++c) t.Fill(c, 0, static_cast<int>(t.lines.size()), 60);
    t.Fill(7, RowStart(2), RowStart(2) + 14, 63);
    MarkCut cut(TablePass(), 41);
    const std::string out = RunTablePass(cut, t);
    EXPECT_EQ(cut.State().column_count, 8);
    EXPECT_NE(out.find("02:                   0f \n03: "), std::string::npos) << out;

    // With 20 real columns all marked on the first timing mark, calibration finds the count.
    Table wide = Grid(41, 3);
    for (int c = 20; c < 41; ++c) wide.Fill(c, 0, static_cast<int>(wide.lines.size()), 60);
    for (int c = 1; c < 20; ++c) wide.Fill(c, RowStart(1), RowStart(1) + 14, 63);
    MarkCut wide_cut(TablePass(), 41);
    const std::string wide_out = RunTablePass(wide_cut, wide);
    EXPECT_EQ(wide_cut.State().column_count, 20);
    EXPECT_EQ(wide_out.substr(0, 14), "=============\n") << wide_out;
}

TEST(MapgenCut, WritesRowAndEndRecordsKeepsMapAndRowCentres) {
    Table t = Grid(41, 4);
    for (int c = 6; c < 41; ++c) t.Fill(c, 0, static_cast<int>(t.lines.size()), 60);
    t.Fill(1, RowStart(2), RowStart(2) + 14, 63);
    t.Fill(2, RowStart(2), RowStart(2) + 14, 15);  // grade 3: a mark but not a map cell
    MarkCut cut(TablePass(), 41);
    std::vector<std::uint8_t> map_bytes;
    const std::string out = RunTablePass(cut, t, &map_bytes);
    // Row 2 has every listed column marked: shift from its peak, without the 128 wrap.
    EXPECT_NE(out.find("02: 0f 03 \n=============\n"), std::string::npos) << out;
    EXPECT_NE(out.find("* err: 0 shift: -6 fch: 6 c63: 1\n"), std::string::npos) << out;

    const MapFile map = ParseMapFile(map_bytes);
    EXPECT_TRUE(map.well_formed);
    ASSERT_EQ(map.rows.size(), 4u);
    EXPECT_EQ(map.rows[1], (std::vector<std::uint8_t>{0, 0x0F})) << "last = 2: columns 0..1";
    ASSERT_TRUE(map.end);
    EXPECT_EQ(*map.end, (std::array<std::uint8_t, 4>{0, 0xFA, 6, 1}));
    EXPECT_EQ(cut.Marks()[2][1], 1);
    EXPECT_EQ(cut.Marks()[2][2], 0);
    EXPECT_EQ(cut.RowCentre(2), RowStart(2) + 6);
    EXPECT_EQ(cut.State().error, 0) << "the map generator leaves err at 0";
}

TEST(MapgenCut, RowNumberStopsAt159AndTableEndEndsThePass) {
    Table t(3, 3000);
    for (int r = 0; r < 170; ++r) t.Fill(0, 20 + 16 * r, 28 + 16 * r, 63);
    MarkCut cut(TablePass(), 41);
    std::vector<std::uint8_t> map_bytes;
    const std::string out = RunTablePass(cut, t, &map_bytes);
    EXPECT_EQ(cut.State().row, 159);
    EXPECT_EQ(ParseMapFile(map_bytes).rows.size(), 170u);
    EXPECT_NE(out.find("159: "), std::string::npos);
    EXPECT_EQ(CountOf(out, "* err: 0 shift: 64 fch: "), 1) << "ended at line 3000";
    EXPECT_EQ(cut.State().line, 3000);
}

TEST(MapgenCut, ColumnSamplesAreSignedBytesAndZeroOutsideTheTable) {
    Table t = Grid(41, 3);
    t.Fill(3, 1, 2, 200);
    MarkCut cut(TablePass(), 41);
    RunTablePass(cut, t);
    EXPECT_EQ(cut.ColumnSamples(3, -2, 2), (std::vector<std::int32_t>{0, 0, kPaper, -56, kPaper}));
    EXPECT_EQ(cut.ColumnSamples(3, 2999, 3000), (std::vector<std::int32_t>{0, 0}));
}

}  // namespace
}  // namespace recognition
