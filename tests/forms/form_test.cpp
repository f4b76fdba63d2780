// What a form says for reading: questions, the identity digits, the answer key; and that
// every refusal names the file, the line and the reason.
#include "zerik/forms/form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zerik::forms {
namespace {

// A grid of 20 rows and 8 columns on a page the reader can take.
constexpr const char* kGrid = "rows 20 250 40 14\ncolumns 300 350 400 450 500 600 650 700\n";

// This parses under the file name "f.txt", which every refusal message below starts with; EXPECT
// lets the test go on after a failure.
Form Parse(const std::string& text) {
    Form form;
    FormError error;
    EXPECT_TRUE(ParseForm(text, "f.txt", &form, &error)) << error.Message();
    return form;
}

TEST(Form, QuestionsDigitsAndKey) {
    // "questions 1 2 1 5 4" makes questions 1..5 from row 2, column 1, with 4 choices each and one
    // row per question, so question 5 lands on row 6. "keys 1 AB.D" keys questions 1, 2 and 4, and
    // "key 6 ECA 3" stores ACE with 3 points.
    const Form form = Parse(std::string(kGrid) +
                            "questions 1 2 1 5 4\n"
                            "question 6 7 1 5 multiple\n"
                            "digits 9 1 3\n"
                            "skew-limit 1.5\n"
                            "keys 1 AB.D\n"
                            "key 5 C 2\n"
                            "key 6 ECA 3\n");
    ASSERT_EQ(form.questions.size(), 6u);
    EXPECT_EQ(form.questions[0].number, 1);
    EXPECT_EQ(form.questions[4].number, 5);
    EXPECT_EQ(form.questions[4].row, 6);
    EXPECT_EQ(form.questions[4].choices, 4);
    EXPECT_EQ(form.questions[4].answers, Answers::Single);
    EXPECT_EQ(form.questions[5].answers, Answers::Multiple);
    EXPECT_EQ(form.questions[5].choices, 5);
    EXPECT_EQ(form.digits.row, 9);
    EXPECT_EQ(form.digits.count, 3);
    EXPECT_DOUBLE_EQ(form.skew_limit_degrees, 1.5);
    ASSERT_EQ(form.key.size(), 5u);  // '.' leaves question 3 unkeyed
    EXPECT_EQ(form.key.at(1).letters, "A");
    EXPECT_EQ(form.key.at(1).points, 1);
    EXPECT_FALSE(form.key.contains(3));
    EXPECT_EQ(form.key.at(5).points, 2);
    EXPECT_EQ(form.key.at(6).letters, "ACE");  // in choice order
    EXPECT_EQ(form.key.at(6).points, 3);
}

// The default form has 100 questions and no key, with question 26 at row 2, column 6.
TEST(Form, DefaultFormMapsEveryRowButCalibration) {
    const Form form = Parse(std::string(DefaultFormText()));
    ASSERT_EQ(form.questions.size(), 100u);
    EXPECT_EQ(form.questions[25].number, 26);
    EXPECT_EQ(form.questions[25].row, 2);
    EXPECT_EQ(form.questions[25].column, 6);
    EXPECT_TRUE(form.barcode.present);
    EXPECT_TRUE(form.key.empty());
}

TEST(Form, BarcodeWithoutTextIsForReading) {
    const Form form = Parse(std::string(kGrid) + "barcode 900 60 3 60\n");
    EXPECT_TRUE(form.barcode.present);
    EXPECT_EQ(form.barcode.text, "");
}

// Messages give the file, then the line when one line is at fault, then the reason; checks on the
// whole form drop the line, as in "f.txt: no mark columns".
TEST(Form, RefusalsNameFileLineAndReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string grid = kGrid;  // lines 1 and 2
    // In kGrid's 20 rows and 8 columns, question 1 at column 6 with 4 choices needs columns 6..9,
    // and digits from row 12 need rows 12..21 for 0..9, so both reach outside the grid.
    const Case cases[] = {
        {grid + "question 1 2 1\n", "f.txt line 3: missing choices"},
        {grid + "question 1 2 1 27\n", "f.txt line 3: choices must be 1..26"},
        {grid + "question 1 2 1 4 several\n", "f.txt line 3: expected multiple, not several"},
        {grid + "question 1 21 1 4\n",
         "f.txt line 3: question 1 reaches outside the grid of 20 rows and 8 columns"},
        {grid + "question 1 2 6 4\n",
         "f.txt line 3: question 1 reaches outside the grid of 20 rows and 8 columns"},
        {grid + "questions 1 2 1 5 4\nquestion 9 4 3 2\n",
         "f.txt line 4: question 9 shares row 4 column 3 with line 3"},
        {grid + "question 1 2 1 4\nquestion 1 3 1 4\n", "f.txt line 4: question 1 given twice"},
        {grid + "calibration\nquestion 1 1 1 4\n",
         "f.txt line 4: question 1 on the printed calibration row"},
        {grid + "digits 12 1 3\n",
         "f.txt line 3: digits reaches outside the grid of 20 rows and 8 columns"},
        {grid + "questions 1 2 1 5 4\ndigits 5 3 2\n",
         "f.txt line 4: digits shares row 5 column 3 with line 3"},
        {grid + "question 1 2 1 4\nkey 2 A\n", "f.txt line 4: key of question 2, not on the form"},
        {grid + "question 1 2 1 4\nkey 1 E\n", "f.txt line 4: question 1 has choices A..D"},
        {grid + "question 1 2 1 4\nkey 1 AB\n", "f.txt line 4: question 1 takes one answer"},
        {grid + "question 1 2 1 4 multiple\nkey 1 AA\n", "f.txt line 4: letter A twice in a key"},
        {grid + "question 1 2 1 4\nkey 1 a\n", "f.txt line 4: bad key letter a"},
        {grid + "question 1 2 1 4\nkeys 1 A\nkey 1 B\n", "f.txt line 5: question 1 keyed twice"},
        {grid + "question 1 2 1 4\nkey 1 A 1001\n", "f.txt line 4: points must be 0..1000"},
        {grid + "skew-limit x\n", "f.txt line 3: bad skew limit: x"},
        {grid + "question 1 2 1 4 multiple extra\n", "f.txt line 3: unexpected extra"},
        {"rows 20 250 40 14\n", "f.txt: no mark columns"},
    };
    // Besides matching the message exactly, each error must also keep the file name in its own
    // field.
    for (const Case& c : cases) {
        Form form;
        FormError error;
        EXPECT_FALSE(ParseForm(c.text, "f.txt", &form, &error)) << c.text;
        EXPECT_EQ(error.Message(), c.message) << c.text;
        EXPECT_EQ(error.file, "f.txt");
    }
}

// Each test gets a directory named by process id, made in SetUp and removed with its files in
// TearDown.
class FormFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("form_files_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned for loading.
    std::filesystem::path Write(const char* name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }

    std::filesystem::path dir_;
};

TEST_F(FormFiles, KeyFilesAreCheckedAgainstTheForm) {
    Form form;
    FormError error;
    ASSERT_TRUE(
        LoadForm(Write("form.txt", std::string(kGrid) + "questions 1 2 1 3 4\n"), &form, &error))
        << error.Message();
    AnswerKey key;
    ASSERT_FALSE(
        LoadAnswerKey(Write("key.txt", "# the key\nkeys 1 BCD\nkey 2 C 5\n"), form, &key, &error));
    EXPECT_EQ(error.Message(), (dir_ / "key.txt").string() + " line 3: question 2 keyed twice");
    // After the refusal, the same key object loads the good file: three entries, with question 3
    // keyed D.
    ASSERT_TRUE(LoadAnswerKey(Write("key2.txt", "keys 1 BCD\n"), form, &key, &error))
        << error.Message();
    EXPECT_EQ(key.size(), 3u);
    EXPECT_EQ(key.at(3).letters, "D");
    // A key file takes only key lines.
    EXPECT_FALSE(LoadAnswerKey(Write("key3.txt", "rows 3 250 40 14\n"), form, &key, &error));
    EXPECT_EQ(error.Message(), (dir_ / "key3.txt").string() + " line 1: unknown setting rows");
    // A file that cannot be read gives the path and no line.
    EXPECT_FALSE(LoadForm(dir_ / "missing.txt", &form, &error));
    EXPECT_EQ(error.Message(), (dir_ / "missing.txt").string() + ": cannot read the file");
}

}  // namespace
}  // namespace zerik::forms
