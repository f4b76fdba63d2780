// fault_soak: streams pages through the simulated scanner on both data pipes
// while the scanner misbehaves on a seeded schedule (unplugs, dropped,
// delayed and late replies, trailing and garbage reports, a DSP that stops
// and is reloaded, scans cut short by a stop, pages cut by an unplug), and
// checks what reaches the application: every delivered page whole and
// right, no page twice, every reply that came in time the right one, and
// descriptors, threads, memory blocks and resident memory flat.
//
//   fault_soak [--long] [--seed N] [--pages N] [--rss-slack-mib N] [--record DIR]
//
// The default run is short (ctest); --long streams 2000 pages for figures.
// Exit status 0 when every check held.
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../lib/gbk_text.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/platform.h"
#include "zerik_dll.h"
#include "zerik_sim/page_stream.h"
#include "zerik_sim/scan_engine.h"
#include "zerik_sim/simulator.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed blocks back (256 MiB by default) to catch late
// uses of them. A page stream frees megabytes a page, so resident memory would
// show that quarantine filling, not what the process holds; a small one still
// catches a page used after it was handed back.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
#endif

namespace {

using zerik::test::Gbk;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1728;   // bytes per line at 200 dpi
constexpr uint32_t kTrimLines = 3;  // the page assembly keeps all but the last three lines
constexpr uint32_t kHeaderBytes = 1064;
constexpr int kSyntheticPipe = 1;  // pages streamed by the soak itself
constexpr int kScanPipe = 0;       // pages of the scanner's own feed
constexpr uint32_t kPatternLines = 2200;
constexpr int kScratch = 0x3000;  // registers the reply checks read back
constexpr int kScratchSize = 256;
constexpr int kMmapThreshold = 128 * 1024;  // glibc's initial threshold

struct Settings {
    uint32_t seed = 1;
    int pages = 100;
    bool long_run = false;
    long rss_slack_kib = 64 * 1024;
    std::string record_dir;  // where the simulator records the traffic; empty: nowhere
};

// ---- The process's resources -------------------------------------------------

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

struct Resources {
    int descriptors;
    long threads;
    long rss_kib;
    std::size_t blocks;
};

Resources Measure() {
    return {OpenDescriptors(), StatusField("Threads"), StatusField("VmRSS"),
            zerik::os::GlobalBlockCount()};
}

// ---- The log -----------------------------------------------------------------

class LogLines {
  public:
    static int Sink(const char* format, ...) {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        static const std::string brought_up = Gbk("DSP运行正常");
        LogLines& self = Instance();
        if (std::string_view(line).starts_with(brought_up)) self.bring_ups_.fetch_add(1);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.lines_.emplace_back(line);
        return 0;
    }
    // Bring-ups the monitor has finished (its last line says the DSPs run).
    int bring_ups() const { return bring_ups_.load(); }
    static LogLines& Instance() {
        static LogLines log;
        return log;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> bring_ups_{0};
};

// ---- Pages -------------------------------------------------------------------

struct Expected {
    uint8_t page_no;
    uint32_t image_size;
    bool whole;  // sent whole, with the link up all the while
};

struct Counts {
    int sent_whole = 0;
    int sent_cut = 0;  // streams an unplug may have cut
    int delivered = 0;
    int cut = 0;      // cut streams that never arrived
    int lost = 0;     // whole pages that never arrived
    int corrupt = 0;  // delivered pages of a wrong size or content, or never sent
    int scans = 0;
    int scans_stopped = 0;
    int scan_pages = 0;
    int scan_pages_corrupt = 0;
    int allocations = 0;
};

class PageCheck {
  public:
    static ZkGlobalHandle Allocate(uint32_t* size, void* user) {
        auto* self = static_cast<PageCheck*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->counts_.allocations;
        }
        return ZkGlobalAlloc(ZK_GHND, *size);
    }

    static int Handle(PageRecord* record, void* user) {
        auto* self = static_cast<PageCheck*>(user);
        const auto* base = static_cast<const uint8_t*>(ZkGlobalLock(record->Memory));
        const uint32_t block = ZkGlobalSize(record->Memory);
        uint32_t image_size = 0;
        bool fits = false;
        if (base != nullptr && block >= kHeaderBytes) {
            std::memcpy(&image_size, base + 20, 4);
            fits = image_size <= block - kHeaderBytes;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (record->Idx == kScanPipe) {
            ++self->counts_.scan_pages;
            if (!fits || !ScanPageRight(base + kHeaderBytes, image_size)) {
                ++self->counts_.scan_pages_corrupt;
            }
        } else {
            self->TakeSynthetic(record, fits ? base + kHeaderBytes : nullptr, image_size);
        }
        if (base != nullptr) ZkGlobalUnlock(record->Memory);
        ZkGlobalFree(record->Memory);
        self->delivered_.fetch_add(1);
        return 0;
    }

    void Sent(uint8_t page_no, uint32_t lines, bool whole) {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_.push_back(
            {page_no, (lines > kTrimLines ? lines - kTrimLines : lines) * kWidth, whole});
        ++(whole ? counts_.sent_whole : counts_.sent_cut);
    }

    // Waits until every whole page sent so far has been handed over.
    bool WaitForWholePages(std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::none_of(expected_.begin(), expected_.end(),
                                 [](const Expected& e) { return e.whole; })) {
                    return true;
                }
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Pages still awaited count as lost or cut.
    Counts Finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Expected& e : expected_) ++(e.whole ? counts_.lost : counts_.cut);
        expected_.clear();
        return counts_;
    }

    void ScanDone(bool stopped) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.scans;
        if (stopped) ++counts_.scans_stopped;
    }

    int delivered() const { return delivered_.load(); }

  private:
    // Byte i of a scanned test-pattern page at 200 dpi, one layer.
    static bool ScanPageRight(const uint8_t* data, uint32_t size) {
        if (size % kWidth != 0 || size > (kPatternLines - kTrimLines) * kWidth) return false;
        for (uint32_t i = 0; i < size; ++i) {
            if (data[i] != static_cast<uint8_t>(i % kWidth + i / kWidth)) return false;
        }
        return true;
    }

    void TakeSynthetic(const PageRecord* record, const uint8_t* data, uint32_t image_size) {
        // Streams in between that never came were cut or lost.
        const auto match = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) {
            return e.page_no == record->PageNo;
        });
        if (match == expected_.end()) {
            ++counts_.corrupt;  // a page that was never sent, or one handed over twice
            return;
        }
        for (auto it = expected_.begin(); it != match; ++it)
            ++(it->whole ? counts_.lost : counts_.cut);
        bool right = data != nullptr && image_size == match->image_size && record->Dpi == 200 &&
                     record->Layer == 1;
        for (uint32_t i = 0; right && i < image_size; ++i) {
            right = data[i] == zerik::sim::PageDataByte(match->page_no, i);
        }
        ++(right ? counts_.delivered : counts_.corrupt);
        expected_.erase(expected_.begin(), match + 1);
    }

    std::mutex mutex_;
    std::deque<Expected> expected_;
    Counts counts_;
    std::atomic<int> delivered_{0};
};

// ---- Replies -----------------------------------------------------------------

struct ReplyCounts {
    int exchanges = 0;
    int right = 0;
    int timed_out = 0;     // no reply within 1000 ms: dropped or late
    int failed = 0;        // not connected, or the device is going away
    int wrong = 0;         // another command's reply, outside the window
    int wrong_window = 0;  // another command's reply, after a late reply
};

// ---- The soak ----------------------------------------------------------------

class Soak {
  public:
    explicit Soak(const Settings& settings) : settings_(settings), rng_(settings.seed) {}

    bool Run(const std::string& dir) {
        std::string error;
        sim_ = std::make_unique<zerik::sim::Simulator>(
            zerik::sim::Options{dir, 0}, zerik::sim::MakeScanner({"--test-pattern"}, &error));
        if (!settings_.record_dir.empty() && !sim_->RecordTo(settings_.record_dir, &error)) {
            std::fprintf(stderr, "fault_soak: %s\n", error.c_str());
            return false;
        }
        if (!sim_->Start()) {
            std::fprintf(stderr, "fault_soak: cannot start the simulated scanner\n");
            return false;
        }
        dev_ = Zerik_OpenDevice(LogLines::Sink);
        if (dev_ == nullptr) {
            std::fprintf(stderr, "fault_soak: the scanner does not open; its log:\n");
            for (const std::string& line : LogLines::Instance().Take()) {
                std::fprintf(stderr, "  %s", line.c_str());
            }
            return false;
        }
        Zerik_SetScanParams(dev_, 1, 200, 0, 0, 0x01);
        Zerik_SetPageRcvHandler(dev_, PageCheck::Handle, &pages_, PageCheck::Allocate, &pages_);
        FillScratch();

        int since_replug = 0;
        int next_replug = NextReplug();
        while (sent_ < settings_.pages) {
            const int action = Pick(0, 99);
            if (action < 45) {
                StreamPages(Pick(1, 6));
            } else if (action < 70) {
                CheckReplies(Pick(1, 8));
            } else if (action < 80) {
                InjectReplyFault();
            } else if (action < 88) {
                InjectReports(Pick(1, 5));
            } else if (action < 94) {
                Scan(Pick(0, 2) == 0);
            } else if (action < 97) {
                StopAndReloadDsp();
            } else {
                CutByUnplug();
            }
            if (sent_ - since_replug >= next_replug) {
                Replug();
                since_replug = sent_;
                next_replug = NextReplug();
            }
        }
        sim_->Control("drop off");
        pages_.WaitForWholePages(Patience());
        Zerik_CloseDevice(dev_);
        dev_ = nullptr;
        sim_->Stop();
        sim_.reset();
        return true;
    }

    PageCheck& pages() { return pages_; }
    const ReplyCounts& replies() const { return replies_; }
    int replugs() const { return replugs_; }
    int reloads() const { return reloads_; }

  private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    int NextReplug() { return Pick(settings_.long_run ? 150 : 40, settings_.long_run ? 400 : 80); }
    static std::chrono::milliseconds Patience() { return std::chrono::milliseconds(60000); }

    // A page as the scanner sends it: markers whole inside one transfer of
    // at most 32 KiB, with a word after each.
    struct Page {
        uint8_t page_no;
        std::vector<uint8_t> data;
    };
    Page NextPage(uint32_t lines) {
        Page page{next_page_no_, std::vector<uint8_t>(std::size_t{lines} * kWidth)};
        next_page_no_ = static_cast<uint8_t>(next_page_no_ == 255 ? 1 : next_page_no_ + 1);
        for (std::size_t i = 0; i < page.data.size(); ++i) {
            page.data[i] = zerik::sim::PageDataByte(page.page_no, static_cast<uint32_t>(i));
        }
        return page;
    }

    void Send(const Page& page) {
        zerik::sim::SendSheetPage(*sim_, kSyntheticPipe, page.page_no, 1, 200, page.data, nullptr);
    }

    void StreamPages(int count) {
        for (int i = 0; i < count; ++i) {
            const auto lines = static_cast<uint32_t>(Pick(4, 240));
            const Page page = NextPage(lines);
            pages_.Sent(page.page_no, lines, true);
            Send(page);
            ++sent_;
        }
    }

    // The registers read back hold their own address's low byte.
    void FillScratch() {
        std::vector<uint8_t> bytes(kScratchSize);
        for (int i = 0; i < kScratchSize; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
        for (int at = 0; at < kScratchSize; at += 32) {
            Zerik_WriteAddress(dev_, kScratch + at, 32, bytes.data() + at);
        }
    }

    void CheckReplies(int count) {
        for (int i = 0; i < count; ++i) {
            const int offset = Pick(0, kScratchSize - 16);
            const int length = Pick(1, 16);
            uint8_t out[16] = {};
            const int32_t status = Zerik_ReadAddress(dev_, kScratch + offset, length, out);
            ++replies_.exchanges;
            if (status == -2) {
                ++replies_.timed_out;
                continue;
            }
            if (status != 0) {
                ++replies_.failed;
                continue;
            }
            bool right = true;
            for (int k = 0; k < length; ++k)
                right = right && out[k] == static_cast<uint8_t>(offset + k);
            if (right) {
                ++replies_.right;
            } else if (Clock::now() < window_end_) {
                ++replies_.wrong_window;
            } else {
                ++replies_.wrong;
            }
        }
    }

    void InjectReplyFault() {
        switch (Pick(0, 3)) {
            case 0:
                sim_->Control("drop 1");
                break;
            case 1:
                sim_->Control("delay " + std::to_string(Pick(10, 600)));  // still in time
                break;
            case 2:
                sim_->Control("late");
                // The late reply comes 1.5 s after its command; until the
                // replies behind it have caught up, an exchange may take it.
                window_end_ = Clock::now() + std::chrono::milliseconds(4000);
                break;
            default:
                sim_->Control("trail");
                break;
        }
        CheckReplies(2);
    }

    void InjectReports(int count) {
        for (int i = 0; i < count; ++i) {
            std::string line;
            switch (Pick(0, 3)) {
                case 0:
                    line = "report timer " + std::to_string(Pick(0, 0xFFFF));
                    break;
                case 1:
                    line = "report status";
                    for (int w = 0; w < 6; ++w) line += " " + std::to_string(Pick(0, 0xFFFF));
                    break;
                case 2:
                    line = "report fault " + std::to_string(Pick(0, 0xFFFF));
                    break;
                default: {
                    // Events of any code and page; codes 1 and 2 count as scan ends.
                    const int codes[] = {1, 2, 10, Pick(0, 255)};
                    line = "report event " + std::to_string(codes[Pick(0, 3)]) + " " +
                           std::to_string(Pick(0, 255));
                    break;
                }
            }
            sim_->Control(line);
        }
    }

    // One scan of the test pattern on the scanner's own pipe, stopped early
    // when asked; waits for the device's end of scan.
    void Scan(bool stop) {
        int32_t before = 0;
        Zerik_GetRxPages(dev_, &before);
        if (Zerik_StartScan(dev_) != 0) return;
        if (stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Pick(0, 20)));
            Zerik_StopScan(dev_);
        }
        const auto deadline = Clock::now() + Patience();
        int32_t state = 1;
        // Garbage scan-end events may raise the count too; the machine state is the device's.
        while (Clock::now() < deadline && (Zerik_GetMcState(dev_, &state) != 0 || state != 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pages_.ScanDone(stop);
    }

    void StopAndReloadDsp() {
        sim_->Control("dsp stop " + std::to_string(Pick(0, 1)));
        Replug();
        ++reloads_;
    }

    // A long page on its way when the cable is pulled.
    void CutByUnplug() {
        pages_.WaitForWholePages(Patience());
        const auto lines = static_cast<uint32_t>(Pick(400, 2000));
        const Page page = NextPage(lines);
        pages_.Sent(page.page_no, lines, false);
        std::thread stream([this, &page] { Send(page); });
        std::this_thread::sleep_for(std::chrono::microseconds(Pick(0, 3000)));
        sim_->Unplug();
        stream.join();
        ++sent_;
        PlugAndWait();
    }

    void Replug() {
        // Pages already sent are not the unplug's to cut.
        pages_.WaitForWholePages(Patience());
        sim_->Unplug();
        PlugAndWait();
    }

    void PlugAndWait() {
        const int bring_ups = LogLines::Instance().bring_ups();
        sim_->Plug();
        ++replugs_;
        // Linked again once the monitor has brought the scanner up.
        const auto deadline = Clock::now() + Patience();
        while (Clock::now() < deadline && LogLines::Instance().bring_ups() == bring_ups) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Settings settings_;
    std::mt19937 rng_;
    std::unique_ptr<zerik::sim::Simulator> sim_;
    DeviceContext* dev_ = nullptr;
    PageCheck pages_;
    ReplyCounts replies_;
    uint8_t next_page_no_ = 1;
    int sent_ = 0;
    int replugs_ = 0;
    int reloads_ = 0;
    Clock::time_point window_end_{};
};

// Lines the library writes in a soak; anything else is unexpected.
bool ExpectedLine(const std::string& line) {
    static const std::vector<std::string> heads = [] {
        std::vector<std::string> h = {
            "Zerik_",       "MsgRcvThread", "DataRxPipe", "PageProcThread",
            "DevMonThread", "FlashID=",     "T0Ticks=",   "OK\n"};
        for (const char* text :
             {"USB Pipe 测试成功", "设备已连接", "设备已断开", "DSP运行正常", "加载DSP0成功",
              "加载DSP1成功", "状态: [", "错误: [", "事件: [", "扫描开始", "扫描结束", "页开始 idx",
              "页结束 idx", "插入页", "调用 PageRcvHandler", "WaitForSingleObject超时",
              "事件：********纸厚校验结束", "打开设备失败", "MsgPipe 测试失败"}) {
            h.push_back(Gbk(text));
        }
        return h;
    }();
    return std::any_of(heads.begin(), heads.end(),
                       [&](const std::string& head) { return line.rfind(head, 0) == 0; });
}

bool ParseSettings(int argc, char** argv, Settings* settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--long") {
            settings->long_run = true;
            settings->pages = 2000;
        } else if (arg == "--seed" && has_value) {
            settings->seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--pages" && has_value) {
            settings->pages = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--record" && has_value) {
            settings->record_dir = argv[++i];
        } else if (arg == "--rss-slack-mib" && has_value) {
            settings->rss_slack_kib = 1024L * std::max(0, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: fault_soak [--long] [--seed N] [--pages N] [--rss-slack-mib N] "
                         "[--record DIR]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseSettings(argc, argv, &settings)) return 2;
    char pattern[] = "/tmp/zerik-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string dir = pattern;
    setenv("ZERIK_OBJECT_NAMESPACE", std::filesystem::path(dir).filename().c_str(), 1);
    setenv("ZERIK_DEVICE_DIR", dir.c_str(), 1);
    setenv("ZERIK_LOG", (dir + "/zerik_dll.log").c_str(), 1);
    setenv("ZERIK_SYSTEM_DIR", ZERIK_BINARY_DIR "/share/zerik", 1);

    // glibc raises its mmap threshold once the first large block is freed and
    // from then on keeps freed page-sized blocks in its per-thread arenas:
    // resident memory climbs to what the busiest moment held and stays there
    // (about 5 -> 13 MiB over 200 pages) without anything being kept. With a
    // fixed threshold each large block goes back to the system when freed, so
    // what resident memory still gains is what the process really holds.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

    // A first, short round settles what stays allocated for the process's life.
    {
        Settings warm = settings;
        warm.pages = 3;
        warm.record_dir.clear();
        Soak warm_up(warm);
        if (!warm_up.Run(dir)) return 1;
        warm_up.pages().Finish();
    }
    LogLines::Instance().Take();
    const Resources before = Measure();
    const auto started = Clock::now();
    Soak soak(settings);
    if (!soak.Run(dir)) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Threads a closing context left behind end within the close's own wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Resources after = Measure();
    const Counts pages = soak.pages().Finish();
    const ReplyCounts& replies = soak.replies();

    int unexpected = 0;
    for (const std::string& line : LogLines::Instance().Take()) {
        if (ExpectedLine(line)) continue;
        if (++unexpected <= 10) std::fprintf(stderr, "unexpected log line: %s", line.c_str());
    }

    std::printf("seed %u, %.1f s\n", settings.seed, seconds);
    std::printf(
        "pages: sent whole %d, delivered %d, lost %d, corrupt %d; "
        "streams an unplug hit %d, of them cut %d\n",
        pages.sent_whole, pages.delivered, pages.lost, pages.corrupt, pages.sent_cut, pages.cut);
    std::printf("scans: %d (%d stopped early), pages %d, corrupt %d\n", pages.scans,
                pages.scans_stopped, pages.scan_pages, pages.scan_pages_corrupt);
    std::printf("replugs survived %d (DSP reloads %d)\n", soak.replugs(), soak.reloads());
    std::printf(
        "replies: %d exchanges, %d right, %d timed out, %d failed, wrong %d, "
        "wrong within the late-reply window %d\n",
        replies.exchanges, replies.right, replies.timed_out, replies.failed, replies.wrong,
        replies.wrong_window);
    std::printf(
        "descriptors %d -> %d, threads %ld -> %ld, memory blocks %zu -> %zu, "
        "resident %ld -> %ld KiB\n",
        before.descriptors, after.descriptors, before.threads, after.threads, before.blocks,
        after.blocks, before.rss_kib, after.rss_kib);
    std::printf("unexpected log lines %d\n", unexpected);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    for (const char* name : {"MsgMutex", "PListMutex", "LogMutex"}) {
        zerik::os::NamedMutex::Remove(name);
    }

    const bool ok = pages.corrupt == 0 && pages.lost == 0 && pages.scan_pages_corrupt == 0 &&
                    replies.wrong == 0 && after.descriptors == before.descriptors &&
                    after.threads == before.threads && after.blocks == before.blocks &&
                    after.rss_kib - before.rss_kib <= settings.rss_slack_kib && unexpected == 0;
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
