/*
 * Runs every whole raw line of a page, in order, through shading, paper detection, a top-edge
 * search, column sampling for the mark cut and barcode sampling, and gathers what they find into
 * one PageScan. The mark cut is fed one line and then run on the lines stored so far, so rows come
 * out while the page is still being read. Once the paper detector reports an end, the cut stops
 * and the barcode samples are decoded. The skew of the top edge is measured last, from the first
 * light pixel found in each sampled column.
 */
#include "page_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <variant>

#include "recognition/barcode.h"
#include "recognition/mark_cut.h"
#include "recognition/paper_detection.h"
#include "recognition/result_line.h"

namespace zerik::reader {
namespace {

// The top edge of the paper: the first light pixel down every kEdgeStep-th column.
constexpr std::size_t kEdgeStep = 8;
constexpr std::uint8_t kEdgeLight = 128;
constexpr int kEdgeSearchLines = 160;  // below the paper start
constexpr std::size_t kEdgeMinPoints = 16;

// The slope of the top edge as the median of slopes between points half the run apart,
// which a torn corner or a dark spot on the edge does not move.
bool EdgeSkew(const std::vector<std::pair<int, int>>& points, double* degrees) {
    // Sixteen points at least, so the median rests on eight slopes or more.
    if (points.size() < kEdgeMinPoints) return false;
    const std::size_t half = points.size() / 2;
    std::vector<double> slopes;
    // Each point is paired with the one half the run further on. With 20 points, half is 10, which
    // gives 10 slopes, and the median is the one at index 5. The x values rise in steps of
    // kEdgeStep or more, so no slope divides by zero.
    for (std::size_t i = 0; i + half < points.size(); ++i) {
        const auto& [x0, y0] = points[i];
        const auto& [x1, y1] = points[i + half];
        slopes.push_back(static_cast<double>(y1 - y0) / (x1 - x0));
    }
    std::nth_element(slopes.begin(),
                     slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2), slopes.end());
    *degrees = std::atan(slopes[slopes.size() / 2]) * 180 / std::numbers::pi;
    return true;
}

}  // namespace

PageScan ScanPage(std::span<const std::uint8_t> page, const recognition::ParameterFile& parameters,
                  const recognition::ShadingTable& shading) {
    PageScan scan;
    // Integer division, so a trailing part line is never scanned.
    scan.lines = static_cast<int>(page.size() / recognition::kRawLineBytes);
    const int columns = parameters.ColumnCount();
    recognition::MarkCut cut(recognition::CutOptions{}, columns);
    const recognition::BarSampling bar = parameters.bar;
    std::vector<std::int32_t> bar_samples(static_cast<std::size_t>(bar.length), 0);
    int bar_count = 0;
    recognition::PaperDetector paper;
    const recognition::LineShading line_shading(shading);
    std::vector<std::uint8_t> darkness(static_cast<std::size_t>(columns));
    constexpr std::size_t kEdgeColumns = recognition::kRawLineBytes / kEdgeStep;
    // One entry per sampled column: the first line where that column turned light, or -1 while
    // none has.
    std::array<int, kEdgeColumns> edge{};
    edge.fill(-1);

    recognition::RawLine line;
    for (int y = 0; y < scan.lines; ++y) {
        std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(y) *
                                       static_cast<std::ptrdiff_t>(recognition::kRawLineBytes),
                    recognition::kRawLineBytes, line.begin());
        line_shading.Apply(line);

        // The sheet simulator's paper detection.
        if (paper.Feed(line, y)) {
            // The next line the cut examines reads as the end of the mark data.
            cut.EndAtNextLine();
        }
        scan.paper_start = paper.start();
        // The paper start is read again on every line, so the search keeps going until the paper
        // is found and then for kEdgeSearchLines lines after it.
        if (scan.paper_start == 0 || y < scan.paper_start + kEdgeSearchLines) {
            for (std::size_t i = 0; i < kEdgeColumns; ++i) {
                const std::size_t x = recognition::kFirstPixel + i * kEdgeStep;
                // Only the first light line is kept for each column, because later light lines lie
                // inside the sheet.
                if (edge[i] < 0 && x < line.size() && line[x] > kEdgeLight) edge[i] = y;
            }
        }

        // Column 0 is sampled along with the rest, so darkness holds the timing column followed by
        // the mark columns.
        for (int c = 0; c < columns; ++c) {
            const auto p =
                static_cast<std::size_t>(parameters.positions[static_cast<std::size_t>(c)]);
            // Each position needs a pixel on both sides of it, so a position must be at least 1
            // and below the line length minus 1.
            const int sum = line[p - 1] + line[p] + line[p + 1];
            // Three pixels summing to 0 (black) give 63, and three at 255 sum to 765, giving 63 -
            // (7650 >> 7) = 63 - 59 = 4. Darker means a higher value.
            darkness[static_cast<std::size_t>(c)] =
                static_cast<std::uint8_t>(63 - ((sum * 10) >> 7));
        }
        cut.StoreLine(y, darkness);

        // Sampling starts only once the paper is found, and the bar.y line offset counts from the
        // paper start.
        if (scan.paper_start != 0 && bar.type != 0 && bar_count < bar.length) {
            const int first = scan.paper_start + bar.y;
            // Type 1 takes all bar.length samples across one line, starting at bar.x. Type 2 takes
            // one sample per line down column bar.x, beginning at that line, until bar.length
            // samples are held. A pixel of 0 gives 63 and a pixel of 255 gives 0.
            if (bar.type == 1 && y == first) {
                for (int x = bar.x; x < bar.x + bar.length; ++x) {
                    bar_samples[static_cast<std::size_t>(bar_count++)] =
                        63 - line[static_cast<std::size_t>(x)] / 4;
                }
            } else if (bar.type == 2 && y >= first) {
                bar_samples[static_cast<std::size_t>(bar_count++)] =
                    63 - line[static_cast<std::size_t>(bar.x)] / 4;
            }
        }

        // The cut runs as in the sheet simulator: once per line, on what is stored so far.
        if (!cut.Ended()) {
            // Events other than graded rows are skipped.
            for (const recognition::CutEvent& event : cut.Run(y + 1).events) {
                const auto* graded = std::get_if<recognition::CutRow>(&event);
                if (graded == nullptr) continue;
                ScannedRow row;
                row.row = graded->row;
                row.line = graded->centre;
                for (std::size_t i = 0; i < graded->grades.size(); ++i) {
                    row.codes.push_back(graded->grades[i]);
                    // Column i of the grades is column i + 1 of the cut, past the timing column.
                    // Its line is the row centre moved by that column's offset.
                    row.code_lines.push_back(graded->centre + cut.State().column_offsets[i + 1]);
                }
                scan.rows.push_back(std::move(row));
            }
        }
    }

    scan.paper_ended = cut.Ended();
    // Decoding happens only after the cut has ended. Otherwise barcode_decoded stays false and
    // barcode_result stays -1.
    if (cut.Ended() && bar.type != 0) {
        const recognition::BarcodeReading decoded =
            recognition::DecodeCode128(bar_samples, recognition::DecoderOptions{});
        scan.barcode_decoded = true;
        scan.barcode_result = recognition::ResultCode(decoded.status);
        scan.barcode_text = decoded.text;
    }
    std::vector<std::pair<int, int>> points;
    for (std::size_t i = 0; i < kEdgeColumns; ++i) {
        // Edges are checked again against the final paper start, so only those inside the search
        // window count.
        if (edge[i] >= 0 &&
            (scan.paper_start == 0 || edge[i] < scan.paper_start + kEdgeSearchLines)) {
            points.emplace_back(static_cast<int>(recognition::kFirstPixel + i * kEdgeStep),
                                edge[i]);
        }
    }
    scan.skew_measured = EdgeSkew(points, &scan.skew_degrees);
    return scan;
}

}  // namespace zerik::reader
