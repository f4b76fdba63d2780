// PageProcThread: hands finished pages to the application, and the exports
// that register the page callbacks and report the receive counters.
#include <memory>

#include "command.h"
#include "context.h"
#include "data_receiver.h"
#include "log.h"
#include "texts.h"
#include "transport.h"

namespace zerik {
namespace {

constexpr uint32_t kPageWaitMs = 500;

// The oldest queued page, or null when none is queued.
std::unique_ptr<PageRecord> TakeOldestPage(DeviceContext* dev) {
    os::NamedMutexLock lock(dev->PListMutex.get(), os::kInfinite);
    if (lock.abandoned()) dev->Log(text::kMutexAbandoned, "PListMutex");
    if (!lock.owns() || dev->PageList.empty()) return nullptr;
    std::unique_ptr<PageRecord> record = std::move(dev->PageList.front());
    dev->PageList.pop_front();
    return record;
}

// Pages go to the application only while its allocator is registered: the
// memory then is the application's. Otherwise the library frees it, and so
// it does for a page that no handler would ever see.
void HandOver(DeviceContext* dev, PageRecord* record) {
    const PageCallbacks callbacks = dev->page_registration.Get();
    if (callbacks.PageAlloc == nullptr || callbacks.PageRcvHandler == nullptr ||
        !dev->AppCalls.Enter()) {
        ZkGlobalFree(record->Memory);
        return;
    }
    dev->Log(text::kCallPageHandler);
    callbacks.PageRcvHandler(record, callbacks.PageRcvUser);
    dev->Log(text::kPageHandlerDone);
    dev->AppCalls.Leave();
}

}  // namespace

void PageProcThread(void* arg) {
    Worker& worker = *static_cast<Worker*>(arg);
    DeviceContext* dev = worker.dev;
    dev->Log(text::kPageProcStart);
    while (!worker.StopRequested()) {
        if (!dev->PageEvent.Wait(kPageWaitMs)) continue;
        dev->PageEvent.Reset();
        while (std::unique_ptr<PageRecord> record = TakeOldestPage(dev)) {
            HandOver(dev, record.get());
        }
    }
    worker.stop.store(0);
    LibraryLog(text::kPageProcExit);
    ReleaseContext(dev);
}

// Runs for the last reference only, when no other thread can reach the list.
void DiscardQueuedPages(DeviceContext* dev) ZERIK_NO_THREAD_SAFETY_ANALYSIS {
    for (int idx = 0; idx < kDataPipeCount; ++idx) AbandonOpenPage(dev, idx);
    for (const std::unique_ptr<PageRecord>& record : dev->PageList) ZkGlobalFree(record->Memory);
    dev->PageList.clear();
}

}  // namespace zerik

using namespace zerik;

extern "C" {

ZERIK_API int32_t Zerik_SetPageRcvHandler(DeviceContext* dev, PageHandlerFunc handler,
                                          void* handler_user, PageAllocFunc alloc,
                                          void* alloc_user) {
    if (dev == nullptr) return kBadArgument;
    dev->page_registration.Set(PageCallbacks{handler, handler_user, alloc, alloc_user});
    return kOk;
}

ZERIK_API int32_t Zerik_GetRxPages(DeviceContext* dev, int32_t* pages) {
    if (dev == nullptr || pages == nullptr) return kBadArgument;
    *pages = dev->RxPages.load();
    return kOk;
}

ZERIK_API int32_t Zerik_GetPipesRxBytes(DeviceContext* dev, int32_t* pipe0_bytes,
                                        int32_t* pipe1_bytes) {
    if (dev == nullptr || pipe0_bytes == nullptr || pipe1_bytes == nullptr) return kBadArgument;
    *pipe0_bytes = static_cast<int32_t>(dev->pipes[0].RxBytes.load());
    *pipe1_bytes = static_cast<int32_t>(dev->pipes[1].RxBytes.load());
    return kOk;
}

}  // extern "C"
