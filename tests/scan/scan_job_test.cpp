// Whole scans of the operator's program against the zerik_sim program: a stack read and
// checked against the simulator's truth, faults and an unplug in the middle, an empty
// hopper, a count, a stop, and refused job and output folders.
#include "scan_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim_program.h"

namespace zerik::scan {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::SimProgram;

// Reads the file in binary mode and drops a trailing CR so that CRLF and LF files give the same
// lines; a missing file gives no lines.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The rows of a CSV without quoted fields, by their first column.
std::map<std::string, std::string> RowsBySheet(const fs::path& path) {
    std::map<std::string, std::string> rows;
    const auto lines = Lines(path);
    // Row 0 is the header and is skipped; if two rows share a first field, the later one replaces
    // the earlier.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        rows[lines[i].substr(0, lines[i].find(','))] = lines[i];
    }
    return rows;
}

class ScanJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates a unique directory, so tests running
        // side by side get separate device folders and object namespaces.
        char pattern[] = "/tmp/zerik-scan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The directory's own name is used as the object namespace, so every test talks only to
        // the simulator it started.
        setenv("ZERIK_OBJECT_NAMESPACE", dir_.filename().c_str(), 1);
        setenv("ZERIK_DEVICE_DIR", dir_.c_str(), 1);
        setenv("ZERIK_LOG", (dir_ / "zerik_dll.log").c_str(), 1);
        options_.form = dir_ / "job" / "form.txt";
        options_.key = dir_ / "job" / "key.txt";
        options_.job = dir_ / "job";
        options_.out = dir_ / "out";
        options_.workers = 2;
    }
    void TearDown() override {
        sim_.reset();
        std::error_code ignored;
        // The simulator is stopped before the folder is removed; after a failure the folder is
        // kept with its logs and outputs.
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    // Starts zerik_sim with a stack of `sheets` and the extra options; waits for its socket.
    void StartSim(int sheets, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--dir",
                                         dir_.string(),
                                         "--write-demo-files",
                                         (dir_ / "job").string(),
                                         "--sorter-log",
                                         (dir_ / "sorter.log").string()};
        // A fixed stack seed makes the drawn sheets and truth.csv the same on every run.
        if (sheets > 0) {
            args.insert(args.end(), {"--stack", std::to_string(sheets), "--stack-seed", "3"});
        } else {
            args.push_back("--no-paper");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<SimProgram>(args, (dir_ / "zerik_sim.out").string());
        // Waits up to 60 seconds for the simulator's ZERIK-0 entry; on timeout the simulator's own
        // output is printed.
        ASSERT_TRUE(
            test::WaitFor([&] { return fs::exists(dir_ / "ZERIK-0"); }, std::chrono::seconds(60)))
            << ReadFile(dir_ / "zerik_sim.out");
    }

    ScanReport Scan() {
        const std::atomic<bool> stop{false};
        // The stop flag is never set and no per-sheet callback is given, so the scan runs until
        // the hopper, the count or a fault ends it.
        return RunScan(options_, stop, nullptr);
    }

    // The header row is not counted, so a missing results file gives -1.
    int ResultRows() { return static_cast<int>(Lines(options_.out / "results.csv").size()) - 1; }

    fs::path dir_;
    ScanOptions options_;
    std::unique_ptr<SimProgram> sim_;
};

// Every sheet of the stack reads as drawn; the sorter and imprinter follow the results.
TEST_F(ScanJobTest, StackReadsAsItsTruthAndIsSortedByStatus) {
    StartSim(6);
    const ScanReport report = Scan();
    ASSERT_EQ(report.outcome, ScanOutcome::Done) << report.message;
    EXPECT_NE(report.message.find("hopper is empty"), std::string::npos) << report.message;
    EXPECT_EQ(report.summary.sheets, 6);
    EXPECT_EQ(report.pages_saved, 6);
    EXPECT_EQ(report.pages_missing, 0);
    EXPECT_EQ(report.pages_too_late, 0);

    const auto truth = RowsBySheet(dir_ / "job" / "truth.csv");
    const auto read = RowsBySheet(options_.out / "results.csv");
    ASSERT_EQ(truth.size(), 6u);
    // Every row read, keyed by sheet number, must match the simulator's truth row for that sheet
    // exactly.
    EXPECT_EQ(read, truth);
    EXPECT_EQ(Lines(options_.out / "results.csv")[0], Lines(dir_ / "job" / "truth.csv")[0]);

    const std::string sorter = ReadFile(dir_ / "sorter.log");
    int reviews = 0;
    for (const auto& [sheet, row] : read) {
        std::istringstream fields(row);
        std::string field;
        std::vector<std::string> cells;
        while (std::getline(fields, field, ',')) cells.push_back(field);
        // The fourth field is the sheet status, and only "ok" sends a sheet to the accept bin.
        const std::string bin = cells[3] == "ok" ? "accept" : "review";
        reviews += bin == "review";
        EXPECT_NE(sorter.find("sheet " + sheet + " bin " + bin + "\n"), std::string::npos)
            << sheet << "\n"
            << sorter;
        char imprint[16];
        // Imprints and page file names use the sheet number zero-padded to four digits, so sheet 7
        // becomes 0007.
        std::snprintf(imprint, sizeof imprint, "%04d", std::stoi(sheet));
        EXPECT_NE(sorter.find("sheet " + sheet + " imprint " + imprint + "\n"), std::string::npos);
        EXPECT_TRUE(fs::exists(options_.out / "pages" / (std::string(imprint) + ".prt")));
        EXPECT_TRUE(fs::exists(options_.out / "overlays" / (std::string(imprint) + ".png")));
    }
    // With seed 3 the stack holds both kinds of sheet, so both bins must have been used.
    EXPECT_GT(reviews, 0);
    EXPECT_LT(reviews, 6);
    EXPECT_TRUE(fs::exists(options_.out / "summary.txt"));
    EXPECT_EQ(Lines(options_.out / "results.jsonl").size(), 6u);
}

struct MishapCase {
    const char* what;
    const char* words;  // in the message
};

class ScanMishapTest : public ScanJobTest, public ::testing::WithParamInterface<MishapCase> {};

// A fault or an unplug at sheet 4 ends the scan with the three sheets before it read and
// saved, a message naming what happened, and a non-zero status.
TEST_P(ScanMishapTest, EndsWithTheSheetsBeforeItReadAndSaved) {
    // The simulator fails at sheet 4 in the way this case names, so sheets 1 to 3 must still be
    // written.
    StartSim(5, {"--fault-at", "4", GetParam().what});
    const ScanReport report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::DeviceFault);
    EXPECT_NE(report.message.find(GetParam().words), std::string::npos) << report.message;
    EXPECT_NE(report.message.find("after sheet 3"), std::string::npos) << report.message;
    EXPECT_NE(report.message.find("3 sheets read and saved"), std::string::npos) << report.message;
    EXPECT_EQ(report.summary.sheets, 3);
    EXPECT_EQ(report.pages_saved, 3);
    EXPECT_EQ(ResultRows(), 3);
    EXPECT_TRUE(fs::exists(options_.out / "summary.txt"));
}

INSTANTIATE_TEST_SUITE_P(Mishaps, ScanMishapTest,
                         ::testing::Values(MishapCase{"long", "sheet too long (device fault 2)"},
                                           MishapCase{"thickness", "paper thickness"},
                                           MishapCase{"unplug", "unplugged"}),
                         [](const ::testing::TestParamInfo<MishapCase>& mishap) {
                             return std::string(mishap.param.what);
                         });

TEST_F(ScanJobTest, EmptyHopperAtTheStartSaysSo) {
    StartSim(0);
    options_.key.clear();  // the scanner's own sheet has no key
    const ScanReport report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::EmptyHopper);
    EXPECT_NE(report.message.find("the hopper is empty: no sheet was fed"), std::string::npos)
        << report.message;
    EXPECT_EQ(ResultRows(), 0);
}

// More sheets than one feed takes, and a count that ends the scan before the hopper does.
TEST_F(ScanJobTest, CountStopsTheScanAndLeavesTheRestInTheHopper) {
    StartSim(4);
    // The stack holds four sheets, but the count ends the scan after three, and the sorter log
    // shows only three bin decisions.
    options_.count = 3;
    const ScanReport report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::Done) << report.message;
    EXPECT_EQ(report.summary.sheets, 3);
    EXPECT_EQ(ResultRows(), 3);
    EXPECT_EQ(test::CountOf(ReadFile(dir_ / "sorter.log"), " bin "), 3);
}

TEST_F(ScanJobTest, StopFinishesTheSheetsInHandAndWritesTheSummary) {
    StartSim(6);
    std::atomic<bool> stop{false};
    // The callback asks for a stop after the first finished sheet; sheets already under way still
    // finish, so between 1 and 5 are read and each one is saved.
    const ScanReport report =
        RunScan(options_, stop,
                [&](const reader::SheetResult&, const reader::Summary&) { stop.store(true); });
    EXPECT_EQ(report.outcome, ScanOutcome::Interrupted) << report.message;
    EXPECT_GE(report.summary.sheets, 1);
    EXPECT_LT(report.summary.sheets, 6);
    EXPECT_EQ(ResultRows(), report.summary.sheets);
    EXPECT_EQ(report.pages_saved, report.summary.sheets);
    EXPECT_TRUE(fs::exists(options_.out / "summary.txt"));
}

// Refusals before the first sheet: a job folder without its files, results of an earlier
// batch in the output folder, no scanner.
TEST_F(ScanJobTest, RefusesWhatWouldFailOrOverwrite) {
    StartSim(2);
    // Without posi.asc the job folder is incomplete, and the scan must refuse before feeding any
    // sheet.
    fs::remove(dir_ / "job" / "posi.asc");
    ScanReport report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::FileError);
    EXPECT_NE(report.message.find("posi.asc not found"), std::string::npos) << report.message;

    fs::remove_all(options_.out);
    fs::create_directories(options_.out);
    // A results file left from an earlier batch must stop the scan and be left exactly as it was.
    std::ofstream(options_.out / "results.csv") << "sheet,file\n1,pages/0001.prt\n";
    report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::FileError);
    EXPECT_NE(report.message.find("earlier batch"), std::string::npos) << report.message;
    EXPECT_EQ(ReadFile(options_.out / "results.csv"), "sheet,file\n1,pages/0001.prt\n");

    fs::remove_all(options_.out);
    // A missing form file is refused with its name in the message.
    options_.form = dir_ / "none.txt";
    report = Scan();
    EXPECT_EQ(report.outcome, ScanOutcome::FileError);
    EXPECT_NE(report.message.find("none.txt"), std::string::npos) << report.message;
}

}  // namespace
}  // namespace zerik::scan
