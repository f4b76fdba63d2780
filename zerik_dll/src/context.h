// DeviceContext: one record per opened scanner, shared by the application's
// calls and the five worker threads that serve the device. Each part of it
// says who writes it: a record per data pipe, a record per worker, and the
// locks beside the fields they guard.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "application_calls.h"
#include "driver/driver.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/mutex.h"
#include "zerik/base/platform.h"
#include "zerik/protocol/commands.h"
#include "zerik_dll.h"

namespace zerik {

constexpr uint32_t kRxRingSize = 0x200000;  // receive area per data pipe
constexpr int kDataPipeCount = 2;

enum class PageState : int32_t { Idle, Receiving };

// How long an exchange waits for its reply.
constexpr uint32_t kReplyTimeoutMs = 1000;

// The context's waits: the bring-up's and the DSP reset's pauses, and each
// exchange's wait for its reply. Only tests and fuzzing shorten them; the
// library never changes them.
struct Timing {
    void (*pause)(uint32_t ms) = os::SleepMs;
    uint32_t reply_timeout_ms = kReplyTimeoutMs;
    // Benchmarks turn it off to measure what watching for replies saves.
    bool watch_replies = true;
};

// Whether an exchange waits for its reply awake, watching the reply slot,
// rather than asleep. Asleep it pays a wake-up, which on an idle core can
// take longer than a local device takes to answer; awake it holds a core.
// So it watches, for twice the last reply's time, only while the last reply
// was quick and the last wake-up it paid was dear (a machine with idle
// cores); every few watches it sleeps once to measure the wake-up again,
// since a busy machine wakes its threads at once and then needs the core.
class ReplyWatch {
  public:
    static constexpr int64_t kLongestWatchNs = 200'000;
    static constexpr int64_t kDearWakeNs = 10'000;
    static constexpr int kWatchesBetweenSleeps = 16;

    // How long the next exchange watches; 0 when it sleeps at once.
    int64_t WatchNs() const;
    // The reply took reply_ns; it was found awake, or woke the exchange
    // wake_ns after it came.
    void Watched(int64_t reply_ns);
    void Slept(int64_t reply_ns, int64_t wake_ns);
    // No reply came: nothing to go by.
    void Missed();

  private:
    int64_t last_reply_ns_ = 0;
    int64_t last_wake_ns_ = 0;
    int watches_in_row_ = 0;
};

// The reply of the exchange in progress. The message receiver copies a reply
// here before it sets ReplyEvent, and only while an exchange waits and has
// none yet: a report or a second reply that follows cannot overwrite it, and
// a reply that came while no exchange waited is forgotten when the next
// exchange arms the slot. One window stays open, since replies carry no
// sequence number: a reply that arrives after its command gave up (1000 ms)
// and after the next command armed the slot is taken as that command's
// reply; the next command's own reply then comes unasked and is dropped, or
// is taken in turn by a command that arms before it arrives.
struct ReplySlot {
    Mutex mutex;
    bool armed ZERIK_GUARDED_BY(mutex) = false;   // an exchange waits for its reply
    bool filled ZERIK_GUARDED_BY(mutex) = false;  // the reply is here and not yet taken
    uint8_t bytes[protocol::kMessageSize] ZERIK_GUARDED_BY(mutex) = {};
    // Monotonic times of the arming, of the reply's arrival and of the
    // waiting exchange's wake-up (0 when it found the reply awake).
    int64_t armed_ns ZERIK_GUARDED_BY(mutex) = 0;
    int64_t filled_ns ZERIK_GUARDED_BY(mutex) = 0;
    int64_t woke_ns ZERIK_GUARDED_BY(mutex) = 0;
    // `filled` for an exchange that watches the slot without its lock.
    std::atomic<bool> filled_hint{false};
    ReplyWatch watch ZERIK_GUARDED_BY(mutex);
};

// One data pipe: its receive area and the page being assembled from it.
// Everything here belongs to the pipe's receiver thread (or to whoever drives
// the assembler while that thread does not run), except RxBytes, which the
// application reads at any time.
struct DataPipe {
    std::unique_ptr<uint8_t[]> RxRing;
    uint32_t RxRingPos = 0;
    std::atomic<uint32_t> RxBytes{0};

    // The page being received.
    PageState page_state = PageState::Idle;
    uint8_t PageNo = 0;
    uint16_t PageDpi = 0;
    uint16_t PageLayer = 0;

    // Its buffer.
    uint8_t* PageHeader = nullptr;
    uint8_t* PageData = nullptr;
    ZkGlobalHandle PageHandle = 0;
    uint32_t PageAllocSize = 0;
    uint32_t PageBytes = 0;
    uint32_t page_data_limit = 0;  // data is stored while PageBytes is below this
    // End of what reads straight into the page data wrote, or of an earlier
    // page's data in a reused buffer; the bytes from PageBytes up to it are
    // not page data and are cleared before hand-over.
    uint32_t page_written_end = 0;
};

// The application's page handler and allocator, set by the page hand-over.
// The lock keeps each callback paired with its user value.
struct PageCallbacks {
    PageHandlerFunc PageRcvHandler = nullptr;
    void* PageRcvUser = nullptr;
    PageAllocFunc PageAlloc = nullptr;
    void* PageAllocUser = nullptr;
};

class PageRegistration {
  public:
    void Set(const PageCallbacks& callbacks);
    PageCallbacks Get() const;

  private:
    mutable Mutex mutex_;
    PageCallbacks callbacks_ ZERIK_GUARDED_BY(mutex_);
};

// The five workers of a context, in the order the open starts them.
enum class WorkerId : int { DevMon, MsgRx, DataRx0, DataRx1, PageProc };
constexpr int kWorkerCount = 5;

// One worker thread. Its stop flag is the one field the thread shares with
// the side that starts and stops it: 1 asks the thread to end, and the
// thread writes 0 back as it ends.
struct Worker {
    DeviceContext* dev = nullptr;
    int pipe = 0;  // the data pipe of a data receiver
    std::atomic<int32_t> stop{0};
    bool started = false;  // kept by the starting and stopping side only

    bool StopRequested() const { return stop.load() != 0; }
};

}  // namespace zerik

struct DeviceContext {
    DeviceContext();

    // The application's callbacks go through AppCalls; Log is its log function.
    zerik::CallbackGate AppCalls;
    zerik::LogSink Log{AppCalls};

    zerik::Timing timing;

    // Written by the device monitor, read by everyone.
    std::atomic<int32_t> Connected{0};
    std::atomic<int32_t> Ready{0};
    std::atomic<int32_t> DevType{0};
    std::atomic<uint32_t> FlashId{0};  // flash chip identity: maker byte << 8 | device byte

    // The command exchange: one at a time machine-wide under MsgMutex; the
    // message receiver fills MsgBuf (no one else touches it) and hands
    // replies over through PendingReply.
    std::unique_ptr<zerik::os::NamedMutex> MsgMutex;
    zerik::os::Event ReplyEvent;
    uint8_t MsgBuf[zerik::protocol::kMessageSize] = {};
    zerik::ReplySlot PendingReply;

    // Kept by the message receiver from the device's scan events.
    std::atomic<int32_t> RxPages{0};
    uint32_t ScanStartTick = 0;  // the message receiver's only

    // Normalisation action: one state per DSP (0 idle, 1 started, 3 finished,
    // 4 failed), moved on by the device's events on the message thread.
    std::atomic<int32_t> NormState[2] = {};
    std::atomic<int32_t> NormLed{0};
    std::atomic<int32_t> NormLayer{0};

    zerik::DataPipe pipes[zerik::kDataPipeCount];

    // Finished pages, from the data receivers to the page thread.
    std::unique_ptr<zerik::os::NamedMutex> PListMutex;
    std::deque<std::unique_ptr<PageRecord>> PageList ZERIK_GUARDED_BY(*PListMutex);
    zerik::os::Event PageEvent;
    zerik::PageRegistration page_registration;
    // Keeps freed page buffers of the library's own memory for the next pages.
    zerik::os::GlobalBlockReuse page_buffer_reuse;

    zerik::Worker workers[zerik::kWorkerCount];
    zerik::Worker& WorkerOf(zerik::WorkerId id) { return workers[static_cast<int>(id)]; }

    // The opened device path. Threads take a reference for each transfer, so
    // the monitor may drop a lost link while a receiver is still inside a read.
    zerik::driver::DeviceRef Driver() const;
    void SetDriver(zerik::driver::DeviceRef device);
    // Drops the link: pending and later transfers on it fail at once.
    void DropDriver();

    // The context is freed by whoever lets go of it last: the closing side
    // or a worker thread that acknowledged its stop late.
    std::atomic<int32_t> References{0};

  private:
    mutable zerik::Mutex driver_mutex_;
    zerik::driver::DeviceRef driver_ ZERIK_GUARDED_BY(driver_mutex_);
};

namespace zerik {

// A context as the open makes it before any worker runs: its log (the
// library log when `log` is null), its receive areas and its named mutexes,
// and one reference, the caller's. Null when any of it cannot be had.
DeviceContext* CreateContext(LogFunc log);

// Drops one reference; the last one frees the context and all it holds.
void ReleaseContext(DeviceContext* dev);

// Starts worker `id` with its stop flag cleared; while it runs the thread
// holds a reference of its own.
bool StartWorker(DeviceContext* dev, WorkerId id);

// Raises the stop flag of every started worker.
void RequestStop(DeviceContext* dev);

// Waits until every started worker has acknowledged its stop: it looks at
// most `polls` times (kNoPollLimit: until they have), pausing `pause_ms`
// after each look that finds one still running. Returns whether all have;
// those then count as not started.
constexpr int kNoPollLimit = -1;
bool AwaitStop(DeviceContext* dev, int polls, uint32_t pause_ms);

// Worker thread bodies; each takes its Worker record. Each ends by writing 0
// into its stop flag, writing its exit line to the library log and releasing
// its reference.
void DevMonThread(void* arg);
void MsgRcvThread(void* arg);
void DataRxPipeThread(void* arg);
void PageProcThread(void* arg);

}  // namespace zerik
