// The mark cut: follows the timing column down a sheet and grades every mark column of each
// row. Its options say how lines are kept and how rows are read; each run returns the rows
// and events it found, for the caller to list or store.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "recognition/parameter_file.h"

namespace recognition {

inline constexpr int kRingLines = 64;
static_assert((kRingLines & (kRingLines - 1)) == 0, "a ring slot is a mask of the line");
inline constexpr int kTableLines = 3000;
inline constexpr int kMapRows = 160;
inline constexpr int kFullDarkness = 55;

enum class LineStore {
    Ring,   // the newest 64 lines, line y in slot y mod 64 (also for y < 0), fed as they come
    Table,  // the whole 3000-line table, loaded at once; lines outside it read 0 (white)
};

struct CutOptions {
    LineStore store = LineStore::Ring;
    // Backgrounds, column offsets, grades and peak offsets are held as signed bytes.
    bool signed_byte_values = false;
    // Calibration waits until the background of every column reads light (at most 20).
    bool wait_for_light_background = false;
    // The calibration centroid is taken over absolute line numbers instead of offsets from
    // the centre; the two round differently.
    bool absolute_centroid = false;
    // The column count is found on the sheet: past the first 15 columns, a column that stays
    // clear at calibration, or whose background leaves less than 10 of room, ends the range.
    bool find_column_count = false;
    // Row 1 is graded on the line that ends calibration. Otherwise the run returns there and
    // row 1 is graded from the next line on.
    bool grade_first_row_at_once = false;
    // A row lists the columns up to its last marked one (at least 2) instead of all columns,
    // and its shift comes from that column.
    bool list_to_last_mark = false;
    // A negative shift is reported plus 128.
    bool wrap_negative_shift = true;
    // Rows after this one keep its number.
    int last_row = INT_MAX;
    // Keeps the mark map (grades above 9) and the row centres for the barcode search.
    bool keep_mark_map = false;
    // The error value once the end of the marks is reached.
    int error_after_end = 99;
};

// A pass over a whole stored table, as a mark map is made from it: signed byte values,
// the column count found on the sheet, rows listed to their last mark and numbered up to the
// map's last row, the mark map kept, and no error once the marks end.
inline CutOptions WholeTablePass() {
    CutOptions options;
    options.store = LineStore::Table;
    options.signed_byte_values = true;
    options.absolute_centroid = true;
    options.find_column_count = true;
    options.grade_first_row_at_once = true;
    options.list_to_last_mark = true;
    options.wrap_negative_shift = false;
    options.last_row = kMapRows - 1;
    options.keep_mark_map = true;
    options.error_after_end = 0;
    return options;
}

// The cut's working values, named after the procedure's steps.
struct CutState {
    int column_count = 0;
    int threshold = 40;  // of the timing column
    int full_darkness = kFullDarkness;
    std::array<int, kMaxColumns> background{};
    std::array<int, kMaxColumns> column_offsets{};  // from the timing mark's centre line
    int line = 0;                                   // the line examined last
    bool started = false;                           // the timing column has read light
    bool in_timing_mark = false;
    int mark_start = 0;
    int row = 0;
    int centre = 0;
    int previous_centre = 0;
    int half_window = 0;
    int pitch = 0;
    int pitch_limit = 0;
    int peak = 0;
    int peak_line = 0;
    int mark_threshold = 0;  // of the column being graded
    int level = 0;
    std::array<int, kMaxColumns> grades{};
    std::array<int, kMaxColumns> peak_offsets{};
    int error = 0;
    int shift = 64;
};

// Calibration on the first timing mark is done.
struct CutCalibrated {
    bool stopped_at_first_columns = false;  // column 15 read clear: the search ended there
};

// A graded row: the darkness grade (bits 0..3) and edge grade (bits 4..6) of columns
// 1..last, 0 where unmarked.
struct CutRow {
    int row = 0;
    int centre = 0;  // line of the timing mark's centre
    std::vector<int> grades;
    bool all_marked = false;  // there is at least one column and every one is marked
};

// The end of the marks: the timing column read darker than 63, or the table ended.
struct CutEnd {
    int error = 0;
    int shift = 0;
    int reached = 0;  // the argument of the Run or RunPass call that found the end
};

using CutEvent = std::variant<CutCalibrated, CutRow, CutEnd>;

enum class CutProgress { Waiting, Ended };

struct CutRun {
    CutProgress progress = CutProgress::Waiting;
    std::vector<CutEvent> events;
};

using MarkMap = std::array<std::array<std::uint8_t, kMaxColumns>, kMapRows>;

class MarkCut {
  public:
    // The column count is held within 0..41.
    MarkCut(const CutOptions& options, int column_count);

    const CutOptions& Options() const { return options_; }

    // Ring lines keep only the newest 64; table writes outside 0..2999 are ignored.
    void StoreLine(int line, std::span<const std::uint8_t> darkness);
    void SetDarkness(int line, int column, std::uint8_t value);
    // Inline: the cut reads a value for every line of every window it grades.
    std::uint8_t Darkness(int line, int column) const {
        if (column < 0 || column >= kMaxColumns) return 0;
        const int start = LineStart(line);
        return start < 0 ? 0 : table_[static_cast<std::size_t>(start + column)];
    }
    // Fills the table from the bytes of a column-value file (zero where the file has none).
    void LoadTable(std::span<const std::uint8_t> column_value_file);
    // The next line examined reads as the end of the mark data.
    void EndAtNextLine();

    // The column count of the line just stored (held within 0..41).
    void SetColumnCount(int count);

    // Examines lines while the line examined last is at most available - 24.
    CutRun Run(int available);

    // A pass over the table: everything but the threshold back to its start value, the mark
    // map cleared. Then RunPass with chunk = 0, 1, 2, ... examines lines while the line
    // examined last is at most (chunk - 2) * 2048 / 41.
    void StartPass();
    CutRun RunPass(int chunk);

    bool Ended() const { return ended_; }
    const CutState& State() const { return state_; }

    // Kept with keep_mark_map, for the barcode search.
    const MarkMap& Marks() const { return mark_map_; }
    int RowCentre(int row) const;
    // Darkness of a column over lines first..last as signed 8-bit samples.
    std::vector<std::int32_t> ColumnSamples(int column, int first_line, int last_line) const;

  private:
    enum class Step { NextLine, Leave };

    CutProgress Examine(int limit, int reached, std::vector<CutEvent>& events);
    void Finish(int reached, std::vector<CutEvent>& events);
    // A timing mark opens on the line whose level rises above the threshold; true on the
    // line that closes it, the first one below the threshold again.
    bool TimingMarkClosed();
    Step Calibrate(std::vector<CutEvent>& events);
    void RowStep(std::vector<CutEvent>& events);
    bool SplitMergedMarks();
    void GradeColumn(int column);
    int Grade(int column);
    void SpreadCheck(int column, int centre_line);
    int EdgeWidth(int column, int percent);
    void UpdateBackground(int column, int centre_line);
    void ReportRow(std::vector<CutEvent>& events);
    int Fit(int value) const;
    // Table index of the line's column 0; -1 for a line outside the table. A ring line's
    // slot is the line modulo 64, also for negative lines (two's complement).
    int LineStart(int line) const {
        if (options_.store == LineStore::Ring) return (line & (kRingLines - 1)) * kMaxColumns;
        return line >= 0 && line < kTableLines ? line * kMaxColumns : -1;
    }
    int At(int line, int column) const { return Darkness(line, column); }

    CutOptions options_;
    int start_column_count_;
    CutState state_;
    bool ended_ = false;
    std::vector<std::uint8_t> table_;
    MarkMap mark_map_{};
    std::array<int, kMapRows> row_centres_{};
};

}  // namespace recognition
