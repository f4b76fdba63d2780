// Page path speed, each beside its baseline in the same run:
//  - the page assembler on 32 KiB chunks (page data only, page data read
//    straight into the open page, page data with a marker in each chunk, and
//    a stream of whole sheets with their page buffers) against memcpy of the
//    same bytes;
//  - the whole path from the simulated scanner's socket through a data
//    receiver, the assembler and the page thread to the application's
//    handler, against a plain loop that only reads the same socket; apart,
//    and in turns in one benchmark at 100 to 7000 lines per page, where each
//    round of pages is timed alone and the medians are compared.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "data_receiver.h"
#include "log.h"
#include "page_delivery.h"
#include "page_rig.h"
#include "transport.h"
#include "zerik_sim/page_stream.h"

namespace {

using zerik::test::PageRig;
using zerik::test::PageSink;

constexpr uint32_t kChunk = 32768;
constexpr int kPagesPerRound = 4;
constexpr uint32_t kSheetLines = 2000;  // a page of 2000 lines at 200 dpi, 3.3 MiB

int Silent(const char* /*format*/, ...) {
    return 0;
}

std::vector<uint8_t> DataChunk() {
    std::vector<uint8_t> chunk(kChunk);
    for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = zerik::sim::PageDataByte(1, i);
    return chunk;
}

// A folder for the device sockets and the log, removed at the end.
class BenchDir {
  public:
    BenchDir() {
        char pattern[] = "/tmp/zerik-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
        setenv("ZERIK_DEVICE_DIR", path_.c_str(), 1);
        setenv("ZERIK_LOG", (path_ + "/zerik_dll.log").c_str(), 1);
        zerik::ReopenLogFile();
    }
    ~BenchDir() {
        zerik::ReopenLogFile();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::unique_ptr<zerik::sim::Simulator> StartSimulator(const std::string& dir, int number) {
    std::string error;
    auto sim = std::make_unique<zerik::sim::Simulator>(zerik::sim::Options{dir, number},
                                                       zerik::sim::MakeScanner({}, &error));
    if (!sim->Start()) return nullptr;
    return sim;
}

bool WaitForLink(const zerik::sim::Simulator& sim) {
    for (int i = 0; i < 500 && sim.LinkCount() == 0; ++i) zerik::os::SleepMs(10);
    return sim.LinkCount() > 0;
}

void BM_MemcpyChunk(benchmark::State& state) {
    const std::vector<uint8_t> chunk = DataChunk();
    std::vector<uint8_t> page(zerik::kLayerCapacity);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(page.data() + offset, chunk.data(), kChunk);
        benchmark::ClobberMemory();
        offset += kChunk;
        if (offset + kChunk > page.size()) offset = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_MemcpyChunk);

// Opens page 1 on data pipe 0: its start marker and the word that follows it.
void OpenPage(DeviceContext* dev) {
    const auto start = zerik::sim::PageMarkerBytes(1, 1, 1, 200);
    std::vector<uint8_t> opening(start.begin(), start.end());
    opening.resize(opening.size() + 2);
    zerik::AssembleChunk(dev, 0, opening.data(), static_cast<uint32_t>(opening.size()));
}

// Page data into one open page; the page is rewound before it is full, so
// every word is copied.
void BM_AssembleDataChunk(benchmark::State& state) {
    PageRig rig(Silent);
    DeviceContext* dev = rig.dev();
    OpenPage(dev);
    const std::vector<uint8_t> chunk = DataChunk();
    for (auto _ : state) {
        zerik::AssembleChunk(dev, 0, chunk.data(), kChunk);
        if (dev->pipes[0].PageBytes + kChunk > dev->pipes[0].page_data_limit)
            dev->pipes[0].PageBytes = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_AssembleDataChunk);

// Page data read straight into the open page, as the data receiver does
// while a page is open: the copy stands for the read, and the assembler only
// searches what arrived for markers.
void BM_AssembleReadIntoPage(benchmark::State& state) {
    PageRig rig(Silent);
    DeviceContext* dev = rig.dev();
    OpenPage(dev);
    const std::vector<uint8_t> chunk = DataChunk();
    uint8_t* area = dev->pipes[0].RxRing.get();
    for (auto _ : state) {
        uint8_t* target = zerik::ReadTarget(dev, 0, area);
        std::memcpy(target, chunk.data(), kChunk);
        zerik::AssembleRead(dev, 0, target, area, kChunk);
        if (dev->pipes[0].PageBytes + kChunk > dev->pipes[0].page_data_limit)
            dev->pipes[0].PageBytes = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_AssembleReadIntoPage);

// Page data with a marker in every chunk: a repeated start of the open page
// at a position that moves from chunk to chunk, so each chunk is copied in
// two runs around a marker.
void BM_AssembleChunkWithMarkers(benchmark::State& state) {
    PageRig rig(Silent);
    DeviceContext* dev = rig.dev();
    OpenPage(dev);
    const auto start = zerik::sim::PageMarkerBytes(1, 1, 1, 200);
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t i = 0; i < 16; ++i) {
        std::vector<uint8_t> chunk = DataChunk();
        const uint32_t at = (i * 2039u * 2u) % (kChunk - 64);
        std::memcpy(chunk.data() + at, start.data(), start.size());
        chunks.push_back(std::move(chunk));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        zerik::AssembleChunk(dev, 0, chunks[next].data(), kChunk);
        next = (next + 1) % chunks.size();
        if (dev->pipes[0].PageBytes + kChunk > dev->pipes[0].page_data_limit)
            dev->pipes[0].PageBytes = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_AssembleChunkWithMarkers);

// Whole sheets of 2000 lines: the first chunk opens the page with its start
// marker, the last holds the end marker; each page buffer is allocated,
// finished, queued, then taken and freed as the page thread would.
void BM_AssemblePageStream(benchmark::State& state) {
    PageRig rig(Silent);
    DeviceContext* dev = rig.dev();
    zerik::sim::PagePlan plan;
    plan.data_bytes = kSheetLines * 1728;
    const std::vector<std::vector<uint8_t>> chunks = zerik::sim::PageTransfers(plan);
    std::size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& chunk = chunks[next];
        zerik::AssembleChunk(dev, 0, chunk.data(), static_cast<uint32_t>(chunk.size()));
        bytes += static_cast<int64_t>(chunk.size());
        if (++next == chunks.size()) {
            next = 0;
            for (const auto& record : dev->PageList) ZkGlobalFree(record->Memory);
            dev->PageList.clear();
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AssemblePageStream);

// Socket to handler: rounds of four pages on data pipe 0.
void BM_WholePathToHandler(benchmark::State& state) {
    BenchDir dir;
    auto sim = StartSimulator(dir.path(), 10);
    PageRig rig(zerik::LibraryLog);
    PageSink sink;
    sink.CheckData(false);
    if (!sim || !rig.Connect(10) || !WaitForLink(*sim)) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    Zerik_SetPageRcvHandler(rig.dev(), PageSink::Handle, &sink, PageSink::Allocate, nullptr);
    if (!rig.StartDataReceivers() || !rig.StartPageThread()) {
        state.SkipWithError("workers did not start");
        return;
    }
    zerik::sim::PagePlan plan;
    plan.data_bytes = kSheetLines * 1728;
    plan.events = false;
    const auto transfers = zerik::sim::PageTransfers(plan);
    std::size_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPagesPerRound; ++i) zerik::sim::SendPage(*sim, plan, transfers);
        delivered += kPagesPerRound;
        if (!sink.WaitForPages(delivered)) {
            state.SkipWithError("pages lost");
            break;
        }
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations()) * kPagesPerRound *
        (plan.data_bytes + 2 * zerik::protocol::kMarkerSize + plan.trailer_bytes));
    rig.Stop();
}
BENCHMARK(BM_WholePathToHandler)->UseRealTime()->Unit(benchmark::kMillisecond);

// A thread that only reads data pipe 0 of a device and counts the bytes.
class PlainReader {
  public:
    explicit PlainReader(zerik::driver::Device* device)
        : thread_([this, device] {
              std::vector<uint8_t> buffer(kChunk);
              while (!stop_.load()) {
                  uint32_t length = kChunk;
                  if (!zerik::PipeRead(device, 2, buffer.data(), &length, 100)) continue;
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      received_ += length;
                  }
                  cond_.notify_all();
              }
          }) {}
    ~PlainReader() {
        stop_.store(true);
        thread_.join();
    }
    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;

    void WaitFor(uint64_t total) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return received_ >= total; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t received_ = 0;  // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint64_t StreamBytes(const zerik::sim::PagePlan& plan) {
    return plan.data_bytes + 2 * zerik::protocol::kMarkerSize + plan.trailer_bytes;
}

// The same rounds read by a loop that only counts the bytes.
void BM_PlainReadLoop(benchmark::State& state) {
    BenchDir dir;
    auto sim = StartSimulator(dir.path(), 11);
    const zerik::driver::DeviceRef device = zerik::driver::OpenDevice(11);
    if (!sim || !device || !WaitForLink(*sim)) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    PlainReader reader(device.get());
    zerik::sim::PagePlan plan;
    plan.data_bytes = kSheetLines * 1728;
    plan.events = false;
    const auto transfers = zerik::sim::PageTransfers(plan);
    const uint64_t page_bytes = StreamBytes(plan);
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPagesPerRound; ++i) zerik::sim::SendPage(*sim, plan, transfers);
        expected += kPagesPerRound * page_bytes;
        reader.WaitFor(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPagesPerRound *
                            static_cast<int64_t>(page_bytes));
}
BENCHMARK(BM_PlainReadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

struct Spread {
    double median = 0;
    double cv = 0;  // standard deviation over mean
};

Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    double sum = 0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    spread.cv = mean > 0 ? std::sqrt(squares / static_cast<double>(values.size())) / mean : 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    spread.median = *middle;
    return spread;
}

// Socket to handler and the plain read loop in turns, one round of four pages
// each per iteration, at the page length given in lines of 1728 bytes; ratio
// = plain loop / whole path (medians), beside the process's CPU time in each. A page beyond the
// layer's 8 MiB keeps only what fits, the rest is still received and counted.
void BM_WholePathAgainstReadLoop(benchmark::State& state) {
    BenchDir dir;
    auto path_sim = StartSimulator(dir.path(), 12);
    auto plain_sim = StartSimulator(dir.path(), 13);
    PageRig rig(Silent);
    PageSink sink;
    sink.CheckData(false);
    const zerik::driver::DeviceRef plain_device = zerik::driver::OpenDevice(13);
    if (!path_sim || !plain_sim || !plain_device || !rig.Connect(12) || !WaitForLink(*path_sim) ||
        !WaitForLink(*plain_sim)) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    Zerik_SetPageRcvHandler(rig.dev(), PageSink::Handle, &sink, PageSink::Allocate, nullptr);
    rig.StartDataReceivers();
    rig.StartPageThread();
    PlainReader reader(plain_device.get());
    zerik::sim::PagePlan plan;
    plan.data_bytes = static_cast<uint32_t>(state.range(0)) * 1728;
    plan.events = false;
    const auto transfers = zerik::sim::PageTransfers(plan);
    const uint64_t page_bytes = StreamBytes(plan);
    std::vector<double> path_ms;
    std::vector<double> plain_ms;
    std::vector<double> path_cpu_ms;
    std::vector<double> plain_cpu_ms;
    std::size_t delivered = 0;
    uint64_t expected = 0;
    const auto cpu_ms = [] { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
    for (auto _ : state) {
        const double cpu_start = cpu_ms();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kPagesPerRound; ++i) zerik::sim::SendPage(*path_sim, plan, transfers);
        delivered += kPagesPerRound;
        if (!sink.WaitForPages(delivered)) {
            state.SkipWithError("pages lost");
            break;
        }
        const Clock::time_point middle = Clock::now();
        const double cpu_middle = cpu_ms();
        for (int i = 0; i < kPagesPerRound; ++i) zerik::sim::SendPage(*plain_sim, plan, transfers);
        expected += kPagesPerRound * page_bytes;
        reader.WaitFor(expected);
        path_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        plain_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - middle).count());
        path_cpu_ms.push_back(cpu_middle - cpu_start);
        plain_cpu_ms.push_back(cpu_ms() - cpu_middle);
    }
    const Spread path = SpreadOf(std::move(path_ms));
    const Spread plain = SpreadOf(std::move(plain_ms));
    state.counters["path_ms"] = path.median;
    state.counters["plain_ms"] = plain.median;
    state.counters["path_cv"] = path.cv;
    state.counters["plain_cv"] = plain.cv;
    state.counters["ratio"] = path.median > 0 ? plain.median / path.median : 0;
    // The CPU time of the whole process (both sides, the simulated scanner
    // and the library) during each side's rounds.
    state.counters["path_cpu_ms"] = SpreadOf(std::move(path_cpu_ms)).median;
    state.counters["plain_cpu_ms"] = SpreadOf(std::move(plain_cpu_ms)).median;
    state.counters["path_us_per_line"] =
        1000 * path.median / (kPagesPerRound * static_cast<double>(state.range(0)));
    rig.Stop();
}
BENCHMARK(BM_WholePathAgainstReadLoop)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(7000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
