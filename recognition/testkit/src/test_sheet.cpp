/*
 * Builds synthetic answer sheets line by line. Each line gets a header, then either backing or
 * paper with optional hashed noise, and then timing marks, marks and barcodes are painted over the
 * paper. The add methods only record what to draw; rendering happens in RawLines, RawPageFile,
 * ColumnValues and ShortResultPage. ColumnValues shades each line with the identity table and
 * reads the three-pixel darkness at every parameter position, and ShortResultPage encodes those
 * rows. A sampled barcode sets the bar sampling area that Parameters reports, and the last such
 * call wins.
 */
#include "recognition/testkit/test_sheet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace recognition::testkit {
namespace {

// Share of a line or pixel [at, at + 1) covered by the bars of a barcode starting at origin.
double BarCover(std::span<const int> modules, double origin, double scale, double at) {
    double cover = 0;
    double from = origin;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const double to = from + modules[i] * scale;
        if (i % 2 == 0) {
            const double lo = std::max(from, at);
            const double hi = std::min(to, at + 1);
            if (hi > lo) cover += hi - lo;
        }
        from = to;
    }
    return std::min(cover, 1.0);
}

// Samples before the first bar when the barcode is centred in a run of `length` samples.
int QuietBefore(std::span<const int> modules, double scale, int length) {
    int total = 0;
    for (int m : modules) total += m;
    // 35 modules at 3.3 in a run of 200 leave (200 - 115.5) / 2 = 42.25, so 42 samples; a barcode
    // longer than the run gives 0.
    return std::max(0, static_cast<int>(std::lround((length - total * scale) / 2)));
}

std::uint32_t Mix(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // Hashes seed, line and pixel together, so each pixel's noise depends only on those three and
    // not on the order of rendering.
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

}  // namespace

std::uint8_t PixelForDarkness(int darkness) {
    for (int p = 255; p >= 0; --p) {
        // Scans from the lightest pixel down and returns the first whose darkness reaches the
        // target: darkness 6 gives 247, darkness 63 gives 4, and a target above 63 gives 0.
        if (63 - ((3 * p * 10) >> 7) >= darkness) return static_cast<std::uint8_t>(p);
    }
    return 0;
}

int ColumnDarkness(const RawLine& line, int position) {
    const auto p = static_cast<std::size_t>(position);
    // Precondition: position - 1 and position + 1 lie inside the line. Three pixels of 255 give 63
    // - 59 = 4, so even white paper never reaches darkness 0.
    return 63 - (((line[p - 1] + line[p] + line[p + 1]) * 10) >> 7);
}

TestSheet::TestSheet(SheetLayout layout) : layout_(std::move(layout)) {
    // Mark columns are limited to 40; rows have no upper bound.
    if (layout_.lead_lines < 10 || layout_.rows < 0 || layout_.column_x.size() > 40) {
        throw std::invalid_argument("sheet layout out of range");
    }
}

int TestSheet::LineCount() const {
    // With the default layout: 60 + 9 * 36 + 14 + 60 = 458 paper lines, 508 lines in all.
    const int paper = layout_.top_margin + std::max(layout_.rows - 1, 0) * layout_.row_pitch +
                      layout_.mark_lines + layout_.bottom_margin;
    return layout_.lead_lines + paper + layout_.trail_lines;
}

int TestSheet::RowLine(int row) const {
    return layout_.lead_lines + layout_.top_margin + (row - 1) * layout_.row_pitch;
}

int TestSheet::SkewLines(int x) const {
    // Measured from the timing column: skew 5 at x 700 moves a mark round(5 * 640 / 1000) = 3
    // lines down.
    return static_cast<int>(std::lround(layout_.skew * (x - layout_.timing_x) / 1000.0));
}

int TestSheet::MarkCentre(int row, int column) const {
    const int start = RowLine(row) + SkewLines(layout_.column_x.at(column - 1));
    // With 14 mark lines this gives start + 6; an unknown column throws std::out_of_range.
    return (2 * start + layout_.mark_lines - 1) / 2;
}

void TestSheet::AddMark(int row, int column, int darkness) {
    if (column < 1 || column > static_cast<int>(layout_.column_x.size())) {
        throw std::invalid_argument("no such mark column");
    }
    marks_.push_back({row, column, darkness});
}

void TestSheet::JoinTimingMarks(int row) {
    joined_rows_.push_back(row);
}

void TestSheet::AddHorizontalBarcode(int line, int x, std::span<const int> modules,
                                     double pixels_per_module, int height, int length,
                                     bool sampled) {
    barcodes_.push_back(
        {false, line, x, {modules.begin(), modules.end()}, pixels_per_module, height});
    if (sampled) {
        // The run starts QuietBefore pixels left of the barcode; the sampled line is counted from
        // the paper start, not from the top of the page.
        bar_ = {1, static_cast<std::int16_t>(x - QuietBefore(modules, pixels_per_module, length)),
                static_cast<std::int16_t>(line + height / 2 - PaperStart()),
                static_cast<std::int16_t>(length)};
    }
}

void TestSheet::AddVerticalBarcode(int line, int x, std::span<const int> modules,
                                   double lines_per_module, int width, int length, bool sampled) {
    barcodes_.push_back({true, line, x, {modules.begin(), modules.end()}, lines_per_module, width});
    if (sampled) {
        bar_ = {2, static_cast<std::int16_t>(x),
                static_cast<std::int16_t>(line - QuietBefore(modules, lines_per_module, length) -
                                          PaperStart()),
                static_cast<std::int16_t>(length)};
    }
}

void TestSheet::RenderLine(int y, RawLine& line) const {
    line.fill(0);
    // The line number's low 16 bits go little-endian into bytes 0 and 1, and its low bit goes into
    // byte 6, where SamplingParity reads it.
    line[0] = static_cast<std::uint8_t>(y);
    line[1] = static_cast<std::uint8_t>(y >> 8);
    line[6] = static_cast<std::uint8_t>(y & 1);
    const int paper_end = LineCount() - layout_.trail_lines;
    if (y < PaperStart() || y >= paper_end) {
        std::fill(line.begin() + kFirstPixel, line.end(), layout_.backing);
        return;
    }
    for (std::size_t x = kFirstPixel; x < kRawLineBytes; ++x) {
        int p = layout_.paper;
        if (layout_.noise > 0) {
            const auto spread = static_cast<std::uint32_t>(2 * layout_.noise + 1);
            // The hash modulo 2n + 1, minus n, gives an offset in -n..+n.
            p += static_cast<int>(Mix(layout_.seed, static_cast<std::uint32_t>(y),
                                      static_cast<std::uint32_t>(x)) %
                                  spread) -
                 layout_.noise;
        }
        // Paper never exceeds 254, the largest value the identity shading keeps unchanged.
        line[x] = static_cast<std::uint8_t>(std::clamp(p, 0, 254));
    }

    auto band_share = [&](int from, int to) -> double {
        if (y < from || y >= to) return 0;
        const int k = std::min(y - from, to - 1 - y);
        // Flank lines fade in: with edge_lines 2, the outer line gets 1/3, the next 2/3 and the
        // rest full share.
        return k < layout_.edge_lines ? (k + 1.0) / (layout_.edge_lines + 1.0) : 1.0;
    };
    auto paint = [&](int centre_x, int width, double share, std::uint8_t ink) {
        if (share <= 0) return;
        for (int x = centre_x - width / 2; x < centre_x - width / 2 + width; ++x) {
            if (x < static_cast<int>(kFirstPixel) || x >= static_cast<int>(kRawLineBytes)) continue;
            auto& pixel = line[static_cast<std::size_t>(x)];
            // Blends toward the ink by the share and never lightens, so overlaps keep the darker
            // value; width 20 at centre 60 covers pixels 50..69.
            const double value = pixel - (pixel - ink) * share;
            pixel = static_cast<std::uint8_t>(std::lround(std::min<double>(pixel, value)));
        }
    };

    for (int r = 1; r <= layout_.rows; ++r) {
        const int start = RowLine(r);
        const bool joined =
            std::find(joined_rows_.begin(), joined_rows_.end(), r) != joined_rows_.end();
        // A joined timing mark runs to the start of the next row's mark; joining the last row has
        // no effect.
        const int end = joined && r < layout_.rows ? RowLine(r + 1) : start + layout_.mark_lines;
        paint(layout_.timing_x, layout_.mark_width, band_share(start, end), 0);
    }
    for (const Mark& m : marks_) {
        const int x = layout_.column_x[static_cast<std::size_t>(m.column - 1)];
        const int start = RowLine(m.row) + SkewLines(x);
        paint(x, layout_.mark_width, band_share(start, start + layout_.mark_lines),
              PixelForDarkness(m.darkness));
    }
    for (const Barcode& b : barcodes_) {
        if (b.vertical) {
            // Barcodes are painted last, so they lie over the marks. A vertical barcode's cover
            // depends on the line; a horizontal one darkens each pixel by its own cover.
            paint(b.x, b.extent, BarCover(b.modules, b.line, b.scale, y), 0);
        } else if (y >= b.line && y < b.line + b.extent) {
            for (std::size_t x = kFirstPixel; x < kRawLineBytes; ++x) {
                const double share = BarCover(b.modules, b.x, b.scale, static_cast<double>(x));
                line[x] = static_cast<std::uint8_t>(std::lround(line[x] * (1 - share)));
            }
        }
    }
}

std::vector<RawLine> TestSheet::RawLines() const {
    std::vector<RawLine> lines(static_cast<std::size_t>(LineCount()));
    for (std::size_t y = 0; y < lines.size(); ++y) RenderLine(static_cast<int>(y), lines[y]);
    return lines;
}

std::vector<std::uint8_t> TestSheet::RawPageFile() const {
    return JoinRawLines(RawLines());
}

ParameterFile TestSheet::Parameters() const {
    ParameterFile p;
    p.positions.push_back(static_cast<std::int16_t>(layout_.timing_x));
    for (int x : layout_.column_x) p.positions.push_back(static_cast<std::int16_t>(x));
    p.bar = bar_;
    return p;
}

ShadingTable TestSheet::Shading() const {
    ShadingTable table;
    // Offset 0 and gain 16 give (4p + 2) * 16 >> 6 = p for p up to 254, while 255 comes out as
    // 254.
    table.entries.fill(ShadingEntry(0, 16));
    return table;
}

std::vector<ColumnValueRow> TestSheet::ColumnValues(bool end_row) const {
    const ParameterFile p = Parameters();
    const ShadingTable table = Shading();
    std::vector<ColumnValueRow> rows;
    RawLine line;
    for (int y = 0; y < LineCount(); ++y) {
        RenderLine(y, line);
        ApplyShading(table, line);
        ColumnValueRow row{};
        for (std::size_t c = 0; c < p.positions.size(); ++c) {
            // Reads the timing column first, then each mark column, in the order Parameters lists
            // them; later entries of the row stay 0.
            row[c] = static_cast<std::uint8_t>(ColumnDarkness(line, p.positions[c]));
        }
        rows.push_back(row);
    }
    if (end_row) {
        ColumnValueRow end;
        end.fill(kEndOfMarks);
        rows.push_back(end);
    }
    return rows;
}

std::vector<std::uint8_t> TestSheet::ShortResultPage(
    const std::optional<std::vector<std::uint8_t>>& bar_samples) const {
    std::vector<std::uint8_t> bytes;
    for (const ColumnValueRow& row : ColumnValues(true)) {
        ShortResultLine line;
        line.column_count = static_cast<std::int8_t>(ColumnCount());
        line.darkness = row;
        const auto record = EncodeShortResultLine(line);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    // The bar-sample line follows the end row, and the encoder caps the number of samples it
    // keeps.
    if (bar_samples) {
        ShortResultLine line;
        line.bar_sample_line = true;
        line.bar_samples = *bar_samples;
        line.column_count = static_cast<std::int8_t>(ColumnCount());
        const auto record = EncodeShortResultLine(line);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

}  // namespace recognition::testkit
