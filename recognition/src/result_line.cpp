/*
 * Converts result lines to and from fixed-size records: a header, half the pixels of a raw line, a
 * column count, column darkness values and an optional event. The event is either a row with its
 * codes or a barcode, told apart by kEventMarker in the first event byte. Short records carry the
 * column values and, on a bar-sample line, a little-endian sample count and the samples. Other
 * functions split record files, pack and unpack the even or odd pixels of a raw line, and read
 * column value rows and the fixed-size column value table.
 */
#include "recognition/result_line.h"

#include <algorithm>

#include "zerik/protocol/byte_order.h"

namespace recognition {
namespace {

namespace off = result_offset;

constexpr std::size_t kMaxRowCodes = kMaxColumns - 1;
// Fields of a barcode event after its marker byte.
constexpr std::size_t kBarcodeErr = 908;
constexpr std::size_t kBarcodeShift = 909;
constexpr std::size_t kBarcodeResult = 910;
constexpr std::size_t kBarcodeTextLength = 911;
constexpr std::size_t kBarcodeText = 912;
// Room for bar samples up to the end of a short record and up to its column fields.
constexpr std::size_t kShortRecordSampleRoom = kShortResultLineBytes - off::kBarSamples;
constexpr std::size_t kShortRecordSampleLimit = off::kColumnCount - off::kBarSamples;

template <std::size_t N>
std::vector<std::array<std::uint8_t, N>> SplitRecords(std::span<const std::uint8_t> bytes) {
    // Only whole records are kept; a trailing partial record is dropped.
    std::vector<std::array<std::uint8_t, N>> records(bytes.size() / N);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * N), N, records[i].begin());
    }
    return records;
}

// The even and the odd pixels each fill one half image, so the two together cover the whole pixel
// area.
static_assert(kFirstPixel + 2 * kHalfImageBytes == kRawLineBytes);

// A fixed offset lets the compiler gather the kept pixels with a few shuffles per block.
template <std::size_t Q>
void PackEverySecondPixel(const RawLine& line, std::span<std::uint8_t, kHalfImageBytes> image) {
    for (std::size_t i = 0; i < kHalfImageBytes; ++i) image[i] = line[kFirstPixel + Q + 2 * i];
}

}  // namespace

ResultRecord EncodeResultLine(const ResultLine& line) {
    // Zero-initialised so that bytes the event does not write stay 0.
    ResultRecord record{};
    EncodeResultLine(line, record);
    return record;
}

void EncodeResultLine(const ResultLine& line, std::span<std::uint8_t, kResultLineBytes> record) {
    static_assert(off::kImage + kHalfImageBytes == off::kColumnCount);
    std::copy(line.header.begin(), line.header.end(), record.begin() + off::kHeader);
    std::copy(line.image.begin(), line.image.end(), record.begin() + off::kImage);
    record[off::kColumnCount] = line.column_count;
    // Everything past the significant darkness values, event fields included, is zeroed, so a
    // reused record carries nothing over; the stored count itself is not capped.
    const std::size_t significant = std::min<std::size_t>(line.column_count, kMaxColumns);
    std::copy_n(line.darkness.begin(), significant, record.begin() + off::kDarkness);
    std::fill(record.begin() + off::kDarkness + significant, record.end(), 0);

    if (const auto* row = std::get_if<RowEvent>(&line.event)) {
        const std::size_t codes = std::min(row->codes.size(), kMaxRowCodes);
        // The length counts the row byte and the codes but not the closing marker: row 3 with
        // codes 5 and 9 stores length 3 and body 3, 5, 9, marker.
        record[off::kEventLength] = static_cast<std::uint8_t>(codes + 1);
        record[off::kEventBody] = row->row;
        std::copy_n(row->codes.begin(), codes, record.begin() + off::kEventBody + 1);
        record[off::kEventBody + 1 + codes] = kEventMarker;
    } else if (const auto* bar = std::get_if<BarcodeEvent>(&line.event)) {
        const std::size_t k = std::min(bar->text.size(), kMaxEventText);
        // The length counts the marker, err, shift, result and text-length bytes plus the text,
        // again without the closing marker; a 4-byte text gives 9.
        record[off::kEventLength] = static_cast<std::uint8_t>(k + 5);
        record[off::kEventBody] = kEventMarker;
        record[kBarcodeErr] = bar->err;
        record[kBarcodeShift] = bar->shift;
        record[kBarcodeResult] = bar->result;
        record[kBarcodeTextLength] = static_cast<std::uint8_t>(k);
        std::copy_n(bar->text.begin(), k, record.begin() + kBarcodeText);
        record[kBarcodeText + k] = kEventMarker;
    }
}

ResultLine DecodeResultLine(std::span<const std::uint8_t, kResultLineBytes> record) {
    ResultLine line;
    std::copy_n(record.begin() + off::kHeader, line.header.size(), line.header.begin());
    std::copy_n(record.begin() + off::kImage, line.image.size(), line.image.begin());
    line.column_count = record[off::kColumnCount];
    std::copy_n(record.begin() + off::kDarkness, line.darkness.size(), line.darkness.begin());

    const std::size_t length = record[off::kEventLength];
    // A zero length means no event, and the line keeps its default event.
    if (length == 0) return line;
    // A row event whose row byte equals kEventMarker is read back as a barcode; closing markers
    // are not checked.
    if (record[off::kEventBody] == kEventMarker) {
        BarcodeEvent bar;
        bar.err = record[kBarcodeErr];
        bar.shift = record[kBarcodeShift];
        bar.result = record[kBarcodeResult];
        const std::size_t k =
            std::min<std::size_t>(record[kBarcodeTextLength], kResultLineBytes - kBarcodeText);
        bar.text.assign(record.begin() + kBarcodeText, record.begin() + kBarcodeText + k);
        line.event = std::move(bar);
    } else {
        RowEvent row;
        row.row = record[off::kEventBody];
        const std::size_t first = off::kEventBody + 1;
        const std::size_t codes = std::min(length - 1, kResultLineBytes - first);
        row.codes.assign(record.begin() + first, record.begin() + first + codes);
        line.event = std::move(row);
    }
    return line;
}

std::vector<ResultRecord> SplitResultRecords(std::span<const std::uint8_t> file_bytes) {
    return SplitRecords<kResultLineBytes>(file_bytes);
}

void PackHalfImage(const RawLine& line, int parity,
                   std::span<std::uint8_t, kHalfImageBytes> image) {
    // Only the low bit counts: even parity keeps pixels kFirstPixel, +2, +4 and so on, and odd
    // parity keeps kFirstPixel+1, +3, +5 and so on.
    if ((parity & 1) == 0) {
        PackEverySecondPixel<0>(line, image);
    } else {
        PackEverySecondPixel<1>(line, image);
    }
}

void UnpackHalfImage(std::span<const std::uint8_t, kHalfImageBytes> image, int parity,
                     RawLine& buffer) {
    const std::size_t q = parity & 1;
    // Only positions of this parity are written; unpacking both halves into one buffer rebuilds
    // the pixel area, and the header bytes are left untouched.
    for (std::size_t i = 0; i < kHalfImageBytes; ++i) buffer[kFirstPixel + q + 2 * i] = image[i];
}

ShortResultRecord EncodeShortResultLine(const ShortResultLine& line) {
    ShortResultRecord record{};
    if (line.bar_sample_line) {
        const std::size_t count = std::min(line.bar_samples.size(), kShortRecordSampleLimit);
        zerik::StoreLe16(record, off::kBarSampleCount, static_cast<std::uint16_t>(count));
        std::copy_n(line.bar_samples.begin(), count, record.begin() + off::kBarSamples);
        record[off::kEventBody] = kEventMarker;
    }
    // A negative column count is stored as its two's-complement byte, and DecodeShortResultLine
    // reads it back as the same value.
    record[off::kColumnCount] = static_cast<std::uint8_t>(line.column_count);
    std::copy(line.darkness.begin(), line.darkness.end(), record.begin() + off::kDarkness);
    return record;
}

ShortResultLine DecodeShortResultLine(std::span<const std::uint8_t, kShortResultLineBytes> record) {
    ShortResultLine line;
    line.bar_sample_line = record[off::kEventBody] == kEventMarker;
    if (line.bar_sample_line) {
        const std::size_t count = std::min<std::size_t>(
            zerik::LoadLe16(record, off::kBarSampleCount), kShortRecordSampleRoom);
        line.bar_samples.assign(record.begin() + off::kBarSamples,
                                record.begin() + off::kBarSamples + count);
    }
    line.column_count = static_cast<std::int8_t>(record[off::kColumnCount]);
    std::copy_n(record.begin() + off::kDarkness, line.darkness.size(), line.darkness.begin());
    return line;
}

std::vector<ShortResultRecord> SplitShortResultRecords(std::span<const std::uint8_t> file_bytes) {
    return SplitRecords<kShortResultLineBytes>(file_bytes);
}

ColumnValueRow ColumnValueRowOf(std::span<const std::uint8_t, kResultLineBytes> record) {
    ColumnValueRow row;
    // A barcode record has no column values, so its row is filled with kEndOfMarks.
    if (record[off::kEventBody] == kEventMarker) {
        row.fill(kEndOfMarks);
    } else {
        std::copy_n(record.begin() + off::kDarkness, row.size(), row.begin());
    }
    return row;
}

std::vector<std::uint8_t> ColumnValueTable(std::span<const std::uint8_t> file_bytes) {
    std::vector<std::uint8_t> table(kColumnValueRowsRead * kColumnValueRowBytes, 0);
    // Shorter files are padded with zeros; bytes beyond the table are ignored.
    std::copy_n(file_bytes.begin(), std::min(file_bytes.size(), table.size()), table.begin());
    return table;
}

}  // namespace recognition
