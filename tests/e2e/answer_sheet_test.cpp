// The simulated scanner's answer sheet: form parsing, and the rendered page read back with
// the recognition code as the sheet simulator reads it.
#include "zerik_sim/answer_sheet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "recognition/barcode.h"
#include "recognition/mark_cut.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "sheet_reading.h"
#include "zerik/forms/form.h"

namespace zerik::sim {
namespace {

// Parses a form; false with *error holding the message.
bool ParseForm(std::string_view text, Form* form, std::string* error) {
    forms::FormError form_error;
    if (forms::ParseForm(text, "", form, &form_error)) return true;
    *error = form_error.Message();
    return false;
}

Form DefaultForm() {
    Form form;
    std::string error;
    EXPECT_TRUE(ParseForm(forms::DefaultFormText(), &form, &error)) << error;
    return form;
}

// Like DefaultForm, this uses EXPECT rather than ASSERT, so a failure is reported and the possibly
// incomplete result is still returned.
RenderedSheet Render(const Form& form) {
    RenderedSheet sheet;
    std::string error;
    EXPECT_TRUE(RenderAnswerSheet(form, &sheet, &error)) << error;
    return sheet;
}

// The default sheet is rendered, then read with its own parameter file; the rows the recognition
// prints must match the grid the form draws, and the barcode must decode to the form's text.
TEST(AnswerSheet, DefaultSheetReadsBackAsDrawn) {
    const Form form = DefaultForm();
    const RenderedSheet sheet = Render(form);
    const Reading reading = ReadPage(sheet, sheet.parameters);
    // This gives one character per mark column: 'X' for a full mark, 'h' for a half mark and '.'
    // for none; on failure the raw listing is printed to show what the reader saw.
    const std::vector<std::string> read = MarkRowsFromListing(reading.rows, form.columns.size());
    EXPECT_EQ(read, ExpectedRows(form)) << reading.rows;
    // Result code 0 is the code every sheet with an intact barcode expects, alongside a matching
    // text.
    EXPECT_EQ(reading.bar_code, 0);
    EXPECT_EQ(reading.bar_text, form.barcode.text);
}

TEST(AnswerSheet, DefaultFormHasEveryKindOfMark) {
    const Form form = DefaultForm();
    int fills = 0, halves = 0, smudges = 0;
    // Each comparison adds one or zero, so the three counters tally the marks by kind.
    for (const FormMark& m : form.marks) {
        fills += m.kind == MarkKind::Fill;
        halves += m.kind == MarkKind::Half;
        smudges += m.kind == MarkKind::Smudge;
    }
    // The default form must hold fills, halves, smudges, the calibration row and a tilt, so the
    // read-back test above covers all of them at once.
    EXPECT_GT(fills, 50);
    EXPECT_GE(halves, 2);
    EXPECT_GE(smudges, 2);
    EXPECT_TRUE(form.calibration_row);
    EXPECT_NE(form.skew_degrees, 0);
}

// Skew both ways, no skew, a sheet without calibration row or barcode: each reads back.
TEST(AnswerSheet, VariantsReadBack) {
    // This gives ten mark columns and twenty rows; each fill, half or smudge line names a row,
    // then a column, then optionally a darkness that must lie in that kind's range.
    const std::string base = R"(paper 1654 1300
place 40 30 50
rows 20 250 36 14
timing 60 36
columns 300 350 400 450 500 900 950 1000 1400 1450
box 26
fill 2 1
fill 3 2 50
half 4 3
smudge 4 4
fill 5 10
half 6 9 24
fill 7 5
fill 9 1
fill 11 6
fill 13 8
fill 15 10
fill 17 2
)";
    struct Case {
        const char* name;
        std::string extra;
    };
    // Each case appends to the base text; "calibration" reserves row 1 for the printed row, so
    // only the case without it may put fills in row 1, here at columns 1 and 10.
    const Case cases[] = {
        {"no skew, calibration row, barcode", "calibration\nbarcode 900 60 3 60 AB-12\n"},
        {"skew right", "skew 0.6\ncalibration\nbarcode 900 60 3 60 X9\n"},
        {"skew left", "skew -0.6\ncalibration\nbarcode 900 60 3 60 0042\n"},
        {"no calibration row", "skew 0.1\nfill 1 1\nfill 1 10\n"},
        {"noisy paper", "shade 225 14 4\nseed 99\ncalibration\n"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags each failure in this pass with the case name; the ASSERT below ends
        // the whole test, not just this case, on a parse error.
        SCOPED_TRACE(c.name);
        Form form;
        std::string error;
        ASSERT_TRUE(ParseForm(base + c.extra, &form, &error)) << error;
        const RenderedSheet sheet = Render(form);
        const Reading reading = ReadPage(sheet, sheet.parameters);
        EXPECT_EQ(MarkRowsFromListing(reading.rows, form.columns.size()), ExpectedRows(form))
            << reading.rows;
        // Only cases that give barcode text expect a decode; without a barcode line the parameter
        // file's bar type is 0, where the default form's barcode gives 1 in PageLayout.
        if (!form.barcode.text.empty()) {
            EXPECT_EQ(reading.bar_code, 0);
            EXPECT_EQ(reading.bar_text, form.barcode.text);
        } else {
            EXPECT_EQ(sheet.parameters.bar.type, 0);
        }
    }
}

// The raw page is lines of 1728 bytes; each line starts with a header whose bytes 0-1 hold the
// line number and bytes 2-3 the line length, both little-endian, and byte 6 the number's parity.
TEST(AnswerSheet, PageLayout) {
    const Form form = DefaultForm();
    const RenderedSheet sheet = Render(form);
    ASSERT_EQ(sheet.page.size(), static_cast<std::size_t>(sheet.lines) * 1728);
    for (int y : {0, 1, 2, 77, sheet.lines - 1}) {
        const std::uint8_t* line = sheet.page.data() + static_cast<std::size_t>(y) * 1728;
        EXPECT_EQ(line[0] | (line[1] << 8), y);
        EXPECT_EQ(line[2] | (line[3] << 8), 1728);
        EXPECT_EQ(line[6], y & 1);
    }
    // Backing before and after the paper, lighter than 21 everywhere (the reader's end test).
    for (int y : {0, 5, sheet.lines - 1}) {
        // Starting at byte 16 skips the header; ReadPage ends the cut once 9 lines in a row have
        // fewer than 9 pixels above 20 across 764..963, so brighter backing could keep the end
        // from being found.
        const std::uint8_t* line = sheet.page.data() + static_cast<std::size_t>(y) * 1728;
        for (int x = 16; x < 1728; ++x) ASSERT_LE(line[x], 20) << y << " " << x;
    }
    EXPECT_GE(sheet.paper_start, form.lead_lines);
    EXPECT_LE(sheet.paper_start, form.lead_lines + 12);
    // The paper is narrower than the line: backing shows at both sides mid-page.
    const std::uint8_t* middle =
        sheet.page.data() + static_cast<std::size_t>(sheet.lines / 2) * 1728;
    // Pixels 20 and 1720 fall on backing at either side of the paper, and pixel 1000 falls on the
    // paper itself, which must read 200 or above.
    EXPECT_LE(middle[20], 20);
    EXPECT_LE(middle[1720], 20);
    EXPECT_GE(middle[1000], 200);
    // Column positions: timing column, then one per mark column, inside the line.
    ASSERT_EQ(sheet.parameters.ColumnCount(), static_cast<int>(form.columns.size()) + 1);
    EXPECT_EQ(sheet.parameters.bar.type, 1);
    EXPECT_EQ(sheet.parameters.bar.length, 500);
    // The parameter file round-trips through the reader's parser.
    const auto parsed =
        recognition::ParseParameterFile(recognition::FormatParameterFile(sheet.parameters));
    ASSERT_TRUE(parsed.parameters) << parsed.error;
    EXPECT_EQ(parsed.parameters->positions, sheet.parameters.positions);
}

TEST(AnswerSheet, MarkDarknessIsTheRequestedOne) {
    Form form;
    std::string error;
    ASSERT_TRUE(
        ParseForm("paper 1654 1200\nrows 10 200 40 14\ncolumns 400 800\nshade 236 10 0\n"
                  "fill 3 1 60\nhalf 4 2 28\nsmudge 5 1 12\n",
                  &form, &error))
        << error;
    const RenderedSheet sheet = Render(form);
    // This takes the middle line of a row's mark, with rows counted from 1: the paper_start terms
    // cancel, leaving lead_lines + first_row + (row - 1) * pitch + mark_height / 2. Position index
    // 0 is the timing column, so column 1 is the first mark column.
    auto darkness_at = [&](int row, int column) {
        const int y = sheet.paper_start + (form.lead_lines - sheet.paper_start) + form.first_row +
                      (row - 1) * form.pitch + form.mark_height / 2;
        const std::uint8_t* line = sheet.page.data() + static_cast<std::size_t>(y) * 1728;
        return ColumnDarkness(line, sheet.parameters.positions[static_cast<std::size_t>(column)]);
    };
    // Pencil texture only ever darkens, by at most one step.
    EXPECT_EQ(darkness_at(3, 1), 60);
    EXPECT_GE(darkness_at(4, 2), 28);
    EXPECT_LE(darkness_at(4, 2), 29);
    EXPECT_GE(darkness_at(5, 1), 12);
    EXPECT_LE(darkness_at(5, 1), 13);
    // For blank paper of shade 236, three pixels sum to 708; times 10 that is 7080, shifted right
    // by 7 it is 55, and 63 - 55 = 8.
    EXPECT_EQ(darkness_at(2, 1), 8);  // blank paper of shade 236
}

// Errors tied to one line name it as "form line N"; checks over the whole form give "form:" with
// no line, as for empty text.
TEST(AnswerSheet, FormErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The range cases show the darkness each mark kind takes: fill 45..63, half 22..34, smudge
    // 0..14.
    const Case cases[] = {
        {"paper 1654\n", "form line 1: missing height"},
        {"paper 1654 x\n", "form line 1: bad height: x"},
        {"bogus 1\n", "form line 1: unknown setting bogus"},
        {"rows 10 200 40 14\ncolumns 400\nfill 3 1 30\n", "form line 3: darkness must be 45..63"},
        {"rows 10 200 40 14\ncolumns 400\nhalf 3 1 40\n", "form line 3: darkness must be 22..34"},
        {"rows 10 200 40 14\ncolumns 400\nsmudge 3 1 20\n", "form line 3: darkness must be 0..14"},
        {"rows 10 200 40 14\ncolumns 400\nfill 11 1\n", "form: mark in row 11, the grid has 10"},
        {"rows 10 200 40 14\ncolumns 400\nfill 2 2\n", "form: mark in column 2, the grid has 1"},
        {"rows 10 200 40 14\ncolumns 400\nfill 2 1\nhalf 2 1\n",
         "form: two marks in row 2 column 1"},
        {"rows 10 200 40 14\ncolumns 400\ncalibration\nfill 1 1\n",
         "form: row 1 is the printed calibration row"},
        {"rows 10 200 40 14\ncolumns 60\n", "form: mark column at 60 overlaps the timing track"},
        {"rows 40 200 40 14\ncolumns 400\n",
         "form: the grid must end 60 lines or more above the paper's bottom"},
        {"rows 10 200 40 14\ncolumns 400\nanswers 2 1 A?\n", "form line 3: bad answer letter ?"},
        {"rows 10 200 40 14\ncolumns 400\ntext 10 10 abc\n",
         "form line 3: labels take digits, A-Z, blank, - . : /"},
        {"place 900 40 60\nrows 10 200 40 14\ncolumns 400\n",
         "form: the paper must span pixels 764..963 and end inside the line"},
        {"rows 10 200 40 14\ncolumns 400\nskew 4\n", "form line 3: skew out of range"},
        {"paper 1654 900\nrows 10 200 40 14\ncolumns 400\n",
         "form: the paper must reach past line 1010"},
        {"", "form: no rows"},
    };
    // Each text must be refused, and the message must match character for character.
    for (const Case& c : cases) {
        Form form;
        std::string error;
        EXPECT_FALSE(ParseForm(c.text, &form, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The answers line starts at row 3, column 1 and takes one row per letter: 'A' fills column 1 of
// row 3, 'b' puts a half mark in column 2 of row 4, '.' leaves row 5 empty, and 'E' fills column 5
// of row 6.
TEST(AnswerSheet, AnswersLineMarksConsecutiveRows) {
    Form form;
    std::string error;
    ASSERT_TRUE(
        ParseForm("rows 10 200 40 14\ncolumns 300 350 400 450 500\n"
                  "answers 3 1 Ab.E\nsmudge 4 1\n",
                  &form, &error))
        << error;
    // The smudge at row 4, column 1 shows as '.', since the expected rows count a smudge as no
    // mark.
    const std::vector<std::string> expected = {".....", ".....", "X....", ".h...", ".....",
                                               "....X", ".....", ".....", ".....", "....."};
    EXPECT_EQ(ExpectedRows(form), expected);
}

// The 16-letter barcode passes form parsing but is refused at rendering, whose message gives the
// reader's length limit.
TEST(AnswerSheet, TooLongBarcodeIsRefused) {
    Form form;
    std::string error;
    ASSERT_TRUE(ParseForm("rows 10 200 40 14\ncolumns 400\nbarcode 800 40 3 60 ABCDEFGHIJKLMNOP\n",
                          &form, &error))
        << error;
    RenderedSheet sheet;
    EXPECT_FALSE(RenderAnswerSheet(form, &sheet, &error));
    EXPECT_NE(error.find("the reader takes at most 476"), std::string::npos) << error;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The directory name carries the process id so that concurrent runs do not share it, and it is
// cleared first so leftover files cannot satisfy the existence checks. TakeOption returns how many
// arguments it used: 2 for an option with its value, 0 for one it does not handle, and -1 with
// *error set on failure.
TEST(AnswerSheet, DemoFilesAndOptions) {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("answer_sheet_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    AnswerSheetOptions options;
    std::string error;
    const std::vector<std::string> write = {"--write-demo-files", dir.string()};
    ASSERT_EQ(options.TakeOption(write, &error), 2) << error;
    for (const char* name : {"c5502.par", "red.tbl", "blue.tbl", "posi.asc", "stop.asc", "form.txt",
                             "sheet.raw", "expected.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "red.tbl"), 32u + 2 * 1728);
    const std::vector<std::uint8_t> page = options.Page();
    // Page() returns as many bytes as sheet.raw holds on disk.
    EXPECT_EQ(std::filesystem::file_size(dir / "sheet.raw"), page.size());

    // A form given after the demo directory rewrites the files for that form.
    const auto form_path = dir / "small.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // TakeOption reads it.
    std::ofstream(form_path) << "rows 5 200 40 14\ncolumns 400 500\nfill 2 2\n";
    const std::vector<std::string> form_option = {"--form", form_path.string()};
    ASSERT_EQ(options.TakeOption(form_option, &error), 2) << error;
    // expected.txt has one line per row, "NN: " and then one character per column; the fill at row
    // 2, column 2 gives "02: .X".
    EXPECT_EQ(ReadText(dir / "expected.txt"), "01: ..\n02: .X\n03: ..\n04: ..\n05: ..\n");
    // The five-row form renders a page of a different size than the demo form does.
    EXPECT_NE(options.Page().size(), page.size());

    const std::vector<std::string> other = {"--sheet", "x"};
    EXPECT_EQ(options.TakeOption(other, &error), 0);
    const std::vector<std::string> missing = {"--form"};
    EXPECT_EQ(options.TakeOption(missing, &error), -1);
    EXPECT_EQ(error, "--form needs a value");
    const std::vector<std::string> absent = {"--form", (dir / "none.txt").string()};
    EXPECT_EQ(options.TakeOption(absent, &error), -1);
    std::ofstream(dir / "bad.txt") << "rows 5 200 40 14\ncolumns 400\nfill 9 1\n";
    const std::vector<std::string> bad = {"--form", (dir / "bad.txt").string()};
    EXPECT_EQ(options.TakeOption(bad, &error), -1);
    // For a form file, the message starts with the file path instead of "form".
    EXPECT_EQ(error, (dir / "bad.txt").string() + ": mark in row 9, the grid has 5");
    std::ofstream(dir / "wide.txt")
        << "rows 5 200 40 14\ncolumns 400\nbarcode 800 40 3 60 ABCDEFGHIJKLMNOP\n";
    const std::vector<std::string> wide = {"--form", (dir / "wide.txt").string()};
    EXPECT_EQ(options.TakeOption(wide, &error), -1);
    // A render refusal, here the too-long barcode, is reported after the file name and "barcode:
    // ".
    EXPECT_NE(error.find("wide.txt: barcode: "), std::string::npos) << error;
    // Refused forms leave the last good one in place.
    EXPECT_EQ(ReadText(dir / "expected.txt"), "01: ..\n02: .X\n03: ..\n04: ..\n05: ..\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zerik::sim
