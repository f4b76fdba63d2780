/*
 * Checks the page-level file formats and line processing of the recognition library: shading of
 * raw lines, splitting of raw page files, parameter-file parsing and refusals, full and short
 * result records, column-value tables, map-file records, and bitmap headers and names. Most tests
 * build a value, encode it, check bytes at fixed offsets and decode it back, so the offsets
 * asserted here pin down the record layouts. The shading tests tie ApplyShading to ShadePixel,
 * which makes the per-pixel rule the reference that every line-wide implementation must match.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "recognition/bitmap.h"
#include "recognition/file_io.h"
#include "recognition/map_file.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "recognition/result_line.h"
#include "zerik/protocol/byte_order.h"

namespace recognition {
namespace {

// One device measurement: a table entry made from offset and gain, an input pixel, and the exact
// byte the device produces for them.
struct ShadingCase {
    std::uint8_t offset;
    std::uint8_t gain;
    std::uint8_t pixel;
    std::uint8_t expected;
};

TEST(Shading, DeviceArithmeticIncludingWrap) {
    // The wrapped and clamped cases fix the exact 8-bit behaviour, so ShadePixel has to reproduce
    // them bit for bit; gain 64, for example, turns pixel 127 into 254 but pixel 128 into 2.
    const ShadingCase cases[] = {
        {0, 0, 0, 0},      {0, 0, 200, 0},    {17, 0, 255, 0},    // gain 0 gives black
        {255, 16, 0, 0},   {255, 16, 254, 0}, {255, 16, 255, 0},  // offset 255
        {0, 16, 0, 0},     {0, 16, 1, 1},     {0, 16, 128, 128},  // unity gain
        {0, 16, 254, 254}, {0, 16, 255, 254},                     // only 255 changes
        {0, 64, 63, 254},  {0, 64, 127, 254},                     // clamped at 254
        {0, 64, 128, 2},   {0, 64, 200, 34},                      // product wraps
        {10, 32, 50, 81},  {60, 16, 50, 0},                       // offset below pixel
    };
    for (const ShadingCase& c : cases) {
        // The streamed values are printed as ints because uint8_t values would otherwise print as
        // characters.
        EXPECT_EQ(ShadePixel(c.pixel, ShadingEntry(c.offset, c.gain)), c.expected)
            << "offset " << int(c.offset) << " gain " << int(c.gain) << " pixel " << int(c.pixel);
    }
}

TEST(Shading, TableAppliesToPixelsOnlyAndFileKeepsMissingEntriesZero) {
    ShadingTable table;
    // Gain 64 on every entry, so each pixel value 200 should become 34, as in the case table.
    table.entries.fill(ShadingEntry(0, 64));
    const auto file = SerializeShadingTable(table);
    // The serialized file is a 32-byte header followed by two bytes per entry for 1728 entries.
    ASSERT_EQ(file.size(), 32u + 2 * 1728);

    // Cut the file in the middle of entry 1000: entries from 1000 on read as 0.
    const auto parsed = ParseShadingTable(std::span(file).first(32 + 2 * 1000 + 1));
    EXPECT_EQ(parsed.entries[999], ShadingEntry(0, 64));
    EXPECT_EQ(parsed.entries[1000], 0);
    // The uncut file must give back every entry unchanged.
    EXPECT_EQ(ParseShadingTable(file).entries, table.entries);

    RawLine line;
    line.fill(200);
    ApplyShading(parsed, line);
    // Index 15 keeps its 200 because bytes below index 16 are the line header, not pixels.
    EXPECT_EQ(line[15], 200) << "header bytes are not corrected";
    // From index 16 on, entry 0x0040 applied to 200 gives 34.
    EXPECT_EQ(line[16], 34);
    EXPECT_EQ(line[999], 34);
    EXPECT_EQ(line[1000], 0) << "a missing entry has gain 0";
}

// The line correction works on blocks of pixels; every pixel must still get exactly the
// device's value, for every table entry and pixel value, with either set of instructions.
// Each line holds six consecutive entries, each met by all 256 pixel values (pixel i / 6
// meets entry i % 6).
class LineCorrection : public ::testing::TestWithParam<ShadingInstructions> {};

TEST_P(LineCorrection, MatchesThePixelRuleForEveryEntryAndPixel) {
    // Six entries times 256 pixel values is 1536 bytes, which must fit in the pixel area after the
    // header.
    constexpr std::uint32_t kEntriesPerLine = 6;
    static_assert(kEntriesPerLine * 256 <= kRawLineBytes - kFirstPixel);
    std::size_t mismatched_lines = 0;
    // Stepping by 6 up to 0x10000 takes 10923 lines and reaches every 16-bit entry value; on the
    // last line, first + i % 6 passes 65535 and the cast wraps it back to 0 and 1.
    for (std::uint32_t first = 0; first < 0x10000; first += kEntriesPerLine) {
        ShadingTable table;
        RawLine line;
        RawLine expected;
        for (std::size_t x = 0; x < kRawLineBytes; ++x) {
            // Header bytes use i = 0, so they get entry `first` and value 0, and the expected line
            // keeps them unchanged.
            const std::size_t i = x < kFirstPixel ? 0 : x - kFirstPixel;
            table.entries[x] = static_cast<std::uint16_t>(first + i % kEntriesPerLine);
            // Pixels with i of 1536 and above wrap past 255 in the cast, so they repeat values
            // already covered.
            line[x] = static_cast<std::uint8_t>(i / kEntriesPerLine);
            expected[x] = x < kFirstPixel ? line[x] : ShadePixel(line[x], table.entries[x]);
        }
        ApplyShading(table, line, GetParam());
        // Counting mismatched lines instead of asserting per line keeps a systematic failure to
        // one message rather than thousands.
        if (line != expected) ++mismatched_lines;
    }
    EXPECT_EQ(mismatched_lines, 0u);
}

INSTANTIATE_TEST_SUITE_P(Instructions, LineCorrection,
                         ::testing::Values(ShadingInstructions::Widest,
                                           ShadingInstructions::Baseline),
                         [](const ::testing::TestParamInfo<ShadingInstructions>& test) {
                             // The name generator gives each instantiation a readable suffix in
                             // the test names.
                             return test.param == ShadingInstructions::Widest ? "Widest"
                                                                              : "Baseline";
                         });

TEST(RawPage, TrailingPartialLineIsDropped) {
    // Three whole 1728-byte lines plus 100 extra bytes; iota fills every byte with its index
    // modulo 256.
    std::vector<std::uint8_t> bytes(1728 * 3 + 100);
    std::iota(bytes.begin(), bytes.end(), 0);
    const auto lines = SplitRawLines(bytes);
    ASSERT_EQ(lines.size(), 3u);
    // The third line starts at byte 3456, whose value after the 8-bit wrap is 128.
    EXPECT_EQ(lines[2][0], static_cast<std::uint8_t>(1728 * 2));
    // Joining the lines gives the input without its last 100 bytes.
    EXPECT_EQ(JoinRawLines(lines), std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 100));
    RawLine odd{};
    // Only byte 6 is set, so the parity read back comes from that byte: 0x13 gives 1 and 0x12
    // gives 0.
    odd[6] = 0x13;
    EXPECT_EQ(SamplingParity(odd), 1);
    odd[6] = 0x12;
    EXPECT_EQ(SamplingParity(odd), 0);
}

TEST(ParameterFile, ReadsCountPositionsAndBarcodeArea) {
    // The input mixes a CRLF line end with a leading space to show that both are accepted; the
    // last line holds barcode type, x, y and length.
    const auto parse = ParseParameterFile("3\r\n100\n 300\n500\n1 400 120 300\n");
    ASSERT_TRUE(parse.parameters) << parse.error;
    const ParameterFile& p = *parse.parameters;
    EXPECT_EQ(p.positions, (std::vector<std::int16_t>{100, 300, 500}));
    EXPECT_EQ(p.bar.type, 1);
    EXPECT_EQ(p.bar.x, 400);
    EXPECT_EQ(p.bar.y, 120);
    EXPECT_EQ(p.bar.length, 300);

    // FormatParameterFile output must parse back to the same positions and barcode length.
    const auto again = ParseParameterFile(FormatParameterFile(p));
    ASSERT_TRUE(again.parameters);
    EXPECT_EQ(again.parameters->positions, p.positions);
    EXPECT_EQ(again.parameters->bar.length, 300);
}

TEST(ParameterFile, MissingBarcodeLineMeansNoBarcode) {
    // One column at 100 and no fourth line at all, which reads as barcode type 0.
    const auto parse = ParseParameterFile("1\n100\n");
    ASSERT_TRUE(parse.parameters) << parse.error;
    EXPECT_EQ(parse.parameters->bar.type, 0);
}

TEST(ParameterFile, LineLongerThanTheBufferContinuesAsNextLine) {
    // 79 characters of the first line are one line; the tail "7" becomes the position.
    const std::string text = "1" + std::string(78, ' ') + "7\n0 0 0 0\n";
    const auto parse = ParseParameterFile(text);
    ASSERT_TRUE(parse.parameters) << parse.error;
    EXPECT_EQ(parse.parameters->positions, std::vector<std::int16_t>{7});
    EXPECT_EQ(parse.parameters->bar.type, 0);
}

TEST(ParameterFile, RefusesValuesThatWouldReadOutsideALineOrStore) {
    const char* refused[] = {
        "",                        // no count
        "0\n0 0 0 0\n",            // count below 1
        "42\n",                    // more than 41 columns
        "2\n100\n",                // position missing
        "1\n0\n0 0 0 0\n",         // left neighbour outside the line
        "1\n1727\n0 0 0 0\n",      // right neighbour outside the line
        "1\n100\n3 0 0 0\n",       // unknown barcode type
        "1\n100\n1 10 0 501\n",    // more samples than the store holds
        "1\n100\n2 10 0 -1\n",     // negative count
        "1\n100\n1 1500 0 300\n",  // run past the line end
        "1\n100\n2 1728 0 10\n",   // column outside the line
        "1\n100\n1 2 3\n",         // barcode line incomplete
        "1\n100\n0 40000 0 0\n",   // not a 16-bit value
    };
    // Every refusal has to return no parameters together with a non-empty error text.
    for (const char* text : refused) {
        const auto parse = ParseParameterFile(text);
        EXPECT_FALSE(parse.parameters) << '"' << text << '"';
        EXPECT_FALSE(parse.error.empty());
    }
}

// Header bytes 1 to 8, image bytes equal to their index modulo 256, and three significant darkness
// values; the fourth lies beyond column_count.
ResultLine SampleLine() {
    ResultLine line;
    for (std::size_t i = 0; i < 8; ++i) line.header[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < line.image.size(); ++i)
        line.image[i] = static_cast<std::uint8_t>(i);
    line.column_count = 3;
    line.darkness[0] = 60;
    line.darkness[1] = 4;
    line.darkness[2] = 33;
    line.darkness[3] = 99;  // not significant: not written
    return line;
}

TEST(ResultLine, NoEventLeavesZeroInLengthAndBody) {
    const auto record = EncodeResultLine(SampleLine());
    // Record offsets 0 to 7 hold the header, 8 to 863 the image (index 855 lands at 863), 864 the
    // column count, 865 onward the darkness values, 906 the event length and 907 onward the event
    // body.
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[7], 8);
    EXPECT_EQ(record[8], 0);
    EXPECT_EQ(record[863], static_cast<std::uint8_t>(855));
    EXPECT_EQ(record[864], 3);
    EXPECT_EQ(record[867], 33);
    // Offset 868 would hold darkness[3]; only column_count values are written, so it stays 0.
    EXPECT_EQ(record[868], 0);
    EXPECT_EQ(record[906], 0);
    EXPECT_EQ(record[907], 0);
    // Decoding a record without an event must yield monostate and the same image.
    const ResultLine back = DecodeResultLine(record);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(back.event));
    EXPECT_EQ(back.image, SampleLine().image);
}

TEST(ResultLine, RowEventCarriesRowCodesAndTerminator) {
    ResultLine line = SampleLine();
    line.event = RowEvent{7, {0x00, 0x3C}};
    const auto record = EncodeResultLine(line);
    // The length 3 counts the row byte and the two codes, but not the 0xFF terminator at 910.
    EXPECT_EQ(record[906], 3);
    EXPECT_EQ(record[907], 7);
    EXPECT_EQ(record[908], 0x00);
    EXPECT_EQ(record[909], 0x3C);
    EXPECT_EQ(record[910], 0xFF);
    const auto row = std::get<RowEvent>(DecodeResultLine(record).event);
    EXPECT_EQ(row.row, 7);
    EXPECT_EQ(row.codes, (std::vector<std::uint8_t>{0x00, 0x3C}));
}

TEST(ResultLine, BarcodeEventWithAndWithoutCharacters) {
    ResultLine line = SampleLine();
    line.event = BarcodeEvent{99, 125, 4, ""};
    auto record = EncodeResultLine(line);
    // Length 5, the 0xFF barcode marker at 907, the three numeric fields, a character count of 0
    // and the 0xFF terminator.
    const std::uint8_t empty[] = {5, 0xFF, 99, 125, 4, 0, 0xFF};
    EXPECT_TRUE(std::equal(std::begin(empty), std::end(empty), record.begin() + 906));

    // Sixty characters are more than the record can hold, so the encoder keeps only 47.
    line.event = BarcodeEvent{99, 64, 0, std::string(60, 'x')};
    record = EncodeResultLine(line);
    // Offset 906 holds the 5 fixed bytes plus 47 characters; the text runs from 912 to 958 and the
    // terminator takes 959, the last byte of the 960-byte record.
    EXPECT_EQ(record[906], 47 + 5);
    EXPECT_EQ(record[911], 47);
    EXPECT_EQ(record[959], 0xFF) << "47 characters fill the record exactly";
    const auto bar = std::get<BarcodeEvent>(DecodeResultLine(record).event);
    EXPECT_EQ(bar.text, std::string(47, 'x'));
    EXPECT_EQ(bar.err, 99);
}

// Records are encoded into reused buffers: whatever the buffer held before, nothing of it
// may show through, least of all a stale event marker.
TEST(ResultLine, EncodingInPlaceOverwritesEveryByteOfTheRecord) {
    // The 40-code row event and the barcode event take up most of the event area, so stale bytes
    // there would be overwritten only if the encoder writes every position.
    const LineEvent events[] = {
        std::monostate{},
        RowEvent{2, {0x0A}},
        RowEvent{78, std::vector<std::uint8_t>(40, 0x3F)},
        BarcodeEvent{0, 64, 0, "ZK-7"},
    };
    for (const LineEvent& event : events) {
        ResultLine line = SampleLine();
        line.event = event;
        const ResultRecord expected = EncodeResultLine(line);
        // Each fill value is tried: all zeros, a pattern, and 0xFF, the value the event markers
        // and terminators use.
        for (const std::uint8_t stale : {0x00, 0x5A, 0xFF}) {
            ResultRecord record;
            record.fill(stale);
            EncodeResultLine(line, record);
            EXPECT_EQ(record, expected)
                << "event " << event.index() << ", stale byte " << int(stale);
        }
    }
}

TEST(ResultLine, ReaderStaysInsideTheRecordForAnyCounts) {
    ResultRecord record{};
    // A length byte of 255 with 3 at 907 reads as a row event of 254 codes, far past the record
    // end.
    record[906] = 255;
    record[907] = 3;  // row event claiming 254 codes
    auto row = std::get<RowEvent>(DecodeResultLine(record).event);
    // Codes start at 908, so the decoder keeps only the 52 bytes up to the end of the 960-byte
    // record.
    EXPECT_EQ(row.codes.size(), 960u - 908);
    record[907] = 0xFF;
    record[911] = 250;  // barcode event claiming 250 characters
    auto bar = std::get<BarcodeEvent>(DecodeResultLine(record).event);
    // Characters start at 912, so 48 remain within the record instead of the claimed 250.
    EXPECT_EQ(bar.text.size(), 960u - 912);
}

TEST(ResultLine, HalfImageFollowsParity) {
    RawLine raw;
    // Modulo 251 keeps every value below 256 without the cast doing any wrapping.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 251);
    std::array<std::uint8_t, kHalfImageBytes> even{}, odd{};
    PackHalfImage(raw, 0, even);
    PackHalfImage(raw, 1, odd);
    // Parity 0 takes pixels 16, 18, 20 and so on; parity 1 takes 17, 19 and so on, up to 1726 and
    // 1727 at half-image index 855.
    EXPECT_EQ(even[0], 16);
    EXPECT_EQ(even[855], 1726 % 251);
    EXPECT_EQ(odd[0], 17);
    EXPECT_EQ(odd[855], 1727 % 251);
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < kHalfImageBytes; ++i) {
        if (even[i] != raw[16 + 2 * i] || odd[i] != raw[17 + 2 * i]) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u) << "every pixel of its parity, in order";

    RawLine buffer;
    buffer.fill(7);
    // Unpacking writes only the positions of its parity, so the caller's buffer keeps the other
    // half.
    UnpackHalfImage(odd, 1, buffer);
    EXPECT_EQ(buffer[16], 7) << "the other positions keep their value";
    EXPECT_EQ(buffer[17], 17);
    EXPECT_EQ(buffer[1727], 1727 % 251);
}

TEST(ShortResultLine, BarSampleLineAndColumnFields) {
    ShortResultLine line;
    line.bar_sample_line = true;
    line.bar_samples = {1, 2, 63, 40};
    line.column_count = -3;
    line.darkness[40] = 9;
    const auto record = EncodeShortResultLine(line);
    // The sample count is a little-endian 16-bit value at offset 8, and the samples start at
    // offset 10.
    EXPECT_EQ(zerik::LoadLe16(record, 8), 4);
    EXPECT_EQ(record[10], 1);
    // A column count of -3 is stored as the byte 0xFD and read back as -3.
    EXPECT_EQ(record[864], 0xFD);
    // This test expects 0xFF at offset 907 on a bar sample line.
    EXPECT_EQ(record[907], 0xFF);
    const auto back = DecodeShortResultLine(record);
    EXPECT_TRUE(back.bar_sample_line);
    EXPECT_EQ(back.bar_samples, line.bar_samples);
    EXPECT_EQ(back.column_count, -3);
    EXPECT_EQ(back.darkness[40], 9);

    ShortResultRecord huge{};
    zerik::StoreLe16(huge, 8, 60000);
    huge[907] = 0xFF;
    // A count of 60000 is cut down to 938 samples, so decoding never reads past the record.
    EXPECT_EQ(DecodeShortResultLine(huge).bar_samples.size(), 938u);
}

TEST(ColumnValues, BarcodeEventRowMarksEndAndTableIsZeroFilled) {
    ResultLine line = SampleLine();
    const auto plain = ColumnValueRowOf(EncodeResultLine(line));
    // A plain record gives its darkness values as the row, so column 2 is 33.
    EXPECT_EQ(plain[2], 33);
    line.event = BarcodeEvent{};
    const auto end = ColumnValueRowOf(EncodeResultLine(line));
    // Any barcode event, even a default one, turns the row into 64 in every column.
    EXPECT_TRUE(std::all_of(end.begin(), end.end(), [](std::uint8_t v) { return v == 64; }));

    std::vector<std::uint8_t> file(41 * 2 + 5, 9);
    // The table always has 3000 rows of 41 columns; bytes the file does not supply are 0, so byte
    // 87 is still 9 and byte 88 is 0.
    const auto table = ColumnValueTable(file);
    ASSERT_EQ(table.size(), 3000u * 41);
    EXPECT_EQ(table[41 * 2 + 4], 9);
    EXPECT_EQ(table[41 * 2 + 5], 0);

    std::vector<std::uint8_t> too_long(3001 * 41, 1);
    // A file longer than 3000 rows is cut to 3000 rows.
    EXPECT_EQ(ColumnValueTable(too_long).size(), 3000u * 41);
}

TEST(MapFile, RecordsRoundTrip) {
    std::vector<std::uint8_t> bytes;
    const std::uint8_t codes[] = {0, 0x3C, 0x00};
    AppendMapRow(bytes, codes);
    AppendMapEnd(bytes, 0, -3, 300, 1);
    const MapBarcodeEntry entries[] = {{4, 7, "AB12", 0}, {9, 2, "", 4}};
    AppendMapBarcode(bytes, entries);
    // Each record starts with its tag byte: '#' with a code count, '*' with its four values, where
    // -3 becomes 0xFD and 300 keeps only its low byte, and '&' with a length byte of 10 covering
    // both barcode entries.
    const std::uint8_t expected[] = {'#', 3, 0, 0x3C, 0,   '*', 0,   0xFD, 300 & 0xFF, 1, '&',
                                     10,  4, 7, 'A',  'B', '1', '2', 0,    9,          2, 4};
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));

    const MapFile map = ParseMapFile(bytes);
    EXPECT_TRUE(map.well_formed);
    ASSERT_EQ(map.rows.size(), 1u);
    EXPECT_EQ(map.rows[0][1], 0x3C);
    ASSERT_TRUE(map.end);
    EXPECT_EQ((*map.end)[1], 0xFD);
    ASSERT_TRUE(map.barcodes);
    ASSERT_EQ(map.barcodes->size(), 2u);
    EXPECT_EQ((*map.barcodes)[0].text, "AB12");
    EXPECT_EQ((*map.barcodes)[1].result, 4);

    // Dropping the last byte leaves the barcode record short of its stated length, so the file no
    // longer counts as well formed.
    EXPECT_FALSE(ParseMapFile(std::span(bytes).first(bytes.size() - 1)).well_formed);
}

TEST(MapFile, BarcodeRecordLengthStaysWithinOneByte) {
    // Each entry with a 40-character text takes 43 bytes, so five take 215 and six would take 258.
    std::vector<MapBarcodeEntry> entries(10, MapBarcodeEntry{1, 1, std::string(40, 'Z'), 0});
    std::vector<std::uint8_t> bytes;
    AppendMapBarcode(bytes, entries);
    EXPECT_EQ(MapEntriesThatFit(entries), 5u);
    EXPECT_EQ(bytes[1], 5 * 43) << "the sixth entry would pass 255 bytes";
    EXPECT_EQ(bytes.size(), 2u + 5 * 43);
    // The parser reads back exactly the five entries that were written.
    EXPECT_EQ(ParseMapFile(bytes).barcodes->size(), 5u);
}

TEST(FileIo, DirectoryOrMissingFileReadsAsNothing) {
    // Both a directory and a missing path read as an empty optional rather than as an error.
    EXPECT_FALSE(ReadBinaryFile("/").has_value());
    EXPECT_FALSE(ReadBinaryFile("/nonexistent-zerik-dir/1.41").has_value());
}

TEST(Bitmap, PagePictureAndColumnChartHeaders) {
    const auto page = BitmapHeader(BitmapKind::PagePicture, 10);
    // 1078 bytes is the 14-byte BMP file header, the 40-byte info header and a 256-entry palette
    // of 4 bytes each.
    ASSERT_EQ(page.size(), 1078u);
    EXPECT_EQ(page[0], 'B');
    // The BMP file size counts the header plus 1728 bytes for each of the 10 lines.
    EXPECT_EQ(zerik::LoadLe32(page, 2), 1078u + 1728 * 10);
    EXPECT_EQ(zerik::LoadLe32(page, 10), 1078u);
    EXPECT_EQ(zerik::LoadLe32(page, 14), 40u);
    EXPECT_EQ(zerik::LoadLe32(page, 18), 1728u);
    EXPECT_EQ(zerik::LoadLe32(page, 22), 10u);
    EXPECT_EQ(zerik::LoadLe16(page, 26), 1);
    EXPECT_EQ(zerik::LoadLe16(page, 28), 8);
    // The image size is 17280 for 1728 by 10 pixels at 8 bits per pixel, and 256 palette colours
    // are declared.
    EXPECT_EQ(zerik::LoadLe32(page, 34), 17280u);
    EXPECT_EQ(zerik::LoadLe32(page, 38), 30000u);
    EXPECT_EQ(zerik::LoadLe32(page, 46), 256u);
    // Palette entries are greyscale, so entry 200 starts with 200, except entry 255, which is pure
    // red.
    EXPECT_EQ(page[54 + 4 * 200], 200);
    EXPECT_EQ(zerik::LoadLe32(page, 54 + 4 * 255), 0x00FF0000u) << "red";

    const auto chart = BitmapHeader(BitmapKind::ColumnChart);
    // The column chart is 900 by 556 pixels, with image size, resolution and colour count left at
    // 0 and entry 255 magenta.
    EXPECT_EQ(zerik::LoadLe32(chart, 2), 1078u + 900 * 556);
    EXPECT_EQ(zerik::LoadLe32(chart, 18), 900u);
    EXPECT_EQ(zerik::LoadLe32(chart, 22), 556u);
    EXPECT_EQ(zerik::LoadLe32(chart, 34), 0u);
    EXPECT_EQ(zerik::LoadLe32(chart, 38), 0u);
    EXPECT_EQ(zerik::LoadLe32(chart, 46), 0u);
    EXPECT_EQ(zerik::LoadLe32(chart, 54 + 4 * 255), 0x00FF00FFu) << "magenta";

    // A negative line count is written as height 0.
    EXPECT_EQ(zerik::LoadLe32(BitmapHeader(BitmapKind::PagePicture, -1), 22), 0u);
}

TEST(Bitmap, FileNameReplacesThreeCharactersAfterFirstDot) {
    // The three characters after the first dot are replaced, shorter extensions are replaced in
    // full, and a name without a dot gets ".bmp" appended.
    EXPECT_EQ(BitmapFileName("j1.prt"), "j1.bmp");
    EXPECT_EQ(BitmapFileName("j1.prt.old"), "j1.bmp.old");
    EXPECT_EQ(BitmapFileName("a.b"), "a.bmp");
    EXPECT_EQ(BitmapFileName("page"), "page.bmp");
}

}  // namespace
}  // namespace recognition
