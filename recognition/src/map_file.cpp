/*
 * Writes and reads a tagged byte stream of map records: rows of up to 255 raw bytes, a four-byte
 * end record, and a barcode record of decoded texts with their row, column and result code. Each
 * record is a tag byte and, for row and barcode records, a length byte, followed by its body.
 * ParseMapFile walks the records in order. It marks the map well formed only when every byte was
 * consumed by a complete, known record.
 */
#include "recognition/map_file.h"

#include <algorithm>

namespace recognition {
namespace {

constexpr std::size_t kMaxRecordLength = 255;
// Decoded characters are all above 5, result codes are 0..5.
constexpr std::uint8_t kHighestResultCode = 5;

std::size_t MapEntrySize(const MapBarcodeEntry& entry) {
    return entry.text.size() + 3;
}

}  // namespace

void AppendMapRow(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    // A longer row is cut to 255 bytes because its length is stored in one byte.
    const std::size_t count = std::min(bytes.size(), kMaxRecordLength);
    out.push_back(kMapRowTag);
    out.push_back(static_cast<std::uint8_t>(count));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

void AppendMapEnd(std::vector<std::uint8_t>& out, int err, int shift, int fch, int pass) {
    out.push_back(kMapEndTag);
    // Each value is stored as its low eight bits.
    for (int value : {err, shift, fch, pass}) out.push_back(static_cast<std::uint8_t>(value));
}

// Counts the leading entries whose combined size stays within 255 bytes. The first entry that
// overflows ends the count even if a later, shorter one would fit. For texts of 100, 100 and 60
// bytes the running sizes are 103, 206 and 269, so two are kept.
std::size_t MapEntriesThatFit(std::span<const MapBarcodeEntry> entries) {
    std::size_t length = 0;
    std::size_t kept = 0;
    for (; kept < entries.size(); ++kept) {
        length += MapEntrySize(entries[kept]);
        if (length > kMaxRecordLength) break;
    }
    return kept;
}

void AppendMapBarcode(std::vector<std::uint8_t>& out, std::span<const MapBarcodeEntry> entries) {
    out.push_back(kMapBarcodeTag);
    const std::size_t length_at = out.size();
    // This is a placeholder for the length byte, patched once the entries are written.
    out.push_back(0);
    for (const MapBarcodeEntry& entry : entries.first(MapEntriesThatFit(entries))) {
        out.push_back(entry.row);
        out.push_back(entry.column);
        // The text has no length byte: the parser ends it at the first byte of 5 or less. So texts
        // must avoid those bytes, and the result must be 0..5.
        out.insert(out.end(), entry.text.begin(), entry.text.end());
        out.push_back(entry.result);
    }
    out[length_at] = static_cast<std::uint8_t>(out.size() - length_at - 1);
}

MapFile ParseMapFile(std::span<const std::uint8_t> bytes) {
    MapFile map;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t tag = bytes[i];
        if (tag == kMapRowTag) {
            // A truncated record or an unknown tag returns what was read so far, without marking
            // the map well formed.
            if (i + 2 > bytes.size() || i + 2 + bytes[i + 1] > bytes.size()) return map;
            const std::size_t count = bytes[i + 1];
            map.rows.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(i + 2 + count));
            i += 2 + count;
        } else if (tag == kMapEndTag) {
            if (i + 5 > bytes.size()) return map;
            // A later end or barcode record replaces an earlier one, while row records accumulate.
            map.end =
                std::array<std::uint8_t, 4>{bytes[i + 1], bytes[i + 2], bytes[i + 3], bytes[i + 4]};
            i += 5;
        } else if (tag == kMapBarcodeTag) {
            if (i + 2 > bytes.size() || i + 2 + bytes[i + 1] > bytes.size()) return map;
            const auto body = bytes.subspan(i + 2, bytes[i + 1]);
            std::vector<MapBarcodeEntry> entries;
            std::size_t k = 0;
            while (k < body.size()) {
                // Each entry needs at least three bytes: row, column and result.
                if (k + 3 > body.size()) return map;
                MapBarcodeEntry entry;
                entry.row = body[k];
                entry.column = body[k + 1];
                k += 2;
                while (k < body.size() && body[k] > kHighestResultCode) {
                    entry.text.push_back(static_cast<char>(body[k++]));
                }
                if (k >= body.size()) return map;
                entry.result = body[k++];
                entries.push_back(std::move(entry));
            }
            map.barcodes = std::move(entries);
            i += 2 + body.size();
        } else {
            return map;
        }
    }
    map.well_formed = true;
    return map;
}

}  // namespace recognition
