#include "read_batch.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#include "zerik/base/mutex.h"

namespace zerik::read {
namespace {

struct ReadPage {
    reader::SheetResult result;
    std::vector<std::uint8_t> overlay_png;
};

// Sheets read ahead of the writer wait in slots; workers stop taking pages this far ahead,
// so that memory stays bounded whatever the batch's size.
constexpr std::size_t kSlotsPerWorker = 4;

// Workers take pages in order and fill their slots; the writer empties the slots in order.
class PageQueue {
  public:
    PageQueue(std::size_t pages, std::size_t window) : slots_(pages), window_(window) {}

    // The next page to read, or none when the batch is done or stopped.
    std::optional<std::size_t> Take() {
        MutexLock lock(mutex_);
        while (!stop_ && next_ < slots_.size() && next_ >= written_ + window_) {
            lock.Wait(advanced_);
        }
        if (stop_ || next_ >= slots_.size()) return std::nullopt;
        return next_++;
    }

    void Fill(std::size_t index, ReadPage page) {
        {
            MutexLock lock(mutex_);
            slots_[index] = std::move(page);
        }
        filled_.notify_all();
    }

    // Waits for the page's slot and empties it.
    ReadPage Empty(std::size_t index) {
        MutexLock lock(mutex_);
        while (!slots_[index].has_value()) lock.Wait(filled_);
        ReadPage page = std::move(*slots_[index]);
        slots_[index].reset();
        return page;
    }

    // The page was written (or, with stop, the batch ends there).
    void Written(std::size_t index, bool stop) {
        {
            MutexLock lock(mutex_);
            written_ = index + 1;
            stop_ = stop_ || stop;
        }
        advanced_.notify_all();
    }

  private:
    Mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable advanced_;
    std::vector<std::optional<ReadPage>> slots_ ZERIK_GUARDED_BY(mutex_);
    const std::size_t window_;
    std::size_t next_ ZERIK_GUARDED_BY(mutex_) = 0;
    std::size_t written_ ZERIK_GUARDED_BY(mutex_) = 0;
    bool stop_ ZERIK_GUARDED_BY(mutex_) = false;
};

}  // namespace

bool ReadBatch(const reader::ReadSetup& setup, const std::vector<std::filesystem::path>& pages,
               reader::ResultSink& sink, const BatchOptions& options, reader::Summary* summary,
               std::string* error) {
    reader::Batch batch(!setup.form.key.empty());
    const unsigned workers = std::max(1u, options.workers);
    PageQueue queue(pages.size(), kSlotsPerWorker * workers);
    auto work = [&] {
        // Page-sized memory kept from sheet to sheet: allocating it afresh for each sheet
        // makes two workers fault in and hand back more memory than they read.
        std::vector<std::uint8_t> page;
        reader::OverlayPainter painter;
        while (const std::optional<std::size_t> index = queue.Take()) {
            ReadPage read;
            read.result =
                reader::ReadSheetFile(setup, pages[*index], static_cast<int>(*index) + 1, &page);
            if (options.overlays) read.overlay_png = painter.Png(setup.form, read.result, page);
            queue.Fill(*index, std::move(read));
        }
    };

    bool ok = true;
    {
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
        for (std::size_t index = 0; index < pages.size() && ok; ++index) {
            ReadPage read = queue.Empty(index);
            batch.Admit(read.result);
            ok = sink.Write(read.result, read.overlay_png, error);
            queue.Written(index, !ok);
            if (ok && options.progress) options.progress(read.result, batch.Totals());
        }
    }
    *summary = batch.Totals();
    return ok;
}

}  // namespace zerik::read
