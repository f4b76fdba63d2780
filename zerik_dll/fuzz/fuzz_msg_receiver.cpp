// The message receiver fed any sequence of messages of 0 to 64 bytes while
// commands arm the reply slot, wait, time out and take what came.
//
// Input: a sequence of steps, each one byte:
//   low two bits 0: a message follows, one byte for its length (taken modulo
//      65) and up to that many bytes, read into the receive buffer over what
//      the last message left, as the receiver reads them;
//   1: a command arms the reply slot (when none waits);
//   2: the waiting command waits 0 or 1 ms (bit 2) and takes what came;
//   3: the normalisation action of DSP (bit 2) is started.
// Checks, besides what the sanitizers catch: a command gets a reply exactly
// when a reply (no report) came after it armed the slot, and then the bytes
// of the first such reply, never a later one; the end-of-scan count and the
// normalisation states follow the scan events; every log line formats.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "context.h"
#include "format_log.h"
#include "msg_receiver.h"
#include "zerik/base/platform.h"
#include "zerik/protocol/reports.h"

namespace {

constexpr int32_t kNormIdle = 0;
constexpr int32_t kNormStarted = 1;
constexpr int32_t kNormFinished = 3;
constexpr int32_t kNormFailed = 4;

DeviceContext* Context() {
    static DeviceContext* dev = zerik::CreateContext(zerik::fuzz::FormatLog);
    return dev;
}

// What the library should have done with the messages so far.
struct Expected {
    bool armed = false;
    bool filled = false;
    zerik::Reply reply{};
    int32_t scans_ended = 0;
    int32_t norm[2] = {kNormIdle, kNormIdle};

    void Message(const uint8_t* buffer) {
        const uint8_t type = buffer[0];
        if (!zerik::protocol::report::IsReport(type)) {
            if (armed && !filled) {
                std::memcpy(reply.data(), buffer, reply.size());
                filled = true;
            }
            return;
        }
        if (type != zerik::protocol::report::kScanEvent) return;
        const uint16_t code =
            static_cast<uint16_t>(buffer[zerik::protocol::kReportWordOffset] |
                                  buffer[zerik::protocol::kReportWordOffset + 1] << 8);
        const uint8_t event = static_cast<uint8_t>(code & 0xFF);
        if (event == zerik::protocol::event::kScanEnded) ++scans_ended;
        const bool norm_end = event == zerik::protocol::event::kNormDone ||
                              event == zerik::protocol::event::kNormFailed;
        const int dsp = (code >> 8) & 1;
        if (norm_end && norm[dsp] == kNormStarted) {
            norm[dsp] = event == zerik::protocol::event::kNormDone ? kNormFinished : kNormFailed;
        }
    }
};

void Arm(DeviceContext* dev) {
    zerik::os::NamedMutexLock lock(dev->MsgMutex.get(), zerik::os::kInfinite);
    zerik::ArmReply(dev);
}

void WaitAndTake(DeviceContext* dev, uint32_t timeout_ms, Expected* expected) {
    zerik::AwaitReply(dev, timeout_ms);
    zerik::Reply reply{};
    bool came;
    {
        zerik::os::NamedMutexLock lock(dev->MsgMutex.get(), zerik::os::kInfinite);
        came = zerik::TakeReply(dev, &reply);
    }
    if (came != expected->filled) std::abort();
    if (came && reply != expected->reply) std::abort();  // another message's bytes
    expected->armed = false;
    expected->filled = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    DeviceContext* dev = Context();
    // Each run starts from a fresh receiver state.
    std::memset(dev->MsgBuf, 0, sizeof dev->MsgBuf);
    dev->RxPages.store(0);
    dev->NormState[0].store(kNormIdle);
    dev->NormState[1].store(kNormIdle);
    Expected expected;

    std::size_t at = 0;
    while (at < size) {
        const uint8_t step = data[at++];
        switch (step & 3) {
            case 0: {
                if (at >= size) break;
                const std::size_t wanted = data[at++] % 65;
                const std::size_t length = std::min(wanted, size - at);
                std::memcpy(dev->MsgBuf, data + at, length);
                at += length;
                zerik::HandleDeviceMessage(dev, static_cast<uint32_t>(length));
                if (length > 0) expected.Message(dev->MsgBuf);
                break;
            }
            case 1:
                if (!expected.armed) {
                    Arm(dev);
                    expected.armed = true;
                    expected.filled = false;
                }
                break;
            case 2:
                if (expected.armed) WaitAndTake(dev, (step >> 2) & 1, &expected);
                break;
            default: {
                const int dsp = (step >> 2) & 1;
                dev->NormState[dsp].store(kNormStarted);
                expected.norm[dsp] = kNormStarted;
                break;
            }
        }
    }
    if (expected.armed) WaitAndTake(dev, 0, &expected);
    if (dev->RxPages.load() != expected.scans_ended) std::abort();
    for (int dsp = 0; dsp < 2; ++dsp) {
        if (dev->NormState[dsp].load() != expected.norm[dsp]) std::abort();
    }
    return 0;
}
