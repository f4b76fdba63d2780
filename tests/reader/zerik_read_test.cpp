// zerik_read end to end: a folder of pages with a truncated page, an empty file and a page
// of another width among good ones; every sheet gets its row and its reason, the rest is
// read; usage and I/O errors give their status and say why.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zerik/forms/form.h"
#include "zerik_sim/answer_sheet.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary so the CRLF row ends of results.csv reach Lines unchanged; a file that cannot be
// opened gives an empty string, not an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on the whole separator string, so "\r\n" is one break; a trailing separator adds no empty
// last line, because the loop stops once at reaches the end: "a\r\nb\r\n" gives {"a", "b"}, and
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = text.find(end, at);
        if (next == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, next - at));
        at = next + end.size();
    }
    return lines;
}

// Truncates on open so a test can rewrite a page; an empty vector leaves a zero-byte file, which
// is the empty-file case.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A job folder with the files of a drawn sheet (c5502.par, red.tbl, form.txt) and a key.
class ZerikRead : public ::testing::Test {
  protected:
    static constexpr const char* kForm = R"(paper 1654 1300
place 40 30 50
rows 8 250 40 14
timing 60 36
columns 300 350 400 450 600 650
calibration
barcode 900 60 3 60 ZK-11
questions 1 2 1 7 4
answers 2 1 ABC.DaA
)";

    // The process id in the folder name keeps concurrent test processes apart, and remove_all
    // first clears what an earlier aborted run left. The form must parse before the sheet is
    // rendered, and the sheet must be rendered before the demo files are written; page_ keeps the
    // rendered page for the tests to copy into pages/.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("zerik_read_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "pages");
        zerik::forms::Form form;
        zerik::forms::FormError form_error;
        ASSERT_TRUE(zerik::forms::ParseForm(kForm, "form", &form, &form_error));
        zerik::sim::RenderedSheet sheet;
        std::string error;
        ASSERT_TRUE(zerik::sim::RenderAnswerSheet(form, &sheet, &error)) << error;
        ASSERT_TRUE(zerik::sim::WriteDemoFiles(form, kForm, sheet, dir_.string(), &error)) << error;
        page_ = sheet.page;
        std::ofstream(dir_ / "key.txt") << "keys 1 ABCDDAB\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs zerik_read in the job folder; the exit status, stdout and stderr.
    int Run(const std::string& args) {
        // The command changes into the job folder first, so relative arguments such as pages,
        // form.txt and out resolve there, and stdout.txt and stderr.txt land in the same folder;
        // ZERIK_READ_PATH must expand to a string literal to join the adjacent literals.
        const std::string command = "cd '" + dir_.string() + "' && " ZERIK_READ_PATH " " + args +
                                    " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        out_ = ReadText(dir_ / "stdout.txt");
        err_ = ReadText(dir_ / "stderr.txt");
        // An end by signal maps to -1, which no expected exit code matches.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    std::vector<std::uint8_t> page_;
    std::string out_;
    std::string err_;
};

// Five pages become sheets 1 to 5 in name order; notes.txt gets no row.
TEST_F(ZerikRead, ReportsEachBadPageWithItsReasonAndReadsTheRest) {
    WriteBytes(dir_ / "pages/01.prt", page_);
    // Half the page plus 1000 bytes, so the page stops partway through and is reported as
    // truncated.
    std::vector<std::uint8_t> truncated(page_.begin(), page_.begin() + page_.size() / 2 + 1000);
    WriteBytes(dir_ / "pages/02.prt", truncated);
    WriteBytes(dir_ / "pages/03.prt", {});
    std::vector<std::uint8_t> narrow = page_;
    // Bytes 2 and 3 of every 1728-byte line become 0x60 and 0x03, which read little-endian give
    // 864, half the width the reader takes.
    for (std::size_t at = 0; at < narrow.size(); at += 1728) narrow[at + 2] = 0x60;  // 864
    for (std::size_t at = 0; at < narrow.size(); at += 1728) narrow[at + 3] = 0x03;
    WriteBytes(dir_ / "pages/04.prt", narrow);
    // Its barcode repeats ZK-11 from sheet 1, so only this later sheet gets duplicate-id.
    WriteBytes(dir_ / "pages/05.prt", page_);  // the same candidate again
    std::ofstream(dir_ / "pages/notes.txt") << "not a page";

    // Two jobs run, yet the rows below must still come out in sheet order.
    ASSERT_EQ(Run("--form form.txt --key key.txt --out out --jobs 2 pages"), 0) << err_;
    const std::vector<std::string> rows = Lines(ReadText(dir_ / "out/results.csv"), "\r\n");
    // Against the key ABCDDAB the score of 4 comes from q1, q2, q3 and q5; the blank q4, the
    // lowercase a of q6 and q7's A against B score nothing. Unreadable rows leave every answer and
    // the score empty.
    const std::vector<std::string> expected = {
        "sheet,file,id,status,flags,q1,q2,q3,q4,q5,q6,q7,score",
        "1,pages/01.prt,ZK-11,review,blank:4;uncertain:6,A,B,C,,D,a,A,4",
        "2,pages/02.prt,,unreadable,truncated,,,,,,,,",
        "3,pages/03.prt,,unreadable,empty-file,,,,,,,,",
        "4,pages/04.prt,,unreadable,line-width,,,,,,,,",
        "5,pages/05.prt,ZK-11,review,duplicate-id;blank:4;uncertain:6,A,B,C,,D,a,A,4",
    };
    EXPECT_EQ(rows, expected);

    // One JSON object per sheet, so index 1 is sheet 2, the truncated page.
    const std::vector<std::string> objects = Lines(ReadText(dir_ / "out/results.jsonl"), "\n");
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_NE(objects[1].find("\"reason\":\"the page ends after"), std::string::npos) << objects[1];
    EXPECT_NE(objects[2].find("\"reason\":\"the file is empty\""), std::string::npos);
    EXPECT_NE(objects[3].find("\"reason\":\"lines of 864 bytes, the reader takes 1728\""),
              std::string::npos);
    // Overlays are named by sheet number padded to four digits and exist only for readable sheets,
    // each starting with the PNG signature.
    for (const char* name : {"0001.png", "0002.png", "0005.png"}) {
        EXPECT_EQ(ReadText(dir_ / "out/overlays" / name).substr(0, 4), "\x89PNG") << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out/overlays/0003.png"));
    EXPECT_FALSE(fs::exists(dir_ / "out/overlays/0004.png"));
    const std::string summary = ReadText(dir_ / "out/summary.txt");
    // ok is 0 because both readable sheets carry flags; the score line counts two sheets at 4
    // points.
    EXPECT_EQ(summary,
              "sheets       5\nok           0\nflagged      2\nunreadable   3\n"
              "duplicate id 1\nscores (points: sheets)\n  4: 2\n");
    EXPECT_EQ(out_, summary);
    EXPECT_EQ(err_, "");  // no progress line when stderr is not a terminal
}

// Six identical pages read once with one job and no overlays and once with the default job count;
// the CSV and JSONL must match byte for byte.
TEST_F(ZerikRead, OneCoreAndAllCoresWriteTheSameResults) {
    for (int i = 1; i <= 6; ++i)
        WriteBytes(dir_ / "pages" / ("p" + std::to_string(i) + ".prt"), page_);
    ASSERT_EQ(Run("--form form.txt --out one --jobs 1 --no-overlays pages"), 0) << err_;
    ASSERT_EQ(Run("--form form.txt --out all pages"), 0) << err_;
    EXPECT_EQ(ReadText(dir_ / "one/results.csv"), ReadText(dir_ / "all/results.csv"));
    EXPECT_EQ(ReadText(dir_ / "one/results.jsonl"), ReadText(dir_ / "all/results.jsonl"));
    EXPECT_FALSE(fs::exists(dir_ / "one/overlays/0001.png"));
    EXPECT_TRUE(fs::exists(dir_ / "all/overlays/0006.png"));
}

// Usage errors exit with 2 and file or content errors with 1; only the start of stderr is
// compared, so the last case checks just the prefix before the system's own error text.
TEST_F(ZerikRead, UsageAndIoErrors) {
    WriteBytes(dir_ / "pages/01.prt", page_);
    // Its third line is the one reported, since that question does not fit a grid of one column.
    std::ofstream(dir_ / "bad_form.txt") << "rows 8 250 40 14\ncolumns 300\nquestion 1 2 1 5\n";
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"pages", 2, "zerik_read: --form is required\n"},
        {"--form form.txt", 2, "zerik_read: no pages given\n"},
        {"--form form.txt --bogus pages", 2, "zerik_read: unknown option --bogus\n"},
        {"--form form.txt --jobs 0 pages", 2, "zerik_read: --jobs takes a number from 1\n"},
        {"--form form.txt --out", 2, "zerik_read: --out needs a value\n"},
        {"--form form.txt missing.prt", 1, "zerik_read: missing.prt: no such file or folder\n"},
        {"--form bad_form.txt pages", 1,
         "zerik_read: bad_form.txt line 3: question 1 reaches outside the grid of 8 rows and 1 "
         "columns\n"},
        {"--form form.txt --key none.txt pages", 1, "zerik_read: none.txt: cannot read the file\n"},
        {"--form form.txt --job pages pages", 1,
         "zerik_read: pages/c5502.par: cannot read the file\n"},
        {"--form form.txt --out form.txt pages", 1, "zerik_read: form.txt/overlays: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args), c.status) << c.args;
        EXPECT_EQ(err_.substr(0, c.message.size()), c.message) << c.args;
    }
    // --help exits with 0 and prints the usage on stdout, not stderr.
    ASSERT_EQ(Run("--help"), 0);
    EXPECT_NE(out_.find("usage: zerik_read --form FORM"), std::string::npos);
}

}  // namespace
