// The reader on sheets the simulated scanner draws: every class of mark, the question
// flags and each sheet flag, against what the form says was drawn.
#include "zerik/reader/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zerik_sim/answer_sheet.h"

namespace zerik::reader {

// Flag words in failure messages.
void PrintTo(SheetFlag flag, std::ostream* out) {
    *out << FlagWord(flag);
}

namespace {

// A raw page is a run of lines of this many bytes. Stepping by kLine visits the start of each
// line.
constexpr std::size_t kLine = recognition::kRawLineBytes;

// The setup and the page are kept together so that a test case can damage either one before the
// sheet is read.
struct DrawnSheet {
    ReadSetup setup;
    std::vector<std::uint8_t> page;
};

// The reader is given the scanner parameters the renderer reports, so it reads exactly where the
// sheet was drawn. A failed parse or render is only recorded, and the result is still returned.
DrawnSheet Draw(std::string_view form_text) {
    DrawnSheet drawn;
    forms::FormError error;
    EXPECT_TRUE(forms::ParseForm(form_text, "test form", &drawn.setup.form, &error))
        << error.Message();
    sim::RenderedSheet sheet;
    std::string render_error;
    EXPECT_TRUE(sim::RenderAnswerSheet(drawn.setup.form, &sheet, &render_error)) << render_error;
    drawn.setup.parameters = sheet.parameters;
    drawn.setup.shading.entries.fill(recognition::ShadingEntry(0, 16));
    drawn.page = std::move(sheet.page);
    return drawn;
}

// One character per column: 'X' for filled, 'h' for half-filled, '.' otherwise. A row then
// compares as a string with ExpectedRows.
std::string MarkRow(const RowResult& row) {
    std::string read;
    for (const ChoiceResult& c : row.columns) {
        read += c.mark == MarkClass::Filled ? 'X' : c.mark == MarkClass::Uncertain ? 'h' : '.';
    }
    return read;
}

// The built-in form has 26 rows and 100 questions. questions[28] is question 29 and questions[83]
// is question 84.
TEST(Reader, DefaultSheetReadsAsDrawn) {
    const DrawnSheet drawn = Draw(forms::DefaultFormText());
    const SheetResult result = ReadSheet(drawn.setup, drawn.page, 1, "default.prt");
    EXPECT_EQ(result.reason, "");
    ASSERT_EQ(result.rows.size(), 26u);
    const std::vector<std::string> expected = forms::ExpectedRows(drawn.setup.form);
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        EXPECT_EQ(MarkRow(result.rows[r]), expected[r]) << "row " << r + 1;
    }
    EXPECT_EQ(result.id, "ZK2026-0042");
    ASSERT_EQ(result.questions.size(), 100u);
    EXPECT_EQ(result.questions[0].Cell(), "C");
    EXPECT_EQ(result.questions[28].Cell(), "a");
    EXPECT_TRUE(result.questions[28].uncertain);
    EXPECT_TRUE(result.questions[83].blank);
    // The sheet is set to review because of its question flags, here uncertain and blank.
    EXPECT_EQ(result.status, SheetStatus::Review);
    EXPECT_NEAR(result.skew_degrees, 0.3, 0.1);
}

// Twelve rows: a calibration row, questions 1-10 (A-E) in rows 2-11 with a four-digit
// candidate number beside them, question 11 taking several answers in row 12.
const std::string kSheet = R"(paper 1654 1300
place 40 30 50
rows 12 250 40 14
timing 60 36
columns 300 350 400 450 500 600 650 700 750
box 26
calibration
barcode 900 60 3 60 4072
questions 1 2 1 10 5
question 11 12 1 5 multiple
digits 2 6 4
keys 1 ABCDEA
key 11 AC 2
# Q1 A, Q2 b (half), Q3 C, Q4 blank, Q5 E, Q6 A
answers 2 1 AbC.EA
# Q7 two answers, Q8 erased, Q9 D, Q10 blank, Q11 A and C
fill 8 1
fill 8 2
smudge 9 3
fill 10 4
fill 12 1
fill 12 3
# candidate number 4072: digit d of column k in row 2 + d
fill 6 6
fill 2 7
fill 9 8
fill 4 9
)";

// Questions start in row 2, so question n is row n + 1. For example, "fill 8 1" and "fill 8 2"
// give Q7 "AB". The smudge in row 9 reads as nothing, so Q8 is blank, and "fill 10 4" gives Q9
// "D".
TEST(Reader, EveryClassOfMarkAndQuestionFlag) {
    const DrawnSheet drawn = Draw(kSheet);
    const SheetResult result = ReadSheet(drawn.setup, drawn.page, 3, "s.prt");
    ASSERT_EQ(result.rows.size(), 12u) << result.reason;
    const std::vector<std::string> expected = forms::ExpectedRows(drawn.setup.form);
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        EXPECT_EQ(MarkRow(result.rows[r]), expected[r]) << "row " << r + 1;
    }
    std::vector<std::string> cells;
    for (const QuestionResult& q : result.questions) cells.push_back(q.Cell());
    EXPECT_EQ(cells,
              (std::vector<std::string>{"A", "b", "C", "", "E", "A", "AB", "", "D", "", "AC"}));
    // Question flags come in question order, and each one carries its question number.
    EXPECT_EQ(FlagWords(result), (std::vector<std::string>{"uncertain:2", "blank:4", "multiple:7",
                                                           "blank:8", "blank:10"}));
    // No sheet flag is set, yet the status is review: question flags alone are enough for that.
    EXPECT_TRUE(result.flags.empty());
    EXPECT_EQ(result.sheet, 3);
    EXPECT_EQ(result.id, "4072");
    EXPECT_EQ(result.id_digits, "4072");
    EXPECT_EQ(result.status, SheetStatus::Review);
    // Grades: filled 10..15, half-filled 3..9, erased and blank below 3.
    EXPECT_GE(result.questions[0].choices[0].grade, 10);
    // questions[1].choices[1] is Q2's half-filled B, and questions[7].choices[2] is the smudge on
    // Q8's C.
    EXPECT_GE(result.questions[1].choices[1].grade, 3);
    EXPECT_LE(result.questions[1].choices[1].grade, 9);
    EXPECT_LT(result.questions[7].choices[2].grade, 3);
    // Q1, Q3, Q5, Q6 and Q11 (2 points) are right; a half-filled B earns nothing.
    ASSERT_TRUE(result.score.has_value());
    // Worked score: Q1 A, Q3 C, Q5 E and Q6 A match "ABCDEA" for 4 points. Q4 is blank against D,
    // and Q11 "AC" adds 2, for 6 in all.
    EXPECT_EQ(*result.score, 6);
    EXPECT_EQ(result.questions[1].points, 0);
    EXPECT_EQ(result.questions[10].points, 2);
    // Keys exist only for Q1 to Q6 and Q11, so Q10 has no points value.
    EXPECT_FALSE(result.questions[9].points.has_value());  // not keyed
}

TEST(Reader, CleanSheetIsOk) {
    // Every question answered once, nothing half-filled: no flag at all.
    std::string text = kSheet;
    // Q4 gets B, Q8 gets E and Q10 gets C. The smudge in row 9 stays, but it grades below the
    // half-filled band.
    text += "fill 5 2\nfill 9 5\nfill 11 3\n";
    // 18 is the length of "answers 2 1 AbC.EA". Swapping b for B turns Q2 into a filled answer.
    text.replace(text.find("answers 2 1 AbC.EA"), 18, "answers 2 1 ABC.EA");
    // Removing the second fill in row 8 leaves Q7 with the single answer A.
    text.replace(text.find("fill 8 2\n"), 9, "");
    const DrawnSheet drawn = Draw(text);
    const SheetResult result = ReadSheet(drawn.setup, drawn.page, 1, "ok.prt");
    EXPECT_TRUE(FlagWords(result).empty()) << ::testing::PrintToString(FlagWords(result));
    EXPECT_EQ(result.status, SheetStatus::Ok);
}

// Copies the pixels x0..x1 of every line from one page to another of the same size.
void CopyColumns(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to, int x0,
                 int x1) {
    // Byte offsets are shared between the two pages, so their sizes must match. Each x is one byte
    // within a line, and x1 is included.
    ASSERT_EQ(from.size(), to.size());
    for (std::size_t at = 0; at < to.size(); at += kLine) {
        for (int x = x0; x <= x1; ++x)
            to[at + static_cast<std::size_t>(x)] = from[at + static_cast<std::size_t>(x)];
    }
}

// Writes the byte `value` over columns x0 to x1, both included, of every line.
void PaintColumns(std::vector<std::uint8_t>& page, int x0, int x1, std::uint8_t value) {
    for (std::size_t at = 0; at < page.size(); at += kLine) {
        for (int x = x0; x <= x1; ++x) page[at + static_cast<std::size_t>(x)] = value;
    }
}

// `what` must occur in `text`. If it does not, find returns npos and replace throws
// std::out_of_range.
std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

// Each case draws its form, applies its damage and reads the sheet. It must then give exactly the
// listed flags, in that order, together with the listed identity and status.
TEST(Reader, SheetFlags) {
    struct Case {
        const char* name;
        std::string form;
        std::function<void(DrawnSheet&)> damage;
        std::vector<SheetFlag> flags;
        SheetStatus status;
        const char* id;  // barcode, else complete digits
    };
    // The skew line is placed straight after the place line so the rest of the form stays the
    // same.
    const std::string skewed = Replaced(kSheet, "place 40 30 50\n", "place 40 30 50\nskew 2\n");
    const Case cases[] = {
        {"skew beyond the limit",
         skewed,
         [](DrawnSheet&) {},
         {SheetFlag::Skew},
         SheetStatus::Review,
         "4072"},
        {"skew within a raised limit",
         skewed + "skew-limit 2.5\n",
         [](DrawnSheet&) {},
         {},
         SheetStatus::Review,
         "4072"},
        {"barcode area on blank paper",
         kSheet,
         [](DrawnSheet& d) { d.setup.parameters.bar.y += 150; },
         {SheetFlag::BarcodeUnreadable},
         SheetStatus::Review,
         "4072"},
        {"barcode check character wrong",
         kSheet,
         [](DrawnSheet& d) {
             // The last data symbol (modules 44..54, 3 pixels each) of a barcode 4073
             // spliced into 4072: the check character no longer fits.
             const DrawnSheet other = Draw(Replaced(kSheet, " 4072\n", " 4073\n"));
             // Worked numbers: 40 + 900 + 44 * 3 = 1072 and 40 + 900 + 55 * 3 - 1 = 1104. That is
             // 33 columns, or 11 modules of 3 pixels.
             CopyColumns(other.page, d.page, 40 + 900 + 44 * 3, 40 + 900 + 55 * 3 - 1);
         },
         {SheetFlag::BarcodeChecksum},
         SheetStatus::Review,
         "4072"},
        {"digit column left blank",
         Replaced(kSheet, "fill 9 8\n", ""),
         [](DrawnSheet&) {},
         {SheetFlag::IdDigits},
         SheetStatus::Review,
         "4072"},
        {"digits and barcode disagree",
         Replaced(kSheet, " 4072\n", " 4073\n"),
         [](DrawnSheet&) {},
         {SheetFlag::IdDiffers},
         SheetStatus::Review,
         "4073"},
        {"no paper",
         kSheet,
         [](DrawnSheet& d) { PaintColumns(d.page, 16, 1727, 10); },
         {SheetFlag::NoPaper},
         SheetStatus::Unreadable,
         ""},
        {"page cut in the paper",
         kSheet,
         [](DrawnSheet& d) { d.page.resize(d.page.size() / 2 / kLine * kLine + 100); },
         {SheetFlag::Truncated},
         SheetStatus::Unreadable,
         ""},
        {"timing track wiped",
         kSheet,
         [](DrawnSheet& d) { PaintColumns(d.page, 40 + 60 - 30, 40 + 60 + 30, 236); },
         {SheetFlag::NoTimingTrack},
         SheetStatus::Unreadable,
         ""},
        {"form with another row count",
         kSheet,
         [](DrawnSheet& d) { d.setup.form.rows = 13; },
         {SheetFlag::RowsDiffer},
         SheetStatus::Unreadable,
         ""},
        {"empty file",
         kSheet,
         [](DrawnSheet& d) { d.page.clear(); },
         {SheetFlag::EmptyFile},
         SheetStatus::Unreadable,
         ""},
        {"lines of another width",
         kSheet,
         [](DrawnSheet& d) {
             // Writes 864 as its low byte and then its high byte into bytes 2 and 3 of every line.
             // The case expects LineWidth for this.
             for (std::size_t at = 0; at < d.page.size(); at += kLine) {
                 d.page[at + 2] = 864 & 0xFF;
                 d.page[at + 3] = 864 >> 8;
             }
         },
         {SheetFlag::LineWidth},
         SheetStatus::Unreadable,
         ""},
    };
    // SCOPED_TRACE puts the case name on every failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawnSheet drawn = Draw(c.form);
        c.damage(drawn);
        const SheetResult result = ReadSheet(drawn.setup, drawn.page, 1, "p.prt");
        EXPECT_EQ(result.flags, c.flags) << result.reason;
        EXPECT_EQ(result.id, c.id);
        EXPECT_EQ(result.status, c.status);
        // An unreadable sheet must explain itself in `reason`, and it must carry no answers and no
        // score.
        if (c.status == SheetStatus::Unreadable) {
            EXPECT_FALSE(result.reason.empty());
            EXPECT_TRUE(result.questions.empty());
            EXPECT_FALSE(result.score.has_value());
        } else {
            // Answers are still read on a flagged sheet.
            ASSERT_EQ(result.questions.size(), 11u);
            EXPECT_EQ(result.questions[0].Cell(), "A");
            EXPECT_EQ(result.questions[10].Cell(), "AC");
        }
    }
}

// A missing file becomes a result with ReadError and the status unreadable, not an error for the
// caller. The sheet number is kept in the result.
TEST(Reader, UnreadableFileIsAResult) {
    const DrawnSheet drawn = Draw(kSheet);
    const SheetResult result =
        ReadSheetFile(drawn.setup, std::filesystem::path(::testing::TempDir()) / "no-such.prt", 4);
    EXPECT_EQ(result.flags, std::vector<SheetFlag>{SheetFlag::ReadError});
    EXPECT_EQ(result.status, SheetStatus::Unreadable);
    EXPECT_EQ(result.sheet, 4);
}

// A worker reads every page into one vector: a page that cannot be read must not leave the
// earlier page there for its overlay.
TEST(Reader, PageVectorIsReusedAndEmptiedWhenTheFileCannotBeRead) {
    const DrawnSheet drawn = Draw(kSheet);
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "reuse.prt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(drawn.page.data()),
                  static_cast<std::streamsize>(drawn.page.size()));
    }
    // The buffer starts twice the page's size and filled with 0xAB. Equality after the read
    // therefore shows it was resized and overwritten, not appended to.
    std::vector<std::uint8_t> page(drawn.page.size() * 2, 0xAB);
    const SheetResult read = ReadSheetFile(drawn.setup, file, 1, &page);
    EXPECT_NE(read.status, SheetStatus::Unreadable) << read.reason;
    EXPECT_EQ(page, drawn.page);

    const SheetResult missing = ReadSheetFile(
        drawn.setup, std::filesystem::path(::testing::TempDir()) / "gone.prt", 2, &page);
    EXPECT_EQ(missing.status, SheetStatus::Unreadable);
    EXPECT_TRUE(page.empty());
    std::filesystem::remove(file);
}

TEST(Reader, BatchFlagsTheLaterOfTwoSheetsWithOneIdentity) {
    const DrawnSheet drawn = Draw(kSheet);
    // Both drawn sheets give the same identity, 4072. The two empty pages are unreadable and have
    // no identity.
    Batch batch(true);
    SheetResult first = ReadSheet(drawn.setup, drawn.page, 1, "a.prt");
    SheetResult second = ReadSheet(drawn.setup, drawn.page, 2, "b.prt");
    SheetResult empty = ReadSheet(drawn.setup, {}, 3, "c.prt");
    SheetResult also_empty = ReadSheet(drawn.setup, {}, 4, "d.prt");
    for (SheetResult* r : {&first, &second, &empty, &also_empty}) batch.Admit(*r);
    EXPECT_FALSE(first.Has(SheetFlag::DuplicateId));
    EXPECT_TRUE(second.Has(SheetFlag::DuplicateId));
    EXPECT_EQ(second.status, SheetStatus::Review);
    // No identity read is not a repeated one.
    EXPECT_FALSE(also_empty.Has(SheetFlag::DuplicateId));
    // Worked totals: the 2 readable sheets are review (the first from its question flags alone)
    // and the 2 empty ones unreadable, so none is ok. Only the scored sheets count in `scores`, so
    // score 6 has 2 sheets.
    const Summary summary = batch.Totals();
    EXPECT_EQ(summary.sheets, 4);
    EXPECT_EQ(summary.review, 2);
    EXPECT_EQ(summary.unreadable, 2);
    EXPECT_EQ(summary.duplicates, 1);
    EXPECT_EQ(summary.scores, (std::map<int, int>{{6, 2}}));
    EXPECT_EQ(FormatSummary(summary),
              "sheets       4\nok           0\nflagged      2\nunreadable   2\n"
              "duplicate id 1\nscores (points: sheets)\n  6: 2\n");
}

}  // namespace
}  // namespace zerik::reader
