// The reader's outputs: CSV rows as RFC 4180 asks, JSON lines, the output folder, and the
// overlay picture with its boxes where the marks were read.
#include "zerik/reader/outputs.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "recognition/raw_page.h"
#include "zerik_sim/answer_sheet.h"

namespace zerik::reader {
namespace {

// Parses a form of four rows and three mark columns, then appends `extra` so a caller can add key
// lines. A parse failure is only recorded by EXPECT_TRUE, and the form is returned anyway, so
// later checks still run and fail on their own.
forms::Form SmallForm(const std::string& extra) {
    forms::Form form;
    forms::FormError error;
    EXPECT_TRUE(
        forms::ParseForm("rows 4 250 40 14\ncolumns 300 350 400\nquestions 1 2 1 3 3\n" + extra,
                         "small", &form, &error))
        << error.Message();
    return form;
}

// Gives each mark a grade inside its class band: 14 for filled, 6 for half-filled and 0 for none.
// These are the grades the JSON test expects, for example [14,0,6] for filled, none, uncertain.
// The third member of each choice is left default-constructed.
QuestionResult Question(int number, std::vector<MarkClass> marks) {
    QuestionResult q;
    q.number = number;
    for (MarkClass mark : marks) {
        q.choices.push_back({mark == MarkClass::Filled      ? 14
                             : mark == MarkClass::Uncertain ? 6
                                                            : 0,
                             mark,
                             {}});
    }
    return q;
}

// One hand-made sheet that carries each question flag: uncertain on Q1, blank on Q2 and multiple
// on Q3. It also carries the Skew sheet flag. Its file name holds a comma and quotes so that CSV
// and JSON must both quote and escape it. Settle is called after every flag is set; the tests then
// expect the status "review".
SheetResult ReadOne() {
    SheetResult r;
    r.sheet = 2;
    r.file = "pages/a,\"b\".prt";
    r.id = "ZK-7";
    r.barcode = "ZK-7";
    r.barcode_result = 0;
    r.questions.push_back(Question(1, {MarkClass::Filled, MarkClass::None, MarkClass::Uncertain}));
    r.questions.push_back(Question(2, {MarkClass::None, MarkClass::None, MarkClass::None}));
    r.questions.back().blank = true;
    r.questions.push_back(Question(3, {MarkClass::Filled, MarkClass::Filled, MarkClass::None}));
    r.questions.back().multiple = true;
    r.questions[0].uncertain = true;
    r.questions[0].points = 0;
    r.questions[2].points = 0;
    r.score = 0;
    r.flags = {SheetFlag::Skew};
    r.Settle();
    return r;
}

// The score column is present only when the form has a key line. In the row, a filled choice is an
// upper-case letter and a half-filled one is lower case ("Ac"). A blank question gives an empty
// field. The flag list names sheet flags first, then question flags with their question numbers,
// joined by ';'.
TEST(Csv, HeaderAndRows) {
    const forms::Form plain = SmallForm("");
    const forms::Form keyed = SmallForm("key 1 A\nkey 3 B\n");
    EXPECT_EQ(CsvHeader(plain), "sheet,file,id,status,flags,q1,q2,q3");
    EXPECT_EQ(CsvHeader(keyed), "sheet,file,id,status,flags,q1,q2,q3,score");
    const SheetResult r = ReadOne();
    EXPECT_EQ(
        CsvRow(keyed, r),
        "2,\"pages/a,\"\"b\"\".prt\",ZK-7,review,skew;uncertain:1;blank:2;multiple:3,Ac,,AB,0");
    EXPECT_EQ(CsvRow(plain, r),
              "2,\"pages/a,\"\"b\"\".prt\",ZK-7,review,skew;uncertain:1;blank:2;multiple:3,Ac,,AB");

    // A sheet with no questions read still gives one field per question column and an empty score
    // field. The embedded newline forces the file field into quotes.
    SheetResult unreadable;
    unreadable.sheet = 9;
    unreadable.file = "line\nbreak.prt";
    unreadable.flags = {SheetFlag::EmptyFile};
    unreadable.Settle();
    EXPECT_EQ(CsvRow(keyed, unreadable), "9,\"line\nbreak.prt\",,unreadable,empty-file,,,,");
}

TEST(Json, OneObjectWithEveryFlagAndGrade) {
    SheetResult r = ReadOne();
    r.reason = "tab\there \"quoted\" back\\slash";
    EXPECT_EQ(
        JsonLine(r),
        "{\"sheet\":2,\"file\":\"pages/a,\\\"b\\\".prt\",\"id\":\"ZK-7\",\"status\":\"review\","
        "\"flags\":[\"skew\"],\"reason\":\"tab\\u0009here \\\"quoted\\\" back\\\\slash\","
        "\"barcode\":\"ZK-7\",\"barcode_result\":0,\"skew_degrees\":0.00,\"page_lines\":0,"
        "\"paper_start\":0,\"rows_found\":0,\"questions\":["
        "{\"q\":1,\"answer\":\"Ac\",\"grades\":[14,0,6],"
        "\"marks\":[\"filled\",\"none\",\"uncertain\"],\"flags\":[\"uncertain\"],\"points\":0},"
        "{\"q\":2,\"answer\":\"\",\"grades\":[0,0,0],\"marks\":[\"none\",\"none\",\"none\"],"
        "\"flags\":[\"blank\"]},"
        "{\"q\":3,\"answer\":\"AB\",\"grades\":[14,14,0],"
        "\"marks\":[\"filled\",\"filled\",\"none\"],\"flags\":[\"multiple\"],\"points\":0}],"
        "\"score\":0}");
}

// Read in binary so that the CSV's \r\n line ends reach the comparison unchanged.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each process gets its own folder under the test temp dir. It is removed before and after each
// test, so files left by an earlier run cannot satisfy a check.
class OutputFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("reader_outputs_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// The CSV ends every line with \r\n and the JSON lines file with \n. The overlay bytes are stored
// as given, under a name built from the sheet number, so sheet 2 becomes overlays/0002.png.
// summary.txt appears only after Finish.
TEST_F(OutputFolderTest, AppendsEachSheetAsItIsWritten) {
    const forms::Form form = SmallForm("key 1 A\n");
    std::string error;
    auto sink = OpenOutputFolder(dir_ / "out", form, &error);
    ASSERT_NE(sink, nullptr) << error;
    const SheetResult r = ReadOne();
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
    ASSERT_TRUE(sink->Write(r, png, &error)) << error;
    // On disk before the batch ends: a crash loses at most the sheet in flight.
    EXPECT_EQ(ReadText(dir_ / "out/results.csv"),
              CsvHeader(form) + "\r\n" + CsvRow(form, r) + "\r\n");
    EXPECT_EQ(ReadText(dir_ / "out/results.jsonl"), JsonLine(r) + "\n");
    EXPECT_EQ(ReadText(dir_ / "out" / OverlayName(2)), std::string("\x89PNG"));
    EXPECT_EQ(OverlayName(2), std::filesystem::path("overlays/0002.png"));
    Summary summary;
    summary.sheets = 1;
    summary.review = 1;
    ASSERT_TRUE(sink->Finish(summary, &error)) << error;
    EXPECT_EQ(ReadText(dir_ / "out/summary.txt"), FormatSummary(summary));
}

// A plain file is put where the folder should go, so creating the folder must fail. The error text
// must name that path.
TEST_F(OutputFolderTest, RefusesAFolderItCannotCreate) {
    std::ofstream(dir_.string() + "-file") << "x";
    std::string error;
    EXPECT_EQ(OpenOutputFolder(dir_.string() + "-file", SmallForm(""), &error), nullptr);
    EXPECT_NE(error.find(dir_.string() + "-file"), std::string::npos) << error;
    std::filesystem::remove(dir_.string() + "-file");
}

// The overlay decoded again: a green frame around a filled mark, an orange one around a
// half-filled mark, nothing around a blank box.
TEST(Overlay, BoxesTheMarksInTheirClassColours) {
    // Question 1 sits in row 3 with three choices. Choice 1 is filled, choice 2 half-filled and
    // choice 3 left blank, so the expected cell is "Ab".
    forms::Form form;
    forms::FormError form_error;
    ASSERT_TRUE(forms::ParseForm(
        "paper 1654 1200\nrows 10 200 40 14\ncolumns 400 800 1200\nshade 236 10 0\n"
        "barcode 900 40 3 60 ID-1\nquestion 1 3 1 3\nfill 3 1\nhalf 3 2\n",
        "overlay", &form, &form_error))
        << form_error.Message();
    sim::RenderedSheet sheet;
    std::string error;
    ASSERT_TRUE(sim::RenderAnswerSheet(form, &sheet, &error)) << error;
    ReadSetup setup{form, sheet.parameters, {}};
    // The same shading table that Draw in the reader tests installs.
    setup.shading.entries.fill(recognition::ShadingEntry(0, 16));
    const SheetResult result = ReadSheet(setup, sheet.page, 1, "o.prt");
    ASSERT_EQ(result.questions.size(), 1u) << result.reason;
    ASSERT_EQ(result.questions[0].Cell(), "Ab");

    // The PNG is decoded back with libpng's simplified API, so the test checks pixels and not the
    // encoder's bytes.
    const std::vector<std::uint8_t> png = OverlayPng(form, result, sheet.page);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(image.width, 1712u);
    // The overlay has one picture line per page line.
    EXPECT_EQ(static_cast<int>(image.height), sheet.lines);
    // With row stride 0, libpng packs the rows with no padding. Pixel (x, y) therefore starts at
    // (y * width + x) * 3.
    auto pixel = [&](int x, int y) {
        const std::size_t at =
            (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3;
        return std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]};
    };
    // The left edge of each box's frame, on the line of the mark's centre.
    auto frame_left = [&](int choice) {
        const ChoiceResult& c = result.questions[0].choices[static_cast<std::size_t>(choice)];
        // The sample point sits left of the mark centre by 16 plus half of box_width + 8, on the
        // centre's line. These checks only hold while the overlay frame is drawn at that offset.
        return pixel(c.at.x - 16 - (form.box_width + 8) / 2, c.at.line);
    };
    // Green for the filled mark, orange for the half-filled one.
    EXPECT_EQ(frame_left(0), (std::array<int, 3>{40, 200, 60}));
    EXPECT_EQ(frame_left(1), (std::array<int, 3>{255, 140, 0}));
    const std::array<int, 3> blank = frame_left(2);
    // Equal channels mean a grey pixel, that is paper with no coloured frame on it.
    EXPECT_EQ(blank[0], blank[1]);  // grey paper, no frame
    EXPECT_EQ(blank[1], blank[2]);
    // The identity is written in yellow in the top left corner.
    int yellow = 0;
    // Counts the exact-yellow pixels in the 300 by 30 corner. More than 100 of them shows the text
    // was drawn, without depending on the font.
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 300; ++x) yellow += pixel(x, y) == std::array<int, 3>{255, 230, 40};
    }
    EXPECT_GT(yellow, 100);

    // An empty page gives no PNG at all, not an empty picture.
    EXPECT_TRUE(OverlayPng(form, result, {}).empty());

    // A painter kept from sheet to sheet draws each as a fresh one would, whether the page
    // before was longer or shorter.
    const std::span<const std::uint8_t> whole(sheet.page);
    // Half the page, rounded down to whole raw lines. Only complete lines go to the painter.
    const auto half =
        whole.first(whole.size() / 2 / recognition::kRawLineBytes * recognition::kRawLineBytes);
    OverlayPainter painter;
    // The order whole, half, whole checks both ways. Leftovers from a longer page must not show in
    // a shorter one, and a page that grows again must draw in full.
    EXPECT_EQ(painter.Png(form, result, whole), png);
    EXPECT_EQ(painter.Png(form, result, half), OverlayPng(form, result, half));
    EXPECT_EQ(painter.Png(form, result, whole), png);
}

}  // namespace
}  // namespace zerik::reader
