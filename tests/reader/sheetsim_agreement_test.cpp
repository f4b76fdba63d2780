// The reader and the sheetsim program on the same pages: every row's mark codes (darkness
// and edge grades) and the barcode agree, on sheets straight, skewed both ways and noisy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zerik/reader/reader.h"
#include "zerik_sim/answer_sheet.h"

namespace {

namespace fs = std::filesystem;

// sheetsim's listing: "NN: " then a three-character field per mark column (blank or the
// code in hex), and "& RESULT X_Y: TEXT" for the barcode.
struct Listing {
    // Each row holds one code per mark column, and 0 where the field was blank.
    std::vector<std::vector<int>> rows;
    // Stays -1 when the listing has no "& " line.
    int barcode_result = -1;
    std::string barcode_text;
};

// A row line starts with a digit and has ": " at offset 2. Column c's field is the two characters
// at 4 + 3c, so column 2 is read from offsets 10 and 11. A blank or missing field counts as 0; any
// other field is parsed as hex. Lines of any other kind are skipped.
Listing ParseListing(const std::string& text, std::size_t columns) {
    Listing listing;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            line.compare(2, 2, ": ") == 0) {
            std::vector<int> codes;
            for (std::size_t c = 0; c < columns; ++c) {
                const std::size_t at = 4 + 3 * c;
                const std::string field = at < line.size() ? line.substr(at, 2) : "  ";
                codes.push_back(field == "  " ? 0 : std::stoi(field, nullptr, 16));
            }
            listing.rows.push_back(codes);
        } else if (line.rfind("& ", 0) == 0) {
            // stoi reads the leading number after "& " and stops at the first character that is
            // not part of it.
            listing.barcode_result = std::stoi(line.substr(2));
            const std::size_t colon = line.find(": ");
            listing.barcode_text = colon == std::string::npos ? "" : line.substr(colon + 2);
        }
    }
    return listing;
}

std::string FormText(const std::string& extra) {
    return std::string(zerik::forms::DefaultFormText()) + extra;
}

TEST(SheetsimAgreement, ReaderGradesEveryMarkAsSheetsimDoes) {
    // Each process gets its own folder, which is cleared before each case.
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("sheetsim_agreement_" + std::to_string(::getpid()));
    struct Case {
        const char* name;
        std::string form;
    };
    const Case cases[] = {
        {"built-in sheet", FormText("")},
        {"skewed right", FormText("skew 1.5\n")},
        {"skewed left", FormText("skew -1.2\nseed 11\n")},
        {"noisy paper", FormText("shade 226 15 4\nseed 5\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        zerik::forms::Form form;
        zerik::forms::FormError form_error;
        ASSERT_TRUE(zerik::forms::ParseForm(c.form, "form", &form, &form_error))
            << form_error.Message();
        zerik::sim::RenderedSheet sheet;
        std::string error;
        ASSERT_TRUE(zerik::sim::RenderAnswerSheet(form, &sheet, &error)) << error;
        ASSERT_TRUE(zerik::sim::WriteDemoFiles(form, c.form, sheet, dir.string(), &error)) << error;
        // The command below reads 01.prt, so the rendered raw page is copied to that name.
        fs::copy_file(dir / "sheet.raw", dir / "01.prt");
        // SHEETSIM_PATH is a string literal macro that is pasted into the command. Any nonzero
        // exit fails the case.
        const std::string command =
            "cd '" + dir.string() + "' && " SHEETSIM_PATH " 01.prt > listing.txt";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir / "listing.txt");
        std::stringstream text;
        text << in.rdbuf();
        const Listing listing = ParseListing(text.str(), form.columns.size());

        zerik::reader::ReadSetup setup;
        // The reader loads the form.txt that WriteDemoFiles wrote, so it reads the same files
        // sheetsim was given.
        ASSERT_TRUE(zerik::reader::LoadReadSetup(dir / "form.txt", {}, dir, &setup, &error))
            << error;
        const zerik::reader::SheetResult result =
            zerik::reader::ReadSheetFile(setup, dir / "01.prt", 1);
        ASSERT_EQ(result.rows.size(), listing.rows.size()) << text.str();
        ASSERT_EQ(listing.rows.size(), static_cast<std::size_t>(form.rows));
        for (std::size_t r = 0; r < listing.rows.size(); ++r) {
            std::vector<int> codes;
            for (const zerik::reader::ChoiceResult& column : result.rows[r].columns) {
                codes.push_back(column.grade);
            }
            std::vector<int> grades;
            // Only the low four bits of each code are compared with the reader's grade. For
            // example, 0x3C gives 12.
            for (int code : listing.rows[r]) grades.push_back(code & 0x0F);
            EXPECT_EQ(codes, grades) << "row " << r + 1;
        }
        EXPECT_EQ(result.barcode_result, listing.barcode_result);
        EXPECT_EQ(result.barcode, listing.barcode_text);
    }
    fs::remove_all(dir);
}

}  // namespace
