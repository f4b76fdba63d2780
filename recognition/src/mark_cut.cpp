/*
 * Turns a table of per-line darkness bytes into graded mark rows; column 0 holds the timing marks.
 * Examine walks the lines one at a time and waits for a light timing line. It then calibrates
 * per-column line offsets on the first timing mark. For each later timing mark it grades every
 * column around the mark centre and emits a CutRow. The walk ends on a timing darkness above 63 or
 * the table end, which emits CutEnd. All progress lives in state_ between calls, so Run or RunPass
 * can be called again as more lines arrive. StartPass resets that state but keeps the threshold.
 */
#include "recognition/mark_cut.h"

#include <algorithm>
#include <cstdlib>

#include "recognition/result_line.h"

namespace recognition {
namespace {

constexpr int kEndDarkness = 63;
// A ring line is examined only when this many newer lines are stored.
constexpr int kRingLag = 24;
constexpr int kCalibrationHalfWindow = 6;
constexpr int kFirstColumnsChecked = 15;
constexpr int kLightBackground = 20;
constexpr int kColumnHeadroom = 10;
constexpr int kShortestTimingMark = 8;
constexpr int kLargestHalfWindow = 30;
constexpr int kMapMarkGrade = 9;

}  // namespace

MarkCut::MarkCut(const CutOptions& options, int column_count)
    : options_(options), start_column_count_(column_count) {
    // The table holds kTableLines or kRingLines lines of kMaxColumns bytes each.
    const int lines = options_.store == LineStore::Table ? kTableLines : kRingLines;
    table_.assign(static_cast<std::size_t>(lines) * kMaxColumns, 0);
    // Backgrounds start at full darkness, so the first minimum taken in Calibrate is a real
    // reading.
    state_.background.fill(kFullDarkness);
    SetColumnCount(column_count);
}

int MarkCut::Fit(int value) const {
    // With signed byte values on, results wrap as a signed byte would hold them, so 200 becomes
    // -56.
    return options_.signed_byte_values ? static_cast<std::int8_t>(value) : value;
}

void MarkCut::SetColumnCount(int count) {
    state_.column_count = std::clamp(count, 0, kMaxColumns);
}

void MarkCut::SetDarkness(int line, int column, std::uint8_t value) {
    if (column < 0 || column >= kMaxColumns) return;
    const int start = LineStart(line);
    if (start >= 0) table_[static_cast<std::size_t>(start + column)] = value;
}

void MarkCut::StoreLine(int line, std::span<const std::uint8_t> darkness) {
    const int start = LineStart(line);
    if (start < 0) return;
    std::copy_n(darkness.begin(), std::min<std::size_t>(darkness.size(), kMaxColumns),
                table_.begin() + start);
}

void MarkCut::LoadTable(std::span<const std::uint8_t> column_value_file) {
    std::fill(table_.begin(), table_.end(), 0);
    // Lines that the file does not cover stay 0.
    std::copy_n(column_value_file.begin(), std::min(column_value_file.size(), table_.size()),
                table_.begin());
}

void MarkCut::EndAtNextLine() {
    // Writes the end marker into the timing column of the line after the current one.
    SetDarkness(state_.line + 1, 0, kEndOfMarks);
}

int MarkCut::RowCentre(int row) const {
    return row >= 0 && row < kMapRows ? row_centres_[static_cast<std::size_t>(row)] : 0;
}

std::vector<std::int32_t> MarkCut::ColumnSamples(int column, int first_line, int last_line) const {
    std::vector<std::int32_t> samples;
    for (int y = first_line; y <= last_line; ++y) {
        // Samples are read as signed bytes, so darkness above 127 comes out negative.
        samples.push_back(static_cast<std::int8_t>(Darkness(y, column)));
    }
    return samples;
}

void MarkCut::StartPass() {
    // The threshold survives the reset, so the value derived on row 1 carries into the next pass.
    const int threshold = state_.threshold;
    state_ = CutState{};
    state_.threshold = threshold;
    state_.background.fill(kFullDarkness);
    SetColumnCount(start_column_count_);
    ended_ = false;
    mark_map_ = {};
    row_centres_ = {};
}

CutRun MarkCut::Run(int available) {
    CutRun run;
    // With 100 lines available, the limit is 76, so lines up to 77 get examined.
    run.progress = Examine(available - kRingLag, available, run.events);
    return run;
}

CutRun MarkCut::RunPass(int chunk) {
    CutRun run;
    // A chunk of 43 gives a limit of 41 × 2048 / 41 = 2048.
    run.progress = Examine((chunk - 2) * 2048 / 41, chunk, run.events);
    return run;
}

CutProgress MarkCut::Examine(int limit, int reached, std::vector<CutEvent>& events) {
    CutState& s = state_;
    while (!ended_) {
        // The check comes before the line advances, so the next call resumes at the following line
        // with all state intact.
        if (s.line > limit) return CutProgress::Waiting;
        s.line += 1;
        if (options_.store == LineStore::Table && s.line >= kTableLines) {
            Finish(reached, events);
            break;
        }
        s.level = At(s.line, 0);
        if (s.level > kEndDarkness) {
            Finish(reached, events);
            break;
        }
        // Until the first light timing line, lines within 2 of the threshold or darker are
        // skipped.
        if (!s.started && s.level + 2 >= s.threshold) continue;
        s.started = true;
        if (s.row == 0) {
            // Leave ends the run right after calibration, even when more lines are stored.
            if (Calibrate(events) == Step::Leave) return CutProgress::Waiting;
        } else {
            RowStep(events);
        }
    }
    return CutProgress::Ended;
}

void MarkCut::Finish(int reached, std::vector<CutEvent>& events) {
    ended_ = true;
    // CutEnd carries the error as it stood; only afterwards is it replaced by the configured
    // after-end value.
    events.push_back(CutEnd{state_.error, state_.shift, reached});
    state_.error = options_.error_after_end;
}

bool MarkCut::TimingMarkClosed() {
    CutState& s = state_;
    // A mark opens on the first line darker than the threshold, dated from the line before. It
    // closes on the first line lighter than the threshold. A line exactly at the threshold neither
    // opens nor closes it.
    if (s.level > s.threshold && !s.in_timing_mark) {
        s.in_timing_mark = true;
        s.mark_start = s.line - 1;
    }
    return s.in_timing_mark && s.level < s.threshold;
}

MarkCut::Step MarkCut::Calibrate(std::vector<CutEvent>& events) {
    CutState& s = state_;
    for (int c = 0; c < s.column_count; ++c) {
        // Each column's background is the lightest darkness seen so far.
        s.background[c] = Fit(std::min(s.background[c], At(s.line, c)));
    }
    if (options_.wait_for_light_background) {
        const int darkest =
            s.column_count > 0
                ? *std::max_element(s.background.begin(), s.background.begin() + s.column_count)
                : 0;
        // Until every column has seen a light line, calibration starts over at the next light
        // timing line.
        if (darkest > kLightBackground) {
            s.started = false;
            return Step::NextLine;
        }
    }
    if (!TimingMarkClosed()) return Step::NextLine;

    s.centre = (s.mark_start + s.line) >> 1;
    const int base = s.centre;
    s.half_window = kCalibrationHalfWindow;
    // A timing mark shorter than 8 lines is dropped, and the search goes on.
    if (s.line - s.mark_start < kShortestTimingMark) {
        s.in_timing_mark = false;
        return Step::NextLine;
    }
    bool stopped_at_first_columns = false;
    for (int c = 1; c < s.column_count; ++c) {
        int peak = 0;
        long long sum = 0;
        long long weighted = 0;
        // Each column's centroid is searched from the centre found for the previous column, so a
        // slanted row is followed column by column.
        for (int y = s.centre - kCalibrationHalfWindow; y <= s.centre + kCalibrationHalfWindow;
             ++y) {
            const int v = At(y, c);
            peak = std::max(peak, v);
            sum += v;
            weighted += static_cast<long long>(v) * (options_.absolute_centroid ? y : y - s.centre);
        }
        if (sum < 1) sum = 1;
        // Doubling, adding 1 and halving rounds to nearest. For a weighted sum of 5 over a sum of
        // 2 this gives (5 + 1) >> 1 = 3.
        const int centroid = static_cast<int>((2 * weighted / sum + 1) >> 1);
        s.centre = options_.absolute_centroid ? centroid : s.centre + centroid;
        s.column_offsets[c] = Fit(s.centre - base);
        // If the darkness at the found centre differs from the window peak by more than 3, the
        // centroid is not used. The previous column's offset is taken instead.
        if (std::abs(At(s.centre, c) - peak) > 3) s.column_offsets[c] = s.column_offsets[c - 1];

        // A column with nothing darker than three quarters of its peak above the centre
        // carries no timing-aligned mark to calibrate on.
        const int floor = peak * 3 / 4;
        const int top = std::max(s.centre - 30, 10);
        bool clear = true;
        for (int y = top + 1; y <= s.centre && clear; ++y) clear = At(y, c) >= floor;
        if (clear) {
            s.column_offsets[c] = s.column_offsets[c - 1];
            // A clear column 15 ends calibration and is flagged in CutCalibrated. Past column 15,
            // a clear column that is dark at the centre sets the column count.
            if (c == kFirstColumnsChecked) {
                stopped_at_first_columns = true;
                break;
            }
            if (options_.find_column_count && c > kFirstColumnsChecked &&
                At(s.centre, c) >= s.threshold) {
                s.column_count = c;
                break;
            }
        }
    }
    s.row = 1;
    events.push_back(CutCalibrated{stopped_at_first_columns});
    // in_timing_mark stays set, so on the Leave path the next line lighter than the threshold
    // grades row 1 on this same timing mark.
    if (!options_.grade_first_row_at_once) return Step::Leave;
    RowStep(events);
    return Step::NextLine;
}

void MarkCut::RowStep(std::vector<CutEvent>& events) {
    CutState& s = state_;
    if (!TimingMarkClosed()) return;

    s.previous_centre = s.centre;
    s.centre = (s.mark_start + s.line) >> 1;
    const int length = s.line - s.mark_start;
    if (options_.keep_mark_map && s.row < kMapRows) {
        row_centres_[static_cast<std::size_t>(s.row)] = s.centre;
    }
    if (length < kShortestTimingMark) {
        s.in_timing_mark = false;
        return;
    }
    // The window half-width is half the mark length, capped at 30 lines.
    s.half_window = std::min(length >> 1, kLargestHalfWindow);

    // After row 3, a mark more than 3 lines longer than the pitch is treated as merged marks.
    if (length - 3 > s.pitch && s.row > 3 && SplitMergedMarks()) return;

    const int step = s.centre - s.previous_centre;
    // The pitch is the centre step from row 1 to row 2, lowered at row 3 if that step is shorter.
    // The length limit is that row's mark length plus 3.
    if (s.row == 2 || (s.row == 3 && step < s.pitch)) {
        s.pitch = step;
        s.pitch_limit = length + 3;
    }
    // From row 4 on, an over-long mark is centred one pitch past the previous row rather than at
    // its midpoint.
    if (s.row > 3 && length > s.pitch_limit) s.centre = s.previous_centre + s.pitch;
    if (s.row == 1) {
        // The threshold moves halfway from the timing background to the first row's centre
        // darkness, held to 36..45. A background of 10 and a centre of 70 give 40.
        s.threshold = std::clamp(s.background[0] + (At(s.centre, 0) - s.background[0]) / 2, 36, 45);
    }

    for (int c = 1; c < s.column_count; ++c) {
        // When the column count is being found, a column with less than 10 between its background
        // and full darkness ends the columns.
        if (options_.find_column_count && s.full_darkness - s.background[c] < kColumnHeadroom) {
            s.column_count = c;
            break;
        }
        GradeColumn(c);
    }
    ReportRow(events);
}

// Timing marks that ran together: resume one and a quarter pitches after the previous
// centre, with the timing column there painted in the background level so that the next
// line closes the first part of the run. Done only when that next line is certain to read
// light and closes a first part no longer than a pitch: a longer one would be split again
// at the same line for ever. Otherwise the run is taken as one long mark.
bool MarkCut::SplitMergedMarks() {
    CutState& s = state_;
    const int restart = s.previous_centre + s.pitch * 5 / 4;
    const std::uint8_t background = static_cast<std::uint8_t>(s.background[0]);
    const int first_part = restart + 1 - s.mark_start;
    if (s.pitch < 4 || first_part < 2 || first_part - 3 > s.pitch || background >= s.threshold) {
        return false;
    }
    // The centre goes back to the previous row, so the next RowStep measures its step from there.
    // Returning true skips grading on this line. The next line, painted light, then closes the
    // first part.
    s.centre = s.previous_centre;
    s.line = restart;
    for (int y = s.line; y <= s.line + s.pitch / 2 - 1; ++y) SetDarkness(y, 0, background);
    return true;
}

void MarkCut::GradeColumn(int column) {
    CutState& s = state_;
    // Columns are read at the timing centre shifted by their calibrated offset.
    const int centre_line = s.centre + s.column_offsets[column];
    s.peak = 0;
    int dark_lines = 0;
    // The mark threshold lies 3/15 of the way from background to full darkness, so 10 and 70 give
    // 22.
    s.mark_threshold = s.background[column] + (s.full_darkness - s.background[column]) * 3 / 15;
    for (int y = centre_line - s.half_window; y <= centre_line + s.half_window; ++y) {
        const int v = At(y, column);
        if (v > s.peak) {
            s.peak = v;
            s.peak_line = y;
        }
        if (v > s.mark_threshold) ++dark_lines;
    }
    s.level = Grade(column);
    if (s.level <= 1) UpdateBackground(column, centre_line);
    if (s.level < 3) {
        s.level = 0;
    } else if (3 * dark_lines < 2 * s.half_window) {
        SpreadCheck(column, centre_line);
    }
    if (s.level > 3) {
        int narrow = EdgeWidth(column, 20);
        const int middle = EdgeWidth(column, 33);
        if (narrow == 0) narrow = 1;
        // The edge percentage falls as the 33% width grows against the 20% width. A middle of 5
        // over a narrow of 10 gives 40 − 12 = 28%.
        const int edge = EdgeWidth(column, 40 - middle * 24 / narrow);
        // The low four bits keep the grade 0..15, and bits 4..6 hold the edge width in steps of 6
        // lines, capped at 7. The value therefore stays within 127 and fits a signed byte.
        s.level |= std::min(edge / 6, 7) << 4;
    }
    s.grades[column] = Fit(s.level);
    s.peak_offsets[column] = Fit(s.peak_line - s.centre);
}

// A column whose background has reached full darkness has no room for a mark: grade 0.
int MarkCut::Grade(int column) {
    const CutState& s = state_;
    const int room = s.full_darkness - s.background[column];
    // A background of 10, full darkness of 70 and peak of 40 give 30 × 15 / 60 = 7.
    const int grade = room > 0 ? std::clamp((s.peak - s.background[column]) * 15 / room, 0, 15) : 0;
    if (options_.keep_mark_map && s.row < kMapRows) {
        // The map records a 1 only for grades above 9.
        mark_map_[static_cast<std::size_t>(s.row)][static_cast<std::size_t>(column)] =
            grade > kMapMarkGrade ? 1 : 0;
    }
    return grade;
}

void MarkCut::UpdateBackground(int column, int centre_line) {
    std::array<int, 9> values{};
    for (int i = 0; i < 9; ++i)
        values[static_cast<std::size_t>(i)] = At(centre_line - 4 + i, column);
    std::sort(values.begin(), values.end());
    const int median = values[4];
    int& background = state_.background[column];
    // The background adopts the median of nine lines around the centre when within 3 of it,
    // otherwise it moves halfway. A background of 20 and a median of 30 give 25.
    background = Fit(std::abs(background - median) <= 3 ? median : (background + median) / 2);
}

// A thin dark run: a mark reaching past the window is graded on its whole length, one that
// fills the window without ending is no mark.
void MarkCut::SpreadCheck(int column, int centre_line) {
    CutState& s = state_;
    for (const int direction : {-1, 1}) {
        const int from = centre_line + direction * s.half_window;
        if (At(from, column) < s.mark_threshold) continue;
        for (int k = 0; k <= s.half_window; ++k) {
            const int v = At(from + direction * k, column);
            s.peak = std::max(s.peak, v);
            if (v < s.mark_threshold) {
                s.level = Grade(column);
                return;
            }
        }
        s.level = 0;
    }
}

// Lines around the peak darker than 90% of the rise, counted out to where the darkness falls
// below the given percentage of the rise; a darker line on the way raises the peak and
// starts again.
int MarkCut::EdgeWidth(int column, int percent) {
    CutState& s = state_;
    for (;;) {
        const int background = s.background[column];
        const int high = background + (s.peak - background) * 9 / 10;
        const int low = background + std::max((s.peak - background) * percent / 100, 3);
        int count = 0;
        bool raised = false;
        for (const int direction : {-1, 1}) {
            for (int k = 0; k < s.full_darkness; ++k) {
                const int v = At(s.peak_line + direction * k, column);
                if (v < high) ++count;
                if (v > s.peak) {
                    s.peak = v;
                    raised = true;
                    break;
                }
                if (v < low) break;
            }
            if (raised) break;
        }
        // Each raise of the peak restarts both counts with the new peak.
        if (!raised) return count;
    }
}

void MarkCut::ReportRow(std::vector<CutEvent>& events) {
    CutState& s = state_;
    int last = s.column_count - 1;
    // Trailing ungraded columns are dropped from the row, but the row never shrinks below column
    // 2.
    if (options_.list_to_last_mark) {
        while (last > 2 && s.grades[last] == 0) --last;
    }
    CutRow row;
    row.row = s.row;
    row.centre = s.centre;
    // A row counts as all marked only when it lists at least one column and every listed grade is
    // nonzero.
    row.all_marked = last >= 1;
    for (int c = 1; c <= last; ++c) {
        row.grades.push_back(s.grades[c]);
        if (s.grades[c] == 0) row.all_marked = false;
    }
    if (row.all_marked) {
        // The shift is the last column's peak position relative to its calibrated offset. When the
        // option asks, a negative shift is wrapped by adding 128.
        s.shift = s.peak_offsets[last] - s.column_offsets[last];
        if (options_.wrap_negative_shift && s.shift < 0) s.shift += 128;
    }
    events.push_back(std::move(row));
    // The row number stops at last_row, so later marks are reported under it.
    if (s.row < options_.last_row) s.row += 1;
    s.in_timing_mark = false;
}

}  // namespace recognition
