// prtview: page picture, column chart with "1.41", and event listings of a result-line file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "recognition/bitmap.h"
#include "recognition/raw_page.h"
#include "recognition/result_line.h"
#include "tool_support.h"
#include "zerik/program_info.h"

namespace {

namespace off = recognition::result_offset;
using recognition::kResultLineBytes;
using recognition::RawLine;
using zerik::tools::FilePtr;

constexpr std::size_t kChartWidth = recognition::kColumnChartWidth;
constexpr std::size_t kChartHeight = recognition::kColumnChartHeight;
constexpr std::size_t kLineBytes = recognition::kRawLineBytes;
constexpr std::size_t kFirstPixel = recognition::kFirstPixel;
// Bytes of the event area (906..959) inside a record.
constexpr std::size_t kEventRoom = kResultLineBytes - off::kEventLength;

using Record = std::span<const std::uint8_t, kResultLineBytes>;

// Integer division: a trailing part of a record is ignored.
std::size_t RecordCount(const std::vector<std::uint8_t>& file) {
    return file.size() / kResultLineBytes;
}

// index must be below RecordCount; the fixed-extent span views the file's bytes in place.
Record RecordAt(const std::vector<std::uint8_t>& file, std::size_t index) {
    return Record(file.data() + index * kResultLineBytes, kResultLineBytes);
}

// Puts a record's header and half-resolution pixels into a full line; positions of the other
// parity keep what the line held.
void Unpack(Record record, RawLine& line) {
    // The first 8 bytes of the line receive the record's header.
    std::copy_n(record.begin() + off::kHeader, 8, line.begin());
    // The record's own sampling parity decides which line positions the half image fills.
    recognition::UnpackHalfImage(record.subspan<off::kImage, recognition::kHalfImageBytes>(),
                                 recognition::SamplingParity(record), line);
}

void WriteAll(std::FILE* out, std::span<const std::uint8_t> bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
}

// Each output row is made from three consecutive records, so the first and last records serve only
// as neighbours and rows = records - 2. For example, 5 records give 3 rows. With fewer than 3
// records the bitmap gets a header and no rows.
void PagePicture(const std::vector<std::uint8_t>& file, const std::string& picture_name,
                 bool reverse) {
    const std::size_t records = RecordCount(file);
    // Guards the unsigned subtraction when the file holds 0, 1 or 2 records.
    const std::size_t rows = records > 2 ? records - 2 : 0;
    FilePtr out = zerik::tools::OpenFile(picture_name, "wb");
    if (!out) {
        zerik::tools::ReportNotCreated(picture_name);
        return;
    }
    WriteAll(out.get(), recognition::BitmapHeader(recognition::BitmapKind::PagePicture,
                                                  static_cast<std::int32_t>(rows)));
    // Record r counts from 1; in reverse order record 1 is the last one in the file.
    auto record = [&](std::size_t r) { return RecordAt(file, reverse ? records - r : r - 1); };
    RawLine previous{};
    RawLine current{};
    RawLine next{};
    RawLine picture{};
    // Both neighbours are needed before the loop; the loop itself only runs when records >= 3.
    if (records >= 2) {
        Unpack(record(1), previous);
        Unpack(record(2), current);
    }
    for (std::size_t r = 3; r <= records; ++r) {
        Unpack(record(r), next);
        // Starts from the current line's pixels; the loop below then replaces every second
        // position.
        std::copy(current.begin() + kFirstPixel, current.end(), picture.begin() + kFirstPixel);
        const std::size_t parity = static_cast<std::size_t>(recognition::SamplingParity(current));
        // Starting at kFirstPixel + parity, each of these positions becomes the mean of its left
        // and right neighbours in the same line and the same position in the lines above and
        // below.
        for (std::size_t x = kFirstPixel + parity; x < kLineBytes; x += 2) {
            // Position 1727 has no right neighbour; its left one stands in for it.
            const unsigned right = x + 1 < kLineBytes ? current[x + 1] : current[x - 1];
            // The four bytes sum to at most 1020, so >> 2 stays within 0..255. For example, 100 +
            // 104 + 96 + 100 = 400 gives 100.
            picture[x] =
                static_cast<std::uint8_t>((current[x - 1] + right + previous[x] + next[x]) >> 2);
        }
        // Clears the header area and position kFirstPixel of every output row.
        std::fill_n(picture.begin(), kFirstPixel + 1, 0);
        // Slides the three-line window one record on; current and next are copied, not swapped.
        previous = current;
        current = next;
        WriteAll(out.get(), picture);
    }
    if (!zerik::tools::CloseOutput(std::move(out))) {
        zerik::tools::ReportNotWritten(picture_name);
        return;
    }
    std::printf("%s ok!\n", picture_name.c_str());
}

// Writes each record's column values to the table 1.41 and paints them into a strip chart. The
// picture file is opened only after the table has closed successfully.
void ColumnChart(const std::vector<std::uint8_t>& file, const std::string& picture_name) {
    std::vector<std::uint8_t> chart(kChartWidth * kChartHeight, 0);
    FilePtr column_file = zerik::tools::OpenFile("1.41", "wb");
    if (!column_file) {
        zerik::tools::ReportNotCreated("1.41");
        return;
    }
    // At most kColumnValueRowsWritten records are charted and tabled; later records are ignored.
    const std::size_t rows = std::min(RecordCount(file), recognition::kColumnValueRowsWritten);
    for (std::size_t t = 0; t < rows; ++t) {
        const recognition::ColumnValueRow columns =
            recognition::ColumnValueRowOf(RecordAt(file, t));
        // Record t goes to chart column t % kChartWidth in band t / kChartWidth, so the bands wrap
        // the records across the picture.
        const std::size_t x = t % kChartWidth;
        const std::size_t band = t / kChartWidth;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const unsigned v = columns[c];
            const auto shade =
                static_cast<std::uint8_t>(v < recognition::kEndOfMarks ? 3 * v + 29 : 255);
            // Band 0 is the top strip; within a band column 0 is the bottom four rows.
            const std::size_t first_row = 376 - 180 * band + 4 * c;
            for (std::size_t row = first_row; row < first_row + 4; ++row) {
                chart[row * kChartWidth + x] = shade;
            }
        }
        // The table receives each record's raw column values in record order.
        WriteAll(column_file.get(), columns);
    }
    if (!zerik::tools::CloseOutput(std::move(column_file))) {
        zerik::tools::ReportNotWritten("1.41");
        return;
    }
    FilePtr out = zerik::tools::OpenFile(picture_name, "wb");
    if (!out) {
        zerik::tools::ReportNotCreated(picture_name);
        return;
    }
    WriteAll(out.get(), recognition::BitmapHeader(recognition::BitmapKind::ColumnChart));
    WriteAll(out.get(), chart);
    if (!zerik::tools::CloseOutput(std::move(out))) {
        zerik::tools::ReportNotWritten(picture_name);
        return;
    }
    std::printf("%s ok!   1.41 ok! (run mapgen <pls>)\n", picture_name.c_str());
}

// Records with a zero event length are skipped. Every other record prints one line, even when its
// decoded event is neither a barcode nor a row.
void EventListing(const std::vector<std::uint8_t>& file) {
    for (std::size_t index = 0; index < RecordCount(file); ++index) {
        const Record record = RecordAt(file, index);
        if (record[off::kEventLength] == 0) continue;
        const recognition::ResultLine line = recognition::DecodeResultLine(record);
        if (const auto* bar = std::get_if<recognition::BarcodeEvent>(&line.event)) {
            std::printf("------------------------------\n");
            // err reads 99 once the cut has ended; the listing shows it as 0.
            const unsigned err = bar->err > 90 ? 0 : bar->err;
            std::printf("err: %u  shift: %u  bar: %u   ", err, unsigned{bar->shift},
                        unsigned{bar->result});
            for (char c : bar->text) std::printf("%c", c);
        } else if (const auto* row = std::get_if<recognition::RowEvent>(&line.event)) {
            // The row number prints with two digits; a zero code prints as blanks and any other
            // code as two hex digits.
            std::printf("%02u: ", unsigned{row->row});
            for (std::uint8_t code : row->codes) {
                if (code == 0) {
                    std::printf("   ");
                } else {
                    std::printf(" %02x", unsigned{code});
                }
            }
        }
        std::printf("\n");
    }
}

// Prints the zero-based record index followed by the event bytes, starting at the length byte
// itself.
void EventDump(const std::vector<std::uint8_t>& file) {
    for (std::size_t index = 0; index < RecordCount(file); ++index) {
        const Record record = RecordAt(file, index);
        const std::size_t length = record[off::kEventLength];
        if (length == 0) continue;
        std::printf("%5zu:", index);
        // A length reaching past the record stops at its end.
        const std::size_t bytes = std::min(length + 2, kEventRoom);
        for (std::size_t i = 0; i < bytes; ++i) {
            std::printf(" %u", unsigned{record[off::kEventLength + i]});
        }
        std::printf("\n");
    }
}

// Prints one empty line for each record whose event length is nonzero.
void EmptyLinePerEvent(const std::vector<std::uint8_t>& file) {
    for (std::size_t index = 0; index < RecordCount(file); ++index) {
        if (RecordAt(file, index)[off::kEventLength] != 0) std::printf("\n");
    }
}

constexpr char kHelp[] =
    "Usage: prtview RESULT_FILE [MODE [!]]\n"
    "Shows a result-line file as sheetsim writes it. MODE 1 (default): page picture\n"
    "NAME.bmp, upright with '!'; 2: column chart NAME.bmp and the column table 1.41 for\n"
    "mapgen; 3: event listing; 4: raw event dump. Without arguments it prints its usage\n"
    "screen. See prtview(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (zerik::AnswerInfoOption(argc, argv, "prtview", kHelp)) return 0;
    if (argc < 2) {
        zerik::tools::PrintEach({"\n\tUsage: prtview j1.prt n !\n",
                                 "\n\t(Before run: sheetsim 01.prt [!])\n",
                                 "\n\t n 1~bmp 2~cut_file 3,4~cut_result\n",
                                 "\n\t ! top_down --> down_up for [1] bmp\n\n"});
        return 0;
    }
    const std::string input_name = argv[1];
    const auto file = zerik::tools::ReadInput(input_name);
    if (!file) return 0;
    int mode = 1;
    // A mode argument that does not parse falls back to mode 1.
    if (argc > 2 && std::sscanf(argv[2], "%d", &mode) != 1) mode = 1;
    // Any third argument reverses the picture, not only '!'.
    const bool reverse = argc > 3;
    // The picture and the column table must not replace the file they are made from.
    const std::string picture_name = zerik::tools::PictureFileName(input_name);
    std::vector<std::string> outputs;
    if (mode == 1 || mode == 2) outputs.push_back(picture_name);
    if (mode == 2) outputs.push_back("1.41");
    for (const std::string& output : outputs) {
        // The names are compared directly and through SameFile, so a different spelling of the
        // same file is also refused.
        if (output == input_name || zerik::tools::SameFile(output, input_name)) {
            zerik::tools::ReportOverwritesInput(output);
            return 0;
        }
    }
    switch (mode) {
        case 1:
            PagePicture(*file, picture_name, reverse);
            break;
        case 2:
            ColumnChart(*file, picture_name);
            break;
        case 3:
            EventListing(*file);
            break;
        case 4:
            EventDump(*file);
            break;
        // Modes below 1 print nothing; modes above 4 print blank lines.
        default:
            if (mode > 4) EmptyLinePerEvent(*file);
            break;
    }
    return 0;
}
