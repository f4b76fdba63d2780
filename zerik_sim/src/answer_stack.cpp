/*
 * Builds a reproducible stack of simulated answer sheets and the results a correct reader should
 * produce for each one. The form text below is parsed into a base Form on each call, and StackKey
 * derives the answer key from the seed alone. DrawStack copies the base form for every sheet, then
 * adds the candidate number, the barcode, a tilt and the pen marks, and records the expected
 * answers and score in the sheet's SheetTruth. ExpectedFlags and ExpectedStatus derive the
 * reader's flags and status from that truth, WriteStackTruth writes them as CSV, and
 * RenderStackSheet passes a sheet's form to the answer-sheet renderer.
 */
#include "zerik_sim/answer_stack.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "zerik_sim/answer_sheet.h"

namespace zerik::sim {
namespace {

using forms::FormMark;
using forms::FormText;
using forms::MarkKind;

// The question, digit and barcode entries of this text decide how many questions every sheet
// answers, where the candidate digits are bubbled and which barcode each sheet starts from.
constexpr char kStackForm[] =
    R"(# Answer sheet of a stack: 75 questions in three blocks of 25, choices A to E, and a
# five-digit candidate number bubbled in the fourth block (digit 0 in the top row).
# Row 1 is printed black: the reader measures the sheet's skew on it.
paper 1654 1400
place 37 40 60
shade 236 10 2
timing 50 36
rows 26 300 40 14
columns 230 276 322 368 414
columns 590 636 682 728 774
columns 950 996 1042 1088 1134
columns 1310 1356 1402 1448 1494
box 28
calibration

text 120 70 ZERIK ANSWER SHEET
# The candidate number in Code 128; every sheet prints its own five digits.
barcode 1080 60 3 64 00000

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
text 1310 252 NUMBER
numbers 150 2 1
numbers 510 2 26
numbers 870 2 51

# What the reader reads: three blocks of questions, the candidate number, the tilt allowed.
questions 1 2 1 25 5
questions 26 2 6 25 5
questions 51 2 11 25 5
digits 2 16 5
skew-limit 1
text 1272 340 0
text 1272 380 1
text 1272 420 2
text 1272 460 3
text 1272 500 4
text 1272 540 5
text 1272 580 6
text 1272 620 7
text 1272 660 8
text 1272 700 9
)";

// A small generator of our own: the same stack from the same seed on every platform.
class Draw {
  public:
    // The seed is xored into a fixed nonzero constant, so seed 0 still starts from a nonzero
    // state.
    explicit Draw(std::uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}
    std::uint32_t Next() {
        // Each call advances the 64-bit state by a fixed step and mixes it with two
        // xor-shift-multiply rounds and a final xor-shift. Only the upper 32 bits are returned.
        // Unsigned wraparound is defined behaviour, so every platform gets the same sequence.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // Returns 0 .. n-1 as a remainder, so n must be at least 1.
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

  private:
    std::uint64_t state_;
};

// DrawStack picks one of these by casting Below(4), so the four values must keep their count and
// order.
enum class Trouble { Blank, Multiple, Uncertain, ErasedOnly };

// Marks are only collected on the form here; they are drawn later, when the form is rendered.
void AddMark(Form* form, int row, int column, MarkKind kind, int darkness) {
    form->marks.push_back(FormMark{row, column, kind, darkness});
}

Form StackForm() {
    // Each caller gets its own freshly parsed Form, so it can change that form without affecting
    // any other sheet.
    Form form;
    forms::FormError error;
    forms::ParseForm(kStackForm, "stack form", &form, &error);
    return form;
}

// The right answer of every question, from the seed alone.
std::vector<int> StackKey(std::uint32_t seed, const Form& form) {
    // The seed is xored with a constant, so the key comes from a different stream than the
    // Draw(options.seed) that DrawStack uses for the sheets. There is one draw per question, in
    // form order, each in 0 .. choices-1.
    Draw draw(seed ^ 0x4B455953u);
    std::vector<int> key;
    for (const forms::Question& question : form.questions)
        key.push_back(draw.Below(question.choices));
    return key;
}

// Dashes in label ink over the whole of the bars, as a pen scribbled over them. Only a
// scribble that leaves no scan line through the bars clean makes the barcode unreadable
// for certain; a stroke across part of it can leave a misread with a wrong check
// character, which the reader rightly reports as such.
void InkOverBarcode(Form* form) {
    const forms::FormBarcode& bar = form->barcode;
    // Start, one symbol a character, check symbol (11 modules each) and the 13-module stop.
    const int width = (11 * (static_cast<int>(bar.text.size()) + 2) + 13) * bar.module;
    constexpr int kDashAdvance = 12;  // a dash label glyph and its gap, in pixels
    // For five characters at module 3, the width is (11 × 7 + 13) × 3 = 270 pixels and the line
    // has 270 / 12 + 3 = 25 dashes. The three extra dashes cover the one advance the line starts
    // left of the bars, plus the rounding down.
    const std::string dashes(static_cast<std::size_t>(width / kDashAdvance + 3), '-');
    // A dash is two lines thick, six lines below the top of its label.
    for (int y = bar.y - 6; y <= bar.y + bar.height - 6; y += 2) {
        // With a bar height of 64 this writes 33 dash lines two rows apart, each two rows thick,
        // so together they cover every scan line of the bars.
        form->texts.push_back(FormText{bar.x - kDashAdvance, y, dashes});
    }
}

char Letter(int choice, bool filled) {
    // Choice 2 gives 'C' when filled and 'c' when not. ExpectedFlags relies on the lowercase
    // letter to tell an uncertain cell apart.
    return static_cast<char>((filled ? 'A' : 'a') + choice);
}

// Marks one question as the candidate answered it; returns its cell in results.csv.
std::string AnswerQuestion(Form* form, const forms::Question& question, int answer,
                           const Trouble* trouble, bool erased, Draw& draw) {
    const int choices = question.choices;
    const auto column = [&](int choice) { return question.column + choice; };
    // The wrong choice is picked evenly from the other choices - 1. With 5 choices and answer 3,
    // Below(4) gives 0..3, so other becomes 4, 0, 1 or 2 and never 3. This draw is taken even when
    // it is not used, so every question consumes it and later draws stay in step.
    const int other = (answer + 1 + draw.Below(choices - 1)) % choices;
    if (trouble == nullptr) {
        // A clean answer is filled at darkness 50 to 63. An erased one also leaves a faint smudge
        // (8 to 14) on another choice, but the cell still holds only the filled letter.
        AddMark(form, question.row, column(answer), MarkKind::Fill, 50 + draw.Below(14));
        // An answer changed with an eraser reads as the new one.
        if (erased) AddMark(form, question.row, column(other), MarkKind::Smudge, 8 + draw.Below(7));
        return {Letter(answer, true)};
    }
    switch (*trouble) {
        case Trouble::Blank:
            return {};
        case Trouble::Multiple:
            // Both choices are fully filled, and the cell lists the two capitals in alphabetical
            // order. For example, answer 3 with other 1 gives "BD", which is flagged as multiple
            // and never earns the point.
            AddMark(form, question.row, column(answer), MarkKind::Fill, 58);
            AddMark(form, question.row, column(other), MarkKind::Fill, 55);
            return {Letter(std::min(answer, other), true), Letter(std::max(answer, other), true)};
        case Trouble::Uncertain:
            // A half mark of darkness 28 to 32 gives a lowercase cell, which is flagged uncertain
            // and scores nothing.
            AddMark(form, question.row, column(answer), MarkKind::Half, 28 + draw.Below(5));
            return {Letter(answer, false)};
        case Trouble::ErasedOnly:
            // Only a smudge is left, so the expected cell is empty and the question is flagged
            // blank, the same as an untouched one.
            AddMark(form, question.row, column(answer), MarkKind::Smudge, 12);
            return {};
    }
    // Reached only when trouble holds a value outside the four enumerators.
    return {};
}

}  // namespace

std::string_view StackFormText() {
    // The view refers to a static array, so it stays valid for the whole program.
    return kStackForm;
}

std::string StackKeyText(std::uint32_t seed) {
    const Form form = StackForm();
    std::string letters;
    // The letters hold one capital per question, in form order, so the result ends in a line such
    // as "keys 1 ACEB…".
    for (int choice : StackKey(seed, form)) letters += Letter(choice, true);
    return "# The answer key of the stack drawn from seed " + std::to_string(seed) +
           ": one point a question.\nkeys 1 " + letters + "\n";
}

// Every random choice comes from one Draw seeded with options.seed, in a fixed order: candidate
// numbers, the shuffle, then for each sheet its tilt, digit darkness, troubles, erasures, skill
// and answers. Adding, removing or reordering any draw changes every later sheet drawn from the
// same seed.
std::vector<StackSheet> DrawStack(const StackOptions& options) {
    const Form base = StackForm();
    const std::vector<int> key = StackKey(options.seed, base);
    const int questions = static_cast<int>(base.questions.size());
    Draw draw(options.seed);
    // A negative count yields an empty stack.
    const int count = std::max(options.count, 0);

    // Candidate numbers: distinct, five digits.
    std::set<int> used;
    std::vector<int> candidates;
    while (static_cast<int>(candidates.size()) < count) {
        const int number = draw.Below(100000);
        // Numbers from 0..99999 that are already in the set are thrown away, so the loop ends only
        // when count distinct numbers exist.
        if (used.insert(number).second) candidates.push_back(number);
    }
    // A few sheets tilted to the limit, one with its barcode inked over: never the same.
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    // Fisher-Yates shuffle of the sheet indices. The first rotated entries become the tilted
    // sheets and the entry right after them becomes the damaged one.
    for (int i = count - 1; i > 0; --i) std::swap(order[i], order[draw.Below(i + 1)]);
    // With 20 sheets, 20 / 7 = 2 are tilted and order[2] is damaged. With 3 or 4 sheets none is
    // tilted and order[0] is damaged; with fewer than 3 there is neither. Because the damaged
    // sheet sits just past the tilted ones, it is never one of them.
    const int rotated = count >= 5 ? std::max(1, count / 7) : 0;
    const int damaged = count >= 3 ? order[static_cast<std::size_t>(rotated)] : -1;

    std::vector<StackSheet> stack;
    stack.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        StackSheet sheet{base, {}};
        Form& form = sheet.form;
        SheetTruth& truth = sheet.truth;
        truth.number = i + 1;
        truth.candidate =
            std::to_string(100000 + candidates[static_cast<std::size_t>(i)]).substr(1);
        truth.barcode = truth.candidate;
        // Each sheet gets its own seed; seed 5 gives sheet index 2 the seed 5003.
        form.seed = options.seed * 1000 + static_cast<std::uint32_t>(i) + 1;
        // The sheet is tilted to the limit when its index is among the first rotated shuffled
        // entries; the sign of the tilt is drawn at random.
        if (std::find(order.begin(), order.begin() + rotated, i) != order.begin() + rotated) {
            form.skew_degrees =
                draw.Below(2) == 0 ? options.rotated_degrees : -options.rotated_degrees;
        } else {
            // Every other sheet tilts between -0.25 and 0.25 degrees, in steps of 0.05.
            form.skew_degrees = (draw.Below(11) - 5) * 0.05;
        }
        truth.skew_degrees = form.skew_degrees;
        form.barcode.text = truth.barcode;
        form.texts.push_back(FormText{120, 110, "CANDIDATE " + truth.candidate});
        form.texts.push_back(FormText{form.barcode.x + 100,
                                      form.barcode.y + form.barcode.height + 12, truth.barcode});
        if (i == damaged) {
            truth.barcode_damaged = true;
            InkOverBarcode(&form);
        }
        for (int d = 0; d < base.digits.count; ++d) {
            // Each character picks a row below digits.row, in the column for its position. In
            // "30719", the 0 at position 2 fills digits.row in column digits.column + 2.
            const int digit = truth.candidate[static_cast<std::size_t>(d)] - '0';
            AddMark(&form, base.digits.row + digit, base.digits.column + d, MarkKind::Fill,
                    52 + draw.Below(10));
        }

        // Half the sheets have one or two questions in trouble; a few more answers were
        // changed with an eraser, which reads clean.
        std::vector<std::pair<int, Trouble>> troubles;
        // Half the sheets draw no trouble; the rest get one or two. A question may be drawn twice,
        // and then find_if below uses the first entry.
        for (int t = draw.Below(2) == 0 ? 0 : draw.Below(2) + 1; t > 0; --t) {
            troubles.emplace_back(draw.Below(questions), static_cast<Trouble>(draw.Below(4)));
        }
        std::set<int> erased;
        // Zero to two erased questions, with repeats collapsing in the set. A question that also
        // has a trouble follows the trouble, which ignores erased.
        for (int e = draw.Below(3); e > 0; --e) erased.insert(draw.Below(questions));
        // Ranges from 40 to 95.
        const int skill = 40 + draw.Below(56);  // percent of the key this candidate knows

        for (int q = 0; q < questions; ++q) {
            const int right = key[static_cast<std::size_t>(q)];
            const int choices = base.questions[static_cast<std::size_t>(q)].choices;
            // The right answer is given with probability skill percent; otherwise a wrong choice
            // is drawn the same way as in AnswerQuestion.
            const int answer =
                draw.Below(100) < skill ? right : (right + 1 + draw.Below(choices - 1)) % choices;
            const auto trouble = std::find_if(troubles.begin(), troubles.end(),
                                              [q](const auto& t) { return t.first == q; });
            const std::string cell = AnswerQuestion(
                &form, base.questions[static_cast<std::size_t>(q)], answer,
                trouble != troubles.end() ? &trouble->second : nullptr, erased.count(q) != 0, draw);
            // Only the one right letter, filled, earns the point.
            truth.score += cell == std::string(1, Letter(right, true)) ? 1 : 0;
            // Cells are stored in question order, and ExpectedFlags numbers the questions by this
            // position plus one.
            truth.answers.push_back(cell);
        }
        stack.push_back(std::move(sheet));
    }
    return stack;
}

// Flags come in a fixed order: the barcode flag first, then questions in ascending order. An empty
// cell gives blank, two letters give multiple, a lowercase letter gives uncertain, and a single
// capital gives nothing. For example, the cells "B", "", "AD", "c" yield blank:2, multiple:3,
// uncertain:4.
std::vector<std::string> ExpectedFlags(const SheetTruth& truth) {
    std::vector<std::string> flags;
    if (truth.barcode_damaged) flags.push_back("barcode-unreadable");
    for (std::size_t q = 0; q < truth.answers.size(); ++q) {
        const std::string& cell = truth.answers[q];
        const std::string number = std::to_string(q + 1);
        if (cell.empty()) {
            flags.push_back("blank:" + number);
        } else if (cell.size() > 1) {
            flags.push_back("multiple:" + number);
        } else if (std::islower(static_cast<unsigned char>(cell[0]))) {
            flags.push_back("uncertain:" + number);
        }
    }
    return flags;
}

std::string ExpectedStatus(const SheetTruth& truth) {
    for (const std::string& flag : ExpectedFlags(truth)) {
        // Blanks alone leave a sheet ok. Any other flag, including barcode-unreadable, makes it
        // review.
        if (!flag.starts_with("blank:")) return "review";
    }
    return "ok";
}

bool WriteStackTruth(const std::vector<StackSheet>& stack, const std::string& path,
                     std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The q columns are counted from the first sheet. Sheets from DrawStack all share the one
    // form, so every row has the same number of cells.
    const std::size_t questions = stack.empty() ? 0 : stack.front().truth.answers.size();
    // Every row, the header included, ends in CRLF.
    out << "sheet,file,id,status,flags";
    for (std::size_t q = 1; q <= questions; ++q) out << ",q" << q;
    out << ",score\r\n";
    for (const StackSheet& sheet : stack) {
        const SheetTruth& truth = sheet.truth;
        std::string flags;
        for (const std::string& flag : ExpectedFlags(truth)) {
            // Flags are joined by semicolons, so the flags field holds no comma.
            flags += (flags.empty() ? "" : ";") + flag;
        }
        char file[32];
        // Sheet 7 gives pages/0007.prt.
        std::snprintf(file, sizeof file, "pages/%04d.prt", truth.number);
        out << truth.number << "," << file << "," << truth.candidate << "," << ExpectedStatus(truth)
            << "," << flags;
        for (const std::string& cell : truth.answers) out << "," << cell;
        out << "," << truth.score << "\r\n";
    }
    out.close();
    // Closing flushes first, so a failed open or a failed final write both show in the stream
    // state. The error string is set only on failure.
    if (!out) *error = "cannot write " + path;
    return static_cast<bool>(out);
}

bool RenderStackSheet(const StackSheet& sheet, std::vector<std::uint8_t>* page,
                      std::string* error) {
    RenderedSheet rendered;
    // The page is left untouched when rendering fails.
    if (!RenderAnswerSheet(sheet.form, &rendered, error)) return false;
    *page = std::move(rendered.page);
    return true;
}

}  // namespace zerik::sim
