// The simulated scanner's stack of answer sheets: what is drawn on each sheet is what its
// truth says, and the recognition reads it back with the one parameter file of the stack.
#include "zerik_sim/answer_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sheet_reading.h"
#include "zerik/forms/form.h"
#include "zerik_sim/answer_sheet.h"

namespace zerik::sim {
namespace {

// This parses the stack's unmarked form under the name "stack"; its rendering gives the parameter
// file that every sheet is read with below.
Form StackForm() {
    Form form;
    forms::FormError error;
    EXPECT_TRUE(forms::ParseForm(StackFormText(), "stack", &form, &error)) << error.Message();
    return form;
}

// A question's cell as results.csv shows it, from the mark rows of the grid.
std::string CellFromRows(const std::vector<std::string>& rows, const forms::Question& question) {
    // A question takes its choices in consecutive columns from its column, in its row, both
    // counted from 1; 'X' adds the choice's capital letter and 'h' its small one. With column 2, 4
    // choices and row "..X.h", columns 2..5 read ".X.h", giving "Bd".
    std::string cell;
    const std::string& row = rows[static_cast<std::size_t>(question.row - 1)];
    for (int choice = 0; choice < question.choices; ++choice) {
        const char mark = row[static_cast<std::size_t>(question.column + choice - 1)];
        if (mark == 'X') cell += static_cast<char>('A' + choice);
        if (mark == 'h') cell += static_cast<char>('a' + choice);
    }
    return cell;
}

std::string CandidateFromRows(const std::vector<std::string>& rows,
                              const forms::IdentityDigits& digits) {
    std::string number;
    // Digit position d is column digits.column + d, and the ten rows from digits.row stand for
    // 0..9; each 'X' appends its digit, so a position with no fill adds nothing and one with two
    // fills adds both.
    for (int d = 0; d < digits.count; ++d) {
        for (int digit = 0; digit <= 9; ++digit) {
            const std::string& row = rows[static_cast<std::size_t>(digits.row + digit - 1)];
            if (row[static_cast<std::size_t>(digits.column + d - 1)] == 'X') {
                number += static_cast<char>('0' + digit);
            }
        }
    }
    return number;
}

// The first option is the sheet count and the second the seed: equal seeds must repeat every
// sheet's answers, candidate and tilt, and a different seed must change the answers of all 12
// sheets.
TEST(AnswerStack, SameSeedSameStackOtherSeedOtherStack) {
    const auto a = DrawStack(StackOptions{12, 5});
    const auto b = DrawStack(StackOptions{12, 5});
    const auto c = DrawStack(StackOptions{12, 6});
    ASSERT_EQ(a.size(), 12u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].truth.answers, b[i].truth.answers);
        EXPECT_EQ(a[i].truth.candidate, b[i].truth.candidate);
        EXPECT_EQ(a[i].form.skew_degrees, b[i].form.skew_degrees);
    }
    int same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) same += a[i].truth.answers == c[i].truth.answers;
    EXPECT_EQ(same, 0);
}

// A stack of 20 has every kind of sheet the operator meets, and distinct candidates.
TEST(AnswerStack, TwentySheetsHoldEveryKindOfTrouble) {
    const StackOptions options{20, 1};
    const auto stack = DrawStack(options);
    ASSERT_EQ(stack.size(), 20u);
    std::set<std::string> candidates;
    int clean = 0, rotated = 0, damaged = 0, erased = 0;
    std::set<std::string> kinds;
    for (const StackSheet& sheet : stack) {
        candidates.insert(sheet.truth.candidate);
        EXPECT_EQ(sheet.truth.candidate.size(), 5u);
        EXPECT_EQ(sheet.truth.barcode, sheet.truth.candidate);
        // A sheet with no expected flags is clean; each flag's kind is its text before ':'.
        const auto flags = ExpectedFlags(sheet.truth);
        clean += flags.empty();
        for (const std::string& flag : flags) kinds.insert(flag.substr(0, flag.find(':')));
        // Rotated sheets are counted by an exact match of their tilt, in either direction, with
        // the option's rotated angle.
        rotated += std::abs(sheet.form.skew_degrees) == options.rotated_degrees;
        damaged += sheet.truth.barcode_damaged;
        for (const forms::FormMark& m : sheet.form.marks) {
            erased += m.kind == forms::MarkKind::Smudge;
        }
    }
    EXPECT_EQ(candidates.size(), 20u);
    EXPECT_GE(clean, 5);
    EXPECT_LE(clean, 15);
    // The 20 sheets together must raise exactly these four flag kinds, and no others.
    EXPECT_EQ(kinds,
              (std::set<std::string>{"barcode-unreadable", "blank", "multiple", "uncertain"}));
    EXPECT_GE(rotated, 2);
    EXPECT_EQ(damaged, 1);

    // The key file reads as the form's key, and each score counts the cells equal to it.
    const Form form = StackForm();
    forms::AnswerKey key;
    forms::FormError key_error;
    // The key text is made from the seed and is checked against the stack form like any key file.
    ASSERT_TRUE(forms::ParseAnswerKey(StackKeyText(options.seed), "key", form, &key, &key_error))
        << key_error.Message();
    ASSERT_EQ(key.size(), 75u);
    std::set<int> scores;
    for (const StackSheet& sheet : stack) {
        int score = 0;
        // A question scores one when the sheet's cell equals the key letters exactly; the entry's
        // points play no part in this count.
        for (const auto& [number, entry] : key) {
            score += sheet.truth.answers[static_cast<std::size_t>(number - 1)] == entry.letters;
        }
        EXPECT_EQ(sheet.truth.score, score);
        scores.insert(score);
    }
    EXPECT_GE(scores.size(), 5u);
    EXPECT_GE(erased, 5);
}

// Every sheet, tilted or not, reads back as its truth with the parameters of the stack's
// unmarked form, and only the inked-over barcode fails.
TEST(AnswerStack, EverySheetReadsBackAsItsTruth) {
    // Every sheet, tilted ones included, is read with the parameters of this one reference
    // rendering, not with its own.
    const Form blank = StackForm();
    ASSERT_EQ(blank.questions.size(), 75u);
    ASSERT_EQ(blank.digits.count, 5);
    std::string error;
    RenderedSheet reference;
    ASSERT_TRUE(RenderAnswerSheet(blank, &reference, &error)) << error;
    for (const StackSheet& sheet : DrawStack(StackOptions{20, 1})) {
        SCOPED_TRACE("sheet " + std::to_string(sheet.truth.number));
        RenderedSheet rendered;
        ASSERT_TRUE(RenderAnswerSheet(sheet.form, &rendered, &error)) << error;
        const Reading reading = ReadPage(rendered, reference.parameters);
        const auto rows = MarkRowsFromListing(reading.rows, sheet.form.columns.size());
        // This is an ASSERT, not an EXPECT, because the cell and candidate checks below index
        // these rows.
        ASSERT_EQ(rows, ExpectedRows(sheet.form)) << reading.rows;
        for (const forms::Question& question : blank.questions) {
            EXPECT_EQ(CellFromRows(rows, question),
                      sheet.truth.answers[static_cast<std::size_t>(question.number - 1)])
                << "question " << question.number;
        }
        EXPECT_EQ(CandidateFromRows(rows, blank.digits), sheet.truth.candidate);
        // Only the damaged barcode must fail, with a changed text and a nonzero result code.
        if (sheet.truth.barcode_damaged) {
            EXPECT_NE(reading.bar_text, sheet.truth.barcode);
            EXPECT_NE(reading.bar_code, 0);
        } else {
            EXPECT_EQ(reading.bar_code, 0);
            EXPECT_EQ(reading.bar_text, sheet.truth.barcode);
        }
    }
}

TEST(AnswerStack, TruthFileHasTheResultColumns) {
    const auto stack = DrawStack(StackOptions{3, 2});
    const auto path = std::filesystem::temp_directory_path() /
                      ("zerik-truth-" + std::to_string(::getpid()) + ".csv");
    std::string error;
    ASSERT_TRUE(WriteStackTruth(stack, path.string(), &error)) << error;
    // Lines end in "\r" in the checks below because the file is read in binary and getline strips
    // only the '\n' of each CRLF.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(path);
    // The file holds a header plus one line for each of the three sheets.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("sheet,file,id,status,flags,q1,q2,"));
    EXPECT_TRUE(lines[0].ends_with(",q75,score\r"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const SheetTruth& truth = stack[i - 1].truth;
        EXPECT_TRUE(lines[i].starts_with(std::to_string(i) + ",pages/000" + std::to_string(i) +
                                         ".prt," + truth.candidate + ","))
            << lines[i];
        // The fields sheet, file, id, status, flags, the 75 question cells and score make 81
        // fields, hence 80 commas.
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 80);
        EXPECT_TRUE(lines[i].ends_with("," + std::to_string(truth.score) + "\r"));
    }
    // A path in a missing directory fails, and the message names the path.
    EXPECT_FALSE(WriteStackTruth(stack, "/nonexistent-dir/truth.csv", &error));
    EXPECT_NE(error.find("/nonexistent-dir/truth.csv"), std::string::npos);
}

}  // namespace
}  // namespace zerik::sim
