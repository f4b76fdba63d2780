// The reader on sheets the simulated scanner draws: every class of mark, the question
// flags and each sheet flag, against what the form says was drawn.
#include "zerik/reader/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer_sheet.h"

namespace zerik::reader {
namespace {

struct DrawnSheet {
    ReadSetup setup;
    std::vector<std::uint8_t> page;
};

DrawnSheet Draw(std::string_view form_text) {
    DrawnSheet drawn;
    forms::FormError error;
    EXPECT_TRUE(forms::ParseForm(form_text, "test form", &drawn.setup.form, &error))
        << error.Message();
    sim::RenderedSheet sheet;
    std::string render_error;
    EXPECT_TRUE(sim::RenderAnswerSheet(drawn.setup.form, &sheet, &render_error)) << render_error;
    drawn.setup.parameters = sheet.parameters;
    drawn.setup.shading.entries.fill(recognition::shading_entry(0, 16));
    drawn.page = std::move(sheet.page);
    return drawn;
}

TEST(Reader, DefaultSheetReadsAsDrawn) {
    const DrawnSheet drawn = Draw(forms::DefaultFormText());
    const SheetResult result = ReadSheet(drawn.setup, drawn.page, 1, "default.prt");
    EXPECT_EQ(result.reason, "");
    ASSERT_EQ(result.rows.size(), 26u);
    const std::vector<std::string> expected = forms::ExpectedRows(drawn.setup.form);
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        std::string read;
        for (const ChoiceResult& c : result.rows[r].columns) {
            read += c.mark == MarkClass::Filled ? 'X' : c.mark == MarkClass::Uncertain ? 'h' : '.';
        }
        EXPECT_EQ(read, expected[r]) << "row " << r + 1;
    }
    EXPECT_EQ(result.id, "ZK2026-0042");
    ASSERT_EQ(result.questions.size(), 100u);
    EXPECT_EQ(result.questions[0].Cell(), "C");
    EXPECT_EQ(result.questions[28].Cell(), "a");
    EXPECT_TRUE(result.questions[28].uncertain);
    EXPECT_TRUE(result.questions[83].blank);
    EXPECT_EQ(result.status, SheetStatus::Review);
    EXPECT_NEAR(result.skew_degrees, 0.3, 0.1);
}

}  // namespace
}  // namespace zerik::reader
