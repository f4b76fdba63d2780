/*
 * Runs one scan from start to report: it loads the reading setup, checks the output folder, opens
 * and prepares the scanner, and opens the outputs. It then feeds sheets in batches until a count,
 * an empty hopper, a fault, a stop or an output error ends the scan. Pages arrive on the library's
 * page thread in ScanRun::TakePage, which copies each page out of library memory, numbers it,
 * saves it under pages/ and pushes it into a SheetPipeline. The pipeline's workers call Read, and
 * Commit takes the pages in feed order to admit, write, sort, imprint and count them on the LCD.
 * After the feed, the run waits for announced pages, detaches the page handler, closes ScanRun to
 * new pages, drains the pipeline and finishes the outputs before closing the device; the report
 * then picks a single outcome and message.
 */
#include "scan_job.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "scan_device.h"
#include "sheet_pipeline.h"
#include "zerik/reader/outputs.h"

namespace zerik::scan {
namespace {

namespace fs = std::filesystem;

constexpr int kMostPerFeed = 255;  // the paper count is one byte
// After the device's last scan end, its page may still be on its way through the library.
constexpr int kPageArrivalMs = 5000;
// The image bytes of a page block start after this many header bytes, as TakePage copies them.
constexpr uint32_t kPageHeaderBytes = 1064;
constexpr std::size_t kImageSizeOffset = 20;  // the header's sixth 32-bit word

// Little-endian 32-bit read: the bytes 00 10 00 00 give 4096.
uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// At least four digits, zero-padded: 7 gives "0007", while 12345 stays "12345". Used for the page
// file name, the imprint and nothing else.
std::string Number(int sheet) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", sheet);
    return text;
}

// A page's reading result and, when overlays are on, its PNG bytes, handed from Read to Commit.
struct ReadPage {
    reader::SheetResult result;
    std::vector<uint8_t> overlay;
};

class ScanRun {
  public:
    // --jobs 0 means one worker per core; hardware_concurrency may report 0, hence the floor of 1.
    ScanRun(const ScanOptions& options, const reader::ReadSetup& setup, reader::ResultSink& sink,
            ScanDevice& device, const ScanProgress& progress)
        : options_(options),
          setup_(setup),
          sink_(sink),
          device_(device),
          progress_(progress),
          batch_(!setup.form.key.empty()),
          pipeline_(
              options.workers != 0
                  ? static_cast<int>(options.workers)
                  : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
              [this](const ScannedPage& page) { return Read(page); },
              [this](const ScannedPage& page, ReadPage& read) { Commit(page, read); }) {}

    // Static entry point for the library's C callback, where user is the ScanRun that RunScan
    // registered. A null record is ignored, and 1 is returned for every call.
    static int OnPage(PageRecord* record, void* user) {
        if (record != nullptr) static_cast<ScanRun*>(user)->TakePage(*record);
        return 1;
    }

    // Waits until `pages` pages have come, or kPageArrivalMs without a new one.
    int WaitForPages(int pages) {
        // Each new page restarts the kPageArrivalMs wait. Asked for 10 with 8 in, a 5 s gap
        // returns 8, while a page arriving during the gap earns another 5 s.
        std::unique_lock<std::mutex> lock(mutex_);
        while (pages_ < pages) {
            const int before = pages_;
            page_came_.wait_for(lock, std::chrono::milliseconds(kPageArrivalMs),
                                [&] { return pages_ != before; });
            if (pages_ == before) break;
        }
        return pages_;
    }

    // No page is saved after this returns. The library may still be inside
    // the page handler when the handler is taken away: such a page is freed
    // and counted, so that every page saved is also read.
    void Close() {
        // closed_ is set under the same lock TakePage holds while it numbers, saves and pushes a
        // page, so once this returns no page can be pushed and Finish can drain.
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

    // Called after Close, so no Push can race with the drain.
    void Finish() { pipeline_.Finish(); }

    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !error_.empty();
    }
    std::string error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    // Not under mutex_; RunScan reads these only after Finish.
    reader::Summary totals() const { return batch_.Totals(); }
    PipelineTiming timing() const { return pipeline_.timing(); }
    int saved() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return saved_;
    }
    int taken() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pages_;
    }
    int refused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }

  private:
    // On the library's page thread: the page is copied out, saved and queued; recognition
    // happens elsewhere.
    void TakePage(const PageRecord& record) {
        // arrived is stamped on entry, before the copy and the save.
        ScannedPage page;
        page.arrived = Clock::now();
        const ZkGlobalHandle memory = record.Memory;
        // The block is freed whether or not it could be locked. A block that cannot be locked, or
        // is shorter than the header, leaves data empty, and that empty page is still numbered and
        // read.
        if (const auto* bytes = static_cast<const uint8_t*>(ZkGlobalLock(memory))) {
            const uint32_t block = ZkGlobalSize(memory);
            if (block >= kPageHeaderBytes) {
                // The header's length is trusted only as far as the block reaches.
                const uint32_t length =
                    std::min(Le32(bytes + kImageSizeOffset), block - kPageHeaderBytes);
                page.data.assign(bytes + kPageHeaderBytes, bytes + kPageHeaderBytes + length);
            }
            ZkGlobalUnlock(memory);
        }
        ZkGlobalFree(memory);

        // Everything below runs under mutex_, so pages are numbered in arrival order and each
        // page's save and push finish before the next page or Close.
        std::lock_guard<std::mutex> lock(mutex_);
        // A page arriving after Close is dropped and counted in refused_; its memory was already
        // freed above.
        if (closed_) {
            ++refused_;
            return;
        }
        page.sequence = ++pages_;
        page.file = fs::path("pages") / (Number(page.sequence) + ".prt");
        std::ofstream out(options_.out / page.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(page.data.data()),
                  static_cast<std::streamsize>(page.data.size()));
        out.close();
        // A failed save records only the first error, yet the page is still pushed and read. The
        // error then makes should_stop true, and the feed is stopped.
        if (out) {
            ++saved_;
        } else if (error_.empty()) {
            error_ = "cannot save " + (options_.out / page.file).string();
        }
        pipeline_.Push(std::move(page));
        page_came_.notify_all();
    }

    // On a worker.
    ReadPage Read(const ScannedPage& page) {
        ReadPage read;
        // Runs on a pipeline worker, possibly on several workers at once; setup_ and options_ are
        // used only through const references.
        read.result = reader::ReadSheet(setup_, page.data, page.sequence, page.file.string());
        if (options_.overlays)
            read.overlay = reader::OverlayPng(setup_.form, read.result, page.data);
        return read;
    }

    // In feed order, one sheet at a time.
    void Commit(const ScannedPage& page, ReadPage& read) {
        // Admitted before the write, so the totals count a sheet even when its write fails; the
        // first write error is kept and stops the feed.
        batch_.Admit(read.result);
        std::string error;
        if (!sink_.Write(read.result, read.overlay, &error)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_.empty()) error_ = error;
        }
        // Any status other than Ok goes to the review bin. Sorting, imprinting and the LCD update
        // happen for every sheet whatever the write's result, and their statuses are dropped.
        device_.Sort(read.result.status != reader::SheetStatus::Ok);
        device_.Imprint(Number(page.sequence));
        const reader::Summary totals = batch_.Totals();
        // The review figure counts unreadable sheets too, as main's progress line does.
        device_.ShowOnLcd(0, "SHEETS " + std::to_string(totals.sheets) + " REVIEW " +
                                 std::to_string(totals.review + totals.unreadable));
        if (progress_) progress_(read.result, totals);
    }

    // References to objects RunScan owns or receives; they outlive run because run is a local
    // declared after them.
    const ScanOptions& options_;
    const reader::ReadSetup& setup_;
    reader::ResultSink& sink_;
    ScanDevice& device_;
    const ScanProgress& progress_;
    reader::Batch batch_;
    // mutable so that the const getters can lock it; it guards pages_, saved_, refused_, closed_
    // and error_.
    mutable std::mutex mutex_;
    std::condition_variable page_came_;
    int pages_ = 0;
    int saved_ = 0;
    int refused_ = 0;
    bool closed_ = false;
    std::string error_;
    SheetPipeline<ReadPage> pipeline_;  // last: its threads use the members above
};

// A results table with a row after its header.
bool HoldsSheets(const fs::path& path) {
    // False for a missing file, a header alone, or an empty second line.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    return std::getline(in, line) && std::getline(in, line) && !line.empty();
}

std::string SheetsWord(int sheets) {
    return std::to_string(sheets) + (sheets == 1 ? " sheet" : " sheets");
}

}  // namespace

ScanReport RunScan(const ScanOptions& options, const std::atomic<bool>& stop,
                   const ScanProgress& progress) {
    ScanReport report;
    // Returns a copy of report with the outcome and message set, so early exits still carry any
    // fields already filled in.
    const auto fail = [&report](ScanOutcome outcome, std::string message) {
        report.outcome = outcome;
        report.message = std::move(message);
        return report;
    };

    reader::ReadSetup setup;
    std::string error;
    if (!reader::LoadReadSetup(options.form, options.key, options.job, &setup, &error)) {
        return fail(ScanOutcome::FileError, error);
    }
    std::error_code ec;
    // pages/ is created together with its parents, so --out may name a folder that does not exist
    // yet.
    fs::create_directories(options.out / "pages", ec);
    if (ec)
        return fail(ScanOutcome::FileError, "cannot create " + (options.out / "pages").string());
    // Refuses a folder whose results.csv already has a data row, before the device is touched; a
    // header-only file is accepted.
    if (HoldsSheets(options.out / "results.csv")) {
        return fail(ScanOutcome::FileError,
                    (options.out / "results.csv").string() +
                        " holds the results of an earlier batch: choose another --out folder");
    }

    // Opening the device starts device.log in the output folder. A Refused result maps to a device
    // fault and JobFileProblem to a file error, matching the exit statuses.
    std::unique_ptr<ScanDevice> device = ScanDevice::Open(options.out / "device.log", &error);
    if (!device) return fail(ScanOutcome::DeviceFault, error);
    switch (device->Prepare(options.job, &error)) {
        case ScanDevice::Prepared::Ready:
            break;
        case ScanDevice::Prepared::Refused:
            return fail(ScanOutcome::DeviceFault, error);
        case ScanDevice::Prepared::JobFileProblem:
            return fail(ScanOutcome::FileError, error);
    }

    // The outputs start only once the scanner is ready.
    std::unique_ptr<reader::ResultSink> sink =
        reader::OpenOutputFolder(options.out, setup.form, &error);
    if (!sink) return fail(ScanOutcome::FileError, error);

    ScanRun run(options, setup, *sink, *device, progress);
    // Registered only once run exists, because the library passes &run to OnPage from its page
    // thread.
    device->SetPageHandler(ScanRun::OnPage, &run);

    // An output error stops the feed just as the operator's stop does; Feed checks this on each
    // poll.
    const auto should_stop = [&] { return stop.load() || run.failed(); };
    int announced = 0;  // scan ends the device reported
    FeedResult last;
    for (;;) {
        // Count 0 means feeding in batches of 255 until something ends the feed. Count 600 becomes
        // feeds of 255, 255 and 90, as long as each one ends Counted.
        const int left = options.count > 0 ? options.count - announced : kMostPerFeed;
        if (left <= 0) break;
        last = device->Feed(std::min(left, kMostPerFeed), should_stop);
        announced += last.sheets;
        // Any end but Counted ends the scan; last keeps the final feed's result for the message.
        if (last.end != FeedEnd::Counted || should_stop()) break;
    }
    // Waits for pages that were announced but not yet delivered; its return value is unused, since
    // taken() is read after Close.
    run.WaitForPages(announced);
    // No page is taken any more: the library frees what still comes.
    Zerik_SetPageRcvHandler(device->context(), nullptr, nullptr, nullptr, nullptr);
    // Pages caught between the detach and this call are still numbered and saved; after it they
    // are refused.
    run.Close();
    // Read after Close, so the count is final: it counts every page that was numbered, whether
    // saved or not.
    const int pages = run.taken();
    // Drains the pipeline, so every numbered page is committed before the outputs are finished.
    run.Finish();
    std::string finish_error;
    // An earlier run error wins over a finish error in the report.
    if (!sink->Finish(run.totals(), &finish_error) && !run.failed()) error = finish_error;
    // Closes the device and its log before the report is built.
    device.reset();

    report.summary = run.totals();
    report.pages_saved = run.saved();
    report.pages_too_late = run.refused();
    // Announced scan ends that never became pages, clamped at 0: 12 announced and 10 taken give 2.
    report.pages_missing = std::max(announced - pages, 0);
    const PipelineTiming timing = run.timing();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    report.longest_wait = duration_cast<milliseconds>(timing.longest_wait);
    report.longest_read = duration_cast<milliseconds>(timing.longest_read);
    // The mean is computed only when a page was read, which avoids a division by zero.
    if (timing.pages > 0)
        report.mean_read = duration_cast<milliseconds>(timing.total_read / timing.pages);

    std::string read_and_saved = SheetsWord(pages) + " read and saved in " + options.out.string();
    if (report.pages_too_late > 0) {
        read_and_saved += "; " + std::to_string(report.pages_too_late) +
                          " page(s) came after the scan had ended and were not kept: scan the "
                          "last sheets again";
    }
    // The messages take precedence in this order: an output error first, then the operator's stop,
    // then how the last feed ended, then missing pages.
    if (run.failed() || !error.empty()) {
        return fail(ScanOutcome::FileError,
                    (run.failed() ? run.error() : error) + "; the scan stopped. " + read_and_saved);
    }
    if (stop.load()) {
        return fail(ScanOutcome::Interrupted, "stopped by the operator; " + read_and_saved);
    }
    const std::string after = "after sheet " + std::to_string(announced);
    switch (last.end) {
        case FeedEnd::Counted:
            report.message = SheetsWord(pages) + " scanned, as asked";
            break;
        case FeedEnd::HopperEmpty:
            // The very first feed found no sheet, which gets its own outcome, EmptyHopper.
            if (announced == 0) {
                return fail(ScanOutcome::EmptyHopper,
                            "the hopper is empty: no sheet was fed (put the sheets in and start "
                            "again)");
            }
            report.message = "the hopper is empty: " + SheetsWord(pages) + " scanned";
            break;
        case FeedEnd::Fault:
            return fail(ScanOutcome::DeviceFault,
                        "paper fault " + after + ": " + FaultWords(last.fault) + " (device fault " +
                            std::to_string(last.fault) + "); the scan stopped. " + read_and_saved);
        case FeedEnd::Unplugged:
            return fail(ScanOutcome::DeviceFault, "the scanner was unplugged " + after +
                                                      "; the scan stopped. " + read_and_saved);
        case FeedEnd::Stopped:
            return fail(ScanOutcome::Interrupted, "the feed was stopped; " + read_and_saved);
        case FeedEnd::Silent:
            return fail(ScanOutcome::DeviceFault, "the scanner stopped answering " + after +
                                                      "; the scan stopped. " + read_and_saved);
    }
    // Reached only after Counted or HopperEmpty, since every other end has already returned.
    if (report.pages_missing > 0) {
        return fail(ScanOutcome::DeviceFault, std::to_string(report.pages_missing) +
                                                  " page(s) the scanner announced never arrived; " +
                                                  read_and_saved);
    }
    return report;
}

}  // namespace zerik::scan
