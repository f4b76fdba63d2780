// DataRxPipe threads: read the two data pipes and assemble their pages.
#include "data_receiver.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "log.h"
#include "marker_scan.h"
#include "texts.h"
#include "transport.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/page.h"

namespace zerik {
namespace {

constexpr uint32_t kIdlePauseMs = 100;
constexpr uint32_t kFailurePauseMs = 500;
constexpr uint32_t kQuickFailureMs = 2;
constexpr uint32_t kMarkerWords = protocol::kMarkerSize / 2;
constexpr uint32_t kHeightTrimLines = 3;  // trailing lines that are not part of the image

// How many more data words the pipe's open page keeps; none without an
// open page.
uint32_t RoomWords(const DataPipe& pipe) {
    if (pipe.page_state != PageState::Receiving || pipe.PageBytes >= pipe.page_data_limit) return 0;
    return (pipe.page_data_limit - pipe.PageBytes + 1) / 2;
}

// Stores `words` data words of the pipe's open page, as far as the buffer
// takes them; without an open page they are dropped.
void StoreWords(DataPipe& pipe, const uint8_t* src, uint32_t words) {
    const uint32_t count = std::min(words, RoomWords(pipe));
    if (count == 0) return;
    std::memcpy(pipe.PageData + pipe.PageBytes, src, static_cast<std::size_t>(count) * 2);
    pipe.PageBytes += count * 2;
}

void WriteBitmapHeader(uint8_t* header, uint32_t width) {
    StoreLe32(header + 0, protocol::kBitmapInfoSize);
    StoreLe32(header + 4, width);
    StoreLe32(header + 8, 0);                           // height, set when the page ends
    StoreLe16(header + 12, 1);                          // planes
    StoreLe16(header + 14, 8);                          // bits per pixel
    StoreLe32(header + 16, 0);                          // no compression
    StoreLe32(header + protocol::kImageSizeOffset, 0);  // image size, set when the page ends
    StoreLe32(header + 24, 0);
    StoreLe32(header + 28, 0);
    StoreLe32(header + 32, 256);  // colours used
    StoreLe32(header + 36, 0);
    uint8_t* table = header + protocol::kBitmapInfoSize;
    for (uint32_t i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        table[4 * i + 0] = grey;
        table[4 * i + 1] = grey;
        table[4 * i + 2] = grey;
        table[4 * i + 3] = 0;
    }
}

// Gets the page buffer from the application's allocator or the library's own
// global memory. The buffer is used only if it holds at least the header;
// writes stay inside both the size the allocation reported and the block.
void OpenPage(DeviceContext* dev, int idx, const uint8_t* marker) {
    DataPipe& pipe = dev->pipes[idx];
    pipe.page_state = PageState::Receiving;
    pipe.PageLayer = marker[protocol::kMarkerLayerOffset];
    pipe.PageNo = marker[protocol::kMarkerPageOffset];
    pipe.PageDpi = LoadLe16(marker + protocol::kMarkerDpiOffset);
    dev->Log(text::kPageStart, idx,
             static_cast<unsigned>(LoadLe16(marker + protocol::kMarkerTypeOffset)),
             static_cast<int>(pipe.PageNo), static_cast<int>(pipe.PageDpi),
             static_cast<int>(pipe.PageLayer));

    pipe.PageAllocSize = pipe.PageLayer * kLayerCapacity + protocol::kPageHeaderSize;
    const PageCallbacks callbacks = dev->page_registration.Get();
    ZkGlobalHandle handle = 0;
    if (callbacks.PageAlloc == nullptr) {
        handle = ZkGlobalAlloc(ZK_GHND, pipe.PageAllocSize);
    } else if (dev->AppCalls.Enter()) {
        handle = callbacks.PageAlloc(&pipe.PageAllocSize, callbacks.PageAllocUser);
        dev->AppCalls.Leave();
    }
    const uint32_t usable = std::min(pipe.PageAllocSize, ZkGlobalSize(handle));
    // A reused buffer is not cleared first: the page overwrites it, and
    // what the page leaves of an earlier page's data is cleared when it ends.
    std::size_t unclear = 0;
    auto* header = usable >= protocol::kPageHeaderSize
                       ? static_cast<uint8_t*>(os::LockBlockForFill(handle, &unclear))
                       : nullptr;
    if (header == nullptr) {
        // No memory for this page: it is passed over until the next start.
        if (handle != 0) ZkGlobalFree(handle);
        pipe.page_state = PageState::Idle;
        return;
    }
    pipe.PageHandle = handle;
    pipe.PageHeader = header;
    pipe.PageData = header + protocol::kPageHeaderSize;
    pipe.page_data_limit =
        usable >= protocol::kPageHeaderSize + 2 ? usable - protocol::kPageHeaderSize - 2 : 0;
    WriteBitmapHeader(header, protocol::LineWidth(pipe.PageDpi));
    pipe.PageBytes = 0;
    // The header is written whole; an earlier page's data beyond it is
    // cleared at the end as far as this page leaves it.
    const auto unclear_end = static_cast<uint32_t>(std::min<std::size_t>(unclear, usable));
    pipe.page_written_end =
        unclear_end > protocol::kPageHeaderSize ? unclear_end - protocol::kPageHeaderSize : 0;
}

// Clears what reads into the page wrote beyond its data (a marker, the bytes
// after it, an odd last byte), so that the page's remainder stays as the
// allocator gave it.
void ClearBeyondData(DataPipe& pipe) {
    if (pipe.page_written_end > pipe.PageBytes) {
        std::memset(pipe.PageData + pipe.PageBytes, 0, pipe.page_written_end - pipe.PageBytes);
    }
    pipe.page_written_end = 0;
}

void ClosePage(DeviceContext* dev, int idx, const uint8_t* marker) {
    DataPipe& pipe = dev->pipes[idx];
    const unsigned type = LoadLe16(marker + protocol::kMarkerTypeOffset);
    const int page_no = marker[protocol::kMarkerPageOffset];
    const int dpi = LoadLe16(marker + protocol::kMarkerDpiOffset);
    dev->Log(page_no == pipe.PageNo ? text::kPageEnd : text::kPageEndMismatch, idx, type, page_no,
             dpi);
    pipe.page_state = PageState::Idle;
    ClearBeyondData(pipe);

    uint8_t* header = pipe.PageHeader;
    const uint32_t width = protocol::LineWidth(pipe.PageDpi);
    uint32_t height = pipe.PageBytes / width;
    if (height > kHeightTrimLines) height -= kHeightTrimLines;
    StoreLe32(header + 8, height);
    StoreLe32(header + protocol::kImageSizeOffset, height * width);

    const ZkGlobalHandle handle = pipe.PageHandle;
    pipe.PageHeader = nullptr;
    pipe.PageData = nullptr;
    pipe.PageHandle = 0;
    ZkGlobalUnlock(handle);
    std::unique_ptr<PageRecord> record;
    try {
        record = std::make_unique<PageRecord>();
    } catch (const std::bad_alloc&) {
        ZkGlobalFree(handle);
        return;
    }
    record->Idx = static_cast<uint32_t>(idx);
    record->PageNo = pipe.PageNo;
    record->Dpi = pipe.PageDpi;
    record->Layer = pipe.PageLayer;
    record->Status = 1;
    record->AllocSize = pipe.PageAllocSize;
    record->Memory = handle;

    os::NamedMutexLock lock(dev->PListMutex.get(), os::kInfinite);
    if (!lock.owns()) {
        ZkGlobalFree(handle);
        return;
    }
    if (lock.abandoned()) dev->Log(text::kMutexAbandoned, "PListMutex");
    dev->Log(text::kPageQueued, static_cast<int>(record->PageNo),
             static_cast<wint_t>(idx == 0 ? L'A' : L'B'));
    try {
        dev->PageList.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        ZkGlobalFree(handle);
        return;
    }
    dev->PageEvent.Set();
}

// Acts on the marker at `marker`; returns the words to advance by.
uint32_t ActOnMarker(DeviceContext* dev, int idx, const uint8_t* marker) {
    DataPipe& pipe = dev->pipes[idx];
    const uint16_t type = LoadLe16(marker + protocol::kMarkerTypeOffset);
    const uint8_t page_no = marker[protocol::kMarkerPageOffset];
    if (pipe.page_state == PageState::Idle) {
        if (type == protocol::kMarkerPageStart) {
            OpenPage(dev, idx, marker);
            return kMarkerWords;
        }
        if (type == protocol::kMarkerPageEnd && pipe.PageNo != 0 && page_no != pipe.PageNo) {
            dev->Log(text::kPageEndWhileIdle, idx, static_cast<unsigned>(type),
                     static_cast<int>(pipe.PageNo), static_cast<int>(pipe.PageDpi));
        }
        return 1;
    }
    if (type == protocol::kMarkerPageEnd) {
        ClosePage(dev, idx, marker);
        return 1;
    }
    if (type == protocol::kMarkerPageStart && page_no != pipe.PageNo) {
        // The stray start is logged and skipped whole: its bytes are not
        // image data of the open page.
        dev->Log(text::kPageStartWhileOpen, idx, static_cast<unsigned>(type),
                 static_cast<int>(page_no),
                 static_cast<int>(LoadLe16(marker + protocol::kMarkerDpiOffset)));
    }
    return kMarkerWords;
}

}  // namespace

void AssembleChunk(DeviceContext* dev, int idx, const uint8_t* bytes, uint32_t count) {
    DataPipe& pipe = dev->pipes[idx];
    const uint32_t words = count / 2;
    uint32_t p = 0;
    if (words > kMarkerWords) {
        // A marker may start only where at least one more word follows it.
        const uint32_t walk_end = words - kMarkerWords;
        while (p < walk_end) {
            // Page data is copied as it is searched, as far as the page
            // keeps it; the rest of the chunk is only searched.
            const uint32_t copy_end = std::min(walk_end, p + RoomWords(pipe));
            uint32_t marker = p;
            if (copy_end > p) {
                marker = CopyUntilMarker(pipe.PageData + pipe.PageBytes, bytes, p, copy_end);
                pipe.PageBytes += 2 * (marker - p);
            }
            if (marker == copy_end) marker = FindMarker(bytes, copy_end, walk_end);
            p = marker;
            if (p == walk_end) break;
            p += ActOnMarker(dev, idx, bytes + 2 * p);
        }
    }
    StoreWords(pipe, bytes + 2 * p, words - p);
}

uint8_t* ReadTarget(DeviceContext* dev, int idx, uint8_t* area) {
    DataPipe& pipe = dev->pipes[idx];
    // Every word of a chunk read into the page must be one the page keeps.
    const bool fits = pipe.page_state == PageState::Receiving &&
                      pipe.PageBytes <= pipe.page_data_limit &&
                      pipe.page_data_limit - pipe.PageBytes >= kDataChunkSize;
    return fits ? pipe.PageData + pipe.PageBytes : area;
}

void AssembleRead(DeviceContext* dev, int idx, uint8_t* target, uint8_t* area, uint32_t count) {
    DataPipe& pipe = dev->pipes[idx];
    if (target == area) {
        AssembleChunk(dev, idx, area, count);
        return;
    }
    // The words before the chunk's first marker are page data already in
    // place. The rest moves to the receive area and is assembled from there:
    // the marker may end the page and hand its buffer to the application.
    pipe.page_written_end = std::max(pipe.page_written_end, pipe.PageBytes + count);
    const uint32_t words = count / 2;
    uint32_t data_words = words;
    if (words > kMarkerWords) {
        const uint32_t walk_end = words - kMarkerWords;
        const uint32_t marker = FindMarker(target, 0, walk_end);
        if (marker != walk_end) data_words = marker;
    }
    pipe.PageBytes += data_words * 2;
    if (data_words == words) return;
    const uint32_t rest = count - data_words * 2;
    std::memcpy(area, target + data_words * 2, rest);
    AssembleChunk(dev, idx, area, rest);
}

void AbandonOpenPage(DeviceContext* dev, int idx) {
    DataPipe& pipe = dev->pipes[idx];
    if (pipe.page_state != PageState::Receiving) return;
    pipe.page_state = PageState::Idle;
    pipe.page_written_end = 0;  // the block is freed, not handed over
    const ZkGlobalHandle handle = pipe.PageHandle;
    pipe.PageHeader = nullptr;
    pipe.PageData = nullptr;
    pipe.PageHandle = 0;
    ZkGlobalUnlock(handle);
    ZkGlobalFree(handle);
}

namespace {

// One read of a data pipe into `target`: watched for awake while a burst is
// on, then waited for asleep. As PipeRead.
bool ReadDataPipe(driver::Device* device, uint32_t pipe, uint8_t* target, uint32_t* length,
                  BurstWatch& watch) {
    if (watch.CheckDue()) watch.CoresChecked(os::RunnableThreads(), os::ProcessorCount());
    const int64_t start = os::MonotonicNs();
    if (watch.Watching()) {
        do {
            uint32_t count = *length;
            const ArrivedRead arrived = PipeReadArrived(device, pipe, target, &count);
            if (arrived == ArrivedRead::Data) {
                *length = count;
                watch.ReadEnded(true, os::MonotonicNs() - start);
                return true;
            }
            if (arrived == ArrivedRead::Failed) {
                watch.ReadEnded(false, 0);
                return false;
            }
            os::SpinPause();
        } while (os::MonotonicNs() - start < BurstWatch::kLongestWatchNs);
    }
    const bool ok = PipeRead(device, pipe, target, length, kDataTimeoutMs);
    watch.ReadEnded(ok && *length > 0, os::MonotonicNs() - start);
    return ok;
}

}  // namespace

void DataRxPipeThread(void* arg) {
    Worker& worker = *static_cast<Worker*>(arg);
    DeviceContext* dev = worker.dev;
    const int idx = worker.pipe;
    DataPipe& pipe = dev->pipes[idx];
    dev->Log(text::kDataRxStart, idx, os::ProcessPriorityClass());
    uint32_t last_failure = 0;
    // The link the open page came through: a page cut by the loss of its
    // link never ends, and the next link's pages must not land in it.
    std::weak_ptr<driver::Device> page_link;
    BurstWatch watch;
    while (!worker.StopRequested()) {
        if (dev->Connected.load() == 0) {
            os::SleepMs(kIdlePauseMs);
            continue;
        }
        // Each read stays inside the receive area: it starts over at the
        // beginning when less than a whole chunk is left.
        uint32_t& pos = pipe.RxRingPos;
        if (kRxRingSize - pos < kDataChunkSize) pos = 0;
        uint8_t* area = pipe.RxRing.get() + pos;
        uint8_t* target = area;
        uint32_t received = kDataChunkSize;
        bool ok;
        {
            const driver::DeviceRef drv = dev->Driver();
            const bool same_link =
                !page_link.owner_before(drv) && !drv.owner_before(page_link) && drv != nullptr;
            if (!same_link && pipe.page_state == PageState::Receiving) {
                dev->Log(text::kPageCutByLinkLoss, idx, static_cast<int>(pipe.PageNo));
                AbandonOpenPage(dev, idx);
            }
            page_link = drv;
            target = ReadTarget(dev, idx, area);
            ok = ReadDataPipe(drv.get(), static_cast<uint32_t>(idx) + 2, target, &received, watch);
        }
        if (!ok && target != area) {
            // A failed read may have left bytes in the page: they are cleared with the rest.
            pipe.page_written_end =
                std::max(pipe.page_written_end, pipe.PageBytes + kDataChunkSize);
        }
        if (ok) {
            AssembleRead(dev, idx, target, area, received);
            pipe.RxBytes.fetch_add(received);
            pos = (pos + received) % kRxRingSize;
            continue;
        }
        const uint32_t now = os::TickCount();
        const uint32_t since = now - last_failure;
        if (std::min(since, last_failure - now) < kQuickFailureMs) os::SleepMs(kFailurePauseMs);
        last_failure = os::TickCount();
    }
    worker.stop.store(0);
    LibraryLog(text::kDataRxExit, idx);
    ReleaseContext(dev);
}

}  // namespace zerik
