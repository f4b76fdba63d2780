// Firmware load and flash programming speed. Every command waits for its
// reply, so a load of n bytes costs about n / 56 exchanges and a program of
// n bytes about n / 32: each is measured beside the bare exchange (one
// 28-word DSP write) as the baseline, and the parse of a real executable
// beside a plain copy of the file.
//
// The bare exchange itself is measured against a raw ping-pong on the same
// kind of socket: one thread writes the same packet on the command pipe and
// reads the 64-byte reply from the message pipe itself. The library's reply
// instead arrives on its message receiver, one thread hop away; the hop and
// the locks around it are measured apart, and the exchange with and without
// watching for its reply (which saves the waiting thread's wake-up where
// that is dear).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "coff_writer.h"
#include "context.h"
#include "firmware_loader.h"
#include "flash.h"
#include "log.h"
#include "transport.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/flash.h"
#include "zerik/protocol/reports.h"
#include "zerik_sim/scanner.h"

namespace {

int Silent(const char* /*format*/, ...) {
    return 0;
}

std::vector<uint8_t> RealExecutable() {
    const auto path = std::filesystem::path(ZERIK_SOURCE_DIR) / "tests" / "data" / "coff" /
                      "c55x_ezdsp5535_led.out";
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// A context linked to an in-process scanner with only its message receiver
// running; the folder of the socket and the log goes with it.
class Rig {
  public:
    Rig() {
        char pattern[] = "/tmp/zerik-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        setenv("ZERIK_OBJECT_NAMESPACE", std::filesystem::path(dir_).filename().c_str(), 1);
        setenv("ZERIK_DEVICE_DIR", dir_.c_str(), 1);
        setenv("ZERIK_LOG", (dir_ + "/zerik_dll.log").c_str(), 1);
        zerik::ReopenLogFile();
        auto scanner = std::make_unique<zerik::sim::Scanner>();
        scanner_ = scanner.get();
        sim_ = std::make_unique<zerik::sim::Simulator>(zerik::sim::Options{dir_, 0},
                                                       std::move(scanner));
        if (!sim_->Start()) return;
        DeviceContext* dev = zerik::CreateContext(Silent);
        if (dev == nullptr) return;
        dev->SetDriver(zerik::driver::OpenDevice(0));
        while (dev->Driver() && sim_->LinkCount() == 0) zerik::os::SleepMs(1);
        dev->Connected.store(1);
        if (!dev->Driver() || !zerik::StartWorker(dev, zerik::WorkerId::MsgRx)) {
            zerik::ReleaseContext(dev);
            return;
        }
        dev_ = dev;
    }
    ~Rig() {
        if (dev_ != nullptr) {
            zerik::RequestStop(dev_);
            zerik::AwaitStop(dev_, zerik::kNoPollLimit, 1);
            zerik::ReleaseContext(dev_);
        }
        sim_.reset();
        zerik::ReopenLogFile();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    DeviceContext* dev() const { return dev_; }
    const std::string& dir() const { return dir_; }
    zerik::sim::Scanner& scanner() const { return *scanner_; }

  private:
    std::string dir_;
    std::unique_ptr<zerik::sim::Simulator> sim_;
    zerik::sim::Scanner* scanner_ = nullptr;
    DeviceContext* dev_ = nullptr;
};

// The packet Zerik_WriteDsp sends for `words` zero words at 0x1000 of DSP 0:
// 28 words make 63 bytes.
std::vector<uint8_t> DspWritePacket(uint32_t words) {
    std::vector<uint8_t> packet{zerik::protocol::command::kWriteDspWords,
                                0,
                                static_cast<uint8_t>(4 + 2 * words),
                                0x00,
                                0x10,
                                static_cast<uint8_t>(words),
                                0};
    packet.resize(packet.size() + 2 * words);
    return packet;
}

// A second simulated scanner in the rig's folder, driven without a context:
// the calling thread writes the command and reads the reply itself.
class RawLink {
  public:
    explicit RawLink(const std::string& dir) {
        if (dir.empty()) return;
        sim_ = std::make_unique<zerik::sim::Simulator>(zerik::sim::Options{dir, 1},
                                                       std::make_unique<zerik::sim::Scanner>());
        if (!sim_->Start()) return;
        device_ = zerik::driver::OpenDevice(1);
        if (!device_) return;
        while (sim_->LinkCount() == 0) zerik::os::SleepMs(1);
    }
    ~RawLink() {
        device_.reset();
        sim_.reset();
    }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool ready() const { return device_ != nullptr; }

    // One command and its reply; reports that come between are skipped.
    bool Exchange(const std::vector<uint8_t>& packet) {
        if (!zerik::PipeWrite(device_.get(), zerik::kCommandPipe, packet.data(),
                              static_cast<uint32_t>(packet.size()), zerik::kPipeTimeoutMs)) {
            return false;
        }
        for (;;) {
            uint32_t length = zerik::protocol::kMessageSize;
            if (!zerik::PipeRead(device_.get(), zerik::kMessagePipe, reply_.data(), &length,
                                 zerik::kPipeTimeoutMs)) {
                return false;
            }
            if (length > 0 && !zerik::protocol::report::IsReport(reply_[0]))
                return reply_[0] == packet[0];
        }
    }

  private:
    std::unique_ptr<zerik::sim::Simulator> sim_;
    zerik::driver::DeviceRef device_;
    std::array<uint8_t, zerik::protocol::kMessageSize> reply_{};
};

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration elapsed) {
    return std::chrono::duration<double, std::micro>(elapsed).count();
}

// The raw ping-pong alone, with the command's size as the argument: 3 bytes
// (a register read of no bytes) or 7 + 2n (a DSP write of n words).
void BM_RawPingPong(benchmark::State& state) {
    Rig rig;
    RawLink raw(rig.dir());
    if (!raw.ready()) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> packet =
        size < 7 ? std::vector<uint8_t>{zerik::protocol::command::kReadRegisters, 0, 0}
                 : DspWritePacket((size - 7) / 2);
    for (auto _ : state) {
        if (!raw.Exchange(packet)) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_RawPingPong)->Arg(3)->Arg(63)->Unit(benchmark::kMicrosecond);

// CPU time of the calling thread: what watching for a reply costs.
double ThreadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The library's exchange and the raw ping-pong taken in turns, so that both
// see the same load on the machine; each exchange is timed alone and the
// medians are compared (ratio = raw / library), which a busy machine's
// stray long waits do not move. On an idle virtual machine the turns change
// each other's wake-up costs (the guest's idle loop polls for as long as
// recent idle spells suggest), so quiet figures come from the exchanges run
// alone below. The argument turns the library's watching for replies on (1)
// or off (0).
void BM_ExchangeAgainstPingPong(benchmark::State& state) {
    Rig rig;
    RawLink raw(rig.dir());
    if (rig.dev() == nullptr || !raw.ready()) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    rig.dev()->timing.watch_replies = state.range(0) != 0;
    const std::vector<uint8_t> packet = DspWritePacket(zerik::protocol::kMaxDspWords);
    uint16_t words[zerik::protocol::kMaxDspWords] = {};
    std::vector<double> raw_us;
    std::vector<double> library_us;
    std::vector<double> library_cpu_us;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!raw.Exchange(packet)) state.SkipWithError("no raw reply");
        const Clock::time_point middle = Clock::now();
        const double cpu_start = ThreadCpuMicros();
        if (Zerik_WriteDsp(rig.dev(), 0, 0x1000, zerik::protocol::kMaxDspWords, words) != 0)
            state.SkipWithError("write failed");
        library_cpu_us.push_back(ThreadCpuMicros() - cpu_start);
        raw_us.push_back(Micros(middle - start));
        library_us.push_back(Micros(Clock::now() - middle));
    }
    const double raw_median = Median(std::move(raw_us));
    const double library_median = Median(std::move(library_us));
    state.counters["raw_us"] = raw_median;
    state.counters["library_us"] = library_median;
    state.counters["library_cpu_us"] = Median(std::move(library_cpu_us));
    state.counters["ratio"] = library_median > 0 ? raw_median / library_median : 0;
}
BENCHMARK(BM_ExchangeAgainstPingPong)
    ->ArgName("watch")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

// What the exchange's locks cost when nobody else holds them: the named
// command lock, the reply slot's lock taken twice and the event's reset.
void BM_ExchangeLocks(benchmark::State& state) {
    Rig rig;
    if (rig.dev() == nullptr) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    DeviceContext* dev = rig.dev();
    for (auto _ : state) {
        zerik::os::NamedMutexLock lock(dev->MsgMutex.get(), zerik::os::kInfinite);
        for (int i = 0; i < 2; ++i) {
            zerik::MutexLock slot(dev->PendingReply.mutex);
            benchmark::DoNotOptimize(dev->PendingReply.filled);
        }
        dev->ReplyEvent.Reset();
        dev->ReplyEvent.Reset();
    }
}
BENCHMARK(BM_ExchangeLocks)->Unit(benchmark::kNanosecond);

// The thread hop alone: one thread sets an event, another waits for it and
// answers with a second event, as the message receiver and the waiting
// command do; the time is that of one round, two hops.
void BM_EventHop(benchmark::State& state) {
    zerik::os::Event request;
    zerik::os::Event answer;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            request.Wait(zerik::os::kInfinite);
            request.Reset();
            if (stop.load()) return;
            answer.Set();
        }
    });
    for (auto _ : state) {
        request.Set();
        answer.Wait(zerik::os::kInfinite);
        answer.Reset();
    }
    stop.store(true);
    request.Set();
    peer.join();
}
BENCHMARK(BM_EventHop)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CopyExecutable(benchmark::State& state) {
    const std::vector<uint8_t> file = RealExecutable();
    for (auto _ : state) {
        std::vector<uint8_t> copy(file);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CopyExecutable);

void BM_ParseExecutable(benchmark::State& state) {
    const std::vector<uint8_t> file = RealExecutable();
    for (auto _ : state) {
        zerik::FirmwareImage image = zerik::ParseFirmware(file);
        benchmark::DoNotOptimize(image.sections.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseExecutable);

// The library's exchange alone, watching for its replies (1) or not (0).
void BM_DspWriteExchange(benchmark::State& state) {
    Rig rig;
    if (rig.dev() == nullptr) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    rig.dev()->timing.watch_replies = state.range(0) != 0;
    uint16_t words[28] = {};
    for (auto _ : state) {
        if (Zerik_WriteDsp(rig.dev(), 0, 0x1000, 28, words) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof words));
}
BENCHMARK(BM_DspWriteExchange)->ArgName("watch")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LoadExecutable(benchmark::State& state) {
    Rig rig;
    if (rig.dev() == nullptr) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    const std::vector<uint8_t> file = RealExecutable();
    const std::string path = rig.dir() + "/fw.out";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    int64_t loaded = 0;
    for (const zerik::CoffSection& section : zerik::ParseFirmware(file).sections) {
        if (section.loaded()) loaded += section.size;
    }
    // One load ahead of the timed ones counts the exchanges: the scanner's
    // packet history drops old entries on long runs.
    const std::size_t before = rig.scanner().Commands().Packets().size();
    if (Zerik_LoadDspFW(rig.dev(), 1, path.c_str()) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    const double exchanges =
        static_cast<double>(rig.scanner().Commands().Packets().size() - before);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        if (Zerik_LoadDspFW(rig.dev(), 1, path.c_str()) != 0) state.SkipWithError("load failed");
    }
    const double elapsed_us = Micros(Clock::now() - start);
    state.SetBytesProcessed(state.iterations() * loaded);
    state.counters["exchanges"] = exchanges;
    state.counters["us_per_exchange"] =
        elapsed_us / (exchanges * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LoadExecutable)->Unit(benchmark::kMillisecond);

void BM_ProgramGammaImage(benchmark::State& state) {
    Rig rig;
    if (rig.dev() == nullptr) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    std::vector<uint8_t> image(zerik::protocol::flash::kGammaTablesBytes, 0xFF);
    for (auto _ : state) {
        if (Zerik_ProgramFlashBuffer(rig.dev(), zerik::protocol::flash::kGammaTablesAddress,
                                     image.data(), static_cast<uint32_t>(image.size())) != 0) {
            state.SkipWithError("program failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ProgramGammaImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
