// What the reader makes of one sheet: identity, the choices read per question with their
// grades, flags per question and per sheet, the score against a key, and where on the page
// each mark was looked for (for the overlay picture).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zerik::reader {

// A mark's class by its grade (0..15): filled from 10, uncertain (half-filled) 3..9.
enum class MarkClass { None, Uncertain, Filled };

inline constexpr int kFilledFromGrade = 10;
inline constexpr int kUncertainFromGrade = 3;

MarkClass ClassOfGrade(int grade);

// Where a mark box was sampled on the page: the line of its centre and the pixel of its
// column in the raw line.
struct PagePoint {
    int line = 0;
    int x = 0;
};

struct ChoiceResult {
    int grade = 0;
    MarkClass mark = MarkClass::None;
    PagePoint at;
};

struct QuestionResult {
    int number = 0;
    bool multiple_allowed = false;
    std::vector<ChoiceResult> choices;  // choice k is letter 'A' + k
    bool blank = false;                 // no choice filled or uncertain
    bool multiple = false;              // more than one filled where one answer is allowed
    bool uncertain = false;             // a choice in the half-filled band
    std::optional<int> points;          // when keyed: the points earned

    // The CSV cell: the letters of the filled choices in order, an uncertain choice as its
    // lower-case letter, empty when blank.
    std::string Cell() const;
};

// Sheet flags, in the order the flag list names them.
enum class SheetFlag {
    EmptyFile,          // nothing to read
    LineWidth,          // lines of another width than the reader takes
    Truncated,          // the page ends before the paper does
    NoPaper,            // no paper found on the page
    NoTimingTrack,      // no timing mark found
    RowsDiffer,         // timing marks found differ from the form's rows
    Skew,               // rotated beyond the form's limit
    BarcodeUnreadable,  // no barcode decoded
    BarcodeChecksum,    // decoded, check character wrong
    IdDigits,           // a bubbled digit column blank or with several marks
    IdDiffers,          // bubbled digits and barcode disagree
    DuplicateId,        // identity seen earlier in the batch
    ReadError,          // the page file could not be read
};

// The word for the flag list ("no-paper", "barcode-checksum", ...).
const char* FlagWord(SheetFlag flag);

enum class SheetStatus { Ok, Review, Unreadable };
const char* StatusWord(SheetStatus status);

// Unreadable when a flag keeps the answers from being read; review when any other sheet
// flag or a multiple or uncertain question is present; a blank question alone is ok.
SheetStatus StatusOf(const std::vector<SheetFlag>& sheet_flags,
                     const std::vector<QuestionResult>& questions);

// One row of grades as the cut found it: row number from 1, the line of its timing mark
// and the grade of every mark column (column 1 at index 0), with the line each was sampled
// at.
struct RowResult {
    int row = 0;
    int line = 0;
    std::vector<ChoiceResult> columns;
};

struct SheetResult {
    int sheet = 0;     // sequence number in the batch, from 1
    std::string file;  // the page file, as named to the reader
    std::string id;    // barcode text, else the bubbled digits; empty when neither was read
    std::string barcode;
    int barcode_result = -1;  // the decoder's result code; -1 when not decoded
    std::string id_digits;    // the bubbled digits, '?' for a column not read; empty if none
    std::vector<SheetFlag> flags;
    std::string reason;  // plain words for an unreadable sheet
    SheetStatus status = SheetStatus::Unreadable;
    double skew_degrees = 0;  // measured on the paper's top edge, clockwise
    int page_lines = 0;
    int paper_start = 0;  // first line of paper
    std::vector<RowResult> rows;
    std::vector<QuestionResult> questions;
    std::optional<int> score;  // when keyed and readable

    bool Has(SheetFlag flag) const;
    // Sets the status from the flags and questions (StatusOf).
    void Settle();
};

// The flag list of the CSV: sheet flags, then "blank:N", "multiple:N", "uncertain:N" by
// question.
std::vector<std::string> FlagWords(const SheetResult& result);

}  // namespace zerik::reader
