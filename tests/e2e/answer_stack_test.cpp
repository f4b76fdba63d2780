// The simulated scanner's stack of answer sheets: what is drawn on each sheet is what its
// truth says, and the recognition reads it back with the one parameter file of the stack.
#include "answer_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "answer_form.h"
#include "answer_sheet.h"
#include "sheet_reading.h"

namespace zerik::sim {
namespace {

// The cells of a question as its truth says them, from the mark rows of the grid.
std::string CellFromRows(const std::vector<std::string>& rows, const StackLayout& layout,
                         int question) {
    std::string cell;
    const std::string& row = rows[static_cast<std::size_t>(layout.QuestionRow(question) - 1)];
    for (int choice = 0; choice < layout.choices; ++choice) {
        const char mark =
            row[static_cast<std::size_t>(layout.QuestionColumn(question, choice) - 1)];
        if (mark == 'X') cell += static_cast<char>('A' + choice);
        if (mark == 'h') cell += static_cast<char>('a' + choice);
    }
    return cell;
}

std::string CandidateFromRows(const std::vector<std::string>& rows, const StackLayout& layout) {
    std::string number;
    for (int d = 0; d < layout.digit_columns; ++d) {
        for (int digit = 0; digit <= 9; ++digit) {
            const std::string& row = rows[static_cast<std::size_t>(layout.first_row + digit - 1)];
            if (row[static_cast<std::size_t>(layout.first_digit_column + d - 1)] == 'X') {
                number += static_cast<char>('0' + digit);
            }
        }
    }
    return number;
}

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
        const auto flags = ExpectedFlags(sheet.truth);
        clean += flags.empty();
        for (const std::string& flag : flags) kinds.insert(flag.substr(0, flag.find(':')));
        rotated += std::abs(sheet.form.skew_degrees) == options.rotated_degrees;
        damaged += sheet.truth.barcode_damaged;
        for (const FormMark& m : sheet.form.marks) erased += m.kind == MarkKind::Smudge;
    }
    EXPECT_EQ(candidates.size(), 20u);
    EXPECT_GE(clean, 5);
    EXPECT_LE(clean, 15);
    EXPECT_EQ(kinds,
              (std::set<std::string>{"barcode-unreadable", "blank", "multiple", "uncertain"}));
    EXPECT_GE(rotated, 2);
    EXPECT_EQ(damaged, 1);
    EXPECT_GE(erased, 5);
}

// Every sheet, tilted or not, reads back as its truth with the parameters of the stack's
// unmarked form, and only the inked-over barcode fails.
TEST(AnswerStack, EverySheetReadsBackAsItsTruth) {
    const StackLayout layout = StackFormLayout();
    Form blank;
    std::string error;
    ASSERT_TRUE(ParseForm(StackFormText(), &blank, &error)) << error;
    RenderedSheet reference;
    ASSERT_TRUE(RenderAnswerSheet(blank, &reference, &error)) << error;
    for (const StackSheet& sheet : DrawStack(StackOptions{20, 1})) {
        SCOPED_TRACE("sheet " + std::to_string(sheet.truth.number));
        RenderedSheet rendered;
        ASSERT_TRUE(RenderAnswerSheet(sheet.form, &rendered, &error)) << error;
        const Reading reading = ReadPage(rendered, reference.parameters);
        const auto rows = MarkRowsFromListing(reading.rows, sheet.form.columns.size());
        ASSERT_EQ(rows, ExpectedRows(sheet.form)) << reading.rows;
        for (int q = 1; q <= layout.questions; ++q) {
            EXPECT_EQ(CellFromRows(rows, layout, q),
                      sheet.truth.answers[static_cast<std::size_t>(q - 1)])
                << "question " << q;
        }
        EXPECT_EQ(CandidateFromRows(rows, layout), sheet.truth.candidate);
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
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("sheet,file,id,status,flags,q1,q2,"));
    EXPECT_TRUE(lines[0].ends_with(",q75\r"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const SheetTruth& truth = stack[i - 1].truth;
        EXPECT_TRUE(lines[i].starts_with(std::to_string(i) + ",pages/000" + std::to_string(i) +
                                         ".prt," + truth.candidate + ","))
            << lines[i];
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 79);
    }
    EXPECT_FALSE(WriteStackTruth(stack, "/nonexistent-dir/truth.csv", &error));
    EXPECT_NE(error.find("/nonexistent-dir/truth.csv"), std::string::npos);
}

}  // namespace
}  // namespace zerik::sim
