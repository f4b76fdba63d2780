#include "answer_stack.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "answer_sheet.h"

namespace zerik::sim {
namespace {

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
    explicit Draw(std::uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}
    std::uint32_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

  private:
    std::uint64_t state_;
};

enum class Trouble { Blank, Multiple, Uncertain, ErasedOnly };

void AddMark(Form* form, int row, int column, MarkKind kind, int darkness) {
    form->marks.push_back(FormMark{row, column, kind, darkness});
}

// Dashes in label ink over the middle of the bars, as a pen stroke would leave them.
void InkOverBarcode(Form* form) {
    const FormBarcode& bar = form->barcode;
    const int middle = bar.y + bar.height / 2;
    for (int y = middle - 14; y <= middle + 2; y += 2) {
        form->texts.push_back(FormText{bar.x + 100, y, "--------"});
    }
}

}  // namespace

std::string_view StackFormText() {
    return kStackForm;
}

StackLayout StackFormLayout() {
    return StackLayout{};
}

std::vector<StackSheet> DrawStack(const StackOptions& options) {
    Form base;
    std::string error;
    if (!ParseForm(kStackForm, &base, &error)) return {};
    const StackLayout layout = StackFormLayout();
    Draw draw(options.seed);
    const int count = std::max(options.count, 0);

    // Candidate numbers: distinct, five digits.
    std::set<int> used;
    std::vector<int> candidates;
    while (static_cast<int>(candidates.size()) < count) {
        const int number = draw.Below(100000);
        if (used.insert(number).second) candidates.push_back(number);
    }
    // A few sheets tilted to the limit, one with its barcode inked over: never the same.
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    for (int i = count - 1; i > 0; --i) std::swap(order[i], order[draw.Below(i + 1)]);
    const int rotated = count >= 5 ? std::max(1, count / 7) : 0;
    const int damaged = count >= 3 ? order[static_cast<std::size_t>(rotated)] : -1;

    std::vector<StackSheet> stack;
    stack.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        StackSheet sheet{base, {}};
        Form& form = sheet.form;
        SheetTruth& truth = sheet.truth;
        truth.number = i + 1;
        const std::string digits = std::to_string(100000 + candidates[static_cast<std::size_t>(i)]);
        truth.candidate = digits.substr(1);
        truth.barcode = truth.candidate;
        form.seed = options.seed * 1000 + static_cast<std::uint32_t>(i) + 1;
        const bool is_rotated =
            std::find(order.begin(), order.begin() + rotated, i) != order.begin() + rotated;
        if (is_rotated) {
            form.skew_degrees =
                draw.Below(2) == 0 ? options.rotated_degrees : -options.rotated_degrees;
        } else {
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

        for (int d = 0; d < layout.digit_columns; ++d) {
            const int digit = truth.candidate[static_cast<std::size_t>(d)] - '0';
            AddMark(&form, layout.first_row + digit, layout.first_digit_column + d, MarkKind::Fill,
                    52 + draw.Below(10));
        }

        // Half the sheets have one or two questions in trouble; a few more answers were
        // changed with an eraser, which reads clean.
        std::vector<std::pair<int, Trouble>> troubles;
        const int trouble_count = draw.Below(2) == 0 ? 0 : draw.Below(2) + 1;
        for (int t = 0; t < trouble_count; ++t) {
            troubles.emplace_back(1 + draw.Below(layout.questions),
                                  static_cast<Trouble>(draw.Below(4)));
        }
        std::set<int> erased;
        for (int e = draw.Below(3); e > 0; --e) erased.insert(1 + draw.Below(layout.questions));

        truth.answers.resize(static_cast<std::size_t>(layout.questions));
        for (int q = 1; q <= layout.questions; ++q) {
            const int row = layout.QuestionRow(q);
            const int answer = draw.Below(layout.choices);
            const auto column = [&](int choice) { return layout.QuestionColumn(q, choice); };
            const auto letter = [](int choice, bool upper) {
                return static_cast<char>((upper ? 'A' : 'a') + choice);
            };
            std::string& cell = truth.answers[static_cast<std::size_t>(q - 1)];
            const auto trouble = std::find_if(troubles.begin(), troubles.end(),
                                              [q](const auto& t) { return t.first == q; });
            if (trouble != troubles.end()) {
                const int other = (answer + 1 + draw.Below(layout.choices - 1)) % layout.choices;
                switch (trouble->second) {
                    case Trouble::Blank:
                        break;
                    case Trouble::Multiple:
                        AddMark(&form, row, column(answer), MarkKind::Fill, 58);
                        AddMark(&form, row, column(other), MarkKind::Fill, 55);
                        cell = {letter(std::min(answer, other), true),
                                letter(std::max(answer, other), true)};
                        break;
                    case Trouble::Uncertain:
                        AddMark(&form, row, column(answer), MarkKind::Half, 28 + draw.Below(5));
                        cell = {letter(answer, false)};
                        break;
                    case Trouble::ErasedOnly:
                        AddMark(&form, row, column(answer), MarkKind::Smudge, 12);
                        break;
                }
                continue;
            }
            AddMark(&form, row, column(answer), MarkKind::Fill, 50 + draw.Below(14));
            cell = {letter(answer, true)};
            if (erased.count(q) != 0) {
                const int was = (answer + 1 + draw.Below(layout.choices - 1)) % layout.choices;
                AddMark(&form, row, column(was), MarkKind::Smudge, 8 + draw.Below(7));
            }
        }
        stack.push_back(std::move(sheet));
    }
    return stack;
}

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

bool WriteStackTruth(const std::vector<StackSheet>& stack, const std::string& path,
                     std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::size_t questions = stack.empty() ? 0 : stack.front().truth.answers.size();
    out << "sheet,file,id,status,flags";
    for (std::size_t q = 1; q <= questions; ++q) out << ",q" << q;
    out << "\r\n";
    for (const StackSheet& sheet : stack) {
        const SheetTruth& truth = sheet.truth;
        std::string flags;
        for (const std::string& flag : ExpectedFlags(truth)) {
            flags += (flags.empty() ? "" : ";") + flag;
        }
        char file[32];
        std::snprintf(file, sizeof file, "pages/%04d.prt", truth.number);
        out << truth.number << "," << file << "," << truth.candidate << ","
            << (flags.empty() ? "ok" : "review") << "," << flags;
        for (const std::string& cell : truth.answers) out << "," << cell;
        out << "\r\n";
    }
    out.close();
    if (!out) *error = "cannot write " + path;
    return static_cast<bool>(out);
}

bool RenderStackSheet(const StackSheet& sheet, std::vector<std::uint8_t>* page,
                      std::string* error) {
    RenderedSheet rendered;
    if (!RenderAnswerSheet(sheet.form, &rendered, error)) return false;
    *page = std::move(rendered.page);
    return true;
}

}  // namespace zerik::sim
