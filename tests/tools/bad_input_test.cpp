// Ordinary mistakes of a new user, one table per program: a directory, an
// empty or truncated file, a name whose output would replace the input, and
// output that cannot be created or written. Each gives one clear message,
// exits with status 0 and leaves every file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recognition/testkit/test_sheet.h"
#include "sheet_files.h"
#include "short_pages.h"
#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

namespace fs = std::filesystem;
using recognition::testkit::SheetLayout;
using recognition::testkit::TestSheet;

// ResultRecords repeats this many bytes per record, so its files are always a whole number of
// records long; for example, 4 records give 3840 bytes.
constexpr std::size_t kResultRecord = 960;

// One bad-input scenario. RunCase calls arrange before taking its snapshot, so whatever arrange
// plants is part of the state that must survive the run.
struct BadInputCase {
    const char* name;
    // Builds the faulty situation in a fresh ScratchDir; it may write, remove or replace files and
    // links.
    std::function<void(const ScratchDir&)> arrange;
    std::vector<std::string> args;
    // Compared against LastLine, so earlier lines of output are unchecked; it must include the
    // trailing line break.
    std::string message;  // the last line printed
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const BadInputCase& tc, std::ostream* os) {
    *os << tc.name;
}

// The contents of the regular files in the directory and below it.
std::map<std::string, std::vector<std::uint8_t>> RegularFiles(const ScratchDir& dir) {
    // Keys are paths relative to the directory, so two maps are equal only when the same names
    // hold the same bytes, whatever order the walk visits them in.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
        // Symlinks are left out, so the planted links to /dev/full or to the input page are
        // neither followed nor read; a planted directory adds no entry.
        if (!entry.is_symlink() && entry.is_regular_file()) {
            const std::string name = fs::relative(entry.path(), dir.Path()).string();
            files[name] = dir.Read(name);
        }
    }
    return files;
}

// The last line of a listing, with its line break.
std::string LastLine(const std::string& output) {
    // The backward search starts at size-2 to skip the final line break. For "a\nb\n", it finds
    // the break at index 1 and returns "b\n". For a one-line "x\n", rfind gives npos and the whole
    // output is returned.
    const std::size_t end = output.size() > 1 ? output.rfind('\n', output.size() - 2) : 0;
    return end == std::string::npos ? output : output.substr(end + 1);
}

// The snapshot is taken after arrange and before the run, so only the tool's own effects are
// compared. Exit status 0 is expected even for these errors, and the last check fails on any
// regular file that was created, removed or altered.
void RunCase(const char* tool, const BadInputCase& tc) {
    ScratchDir dir;
    tc.arrange(dir);
    const auto before = RegularFiles(dir);
    const ToolResult result = RunTool(tool, tc.args, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(LastLine(result.output), tc.message) << result.output;
    EXPECT_EQ(RegularFiles(dir), before) << "a file was written or changed";
}

// The name must not already exist, so the cases that first wrote that file remove it before
// calling this.
void Directory(const ScratchDir& dir, const std::string& name) {
    fs::create_directory(dir / name);
}

// /dev/full on Linux can be opened, but every write to it fails for lack of space, so an output
// linked here can be created but not written.
void FullDisk(const ScratchDir& dir, const std::string& name) {
    fs::create_symlink("/dev/full", dir / name);
}

// For example, 40 records of kResultRecord bytes, all 0x11, give 38400 bytes.
std::vector<std::uint8_t> ResultRecords(std::size_t count) {
    return std::vector<std::uint8_t>(count * kResultRecord, 0x11);
}

// A whole page built by the shared helpers from a sheet with the default layout.
std::vector<std::uint8_t> MarkedPage() {
    return MarkPage(MarkedSheet(SheetLayout{}));
}

class SheetsimBadInput : public ::testing::TestWithParam<BadInputCase> {};
TEST_P(SheetsimBadInput, OneMessageAndNoFileTouched) {
    RunCase(SHEETSIM_PATH, GetParam());
}

// Built once on the first call and then reused by every sheetsim case, so the sheet is not
// rendered again for each row.
const TestSheet& Sheet() {
    static const TestSheet sheet{SheetLayout{}};
    return sheet;
}

// Each row is named by its name field, so names must be valid gtest names: letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Tools, SheetsimBadInput,
    ::testing::Values(BadInputCase{"PageIsADirectory",
                                   [](const ScratchDir& d) {
                                       // WriteSheetFiles lays down the full set of input files;
                                       // the page is then removed so that a directory can take its
                                       // name.
                                       WriteSheetFiles(d, Sheet());
                                       fs::remove(d / "01.prt");
                                       Directory(d, "01.prt");
                                   },
                                   {"01.prt"},
                                   "01.prt is a directory!\n"},
                      BadInputCase{"EmptyPage",
                                   [](const ScratchDir& d) {
                                       WriteSheetFiles(d, Sheet());
                                       // The page exists but has zero length, and all other files
                                       // are present, so emptiness is the only fault.
                                       d.Write("01.prt", {});
                                   },
                                   {"01.prt"},
                                   "01.prt is empty!\n"},
                      BadInputCase{"PageShorterThanALine",
                                   [](const ScratchDir& d) {
                                       WriteSheetFiles(d, Sheet());
                                       // 1727 bytes is one short of the 1728-byte line the message
                                       // names, so the file holds no whole line.
                                       d.Write("01.prt", std::vector<std::uint8_t>(1727, 0x80));
                                   },
                                   {"01.prt"},
                                   "01.prt holds no whole line of 1728 bytes!\n"},
                      BadInputCase{
                          "ResultNameIsTheInputByAnotherSpelling",
                          [](const ScratchDir& d) { WriteSheetFiles(d, Sheet(), "j1.prt"); },
                          {"./j1.prt"},
                          "./j1.prt would overwrite the input!\n"},
                      BadInputCase{"ResultIsALinkToTheInput",
                                   [](const ScratchDir& d) {
                                       // The page stays a regular file and j1.prt is a link to it,
                                       // so writing the result through the link would change
                                       // 01.prt, which the snapshot watches.
                                       WriteSheetFiles(d, Sheet());
                                       fs::create_symlink("01.prt", d / "j1.prt");
                                   },
                                   {"01.prt"},
                                   "j1.prt would overwrite the input!\n"},
                      BadInputCase{"ResultCannotBeCreated",
                                   [](const ScratchDir& d) {
                                       WriteSheetFiles(d, Sheet());
                                       // A directory already holds the result name j1.prt, so the
                                       // tool cannot open it as a file.
                                       Directory(d, "j1.prt");
                                   },
                                   {"01.prt"},
                                   "j1.prt cannot be created!\n"},
                      BadInputCase{"ResultCannotBeWritten",
                                   [](const ScratchDir& d) {
                                       WriteSheetFiles(d, Sheet());
                                       // The result name links to /dev/full, so opening it
                                       // succeeds and writing fails.
                                       FullDisk(d, "j1.prt");
                                   },
                                   {"01.prt"},
                                   "j1.prt cannot be written!\n"},
                      BadInputCase{"ParametersAreADirectory",
                                   [](const ScratchDir& d) {
                                       WriteSheetFiles(d, Sheet());
                                       // The parameter file is replaced by a directory, and the
                                       // expected message, with its leading tab, reports it as not
                                       // found rather than as a directory.
                                       fs::remove(d / "c5502.par");
                                       Directory(d, "c5502.par");
                                   },
                                   {"01.prt"},
                                   "\tc5502.par not found!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// prtview takes an input name and a mode number; the cases show mode 1 writing a picture named
// after the input with .bmp, and mode 2 also writing the column table 1.41.
class PrtviewBadInput : public ::testing::TestWithParam<BadInputCase> {};
TEST_P(PrtviewBadInput, OneMessageAndNoFileTouched) {
    RunCase(PRTVIEW_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PrtviewBadInput,
    ::testing::Values(BadInputCase{"InputIsADirectory",
                                   [](const ScratchDir& d) { Directory(d, "j1.prt"); },
                                   {"j1.prt", "3"},
                                   "j1.prt is a directory!\n"},
                      BadInputCase{"EmptyInput",
                                   [](const ScratchDir& d) { d.Write("j1.prt", {}); },
                                   {"j1.prt", "1"},
                                   "j1.prt is empty!\n"},
                      BadInputCase{
                          "PictureOfThePicture",
                          [](const ScratchDir& d) { d.Write("page.bmp", ResultRecords(4)); },
                          {"page.bmp", "1"},
                          "page.bmp would overwrite the input!\n"},
                      BadInputCase{"ChartOfTheChart",
                                   [](const ScratchDir& d) { d.Write("j1.bmp", ResultRecords(4)); },
                                   {"j1.bmp", "2"},
                                   "j1.bmp would overwrite the input!\n"},
                      BadInputCase{"ColumnTableOfTheColumnTable",
                                   [](const ScratchDir& d) { d.Write("1.41", ResultRecords(4)); },
                                   {"1.41", "2"},
                                   "1.41 would overwrite the input!\n"},
                      BadInputCase{"PictureCannotBeWritten",
                                   [](const ScratchDir& d) {
                                       // The input is non-empty and made of whole records, so the
                                       // planted fault is the write of j1.bmp.
                                       d.Write("j1.prt", ResultRecords(40));
                                       FullDisk(d, "j1.bmp");
                                   },
                                   {"j1.prt", "1"},
                                   "j1.bmp cannot be written!\n"},
                      BadInputCase{"ColumnTableCannotBeWritten",
                                   [](const ScratchDir& d) {
                                       // Mode 2 also produces j1.bmp, as the mapgen chain shows;
                                       // because the snapshot has no j1.bmp, none may be left
                                       // behind when 1.41 fails.
                                       d.Write("j1.prt", ResultRecords(40));
                                       FullDisk(d, "1.41");
                                   },
                                   {"j1.prt", "2"},
                                   "1.41 cannot be written!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// For marksim, the expected messages show a line length of 948 bytes.
class MarksimBadInput : public ::testing::TestWithParam<BadInputCase> {};
TEST_P(MarksimBadInput, OneMessageAndNoFileTouched) {
    RunCase(MARKSIM_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MarksimBadInput,
    ::testing::Values(BadInputCase{"PageIsADirectory",
                                   [](const ScratchDir& d) { Directory(d, "001.prt"); },
                                   {"001.prt"},
                                   "001.prt is a directory!\n"},
                      BadInputCase{"EmptyPage",
                                   [](const ScratchDir& d) { d.Write("001.prt", {}); },
                                   {"001.prt"},
                                   "001.prt is empty!\n"},
                      BadInputCase{"PageShorterThanALine",
                                   [](const ScratchDir& d) {
                                       // 947 bytes is one short of a 948-byte line.
                                       d.Write("001.prt", std::vector<std::uint8_t>(947, 0x01));
                                   },
                                   {"001.prt"},
                                   "001.prt holds no whole line of 948 bytes!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

class BarsimBadInput : public ::testing::TestWithParam<BadInputCase> {};
TEST_P(BarsimBadInput, OneMessageAndNoFileTouched) {
    RunCase(BARSIM_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, BarsimBadInput,
    ::testing::Values(BadInputCase{"PageIsADirectory",
                                   [](const ScratchDir& d) { Directory(d, "002.prt"); },
                                   {"002.prt"},
                                   "002.prt is a directory!\n"},
                      BadInputCase{"EmptyPage",
                                   [](const ScratchDir& d) { d.Write("002.prt", {}); },
                                   {"002.prt"},
                                   "002.prt is empty!\n"},
                      BadInputCase{"PageCutBeforeItsBarLine",
                                   [](const ScratchDir& d) {
                                       // The page is cut to half its length plus 7 bytes; a
                                       // 1000-byte page would keep 507. What remains holds no
                                       // bar-sample line, so barsim gives its no-bar-data message
                                       // rather than a length complaint.
                                       std::vector<std::uint8_t> page = MarkedPage();
                                       page.resize(page.size() / 2 + 7);
                                       d.Write("002.prt", page);
                                   },
                                   {"002.prt"},
                                   "no bar data!!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// mapgen runs with no arguments; these cases show it reading 1.41 and writing 001.map in the
// scratch directory.
class MapgenBadInput : public ::testing::TestWithParam<BadInputCase> {};
TEST_P(MapgenBadInput, OneMessageAndNoFileTouched) {
    RunCase(MAPGEN_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MapgenBadInput,
    ::testing::Values(BadInputCase{"ColumnTableIsADirectory",
                                   [](const ScratchDir& d) { Directory(d, "1.41"); },
                                   {},
                                   "1.41 is a directory!\n"},
                      BadInputCase{"EmptyColumnTable",
                                   [](const ScratchDir& d) { d.Write("1.41", {}); },
                                   {},
                                   "1.41 is empty!\n"},
                      BadInputCase{"MapCannotBeWritten",
                                   [](const ScratchDir& d) {
                                       // 4100 zero bytes are 100 rows of 41, a readable table, so
                                       // the run reaches the map. The map name links to /dev/full,
                                       // and for this tool the expected message is the "cannot be
                                       // created" one.
                                       d.Write("1.41", std::vector<std::uint8_t>(41 * 100, 0));
                                       FullDisk(d, "001.map");
                                   },
                                   {},
                                   "001.map cannot be created!\n"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zerik::tools::testing
