// mapgen: reruns the mark cut on the column table "1.41", writes the mark map 001.map and
// searches the marked rows for barcodes printed down a column.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cut_listing.h"
#include "recognition/barcode.h"
#include "recognition/file_io.h"
#include "recognition/map_file.h"
#include "recognition/mark_cut.h"
#include "tool_support.h"
#include "zerik/program_info.h"

namespace {

// Pass number written as the c63 field of the end record and used for the map name.
constexpr int kPass = 1;
constexpr int kMaxFch = 98;  // (98 - 2) * 2048 / 41 lies beyond the table's 3000 lines
// Assumed length of a run still marked at the cut's last row, counted in table lines from its
// first row centre.
constexpr int kRunToLastRowLines = 350;
constexpr int kShortestRunLines = 150;
constexpr int kMarginLines = 30;
// After a decoded run, this many columns to its right are cleared over the run's rows, so they
// start no run of their own.
constexpr int kClearedNeighbours = 3;

// A run down a mark column ends in the margin lines after the code: the weakest bar is not
// looked for there, and the threshold stays at least 7 below it.
constexpr recognition::DecoderOptions kRunDecoder{.min_threshold_depth = 7,
                                                  .weakest_bar_tail_skipped = 10};

// Lists the rows and writes their records and the end record into the map.
void ListEvents(const std::vector<recognition::CutEvent>& events, std::vector<std::uint8_t>& map) {
    for (const recognition::CutEvent& event : events) {
        if (const auto* calibrated = std::get_if<recognition::CutCalibrated>(&event)) {
            if (!calibrated->stopped_at_first_columns) std::printf("=============\n");
        } else if (const auto* row = std::get_if<recognition::CutRow>(&event)) {
            zerik::tools::PrintCutRow(*row);
            // The record holds columns 0..last-1; column 0, the timing column, has no grade.
            std::vector<std::uint8_t> record;
            // Each grade moves one place right: grades {5, 9, 3} give the record {0, 5, 9}.
            for (std::size_t c = 0; c < row->grades.size(); ++c) {
                record.push_back(c == 0 ? 0 : static_cast<std::uint8_t>(row->grades[c - 1]));
            }
            recognition::AppendMapRow(map, record);
            if (row->all_marked) std::printf("=============\n");
        } else if (const auto* end = std::get_if<recognition::CutEnd>(&event)) {
            recognition::AppendMapEnd(map, end->error, end->shift, end->reached, kPass);
            std::printf("* err: %d shift: %d fch: %d c63: %d\n", end->error, end->shift,
                        end->reached, kPass);
        }
    }
}

// Looks for vertical runs of well-filled marks and decodes each long one as a barcode.
class BarcodeSearch {
  public:
    explicit BarcodeSearch(const recognition::MarkCut& cut)
        : cut_(cut),
          map_(cut.Marks()),
          rows_(cut.State().row),
          columns_(cut.State().column_count) {}

    std::vector<recognition::MapBarcodeEntry> Run() {
        ClearLoneMarks();
        // Lone marks are cleared first. Then each remaining mark in rows 2 to rows_-3 and columns
        // 1 to columns_-2 starts a run, in row order, unless an earlier run already cleared it.
        for (int r = 2; r <= rows_ - 3; ++r) {
            for (int c = 1; c <= columns_ - 2; ++c) {
                if (map_[r][c] != 0) ExamineRun(c, r);
            }
        }
        return std::move(entries_);
    }

  private:
    // Erases a mark with no mark in the rows just above and below it, so a single-row mark starts
    // no run.
    void ClearLoneMarks() {
        for (int r = 2; r <= rows_ - 2; ++r) {
            for (int c = 1; c <= columns_ - 1; ++c) {
                if (map_[r][c] != 0 && map_[r - 1][c] == 0 && map_[r + 1][c] == 0) map_[r][c] = 0;
            }
        }
    }

    void ExamineRun(int c, int r) {
        // Walks down the column, clearing it and its left neighbour, until the first unmarked row
        // y or rows_; the left neighbour is cleared at row y as well.
        int y = r;
        for (; y < rows_; ++y) {
            map_[y][c - 1] = 0;
            if (map_[y][c] == 0) break;
            map_[y][c] = 0;
        }
        const int s = cut_.RowCentre(r);
        int e = s + kRunToLastRowLines;
        // Example: s = 1000 and row y centred at 1120 give 120 lines, under the 150-line minimum,
        // so the run is dropped; a run reaching rows_ takes e = 1350.
        if (y != rows_) {
            e = cut_.RowCentre(y);
            if (e - s < kShortestRunLines) return;
        }
        const std::vector<std::int32_t> samples =
            cut_.ColumnSamples(c, s - kMarginLines, e + kMarginLines - 1);
        const recognition::BarcodeReading decoded =
            recognition::DecodeCode128(samples, kRunDecoder);
        if (decoded.status == recognition::BarcodeStatus::NoSymbols) std::printf("bad_bar_data\n");
        // A checksum mismatch is still kept, with its own result code stored beside the text;
        // other failed readings are dropped.
        if (decoded.status != recognition::BarcodeStatus::Decoded &&
            decoded.status != recognition::BarcodeStatus::CheckMismatch) {
            return;
        }
        entries_.push_back({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(c),
                            decoded.text,
                            static_cast<std::uint8_t>(recognition::ResultCode(decoded.status))});
        // Example: c = 5 with 40 columns clears columns 6 to 8 from row r down to y - 1.
        for (int k = c + 1; k <= std::min(c + kClearedNeighbours, columns_ - 1); ++k) {
            for (int row = r; row < y; ++row) map_[row][k] = 0;
        }
    }

    const recognition::MarkCut& cut_;
    recognition::MarkMap map_;
    const int rows_;
    const int columns_;
    std::vector<recognition::MapBarcodeEntry> entries_;
};

constexpr char kHelp[] =
    "Usage: mapgen\n"
    "Reads the column table 1.41 (prtview mode 2) from the current folder, runs the mark cut\n"
    "over it, looks for barcodes printed down a column, prints the rows and barcodes and\n"
    "writes the mark map 001.map. Takes no arguments. See mapgen(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (zerik::AnswerInfoOption(argc, argv, "mapgen", kHelp)) return 0;
    const auto column_file = zerik::tools::ReadInput("1.41");
    if (!column_file) return 0;
    recognition::MarkCut cut(recognition::WholeTablePass(), recognition::kMaxColumns);
    // The table is loaded before the pass starts.
    cut.LoadTable(*column_file);
    cut.StartPass();
    std::vector<std::uint8_t> map;
    // RunPass is called with fch 0, 1, … up to kMaxFch until a run reports Ended; each run's
    // events are listed and appended to the map in order.
    for (int fch = 0; fch <= kMaxFch; ++fch) {
        const recognition::CutRun run = cut.RunPass(fch);
        ListEvents(run.events, map);
        if (run.progress == recognition::CutProgress::Ended) break;
    }

    // The barcode search runs after the cut and reads its final marks and state.
    std::vector<recognition::MapBarcodeEntry> entries = BarcodeSearch(cut).Run();
    // Entries beyond the count that fits the map's barcode record are split off, reported as left
    // out, and not written.
    const std::vector<recognition::MapBarcodeEntry> left_out(
        entries.begin() + static_cast<std::ptrdiff_t>(recognition::MapEntriesThatFit(entries)),
        entries.end());
    entries.resize(entries.size() - left_out.size());
    recognition::AppendMapBarcode(map, entries);

    char map_name[16];
    std::snprintf(map_name, sizeof map_name, "%03d.map", kPass);
    std::printf("&");
    for (const recognition::MapBarcodeEntry& entry : entries) {
        std::printf("    %d_%d: ", entry.column, entry.row);
        for (char ch : entry.text) std::printf("%c", ch);
        std::printf(" %d", entry.result);
    }
    std::printf("\n\n");
    // The map's barcode record has a one-byte length.
    for (const recognition::MapBarcodeEntry& entry : left_out) {
        std::printf("& %d_%d: %zu characters left out of %s, its barcode record holds 255 bytes\n",
                    entry.column, entry.row, entry.text.size(), map_name);
    }
    // The map is written once, after its rows, end record and barcode record are in place; a
    // failed write is reported as not created.
    if (!recognition::WriteBinaryFile(map_name, map)) zerik::tools::ReportNotCreated(map_name);
    return 0;
}
