// The sheet reader measured in one run against what it should cost:
//  - one sheet's reading against sheetsim on the same page (goal: at most 1.2 times);
//  - a batch of 200 sheets (with overlay pictures) on every core against one core (goal: at
//    least 1.8 times faster on two cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "read_batch.h"
#include "sheetsim.h"
#include "zerik/reader/outputs.h"
#include "zerik/reader/reader.h"
#include "zerik_sim/answer_sheet.h"

namespace {

namespace fs = std::filesystem;
using zerik::bench::QuietStdout;
using zerik::bench::Stopwatch;

// The pages are drawn once and reused in a cycle by the batch.
constexpr int kDistinctSheets = 20;
constexpr int kBatchSheets = 200;

// A job folder of the built-in answer sheet drawn with 20 different noise seeds: the
// current directory while it lives, since sheetsim works with fixed names.
class Workspace {
  public:
    // scratch_ is declared before path_, so it is built first and path_ can take its path.
    Workspace() : scratch_("reader_bench"), path_(scratch_.path()) {
        for (int i = 0; i < kDistinctSheets; ++i) {
            // Each sheet differs only in its seed line, e.g. i = 3 appends "seed 103".
            const std::string text = std::string(zerik::forms::DefaultFormText()) + "seed " +
                                     std::to_string(100 + i) + "\n";
            zerik::forms::Form form;
            zerik::forms::FormError form_error;
            std::string error;
            zerik::sim::RenderedSheet sheet;
            // The demo files are written for sheet 0 alone; LoadReadSetup below reads form.txt
            // from this folder, so they must exist before that call.
            if (!zerik::forms::ParseForm(text, "form", &form, &form_error) ||
                !zerik::sim::RenderAnswerSheet(form, &sheet, &error) ||
                (i == 0 &&
                 !zerik::sim::WriteDemoFiles(form, text, sheet, path_.string(), &error))) {
                // Whichever step failed left its text in error or form_error, and both are joined.
                throw std::runtime_error("drawing the sheets: " + error + form_error.Message());
            }
            char name[16];
            // %02d gives 00.prt to 19.prt, which fits the 16 bytes.
            std::snprintf(name, sizeof name, "%02d.prt", i);
            std::ofstream(path_ / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(sheet.page.data()),
                       static_cast<std::streamsize>(sheet.page.size()));
            // pages_[i] is the file of seed 100 + i.
            pages_.push_back(path_ / name);
        }
        std::string error;
        // Loaded only after every page is drawn, since it needs the form.txt written for sheet 0.
        if (!zerik::reader::LoadReadSetup(path_ / "form.txt", {}, path_, &setup_, &error)) {
            throw std::runtime_error(error);
        }
    }

    const fs::path& path() const { return path_; }
    const std::vector<fs::path>& pages() const { return pages_; }
    const zerik::reader::ReadSetup& setup() const { return setup_; }

  private:
    zerik::bench::ScratchDirectory scratch_;
    fs::path path_;
    std::vector<fs::path> pages_;
    zerik::reader::ReadSetup setup_;
};

// Each iteration runs sheetsim and then the reader on the same 00.prt, but only the reader's wall
// time is the iteration time; sheetsim's times go into the ratio counters.
void BM_ReaderAgainstSheetsim(benchmark::State& state) {
    const Workspace workspace;
    // The relative name works because the workspace is the current directory.
    const char* const argv[] = {"sheetsim", "00.prt"};
    double sheetsim_wall = 0, sheetsim_cpu = 0, reader_wall = 0, reader_cpu = 0;
    for (auto _ : state) {
        {
            // The block ends the quiet output and the stopwatch before the reader is timed.
            const QuietStdout quiet;
            const Stopwatch watch;
            zerik::tools::SheetsimMain(2, argv);
            sheetsim_wall += watch.Wall();
            sheetsim_cpu += watch.Cpu();
        }
        const Stopwatch watch;
        const zerik::reader::SheetResult result =
            zerik::reader::ReadSheetFile(workspace.setup(), "00.prt", 1);
        benchmark::DoNotOptimize(result);
        const double wall = watch.Wall();
        reader_wall += wall;
        reader_cpu += watch.Cpu();
        state.SetIterationTime(wall);
        // The time of an unreadable sheet has already been added before the run is stopped.
        if (result.status == zerik::reader::SheetStatus::Unreadable) {
            state.SkipWithError(("sheet not read: " + result.reason).c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reader_ms"] = 1000 * reader_wall / n;
    state.counters["sheetsim_ms"] = 1000 * sheetsim_wall / n;
    // Above 1 the reader is slower: reader 12 ms against sheetsim 10 ms gives 1.2, the goal's
    // limit.
    state.counters["ratio"] = reader_wall / sheetsim_wall;
    state.counters["ratio_cpu"] = reader_cpu / sheetsim_cpu;
}

// 200 sheets with overlays, as zerik_read reads a folder; seconds of wall time.
double ReadBatchOf200(const Workspace& workspace, unsigned workers, const char* out) {
    std::vector<fs::path> pages;
    for (int i = 0; i < kBatchSheets; ++i) {
        // Cycles the 20 pages, e.g. i = 57 takes pages()[17], 17.prt.
        pages.push_back(workspace.pages()[static_cast<std::size_t>(i % kDistinctSheets)]);
    }
    std::string error;
    // Each run writes to its own folder under the workspace, named by out.
    auto sink =
        zerik::reader::OpenOutputFolder(workspace.path() / out, workspace.setup().form, &error);
    if (!sink) throw std::runtime_error(error);
    zerik::read::BatchOptions options;
    options.workers = workers;
    zerik::reader::Summary summary;
    // Opening the output folder is outside the time, but Finish is inside it.
    const Stopwatch watch;
    if (!zerik::read::ReadBatch(workspace.setup(), pages, *sink, options, &summary, &error) ||
        !sink->Finish(summary, &error)) {
        throw std::runtime_error(error);
    }
    const double seconds = watch.Wall();
    // A batch with missing or unreadable sheets throws instead of returning a time.
    if (summary.sheets != kBatchSheets || summary.unreadable != 0) {
        throw std::runtime_error("batch not read");
    }
    return seconds;
}

// Each iteration reads the batch with one worker and then with all cores; only the all-cores time
// is the iteration time.
void BM_BatchAllCoresAgainstOne(benchmark::State& state) {
    const Workspace workspace;
    // hardware_concurrency may report 0, so at least one worker is used.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double one = 0, all = 0;
    for (auto _ : state) {
        one += ReadBatchOf200(workspace, 1, "one");
        const double wall = ReadBatchOf200(workspace, cores, "all");
        all += wall;
        state.SetIterationTime(wall);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cores"] = cores;
    state.counters["one_core_s"] = one / n;
    state.counters["all_cores_s"] = all / n;
    // 200 sheets per iteration, e.g. 2 iterations taking 4 s in all give 100 sheets a second.
    state.counters["sheets_per_s"] = kBatchSheets * n / all;
    // 10 s on one worker and 5 s on all cores give 2.0, above the 1.8 goal.
    state.counters["speedup"] = one / all;
}

BENCHMARK(BM_ReaderAgainstSheetsim)->UseManualTime()->Unit(benchmark::kMillisecond);
// Two fixed iterations, since each reads 400 sheets.
BENCHMARK(BM_BatchAllCoresAgainstOne)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
