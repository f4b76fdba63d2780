// Opening and closing a device context, and the start and stop protocol of
// its worker threads.
#include "context.h"

#include <new>

#include "log.h"
#include "texts.h"
#include "transport.h"

namespace zerik {
namespace {

constexpr int kReadyPolls = 40;  // pauses of 100 ms before the open gives up
constexpr int kClosePolls = 22;  // looks, 100 ms apart, the close gives the workers
constexpr uint32_t kPollPauseMs = 100;

struct WorkerEntry {
    os::ThreadEntry entry;
    os::ThreadPriority priority;
};

// Indexed by WorkerId.
constexpr WorkerEntry kWorkerEntries[kWorkerCount] = {
    {DevMonThread, os::ThreadPriority::Normal},
    {MsgRcvThread, os::ThreadPriority::Normal},
    {DataRxPipeThread, os::ThreadPriority::Highest},
    {DataRxPipeThread, os::ThreadPriority::Highest},
    {PageProcThread, os::ThreadPriority::Normal},
};

// Frees the context; used by the open's failure paths before any thread ran
// and as the deleter of the last reference.
void DestroyContext(DeviceContext* dev) {
    DiscardQueuedPages(dev);
    std::default_delete<DeviceContext>()(dev);
}

bool AllStopped(const DeviceContext* dev) {
    for (const Worker& worker : dev->workers) {
        if (worker.started && worker.stop.load() != 0) return false;
    }
    return true;
}

}  // namespace

void PageRegistration::Set(const PageCallbacks& callbacks) {
    MutexLock lock(mutex_);
    callbacks_ = callbacks;
}

PageCallbacks PageRegistration::Get() const {
    MutexLock lock(mutex_);
    return callbacks_;
}

DeviceContext* CreateContext(LogFunc log) {
    std::unique_ptr<DeviceContext> dev;
    try {
        dev = std::make_unique<DeviceContext>();
        for (DataPipe& pipe : dev->pipes) pipe.RxRing = std::make_unique<uint8_t[]>(kRxRingSize);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    dev->Log = log != nullptr ? log : LibraryLog;
    dev->MsgMutex = os::NamedMutex::Open("MsgMutex");
    dev->PListMutex = os::NamedMutex::Open("PListMutex");
    if (!dev->MsgMutex || !dev->PListMutex) return nullptr;
    dev->References.store(1);
    return dev.release();
}

void ReleaseContext(DeviceContext* dev) {
    if (dev->References.fetch_sub(1) == 1) DestroyContext(dev);
}

bool StartWorker(DeviceContext* dev, WorkerId id) {
    Worker& worker = dev->WorkerOf(id);
    const WorkerEntry& entry = kWorkerEntries[static_cast<int>(id)];
    worker.stop.store(0);
    dev->References.fetch_add(1);
    if (!os::StartThread(entry.entry, &worker, entry.priority)) {
        dev->References.fetch_sub(1);
        return false;
    }
    worker.started = true;
    return true;
}

void RequestStop(DeviceContext* dev) {
    for (Worker& worker : dev->workers) {
        if (worker.started) worker.stop.store(1);
    }
}

bool AwaitStop(DeviceContext* dev, int polls, uint32_t pause_ms) {
    for (int poll = 0; polls == kNoPollLimit || poll < polls; ++poll) {
        if (AllStopped(dev)) break;
        os::SleepMs(pause_ms);
    }
    if (!AllStopped(dev)) return false;
    for (Worker& worker : dev->workers) worker.started = false;
    return true;
}

}  // namespace zerik

DeviceContext::DeviceContext() {
    for (int i = 0; i < zerik::kWorkerCount; ++i) workers[i].dev = this;
    WorkerOf(zerik::WorkerId::DataRx1).pipe = 1;
}

zerik::driver::DeviceRef DeviceContext::Driver() const {
    zerik::MutexLock lock(driver_mutex_);
    return driver_;
}

void DeviceContext::SetDriver(zerik::driver::DeviceRef device) {
    zerik::driver::DeviceRef old;
    {
        zerik::MutexLock lock(driver_mutex_);
        old = std::move(driver_);
        driver_ = std::move(device);
    }
    if (old) zerik::driver::ActiveBackend().shutdown(old.get());
}

void DeviceContext::DropDriver() {
    SetDriver(nullptr);
}

using namespace zerik;

extern "C" {

ZERIK_API DeviceContext* Zerik_OpenDevice(LogFunc log) {
    LibraryLog(text::kOpenDevice);
    DeviceContext* dev = CreateContext(log);
    if (dev == nullptr) return nullptr;

    bool all_started = true;
    for (int id = 0; id < kWorkerCount && all_started; ++id) {
        all_started = StartWorker(dev, static_cast<WorkerId>(id));
    }
    if (all_started) {
        for (int pauses = 0; pauses <= kReadyPolls; ++pauses) {
            if (dev->Ready.load() == 1) return dev;
            os::SleepMs(kPollPauseMs);
        }
    }

    // The open failed: stop the workers that did start and wait, without a
    // limit, until each has acknowledged.
    RequestStop(dev);
    AwaitStop(dev, kNoPollLimit, kPollPauseMs);
    ReleaseContext(dev);
    return nullptr;
}

ZERIK_API int32_t Zerik_CloseDevice(DeviceContext* dev) {
    LibraryLog(text::kCloseDevice);
    SendClosingKeepAlive(dev);
    if (dev == nullptr) return 0;
    RequestStop(dev);
    AwaitStop(dev, kClosePolls, kPollPauseMs);
    // From here on no worker calls the application, however long it runs on.
    dev->AppCalls.Shut();
    // A thread that has not acknowledged in time still holds its reference;
    // the last of them frees the context.
    ReleaseContext(dev);
    return 0;
}

}  // extern "C"
