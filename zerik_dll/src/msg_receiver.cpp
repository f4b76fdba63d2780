// MsgRcvThread: reads the message pipe, logs the device's reports and hands
// replies to the command that waits for one.
#include "msg_receiver.h"

#include <algorithm>
#include <cstring>

#include "context.h"
#include "log.h"
#include "machine_controls.h"
#include "texts.h"
#include "transport.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/reports.h"

namespace zerik {
namespace {

constexpr uint32_t kIdlePauseMs = 100;
constexpr uint32_t kFailurePauseMs = 500;
constexpr uint32_t kQuickFailureMs = 2;  // failures closer than this earn a pause

// The eight little-endian words of a report, bytes 3 to 18 of the buffer
// whatever the count received.
struct ReportWords {
    unsigned w[protocol::kReportWords];
};

ReportWords WordsOf(const uint8_t* msg) {
    ReportWords words{};
    for (std::size_t i = 0; i < protocol::kReportWords; ++i) {
        words.w[i] = LoadLe16(msg + protocol::kReportWordOffset + 2 * i);
    }
    return words;
}

void TraceFault(unsigned code) {
    switch (code) {
        case protocol::fault::kPickTimeout:
            Trace(text::kFaultPickTimeout);
            break;
        case protocol::fault::kSheetTooLong:
            Trace(text::kFaultSheetTooLong);
            break;
        case protocol::fault::kTrayPosition:
            Trace(text::kFaultTrayPosition);
            break;
        case protocol::fault::kThickness:
            Trace(text::kFaultThickness);
            break;
        case protocol::fault::kSortTimeout:
            Trace(text::kFaultSortTimeout);
            break;
        default:
            Trace(text::kFaultUnknown, code);
            break;
    }
}

void HandleScanEvent(DeviceContext* dev, const ReportWords& words) {
    const auto& w = words.w;
    dev->Log(text::kEventReport, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    const uint8_t event = static_cast<uint8_t>(w[0] & 0xFF);
    const int page = static_cast<int>(w[0] >> 8);
    switch (event) {
        case protocol::event::kScanStarted:
            dev->ScanStartTick = os::TickCount();
            dev->Log(text::kScanStarted, page);
            break;
        case protocol::event::kScanEnded: {
            const uint32_t elapsed = os::TickCount() - dev->ScanStartTick;
            dev->Log(text::kScanEnded, page, static_cast<int>(elapsed));
            dev->RxPages.fetch_add(1);
            break;
        }
        case protocol::event::kThicknessCheckDone:
            dev->Log(text::kThicknessCheckDone);
            break;
        default:
            // The end of a DSP's normalisation action, if it is one.
            NoteNormEvent(dev, static_cast<uint16_t>(w[0]));
            break;
    }
}

// A reply counts only while an exchange waits and has not got one yet: it
// is copied before the event is set, so the next message cannot spoil it.
// The event is set once the slot is released: the woken exchange takes the
// slot's lock at once and would otherwise sleep again on it. A set that comes
// late is harmless, the waiting exchange looks at the slot, not the event.
void DeliverReply(DeviceContext* dev) {
    ReplySlot& slot = dev->PendingReply;
    {
        MutexLock lock(slot.mutex);
        if (!slot.armed || slot.filled) return;
        std::memcpy(slot.bytes, dev->MsgBuf, protocol::kMessageSize);
        slot.filled = true;
        slot.filled_ns = os::MonotonicNs();
        slot.filled_hint.store(true, std::memory_order_release);
    }
    dev->ReplyEvent.Set();
}

}  // namespace

void HandleDeviceMessage(DeviceContext* dev, uint32_t length) {
    if (length == 0) return;  // a transfer that completed with an error
    const ReportWords words = WordsOf(dev->MsgBuf);
    const auto& w = words.w;
    switch (dev->MsgBuf[0]) {
        case protocol::report::kTimer:
            dev->Log(text::kTimerReport, w[0]);
            break;
        case protocol::report::kStatus:
            dev->Log(text::kStatusReport, w[0], w[1], w[2], w[3], w[4], w[5]);
            break;
        case protocol::report::kFault:
            TraceFault(w[0] & 0xFF);
            dev->Log(text::kFaultReport, w[0], w[1], w[2], w[3], w[4], w[5]);
            break;
        case protocol::report::kScanEvent:
            HandleScanEvent(dev, words);
            break;
        default:
            DeliverReply(dev);
            break;
    }
}

void MsgRcvThread(void* arg) {
    Worker& worker = *static_cast<Worker*>(arg);
    DeviceContext* dev = worker.dev;
    dev->Log(text::kMsgRxStart);
    uint32_t last_failure = 0;
    while (!worker.StopRequested()) {
        // The link is taken before Connected is looked at, so a read never
        // lands on a new link whose pipe test is still running.
        const driver::DeviceRef link = dev->Driver();
        if (dev->Connected.load() == 0) {
            os::SleepMs(kIdlePauseMs);
            continue;
        }
        uint32_t length = protocol::kMessageSize;
        if (!PipeRead(link.get(), kMessagePipe, dev->MsgBuf, &length, kPipeTimeoutMs)) {
            const uint32_t now = os::TickCount();
            if (std::min(now - last_failure, last_failure - now) < kQuickFailureMs) {
                os::SleepMs(kFailurePauseMs);
            }
            last_failure = os::TickCount();
            continue;
        }
        HandleDeviceMessage(dev, length);
    }
    worker.stop.store(0);
    LibraryLog(text::kMsgRxExit);
    ReleaseContext(dev);
}

}  // namespace zerik
