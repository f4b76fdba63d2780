/*
 * Parses the text form format described in form.h into a Form, checks it as a whole, and files its
 * answer keys; answer key files share the same line splitting and key handling. ForEachSetting
 * cuts each line at '#', takes its first word as the setting and hands a LineReader over the rest
 * to a handler. ParseForm's handler fills a local Form and a ParseContext of line numbers, after
 * which CheckForm tests geometry and box use and SettleKeys matches keys to questions. The
 * caller's Form or AnswerKey is written only when every stage succeeds. ExpectedRows derives from
 * a form what the reader should report per row.
 */
#include "zerik/forms/form.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>

namespace zerik::forms {
namespace {

// This form passes CheckForm: its grid ends at 300 + 25 * 40 + 14 = 1314, and 60 lines more is
// 1374, inside the 1400-line paper; the paper spans page pixels 37..1690; the page runs 40 + 1400
// + 60 + 9 = 1509 lines, the 9 from a 0.3 degree skew across 1654 pixels.
constexpr char kDefaultForm[] =
    R"(# Answer sheet of 100 questions in four blocks of 25, choices A to E.
# Row 1 is printed black: the reader measures the sheet's skew on it.
paper 1654 1400
place 37 40 60
skew 0.3
shade 236 10 2
seed 7
timing 50 36
rows 26 300 40 14
columns 230 276 322 368 414
columns 590 636 682 728 774
columns 950 996 1042 1088 1134
columns 1310 1356 1402 1448 1494
box 28
calibration

text 120 70 ZERIK ANSWER SHEET
text 120 110 CANDIDATE 0042   PAPER 7
barcode 1080 60 3 64 ZK2026-0042
text 1180 136 ZK2026-0042

text 226 252 A
text 272 252 B
text 318 252 C
text 364 252 D
text 410 252 E
text 586 252 A
text 632 252 B
text 678 252 C
text 724 252 D
text 770 252 E
text 946 252 A
text 992 252 B
text 1038 252 C
text 1084 252 D
text 1130 252 E
text 1306 252 A
text 1352 252 B
text 1398 252 C
text 1444 252 D
text 1490 252 E
numbers 150 2 1
numbers 510 2 26
numbers 870 2 51
numbers 1230 2 76

# The candidate's answers: capitals filled, small letters lightly pencilled, '.' left blank.
answers 2 1 CADBEACDBBEADCEBACDEABDCE
answers 2 6 DBEaCADEBCCAEDBADcEBDAECB
answers 2 11 EACBDDBAECBEDACbDAECDBAEC
answers 2 16 ABDCEBCA.EDBACEDBCAEBDACB
# Which boxes are which question: choices A-E left to right.
questions 1 2 1 25 5
questions 26 2 6 25 5
questions 51 2 11 25 5
questions 76 2 16 25 5
# Answers changed with an eraser.
smudge 5 3
smudge 9 8
smudge 14 12
smudge 20 17
)";

struct Limits {
    int low;
    int high;
};

class LineReader {
  public:
    // Copies the line into a stream of words; number is the form line reported in every error.
    LineReader(std::string_view line, std::string_view file, int number)
        : in_(std::string(line)), file_(file), number_(number) {}

    int number() const { return number_; }

    // Takes the next word and requires all of it to be a base-10 number within limits: "12x" is
    // bad, "-5" against 0..10 is out of range, and a number too big for long long makes stoll
    // throw and counts as bad.
    bool Int(const char* what, Limits limits, int* value, FormError* error) {
        long long parsed = 0;
        std::string word;
        if (!(in_ >> word)) return Fail(std::string("missing ") + what, error);
        try {
            std::size_t used = 0;
            parsed = std::stoll(word, &used, 10);
            if (used != word.size()) return Fail(std::string("bad ") + what + ": " + word, error);
        } catch (const std::exception&) {
            return Fail(std::string("bad ") + what + ": " + word, error);
        }
        if (parsed < limits.low || parsed > limits.high) {
            return Fail(std::string(what) + " must be " + std::to_string(limits.low) + ".." +
                            std::to_string(limits.high),
                        error);
        }
        *value = static_cast<int>(parsed);
        return true;
    }

    // Skips blanks, so it consumes them; true when nothing else remains.
    bool AtEnd() {
        in_ >> std::ws;
        return in_.eof();
    }

    // Gives the fallback only when the line is used up; a word that is present but not a number is
    // still an error.
    bool OptionalInt(const char* what, Limits limits, int fallback, int* value, FormError* error) {
        if (AtEnd()) {
            *value = fallback;
            return true;
        }
        return Int(what, limits, value, error);
    }

    bool Double(const char* what, double low, double high, double* value, FormError* error) {
        std::string word;
        if (!(in_ >> word)) return Fail(std::string("missing ") + what, error);
        try {
            std::size_t used = 0;
            *value = std::stod(word, &used);
            // NaN and infinity are refused through the same catch as words stod cannot read.
            if (used != word.size() || !std::isfinite(*value)) throw std::invalid_argument(word);
        } catch (const std::exception&) {
            return Fail(std::string("bad ") + what + ": " + word, error);
        }
        if (*value < low || *value > high) return Fail(std::string(what) + " out of range", error);
        return true;
    }

    bool Word(const char* what, std::string* word, FormError* error) {
        if (!(in_ >> *word)) return Fail(std::string("missing ") + what, error);
        return true;
    }

    // The rest of the line, leading blanks removed.
    std::string Rest() {
        in_ >> std::ws;
        std::string rest;
        std::getline(in_, rest);
        // Trailing blanks, including a '\r' left by CRLF line ends, are dropped.
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) {
            rest.pop_back();
        }
        return rest;
    }

    // Any word left over refuses the line, so settings take no extra arguments.
    bool End(FormError* error) {
        std::string extra;
        if (in_ >> extra) return Fail("unexpected " + extra, error);
        return true;
    }

    bool Fail(const std::string& message, FormError* error) const {
        *error = FormError{std::string(file_), number_, message};
        return false;
    }

  private:
    std::istringstream in_;
    std::string_view file_;
    int number_;
};

// Calls handle(setting, reader) for every line with a setting; stops at the first refusal.
template <typename Handle>
bool ForEachSetting(std::string_view text, std::string_view file, Handle handle) {
    // Lines are counted from 1, blank and comment-only lines included, so error numbers match the
    // file. A '#' anywhere ends the line's content, even inside label or barcode text.
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        std::istringstream words{std::string(line)};
        std::string setting;
        // A line with no word left after cutting the comment is skipped.
        if (!(words >> setting)) continue;
        // The reader starts right after the setting; its first occurrence is the word itself,
        // since only blanks can precede it.
        LineReader in(line.substr(line.find(setting) + setting.size()), file, number);
        if (!handle(setting, in)) return false;
    }
    return true;
}

constexpr Limits kFillDarkness{45, 63};
constexpr Limits kHalfDarkness{22, 34};
constexpr Limits kSmudgeDarkness{0, 14};
constexpr int kMaxMarkColumns = 40;
constexpr int kMaxRows = 150;
constexpr int kMaxChoices = 26;
// A digit column spans ten rows, digit d in row ROW + d.
constexpr int kDigitRows = 10;
constexpr int kMaxPoints = 1000;

// An empty label passes; the accepted characters are those of the label font.
bool PrintableLabel(const std::string& text) {
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' ||
                        c == '.' || c == ':' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// A key entry as given, checked against the questions once the whole form is read.
struct PendingKey {
    // Form line of the key, for errors raised once all lines are read.
    int line = 0;
    int number = 0;
    KeyEntry entry;
};

// What the checks after the last line need to name the line of a fault.
struct ParseContext {
    std::vector<int> question_lines;  // parallel to Form::questions
    // Line of the digits setting, named when its claim on boxes fails.
    int digits_line = 0;
    std::vector<PendingKey> keys;
};

// Reads a key or keys line into the pending keys; false for any other setting.
bool TakeKeyLine(const std::string& setting, LineReader& in, std::vector<PendingKey>* keys,
                 FormError* error) {
    // Letters are only checked to be capitals here; choices, repeats and single answers wait for
    // SettleKeys.
    if (setting == "key") {
        PendingKey k{in.number(), 0, {}};
        std::string letters;
        if (!in.Int("question", {1, 9999}, &k.number, error) ||
            !in.Word("key letters", &letters, error) ||
            !in.OptionalInt("points", {0, kMaxPoints}, 1, &k.entry.points, error)) {
            return false;
        }
        for (char c : letters) {
            if (c < 'A' || c > 'Z') return in.Fail(std::string("bad key letter ") + c, error);
        }
        k.entry.letters = letters;
        keys->push_back(k);
        return in.End(error);
    }
    if (setting == "keys") {
        int first = 0;
        std::string letters;
        if (!in.Int("first question", {1, 9999}, &first, error) ||
            !in.Word("key letters", &letters, error)) {
            return false;
        }
        // A '.' skips a question but still counts: "keys 10 A.C" keys question 10 as A and 12 as
        // C, leaving 11 unkeyed.
        for (std::size_t k = 0; k < letters.size(); ++k) {
            const char c = letters[k];
            if (c == '.') continue;
            if (c < 'A' || c > 'Z') return in.Fail(std::string("bad key letter ") + c, error);
            keys->push_back({in.number(), first + static_cast<int>(k), {std::string(1, c), 1}});
        }
        return in.End(error);
    }
    // Every other setting that reaches here is refused, which is how both parsers report unknown
    // settings.
    return in.Fail("unknown setting " + setting, error);
}

// Checks the keys against the form's questions and files them by question.
bool SettleKeys(const Form& form, std::string_view file, const std::vector<PendingKey>& keys,
                AnswerKey* key, FormError* error) {
    // Built locally so *key is untouched when any entry is refused.
    AnswerKey settled;
    for (const PendingKey& k : keys) {
        auto fail = [&](const std::string& reason) {
            *error = FormError{std::string(file), k.line, reason};
            return false;
        };
        const auto question = std::find_if(form.questions.begin(), form.questions.end(),
                                           [&](const Question& q) { return q.number == k.number; });
        if (question == form.questions.end()) {
            return fail("key of question " + std::to_string(k.number) + ", not on the form");
        }
        std::string seen;
        for (char c : k.entry.letters) {
            // Choice letters run from A: with 5 choices, 'F' - 'A' = 5 is out, and the message
            // names A..E.
            if (c - 'A' >= question->choices) {
                return fail("question " + std::to_string(k.number) + " has choices A.." +
                            std::string(1, static_cast<char>('A' + question->choices - 1)));
            }
            if (seen.find(c) != std::string::npos) {
                return fail(std::string("letter ") + c + " twice in a key");
            }
            seen += c;
        }
        if (question->answers == Answers::Single && k.entry.letters.size() > 1) {
            return fail("question " + std::to_string(k.number) + " takes one answer");
        }
        // A second key for the same question is refused, whether it came from a key or a keys
        // line.
        if (!settled.emplace(k.number, k.entry).second) {
            return fail("question " + std::to_string(k.number) + " keyed twice");
        }
        // Letters are sorted once filed, so "key 5 CA" and "key 5 AC" both give "AC".
        std::sort(settled[k.number].letters.begin(), settled[k.number].letters.end());
    }
    *key = std::move(settled);
    return true;
}

// Checks what single lines cannot: the grid within the paper, marks within the grid, one
// mark per box, room on the page for the reader to find the paper's start and end, and
// questions and digits within the grid, each box used once.
bool CheckForm(const Form& f, std::string_view file, const ParseContext& context,
               FormError* error) {
    auto fail_at = [&](int line, const std::string& message) {
        *error = FormError{std::string(file), line, message};
        return false;
    };
    auto fail = [&](const std::string& message) { return fail_at(0, message); };
    if (f.rows < 1) return fail("no rows");
    if (f.columns.empty()) return fail("no mark columns");
    if (f.columns.size() > kMaxMarkColumns) return fail("more than 40 mark columns");
    // First line past the last row's boxes: 26 rows from 300, pitch 40 and height 14 give 1314.
    const int grid_end = f.first_row + (f.rows - 1) * f.pitch + f.mark_height;
    if (f.first_row < 40) return fail("row 1 must start 40 lines or more below the paper's top");
    if (grid_end + 60 > f.paper_height) {
        return fail("the grid must end 60 lines or more above the paper's bottom");
    }
    if (f.pitch < f.mark_height + 8) return fail("rows must be 8 lines or more apart");
    // The timing track and every mark box must stay 4 pixels inside each paper edge.
    const int half_timing = f.timing_width / 2;
    if (f.timing_x - half_timing < 4 || f.timing_x + half_timing > f.paper_width - 4) {
        return fail("timing track outside the paper");
    }
    for (int x : f.columns) {
        if (x - f.box_width / 2 < 4 || x + f.box_width / 2 > f.paper_width - 4) {
            return fail("mark column at " + std::to_string(x) + " outside the paper");
        }
        // Centres closer than half the two widths plus 4 would overlap or touch: with box 28 and
        // timing 36 a column must lie 36 or more from the timing centre.
        if (std::abs(x - f.timing_x) < (f.box_width + f.timing_width) / 2 + 4) {
            return fail("mark column at " + std::to_string(x) + " overlaps the timing track");
        }
    }
    // The reader finds the paper by the pixels 764..963 of a line.
    if (f.paper_x > 764 || f.paper_x + f.paper_width < 964 || f.paper_x + f.paper_width > 1728) {
        return fail("the paper must span pixels 764..963 and end inside the line");
    }
    if (f.lead_lines < 12) return fail("at least 12 backing lines before the paper");
    if (f.trail_lines < 40) return fail("at least 40 backing lines after the paper");
    // The page holds the backing before and after the paper plus the extra lines a skewed paper
    // spans, its width times the sine of the skew, rounded up.
    const int page_lines =
        f.lead_lines + f.paper_height + f.trail_lines +
        static_cast<int>(
            std::ceil(std::abs(std::sin(f.skew_degrees * std::numbers::pi / 180) * f.paper_width)));
    // The reader looks for the paper's end from line 1000 on, and the column chart keeps
    // 2700 lines.
    if (f.lead_lines + f.paper_height < 1010) return fail("the paper must reach past line 1010");
    if (page_lines > 2600) return fail("the page is longer than 2600 lines");
    const int column_count = static_cast<int>(f.columns.size());
    // Indexed from 1 for rows and columns; row and column 0 stay unused.
    std::vector<std::vector<int>> used(static_cast<std::size_t>(f.rows) + 1,
                                       std::vector<int>(f.columns.size() + 1, 0));
    for (const FormMark& m : f.marks) {
        if (m.row < 1 || m.row > f.rows) {
            return fail("mark in row " + std::to_string(m.row) + ", the grid has " +
                        std::to_string(f.rows));
        }
        if (m.column < 1 || m.column > column_count) {
            return fail("mark in column " + std::to_string(m.column) + ", the grid has " +
                        std::to_string(f.columns.size()));
        }
        // Row 1 is already black on a calibration form, so no mark may go there.
        if (f.calibration_row && m.row == 1) return fail("row 1 is the printed calibration row");
        int& cell = used[static_cast<std::size_t>(m.row)][static_cast<std::size_t>(m.column)];
        if (cell != 0) {
            return fail("two marks in row " + std::to_string(m.row) + " column " +
                        std::to_string(m.column));
        }
        cell = 1;
    }
    // The barcode's bottom must lie 60 lines or more above row 1.
    if (f.barcode.present) {
        if (f.barcode.x < 0 || f.barcode.y < 0 ||
            f.barcode.y + f.barcode.height > f.first_row - 60) {
            return fail("the barcode must lie on the paper, 60 lines or more above row 1");
        }
    }

    // Boxes taken by questions and digits: 0 free, else the line that took it.
    std::vector<std::vector<int>> owner(static_cast<std::size_t>(f.rows) + 1,
                                        std::vector<int>(f.columns.size() + 1, 0));
    // Claims a block of rows by columns boxes for one line, refusing boxes outside the grid, on
    // the calibration row or already claimed; the owner's line goes into the message. A question
    // claims one row of its choices, digits claim ten rows.
    auto claim = [&](int line, const std::string& what, int row, int first_column, int columns,
                     int rows) {
        if (row < 1 || row + rows - 1 > f.rows || first_column < 1 ||
            first_column + columns - 1 > column_count) {
            return fail_at(line, what + " reaches outside the grid of " + std::to_string(f.rows) +
                                     " rows and " + std::to_string(column_count) + " columns");
        }
        if (f.calibration_row && row == 1) {
            return fail_at(line, what + " on the printed calibration row");
        }
        for (int r = row; r < row + rows; ++r) {
            for (int c = first_column; c < first_column + columns; ++c) {
                int& cell = owner[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
                if (cell != 0) {
                    return fail_at(line, what + " shares row " + std::to_string(r) + " column " +
                                             std::to_string(c) + " with line " +
                                             std::to_string(cell));
                }
                cell = line;
            }
        }
        return true;
    };
    // Question numbers must be unique across all question and questions lines; a repeat names the
    // line of the second.
    std::set<int> numbers;
    for (std::size_t i = 0; i < f.questions.size(); ++i) {
        const Question& q = f.questions[i];
        const int line = context.question_lines[i];
        if (!numbers.insert(q.number).second) {
            return fail_at(line, "question " + std::to_string(q.number) + " given twice");
        }
        if (!claim(line, "question " + std::to_string(q.number), q.row, q.column, q.choices, 1)) {
            return false;
        }
    }
    // Digits are checked only when a digits setting gave a count, which its limits make 1 or more.
    if (f.digits.count > 0 && !claim(context.digits_line, "digits", f.digits.row, f.digits.column,
                                     f.digits.count, kDigitRows)) {
        return false;
    }
    return true;
}

}  // namespace

std::string FormError::Message() const {
    // An empty file name reads as "form" in messages.
    const std::string where = file.empty() ? std::string("form") : file;
    if (line == 0) return where + ": " + reason;
    return where + " line " + std::to_string(line) + ": " + reason;
}

// The view refers to a static array, so it stays valid for the whole program.
std::string_view DefaultFormText() {
    return kDefaultForm;
}

bool ParseForm(std::string_view text, std::string_view file, Form* form, FormError* error) {
    // Filled locally so *form keeps its value on any refusal.
    Form f;
    ParseContext context;
    // Single-valued settings overwrite earlier ones; columns, text, numbers, marks, answers and
    // questions add to what came before.
    const bool parsed = ForEachSetting(text, file, [&](const std::string& key, LineReader& in) {
        bool ok = true;
        if (key == "paper") {
            ok = in.Int("width", {300, 1728}, &f.paper_width, error) &&
                 in.Int("height", {300, 2500}, &f.paper_height, error);
        } else if (key == "place") {
            ok = in.Int("paper x", {0, 1000}, &f.paper_x, error) &&
                 in.Int("lead lines", {0, 400}, &f.lead_lines, error) &&
                 in.Int("trail lines", {0, 400}, &f.trail_lines, error);
        } else if (key == "skew") {
            ok = in.Double("skew", -3, 3, &f.skew_degrees, error);
        } else if (key == "skew-limit") {
            ok = in.Double("skew limit", 0, 10, &f.skew_limit_degrees, error);
        } else if (key == "shade") {
            ok = in.Int("paper shade", {225, 250}, &f.paper_shade, error) &&
                 in.Int("backing shade", {0, 16}, &f.backing_shade, error) &&
                 in.Int("noise", {0, 4}, &f.noise, error);
        } else if (key == "seed") {
            // Read as an int in 0..2147483647, then stored unsigned.
            int seed = 0;
            ok = in.Int("seed", {0, 2147483647}, &seed, error);
            f.seed = static_cast<std::uint32_t>(seed);
        } else if (key == "timing") {
            ok = in.Int("timing x", {0, 1728}, &f.timing_x, error) &&
                 in.Int("timing width", {6, 80}, &f.timing_width, error);
        } else if (key == "rows") {
            ok = in.Int("row count", {1, kMaxRows}, &f.rows, error) &&
                 in.Int("first row", {0, 2500}, &f.first_row, error) &&
                 in.Int("pitch", {20, 200}, &f.pitch, error) &&
                 in.Int("mark height", {10, 40}, &f.mark_height, error);
        } else if (key == "columns") {
            int x = 0;
            int count = 0;
            // -1 ends the loop: the x limits start at 0, so only the fallback of a used-up line
            // gives it. Several columns lines append in order.
            while ((ok = in.OptionalInt("column x", {0, 1728}, -1, &x, error)) && x >= 0) {
                f.columns.push_back(x);
                ++count;
            }
            if (ok && count == 0) ok = in.Fail("columns needs positions", error);
        } else if (key == "box") {
            ok = in.Int("box width", {8, 60}, &f.box_width, error);
        } else if (key == "calibration") {
            f.calibration_row = true;
        } else if (key == "barcode") {
            ok = in.Int("barcode x", {0, 1728}, &f.barcode.x, error) &&
                 in.Int("barcode y", {0, 2500}, &f.barcode.y, error) &&
                 in.Int("module", {2, 6}, &f.barcode.module, error) &&
                 in.Int("bar height", {8, 200}, &f.barcode.height, error);
            if (ok) {
                f.barcode.present = true;
                // The rest of the line is the text; it may be empty, which leaves a barcode for
                // reading only.
                f.barcode.text = in.Rest();
                for (char c : f.barcode.text) {
                    if (ok && (c < 32 || c > 126))
                        ok = in.Fail("barcode text not printable", error);
                }
            }
        } else if (key == "text") {
            FormText t;
            ok = in.Int("text x", {0, 1728}, &t.x, error) &&
                 in.Int("text y", {0, 2500}, &t.y, error);
            if (ok) {
                t.text = in.Rest();
                if (!PrintableLabel(t.text)) {
                    ok = in.Fail("labels take digits, A-Z, blank, - . : /", error);
                }
                f.texts.push_back(t);
            }
        } else if (key == "numbers") {
            int x = 0;
            int first_row = 0;
            int first = 0;
            ok = in.Int("numbers x", {0, 1728}, &x, error) &&
                 in.Int("first row", {1, kMaxRows}, &first_row, error) &&
                 in.Int("first number", {0, 9999}, &first, error);
            // rows must come earlier, since label positions use its first row, pitch and height.
            if (ok && f.rows == 0) ok = in.Fail("numbers must follow rows", error);
            for (int row = first_row; ok && row <= f.rows; ++row) {
                // With first row 300, pitch 40 and height 14, row 2 gets 300 + 40 + 7 - 7 = 340;
                // "numbers 150 2 1" on that grid labels rows 2..26 with 1..25.
                const int y = f.first_row + (row - 1) * f.pitch + f.mark_height / 2 - 7;
                f.texts.push_back({x, y, std::to_string(first + row - first_row)});
            }
        } else if (key == "fill" || key == "half" || key == "smudge") {
            FormMark m;
            m.kind = key == "fill"   ? MarkKind::Fill
                     : key == "half" ? MarkKind::Half
                                     : MarkKind::Smudge;
            const Limits limits = key == "fill"   ? kFillDarkness
                                  : key == "half" ? kHalfDarkness
                                                  : kSmudgeDarkness;
            const int fallback = key == "fill" ? 58 : key == "half" ? 30 : 12;
            ok = in.Int("row", {1, kMaxRows}, &m.row, error) &&
                 in.Int("column", {1, kMaxMarkColumns}, &m.column, error) &&
                 in.OptionalInt("darkness", limits, fallback, &m.darkness, error);
            if (ok) f.marks.push_back(m);
        } else if (key == "answers") {
            int row = 0;
            int column = 0;
            ok = in.Int("row", {1, kMaxRows}, &row, error) &&
                 in.Int("column", {1, kMaxMarkColumns}, &column, error);
            const std::string letters = ok ? in.Rest() : std::string();
            if (ok && letters.empty()) ok = in.Fail("answers needs letters", error);
            for (std::size_t k = 0; ok && k < letters.size(); ++k) {
                const char c = letters[k];
                if (c == '.') continue;
                const bool upper = c >= 'A' && c <= 'Z';
                const bool lower = c >= 'a' && c <= 'z';
                if (!upper && !lower) {
                    ok = in.Fail(std::string("bad answer letter ") + c, error);
                    break;
                }
                // Letter k lands in row ROW + k, shifted right by its letter's offset: "answers 2
                // 6 DBEa" fills row 2 column 9, row 3 column 7 and row 4 column 10, and half-fills
                // row 5 column 6. Marks outside the grid are refused later by CheckForm.
                f.marks.push_back({row + static_cast<int>(k), column + (upper ? c - 'A' : c - 'a'),
                                   upper ? MarkKind::Fill : MarkKind::Half, upper ? 58 : 30});
            }
        } else if (key == "question" || key == "questions") {
            Question q;
            // Stays 1 for a question line; a questions line reads it before the choices.
            int count = 1;
            ok = in.Int(key == "question" ? "question" : "first question", {1, 9999}, &q.number,
                        error) &&
                 in.Int("row", {1, kMaxRows}, &q.row, error) &&
                 in.Int("column", {1, kMaxMarkColumns}, &q.column, error) &&
                 (key == "question" || in.Int("count", {1, kMaxRows}, &count, error)) &&
                 in.Int("choices", {1, kMaxChoices}, &q.choices, error);
            // Only the word "multiple" may follow the choices.
            if (ok && !in.AtEnd()) {
                std::string word;
                in.Word("answers", &word, error);
                if (word == "multiple") {
                    q.answers = Answers::Multiple;
                } else {
                    ok = in.Fail("expected multiple, not " + word, error);
                }
            }
            // Each question takes the next number and the next row, all sharing the line's number
            // for errors: "questions 26 2 6 25 5" makes questions 26..50 in rows 2..26 from column
            // 6.
            for (int k = 0; ok && k < count; ++k) {
                f.questions.push_back(q);
                context.question_lines.push_back(in.number());
                ++q.number;
                ++q.row;
            }
        } else if (key == "digits") {
            ok = in.Int("row", {1, kMaxRows}, &f.digits.row, error) &&
                 in.Int("column", {1, kMaxMarkColumns}, &f.digits.column, error) &&
                 in.Int("digit count", {1, kMaxMarkColumns}, &f.digits.count, error);
            context.digits_line = in.number();
        } else {
            // Any other setting goes to TakeKeyLine, so a form may carry key and keys lines.
            ok = TakeKeyLine(key, in, &context.keys, error);
            return ok;  // a key line has checked its end
        }
        if (!ok) return false;
        // Settings that end in free text have taken the whole line.
        const bool free_text = key == "barcode" || key == "text" || key == "answers";
        return free_text || in.End(error);
    });
    // Keys are settled against f's questions only after CheckForm has passed them.
    if (!parsed || !CheckForm(f, file, context, error) ||
        !SettleKeys(f, file, context.keys, &f.key, error)) {
        return false;
    }
    *form = std::move(f);
    return true;
}

// Allows only key and keys lines; anything else is an unknown setting. *key changes only when
// every key settles.
bool ParseAnswerKey(std::string_view text, std::string_view file, const Form& form, AnswerKey* key,
                    FormError* error) {
    std::vector<PendingKey> keys;
    const bool parsed = ForEachSetting(text, file, [&](const std::string& setting, LineReader& in) {
        return TakeKeyLine(setting, in, &keys, error);
    });
    return parsed && SettleKeys(form, file, keys, key, error);
}

namespace {

bool ReadText(const std::filesystem::path& path, std::string* text, FormError* error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        *error = FormError{path.string(), 0, "cannot read the file"};
        return false;
    }
    *text = bytes.str();
    return true;
}

}  // namespace

bool LoadForm(const std::filesystem::path& path, Form* form, FormError* error) {
    std::string text;
    return ReadText(path, &text, error) && ParseForm(text, path.string(), form, error);
}

bool LoadAnswerKey(const std::filesystem::path& path, const Form& form, AnswerKey* key,
                   FormError* error) {
    std::string text;
    return ReadText(path, &text, error) && ParseAnswerKey(text, path.string(), form, key, error);
}

// Starts every row as '.', blacks the whole calibration row, then lets each mark set its box;
// smudges read as '.'. Expects a form that passed CheckForm, since marks are used as indexes
// directly.
std::vector<std::string> ExpectedRows(const Form& form) {
    std::vector<std::string> rows(static_cast<std::size_t>(form.rows),
                                  std::string(form.columns.size(), '.'));
    if (form.calibration_row) rows[0].assign(form.columns.size(), 'X');
    for (const FormMark& m : form.marks) {
        char& cell =
            rows[static_cast<std::size_t>(m.row - 1)][static_cast<std::size_t>(m.column - 1)];
        cell = m.kind == MarkKind::Fill ? 'X' : m.kind == MarkKind::Half ? 'h' : '.';
    }
    return rows;
}

}  // namespace zerik::forms
