#include "read_batch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "recognition/file_io.h"

namespace zerik::read {
namespace {

struct ReadPage {
    reader::SheetResult result;
    std::vector<std::uint8_t> overlay_png;
};

// Sheets read ahead of the writer wait in slots; workers stop taking pages this far ahead,
// so that memory stays bounded whatever the batch's size.
constexpr std::size_t kSlotsPerWorker = 4;

}  // namespace

bool ReadBatch(const reader::ReadSetup& setup, const std::vector<std::filesystem::path>& pages,
               reader::ResultSink& sink, const BatchOptions& options, reader::Summary* summary,
               std::string* error) {
    reader::Batch batch(!setup.form.key.empty());
    std::vector<std::optional<ReadPage>> slots(pages.size());
    std::mutex mutex;
    std::condition_variable ready;    // a slot was filled
    std::condition_variable advance;  // the writer moved on, or the batch stops
    std::size_t next_page = 0;        // guarded by mutex
    std::size_t written = 0;          // guarded by mutex
    bool stop = false;                // guarded by mutex
    const unsigned workers = std::max(1u, options.workers);
    const std::size_t window = kSlotsPerWorker * workers;

    auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                advance.wait(lock, [&] {
                    return stop || next_page >= pages.size() || next_page < written + window;
                });
                if (stop || next_page >= pages.size()) return;
                index = next_page++;
            }
            ReadPage read;
            const int sheet = static_cast<int>(index) + 1;
            const auto bytes = recognition::ReadBinaryFile(pages[index].string());
            if (bytes) {
                read.result = reader::ReadSheet(setup, *bytes, sheet, pages[index].string());
                if (options.overlays) {
                    read.overlay_png = reader::OverlayPng(setup.form, read.result, *bytes);
                }
            } else {
                read.result = reader::ReadSheetFile(setup, pages[index], sheet);
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                slots[index] = std::move(read);
            }
            ready.notify_all();
        }
    };

    bool ok = true;
    {
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
        for (std::size_t index = 0; index < pages.size(); ++index) {
            ReadPage read;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return slots[index].has_value(); });
                read = std::move(*slots[index]);
                slots[index].reset();
            }
            batch.Admit(read.result);
            ok = sink.Write(read.result, read.overlay_png, error);
            {
                std::lock_guard<std::mutex> lock(mutex);
                written = index + 1;
                stop = !ok;
            }
            advance.notify_all();
            if (!ok) break;
            if (options.progress) options.progress(read.result, batch.Totals());
        }
    }
    *summary = batch.Totals();
    return ok;
}

}  // namespace zerik::read
