/*
 * Drives the scanner through the library's C calls and turns its log lines into feed state. Every
 * library log line goes through LibraryLog into one process-wide DeviceLog. DeviceLog appends each
 * line, time-stamped, to the device log, and counts paper faults and disconnections by matching
 * the format string against the known texts. Feed starts a batch and then polls: DeviceLog::Wait
 * wakes it on a new fault or disconnection, or after kPollMs, and the library's received-page
 * count measures progress. A feed ends when the count is reached, or on a fault, an unplug, an
 * operator stop, or kSilenceMs without progress. A ScanDevice exists only after Open succeeded,
 * and its destructor closes the log Open opened.
 */
#include "scan_device.h"

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "device_texts.h"
#include "page_capture.h"
#include "table_loading.h"

namespace zerik::scan {
namespace {

// How long each Feed pass waits on the log before it checks the page count, the stop request and
// the machine state again; it bounds how late a stop is noticed.
constexpr int kPollMs = 100;
// A feed with no scan end for this long has stalled: the scanner stopped reporting.
constexpr int kSilenceMs = 30000;
// After its last report the device should take a new start at once; a real one may lag.
constexpr int kReadyMs = 3000;
// Code 1 is the one FaultWords calls a paper pick time-out; Feed reads it as the end of the hopper
// rather than as a fault.
constexpr int kPickTimeout = 1;

// Where the library's log lines go, and what they said about the feed. It lives as long as
// the process: a library thread may still log while a device closes.
class DeviceLog {
  public:
    // A function-local static, built on first use and never destroyed before exit, so LibraryLog
    // can reach it without any user value.
    static DeviceLog& Get() {
        static DeviceLog log;
        return log;
    }

    // Opens in append mode, so earlier runs' lines are kept; a file already open is closed first.
    bool Open(const std::filesystem::path& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_ != nullptr) std::fclose(file_);
        file_ = std::fopen(path.c_str(), "ab");
        return file_ != nullptr;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    // Runs on whichever thread the library logs from. Faults and disconnections are recognised by
    // comparing the format string itself, not the printed text, so a format that differs in one
    // character is logged but not counted.
    __attribute__((format(printf, 2, 0))) void Line(const char* format, va_list args) {
        int fault = -1;
        if (std::strcmp(format, text::kFaultReport) == 0) {
            va_list code;
            // vsnprintf consumes args, so the code word is read from a copy. Only its low byte is
            // kept as the fault code, so 0x0204 gives 4.
            va_copy(code, args);
            fault = va_arg(code, int) & 0xFF;
            va_end(code);
        }
        char line[512];
        // Formatted outside the lock. vsnprintf returns the full length even when the line is cut,
        // hence the clamp below: a 600-character line writes 511 bytes.
        const int length = std::vsnprintf(line, sizeof line, format, args);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fault >= 0) {
                ++faults_;
                last_fault_ = fault;
            }
            if (std::strcmp(format, text::kDisconnected) == 0) ++disconnects_;
            if (file_ != nullptr && length > 0) {
                std::fputs(Stamp().c_str(), file_);
                std::fwrite(
                    line, 1,
                    std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1),
                    file_);
                std::fflush(file_);
            }
        }
        // Notified for every line, not only faults; Wait's predicate filters the wake-ups.
        changed_.notify_all();
    }

    struct Marks {
        int faults = 0;
        int last_fault = 0;
        int disconnects = 0;
    };
    // A snapshot of the counters. They only grow, so a caller detects news by comparing with an
    // earlier snapshot.
    Marks marks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return Marks{faults_, last_fault_, disconnects_};
    }
    // Waits up to timeout_ms for a fault or a disconnection after `since`.
    Marks Wait(const Marks& since, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before waiting, so this returns at once if a change came before
        // the call. After the timeout it returns unchanged counters, and the caller tells the two
        // cases apart by comparing.
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return faults_ != since.faults || disconnects_ != since.disconnects;
        });
        return Marks{faults_, last_fault_, disconnects_};
    }

  private:
    // Day of the month and local time to the millisecond; there is no month or year.
    static std::string Stamp() {
        timeval now{};
        gettimeofday(&now, nullptr);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%02d %02d:%02d:%02d.%03d]: ", local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(now.tv_usec / 1000));
        return stamp;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::FILE* file_ = nullptr;
    int faults_ = 0;
    int last_fault_ = 0;
    int disconnects_ = 0;
};

// Handed to the library at open; a null format is dropped, and 0 is returned either way.
__attribute__((format(printf, 1, 2))) int LibraryLog(const char* format, ...) {
    if (format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    DeviceLog::Get().Line(format, args);
    va_end(args);
    return 0;
}

// The library's running count of received pages; Feed subtracts the count taken at its start, so
// earlier feeds cancel out.
int32_t RxPages(DeviceContext* dev) {
    int32_t pages = 0;
    Zerik_GetRxPages(dev, &pages);
    return pages;
}

}  // namespace

std::string FaultWords(int code) {
    static const std::map<int, std::string> kWords = {
        {1, "paper pick time-out: the hopper is empty"},
        {2, "sheet too long"},
        {3, "the paper tray did not reach its upper position"},
        {4, "paper thickness fault (two sheets at once?)"},
        {6, "sorting time-out"},
    };
    // Codes outside the table, such as 5, read as unknown fault.
    const auto known = kWords.find(code);
    return known != kWords.end() ? known->second : "unknown fault";
}

std::unique_ptr<ScanDevice> ScanDevice::Open(const std::filesystem::path& log_path,
                                             std::string* error) {
    // The log is opened before the device because the library receives LibraryLog at open and may
    // log from then on; when no device answers, the log is closed again.
    if (!DeviceLog::Get().Open(log_path)) {
        *error = "cannot write the device log " + log_path.string();
        return nullptr;
    }
    DeviceContext* dev = Zerik_OpenDevice(LibraryLog);
    if (dev == nullptr) {
        DeviceLog::Get().Close();
        *error = "no scanner answers (is it plugged in and switched on?)";
        return nullptr;
    }
    return std::unique_ptr<ScanDevice>(new ScanDevice(dev));
}

ScanDevice::~ScanDevice() {
    // The device is closed before the log, so lines logged while it closes are still written.
    Zerik_CloseDevice(dev_);
    DeviceLog::Get().Close();
}

ScanDevice::Prepared ScanDevice::Prepare(const std::filesystem::path& folder, std::string* error) {
    // Any nonzero status is reported as Refused, with the status number in the message, before the
    // job folder is read.
    if (const int32_t result = Zerik_SetScanParams(dev_, 1, 200, 0, 0, 1); result != 0) {
        *error = "the scanner refused the scan settings (status " + std::to_string(result) + ")";
        return Prepared::Refused;
    }
    std::string said;
    dspmon::WordBuf words{};
    // The loader reports through the callback, and all of its text is collected. On failure,
    // trailing newlines are dropped and only the last remaining line becomes the error, so the
    // loader's final message is what the operator sees.
    if (!dspmon::LoadTablesAndPositions(dev_, 0, folder, words,
                                        [&said](const std::string& text) { said += text; })) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        const auto last = said.rfind('\n');
        *error = "job folder " + folder.string() + ": " +
                 (last == std::string::npos ? said : said.substr(last + 1));
        return Prepared::JobFileProblem;
    }
    return Prepared::Ready;
}

void ScanDevice::SetPageHandler(PageHandlerFunc handler, void* user) {
    // The console's allocator: a zero-filled block, 16 MiB when no size is asked for.
    Zerik_SetPageRcvHandler(dev_, handler, user, dspmon::AllocatePage, nullptr);
}

FeedResult ScanDevice::Feed(int count, const std::function<bool()>& should_stop) {
    DeviceLog& log = DeviceLog::Get();
    // Snapshots taken before the start, so that only the faults, disconnections and page counts of
    // this feed are seen.
    const DeviceLog::Marks before = log.marks();
    const int32_t ends_before = RxPages(dev_);
    FeedResult result;
    // If setting the count or starting the scan fails, the feed ends with no sheets: status -3
    // reads as unplugged, and any other nonzero status as silent.
    const auto not_started = [&](int32_t status) {
        result.end = status == -3 ? FeedEnd::Unplugged : FeedEnd::Silent;
        return result;
    };
    if (const int32_t status = Zerik_SetScanPapers(dev_, count, 0); status != 0) {
        return not_started(status);
    }
    if (const int32_t status = Zerik_StartScan(dev_); status != 0) return not_started(status);

    bool stop_sent = false;
    int32_t ends_seen = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        // Blocks up to kPollMs, or less when a fault or disconnection arrives. Because it compares
        // with the start snapshot, it returns at once on every later pass once one has arrived,
        // and the checks below then end the loop.
        const DeviceLog::Marks now = log.Wait(before, kPollMs);
        const int32_t ends = RxPages(dev_) - ends_before;
        // Updated on every pass so that, whichever way the feed ends, result.sheets holds the scan
        // ends seen so far.
        result.sheets = ends;
        if (ends != ends_seen) {
            ends_seen = ends;
            last_progress = std::chrono::steady_clock::now();
        }
        // Disconnection is checked first, so when both arrive in the same pass the feed ends as
        // Unplugged.
        if (now.disconnects != before.disconnects) {
            result.end = FeedEnd::Unplugged;
            return result;
        }
        if (now.faults != before.faults) {
            result.fault = now.last_fault;
            result.end = now.last_fault == kPickTimeout ? FeedEnd::HopperEmpty : FeedEnd::Fault;
            return result;
        }
        // Reaching the count is checked before the stop, so a stop asked for as the last sheet
        // ends still gives Counted.
        if (ends >= count) break;
        if (!stop_sent && should_stop()) {
            Zerik_StopScan(dev_);
            stop_sent = true;
        }
        // After the stop request, the feed ends only once the machine state reads 0; until then
        // scan ends keep being counted.
        if (stop_sent) {
            int32_t state = 1;
            if (Zerik_GetMcState(dev_, &state) == 0 && state == 0) {
                result.end = FeedEnd::Stopped;
                return result;
            }
        }
        // Silence is measured from the last change in the scan-end count, also while waiting for a
        // stop to take effect. With count 255, ten sheets followed by 30 s of nothing end the feed
        // as Silent with sheets 10.
        if (std::chrono::steady_clock::now() - last_progress >
            std::chrono::milliseconds(kSilenceMs)) {
            result.end = FeedEnd::Silent;
            return result;
        }
    }
    result.end = FeedEnd::Counted;
    // The last scan end is the device's last report; a real device may still be finishing.
    if (!WaitReady(kReadyMs)) result.end = FeedEnd::Silent;
    return result;
}

bool ScanDevice::WaitReady(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int32_t state = 1;
        // Checked before the deadline, so even a timeout of 0 polls once; after that it polls
        // every 20 ms.
        if (Zerik_GetMcState(dev_, &state) == 0 && state == 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int32_t ScanDevice::Sort(bool review) {
    // review true passes 1 and false passes 0.
    return Zerik_SortPaper(dev_, review ? 1 : 0);
}

int32_t ScanDevice::Imprint(const std::string& text) {
    return Zerik_PrinterCtrl(dev_, 1, text.c_str());
}

int32_t ScanDevice::ShowOnLcd(int line, const std::string& text) {
    return Zerik_LcdCtrl(dev_, line, text.c_str());
}

}  // namespace zerik::scan
