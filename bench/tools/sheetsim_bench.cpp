// sheetsim on answer sheets of 500 to 7000 lines (3000 is the usual sheet), measured against
// the I/O floor: reading the same page and writing a file of the same size as the result-line
// file, in the same run, once in blocks as sheetsim does and once line by line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "recognition/code128.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "recognition/result_line.h"
#include "recognition/testkit/test_sheet.h"
#include "sheetsim.h"

namespace {

using zerik::bench::QuietStdout;
using zerik::bench::Stopwatch;

struct Timing {
    double wall = 0;
    double cpu = 0;
};

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// An answer sheet of `lines` lines: 30 mark columns, up to 78 rows (as many as fit) with a few
// marks each, and a barcode across the top that the parameter file samples.
recognition::testkit::TestSheet AnswerSheet(int lines) {
    recognition::testkit::SheetLayout layout;
    layout.lead_lines = 40;
    layout.top_margin = 150;
    layout.row_pitch = 34;
    layout.mark_lines = 14;
    layout.trail_lines = 30;
    const int fixed =
        layout.lead_lines + layout.top_margin + layout.mark_lines + layout.trail_lines;
    layout.rows = std::min(78, (lines - fixed) / layout.row_pitch + 1);
    layout.column_x.clear();
    for (int c = 0; c < 30; ++c) layout.column_x.push_back(200 + 48 * c);
    layout.noise = 3;
    const int used = layout.lead_lines + layout.top_margin + (layout.rows - 1) * layout.row_pitch +
                     layout.mark_lines + layout.trail_lines;
    layout.bottom_margin = lines - used;
    recognition::testkit::TestSheet sheet(layout);
    for (int row = 1; row <= layout.rows; ++row) {
        for (int column = 1 + row % 5; column <= 30; column += 5) sheet.AddMark(row, column);
    }
    const std::vector<int> symbols =
        recognition::Code128Symbols("ZK2026-0042", recognition::CodeSet::B);
    const std::vector<int> modules = recognition::Code128Modules(symbols);
    sheet.AddHorizontalBarcode(layout.lead_lines + 40, 700, modules, 3.3, 60, 500);
    return sheet;
}

// A scratch directory holding the page and its two support files; the current directory
// while it lives, since sheetsim works with fixed names.
class Workspace {
  public:
    explicit Workspace(int lines) : scratch_("sheetsim_bench") {
        const recognition::testkit::TestSheet sheet = AnswerSheet(lines);
        WriteBytes("01.prt", sheet.RawPageFile());
        WriteBytes("red.tbl", recognition::SerializeShadingTable(sheet.Shading()));
        std::ofstream("c5502.par") << recognition::FormatParameterFile(sheet.Parameters());
        lines_ = sheet.LineCount();
    }

    int lines() const { return lines_; }

  private:
    zerik::bench::ScratchDirectory scratch_;
    int lines_ = 0;
};

// The I/O floor: reads the page and writes one result-sized record per line, the least any
// tool that turns this page into a result-line file must do. Blocks of 64 lines and records
// go straight between the files and the buffers, as sheetsim moves them; the line-by-line
// floor reads and writes through 64 KiB stream buffers (one more copy each way), as sheetsim
// did before.
enum class FloorKind { Blocks, LineByLine };

Timing IoFloor(FloorKind kind) {
    constexpr std::size_t kBlock = 64;
    const Stopwatch watch;
    std::FILE* in = std::fopen("01.prt", "rb");
    std::FILE* out = std::fopen("floor.out", "wb");
    if (in == nullptr || out == nullptr) throw std::runtime_error("floor files");
    const bool blocks = kind == FloorKind::Blocks;
    std::setvbuf(in, nullptr, blocks ? _IONBF : _IOFBF, blocks ? 0 : 1 << 16);
    std::setvbuf(out, nullptr, blocks ? _IONBF : _IOFBF, blocks ? 0 : 1 << 16);
    const std::size_t per_call = blocks ? kBlock : 1;
    std::vector<recognition::RawLine> lines(per_call);
    std::vector<recognition::ResultRecord> records(per_call);
    for (;;) {
        const std::size_t got =
            std::fread(lines.data(), sizeof(recognition::RawLine), per_call, in);
        // Touch every line so that the read is not idle.
        for (std::size_t i = 0; i < got; ++i) records[i][0] = lines[i][0];
        std::fwrite(records.data(), sizeof(recognition::ResultRecord), got, out);
        if (got < per_call) break;
    }
    std::fclose(in);
    std::fclose(out);
    return {watch.Wall(), watch.Cpu()};
}

void BM_SheetsimAgainstIoFloor(benchmark::State& state) {
    const Workspace workspace(static_cast<int>(state.range(0)));
    const char* const argv[] = {"sheetsim", "01.prt"};
    Timing sheetsim;
    Timing floor;
    Timing line_floor;
    for (auto _ : state) {
        Timing run;
        {
            const QuietStdout quiet;
            const Stopwatch watch;
            zerik::tools::SheetsimMain(2, argv);
            run = {watch.Wall(), watch.Cpu()};
        }
        state.SetIterationTime(run.wall);
        sheetsim.wall += run.wall;
        sheetsim.cpu += run.cpu;
        const Timing io = IoFloor(FloorKind::Blocks);
        floor.wall += io.wall;
        floor.cpu += io.cpu;
        const Timing by_line = IoFloor(FloorKind::LineByLine);
        line_floor.wall += by_line.wall;
        line_floor.cpu += by_line.cpu;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double lines = workspace.lines();
    state.counters["lines"] = lines;
    state.counters["sheetsim_ms"] = 1000 * sheetsim.wall / iterations;
    state.counters["io_floor_ms"] = 1000 * floor.wall / iterations;
    state.counters["ratio"] = sheetsim.wall / floor.wall;
    state.counters["ratio_cpu"] = sheetsim.cpu / floor.cpu;
    state.counters["ratio_line_floor"] = sheetsim.wall / line_floor.wall;
    state.counters["ratio_cpu_line_floor"] = sheetsim.cpu / line_floor.cpu;
    state.counters["sheetsim_us_per_line"] = 1e6 * sheetsim.wall / iterations / lines;
    // CPU time per line on both sides: the slope over page sizes that a busy machine's waits
    // for the disk do not bend.
    state.counters["sheetsim_cpu_us_per_line"] = 1e6 * sheetsim.cpu / iterations / lines;
    state.counters["io_floor_cpu_us_per_line"] = 1e6 * floor.cpu / iterations / lines;
}

BENCHMARK(BM_SheetsimAgainstIoFloor)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(7000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
