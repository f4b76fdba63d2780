/*
 * Runs prtview on hand-built record files and checks the bitmap, column file or text listing it
 * writes. Each record is 960 bytes. The tests put image pixels in bytes 8..863, a sampling parity
 * in byte 6, a column count in byte 864, column values from byte 865 and an event from byte 906.
 * Mode 1, also used when no mode is given, writes a picture 1728 pixels wide. Mode 2 writes a
 * chart bitmap plus the column file "1.41". Modes 3 and 4 print the events as text. Bitmap header
 * fields are read with Le32At at the standard BMP offsets.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bmp_check.h"
#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

// Size of one record; the input is taken as whole records of this size, and leftover bytes are
// ignored.
constexpr std::size_t kRecord = 960;
// Width in pixels of a mode-1 picture row, one byte per pixel. Being a multiple of 4, it needs no
// row padding.
constexpr std::size_t kLine = 1728;
// Offset of the pixel data: the 14-byte file header, the 40-byte info header and a 256-entry
// colour table. It is also the full size of a bitmap with no rows.
constexpr std::size_t kBmpData = 1078;

using Records = std::vector<std::uint8_t>;

// A result-line record whose 856 image bytes all hold `pixel`, with sampling parity `parity`.
void AppendImageRecord(Records& file, std::uint8_t pixel, int parity) {
    // Value-initialised, so every byte not set below is zero.
    std::array<std::uint8_t, kRecord> record{};
    record[0] = 0xAA;  // header bytes must never show in the picture
    record[6] = static_cast<std::uint8_t>(parity);
    // Fills bytes 8..863 inclusive, the 856 image bytes.
    std::fill(record.begin() + 8, record.begin() + 864, pixel);
    file.insert(file.end(), record.begin(), record.end());
}

// `records` records of one pixel value, their parity alternating from 0.
Records UniformPage(int records, std::uint8_t pixel) {
    Records file;
    // Parity runs 0, 1, 0, 1, ... matching the record index.
    for (int i = 0; i < records; ++i) AppendImageRecord(file, pixel, i % 2);
    return file;
}

// Returns the row-th row counted from the start of the pixel data; in a bottom-up bitmap this is
// the bottom row first.
std::vector<std::uint8_t> PictureRow(const std::vector<std::uint8_t>& bmp, std::size_t row) {
    const auto begin = bmp.begin() + static_cast<std::ptrdiff_t>(kBmpData + row * kLine);
    return {begin, begin + static_cast<std::ptrdiff_t>(kLine)};
}

TEST(Prtview, UsageWithoutArguments) {
    ScratchDir dir;
    const ToolResult result = RunTool(PRTVIEW_PATH, {}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output,
              "\n\tUsage: prtview j1.prt n !\n"
              "\n\t(Before run: sheetsim 01.prt [!])\n"
              "\n\t n 1~bmp 2~cut_file 3,4~cut_result\n"
              "\n\t ! top_down --> down_up for [1] bmp\n\n");
}

TEST(Prtview, MissingInputIsReported) {
    ScratchDir dir;
    const ToolResult result = RunTool(PRTVIEW_PATH, {"j9.prt", "1"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "j9.prt not found!\n");
    EXPECT_FALSE(dir.Exists("j9.bmp"));
}

// n records give n - 2 picture rows, so two records leave only the 1078-byte header. Offsets 2,
// 18, 22 and 34 hold file size, width, height and image size; the 100 trailing bytes do not form a
// third record.
TEST(Prtview, TwoRecordsGiveAPictureOfHeightZero) {
    ScratchDir dir;
    Records file;
    AppendImageRecord(file, 100, 0);
    AppendImageRecord(file, 100, 1);
    file.resize(file.size() + 100, 7);  // a partial record is not counted
    dir.Write("j1.prt", file);
    const ToolResult result = RunTool(PRTVIEW_PATH, {"j1.prt"}, dir);
    EXPECT_EQ(result.output, "j1.bmp ok!\n");
    const auto bmp = dir.Read("j1.bmp");
    ASSERT_EQ(bmp.size(), kBmpData);
    EXPECT_EQ(Le32At(bmp, 2), kBmpData);
    EXPECT_EQ(Le32At(bmp, 18), 1728u);
    EXPECT_EQ(Le32At(bmp, 22), 0u);
    EXPECT_EQ(Le32At(bmp, 34), 0u);
}

TEST(Prtview, SingleRecordFileGivesAnEmptyPicture) {
    // A single record also gives height 0, so any file with fewer than three records yields no
    // rows.
    for (std::size_t records : {1u}) {
        ScratchDir dir;
        Records file;
        for (std::size_t i = 0; i < records; ++i) AppendImageRecord(file, 9, 0);
        dir.Write("j1.prt", file);
        const ToolResult result = RunTool(PRTVIEW_PATH, {"j1.prt", "1"}, dir);
        EXPECT_EQ(result.output, "j1.bmp ok!\n");
        const auto bmp = dir.Read("j1.bmp");
        ASSERT_EQ(bmp.size(), kBmpData) << records;
        EXPECT_EQ(Le32At(bmp, 22), 0u);
    }
}

struct PictureCase {
    const char* name;
    bool reverse;
    // Expected value of even and odd positions 17..1727 in each picture row, bottom row first.
    std::vector<std::array<int, 2>> rows;
};

void PrintTo(const PictureCase& tc, std::ostream* os) {
    *os << tc.name;
}

class PagePicture : public ::testing::TestWithParam<PictureCase> {};

// Seven records with pixels 10, 20, ..., 70 and alternating parity give 7 - 2 = 5 rows, so the
// file is 1078 + 5 * 1728 bytes. Positions 0..16 of every row stay 0.
TEST_P(PagePicture, AveragesOwnParityFromNeighbours) {
    const PictureCase& tc = GetParam();
    ScratchDir dir;
    Records file;
    for (int i = 0; i < 7; ++i)
        AppendImageRecord(file, static_cast<std::uint8_t>(10 * (i + 1)), i % 2);
    dir.Write("j1.prt", file);
    std::vector<std::string> args{"j1.prt", "1"};
    if (tc.reverse) args.push_back("!");
    const ToolResult result = RunTool(PRTVIEW_PATH, args, dir);
    EXPECT_EQ(result.output, "j1.bmp ok!\n");
    const auto bmp = dir.Read("j1.bmp");
    ASSERT_EQ(bmp.size(), kBmpData + 5 * kLine);
    EXPECT_EQ(Le32At(bmp, 22), 5u);
    EXPECT_EQ(Le32At(bmp, 34), 5u * kLine);
    for (std::size_t r = 0; r < tc.rows.size(); ++r) {
        const auto row = PictureRow(bmp, r);
        for (std::size_t x = 0; x <= 16; ++x) ASSERT_EQ(row[x], 0) << "row " << r << " x " << x;
        for (std::size_t x = 17; x < kLine; ++x) {
            // x % 2 selects the expected value for even or odd positions from the case's row
            // entry.
            ASSERT_EQ(row[x], tc.rows[r][x % 2]) << "row " << r << " x " << x;
        }
    }
}

// The two cases differ only in the trailing "!" argument passed to prtview.
INSTANTIATE_TEST_SUITE_P(
    Prtview, PagePicture,
    ::testing::Values(PictureCase{"TopDown", false, {{0, 0}, {7, 0}, {30, 25}, {40, 40}, {50, 50}}},
                      PictureCase{
                          "Reversed", true, {{0, 0}, {12, 0}, {50, 35}, {40, 40}, {30, 30}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Six records give 6 - 2 = 4 rows, so the bitmap is expected to read back as 1728 by 4 pixels.
TEST(Prtview, PagePictureOpensInAnIndependentReader) {
    ScratchDir dir;
    const Records file = UniformPage(6, 255);
    dir.Write("j1.prt", file);
    RunTool(PRTVIEW_PATH, {"j1.prt"}, dir);
    const auto bmp = dir.Read("j1.bmp");
    ExpectColourTable(bmp, {255, 0, 0});
    ExpectReaderSees(dir, "j1.bmp", 1728, 4);
}

// A page of 3000 records whose columns hold (t + c) mod 60 + 4; record 100 carries the barcode
// event and record 2000 a column value of 70.
Records ChartPage() {
    Records file;
    for (std::size_t t = 0; t < 3000; ++t) {
        std::array<std::uint8_t, kRecord> record{};
        // Every record declares 41 columns. Their values (t + c) % 60 + 4 stay within 4..63.
        record[864] = 41;
        for (std::size_t c = 0; c < 41; ++c) {
            record[865 + c] = static_cast<std::uint8_t>((t + c) % 60 + 4);
        }
        if (t == 100) {
            // Byte 906 is the event length and byte 907 = 0xFF marks the event as a barcode event.
            record[906] = 5;
            record[907] = 0xFF;
        }
        // Column 7 of record 2000 gets 70, outside the 4..63 range every other column uses.
        if (t == 2000) record[865 + 7] = 70;
        file.insert(file.end(), record.begin(), record.end());
    }
    return file;
}

TEST(Prtview, ColumnChartWrites2700RowsOfColumnValues) {
    ScratchDir dir;
    const Records file = ChartPage();
    dir.Write("j1.prt", file);
    const ToolResult result = RunTool(PRTVIEW_PATH, {"j1.prt", "2"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, "j1.bmp ok!   1.41 ok! (run mapgen <pls>)\n");

    const auto columns = dir.Read("1.41");
    // Only 2700 of the 3000 records reach the column file, 41 bytes each.
    ASSERT_EQ(columns.size(), 2700u * 41u);
    // Sampled records from all three 900-record bands must match their column bytes exactly.
    // Record 100 is left out of this check on purpose.
    for (std::size_t t : {0u, 99u, 101u, 899u, 900u, 1799u, 2699u}) {
        for (std::size_t c = 0; c < 41; ++c) {
            ASSERT_EQ(columns[t * 41 + c], file[t * kRecord + 865 + c]) << t << " " << c;
        }
    }
    // Record 100, the one carrying the barcode event, has all 41 columns written as 64 instead of
    // its own values.
    for (std::size_t c = 0; c < 41; ++c) EXPECT_EQ(columns[100 * 41 + c], 64);

    const auto bmp = dir.Read("j1.bmp");
    // Three bands of 900 records cover the 2700 records. The picture is 900 wide, needs no padding
    // since 900 is a multiple of 4, and has 556 rows.
    ASSERT_EQ(bmp.size(), kBmpData + 900u * 556u);
    EXPECT_EQ(Le32At(bmp, 2), bmp.size());
    EXPECT_EQ(Le32At(bmp, 18), 900u);
    EXPECT_EQ(Le32At(bmp, 22), 556u);
    EXPECT_EQ(Le32At(bmp, 34), 0u);
    EXPECT_EQ(Le32At(bmp, 38), 0u);
    EXPECT_EQ(Le32At(bmp, 46), 0u);
    // Gives the pixel at bitmap row `row`, counted from the start of the pixel data, for record x
    // within its band.
    auto chart = [&](std::size_t row, std::size_t x) { return bmp[kBmpData + row * 900 + x]; };
    // Band 0 from row 376 up, band 1 from 196, band 2 from 16; four rows per column.
    for (std::size_t k = 0; k < 4; ++k) {
        // A value v is drawn as 3 * v + 29. Record 5, column 0 has v = 9, giving 56; column 40 at
        // row 376 + 160 has v = 45 % 60 + 4 = 49, giving 176.
        EXPECT_EQ(chart(376 + k, 5), 3 * (5 % 60 + 4) + 29);
        EXPECT_EQ(chart(376 + 4 * 40 + k, 5), 3 * ((5 + 40) % 60 + 4) + 29);
        // Record 950 lies in band 1 at x = 50. Its column 3 has v = 953 % 60 + 4 = 57, giving 3 *
        // 57 + 29 = 200.
        EXPECT_EQ(chart(196 + 4 * 3 + k, 950 - 900), 3 * ((950 + 3) % 60 + 4) + 29);
        // Record 2000 lies in band 2 at x = 200. Its column-7 value of 70 shows as 255, not 3 * 70
        // + 29 = 239.
        EXPECT_EQ(chart(16 + 4 * 7 + k, 2000 - 1800), 255);
        // Record 100, the barcode-event record, shows 255 at column 12 of band 0.
        EXPECT_EQ(chart(376 + 4 * 12 + k, 100), 255);
    }
    // The corners lie outside every band and stay 0.
    EXPECT_EQ(chart(0, 0), 0);
    EXPECT_EQ(chart(555, 899), 0);
    ExpectColourTable(bmp, {255, 0, 255});
    ExpectReaderSees(dir, "j1.bmp", 900, 556);
}

// Records: a row event with n = 4, an empty line, the barcode event of "A1b" with err 99.
Records EventPage() {
    // Four zeroed records: a row event in record 1, an empty record 2 and a barcode event in
    // record 3.
    Records file(4 * kRecord, 0);
    std::uint8_t* row = file.data() + kRecord;
    // Length 4 counts the row number and three codes; the closing 0xFF follows them.
    const std::uint8_t row_event[] = {4, 1, 0x35, 0, 0x0f, 0xFF};
    std::copy(std::begin(row_event), std::end(row_event), row + 906);
    std::uint8_t* bar = file.data() + 3 * kRecord;
    // The length 8 is followed by the 0xFF barcode marker, err 99, shift 125, bar 4, a character
    // count of 3, the three characters and a closing 0xFF.
    const std::uint8_t bar_event[] = {8, 0xFF, 99, 125, 4, 3, 'A', '1', 'b', 0xFF};
    std::copy(std::begin(bar_event), std::end(bar_event), bar + 906);
    return file;
}

struct ListingCase {
    const char* mode;
    const char* expected;
};

void PrintTo(const ListingCase& tc, std::ostream* os) {
    *os << "mode " << tc.mode;
}

class EventListing : public ::testing::TestWithParam<ListingCase> {};

// Neither listing mode may write the picture or the column file.
TEST_P(EventListing, PrintsEventsByteForByte) {
    ScratchDir dir;
    dir.Write("j1.prt", EventPage());
    const ToolResult result = RunTool(PRTVIEW_PATH, {"j1.prt", GetParam().mode}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, GetParam().expected);
    EXPECT_FALSE(dir.Exists("j1.bmp"));
    EXPECT_FALSE(dir.Exists("1.41"));
}

// Mode 3 prints row events with zero codes as blanks and barcode events after a dashed line. Mode
// 4 prints each event's bytes in decimal, prefixed by the record index. Mode 7 prints two empty
// lines, and modes 0 and -3 print nothing.
INSTANTIATE_TEST_SUITE_P(Prtview, EventListing,
                         ::testing::Values(ListingCase{"3",
                                                       "01:  35    0f\n"
                                                       "------------------------------\n"
                                                       "err: 0  shift: 125  bar: 4   A1b\n"},
                                           ListingCase{"4",
                                                       "    1: 4 1 53 0 15 255\n"
                                                       "    3: 8 255 99 125 4 3 65 49 98 255\n"},
                                           ListingCase{"7", "\n\n"}, ListingCase{"0", ""},
                                           ListingCase{"-3", ""}));

TEST(Prtview, EventLengthsBeyondTheRecordStopAtItsEnd) {
    ScratchDir dir;
    Records file(kRecord, 0);
    // A length of 250 would run far past the record's last byte, 959.
    file[906] = 250;
    file[907] = 2;
    file[959] = 0x11;
    dir.Write("j1.prt", file);
    const ToolResult dump = RunTool(PRTVIEW_PATH, {"j1.prt", "4"}, dir);
    // Bytes 906..959 only: the length, the row number, 51 codes and the last byte.
    EXPECT_EQ(dump.output.substr(0, 15), "    0: 250 2 0 ");
    // The 51 zero codes take two characters each (" 0"), the last byte takes three (" 17"), and a
    // newline ends the line.
    EXPECT_EQ(dump.output.size(), std::string("    0: 250 2").size() + 51 * 2 + 3 + 1);
    EXPECT_EQ(dump.output.substr(dump.output.size() - 5), "0 17\n");

    const ToolResult listing = RunTool(PRTVIEW_PATH, {"j1.prt", "3"}, dir);
    // The listing shows row 2, 51 blank zero codes of three spaces each, and the last byte 0x11 in
    // hex.
    EXPECT_EQ(listing.output, "02: " + std::string(51 * 3, ' ') + " 11\n");

    // Turning the event into a barcode event with 200 characters leaves only bytes 912..959 in the
    // record, so just 48 'x' are printed.
    file[907] = 0xFF;
    file[911] = 200;  // more characters than the record holds
    std::fill(file.begin() + 912, file.end(), 'x');
    dir.Write("j1.prt", file);
    const ToolResult bar = RunTool(PRTVIEW_PATH, {"j1.prt", "3"}, dir);
    EXPECT_EQ(bar.output, "------------------------------\nerr: 0  shift: 0  bar: 0   " +
                              std::string(48, 'x') + "\n");
}

// A name without a dot gets ".bmp" appended, and the input file is left unchanged. Three records
// give one row.
TEST(Prtview, NameWithoutDotGetsBmpAppended) {
    ScratchDir dir;
    const Records file = UniformPage(3, 1);
    dir.Write("page", file);
    const ToolResult result = RunTool(PRTVIEW_PATH, {"page"}, dir);
    EXPECT_EQ(result.output, "page.bmp ok!\n");
    EXPECT_EQ(dir.Read("page"), file);
    EXPECT_EQ(dir.Read("page.bmp").size(), kBmpData + kLine);
}

// The dot in "./" is not taken as the extension, so the output keeps the directory prefix.
TEST(Prtview, DotsInFrontOfTheFileNameAreNotItsExtension) {
    ScratchDir dir;
    const Records file = UniformPage(3, 1);
    dir.Write("j1.prt", file);
    EXPECT_EQ(RunTool(PRTVIEW_PATH, {"./j1.prt"}, dir).output, "./j1.bmp ok!\n");
    EXPECT_EQ(dir.Read("j1.bmp").size(), kBmpData + kLine);
}

// A directory occupying the output name makes creation fail, which is reported with exit status 0.
// With both names blocked, mode 2 reports only the column file.
TEST(Prtview, OutputThatCannotBeCreatedIsReported) {
    ScratchDir dir;
    const Records file = UniformPage(3, 1);
    dir.Write("j1.prt", file);
    std::filesystem::create_directory(dir / "j1.bmp");
    EXPECT_EQ(RunTool(PRTVIEW_PATH, {"j1.prt", "1"}, dir).output, "j1.bmp cannot be created!\n");
    std::filesystem::create_directory(dir / "1.41");
    const ToolResult chart = RunTool(PRTVIEW_PATH, {"j1.prt", "2"}, dir);
    EXPECT_EQ(chart.exit_status, 0);
    EXPECT_EQ(chart.output, "1.41 cannot be created!\n");
}

}  // namespace
}  // namespace zerik::tools::testing
