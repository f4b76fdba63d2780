#include "transport.h"

#include <algorithm>
#include <array>

#include "log.h"
#include "texts.h"
#include "zerik/protocol/commands.h"

namespace zerik {
namespace {

// Only a wrong answer earns another try; a read that fails or times out ends the attempt at once,
// so at most three request and answer rounds run.
constexpr int kPipeTestTries = 3;
// The pipe test packet: its code, 0, no payload. The device answers the
// 64 bytes 0, 1, ..., 63.
constexpr std::array<uint8_t, protocol::kPacketHeaderSize> kPipeTestRequest{
    protocol::command::kPipeTest, 0x00, 0x00};

// Byte i must equal i for every i below kMessageSize. The caller zero-fills the buffer, so bytes a
// short answer left unwritten stay 0 and fail the match at their index.
bool PipeTestAnswerIsRight(const std::array<uint8_t, protocol::kMessageSize>& answer) {
    for (uint32_t i = 0; i < protocol::kMessageSize; ++i) {
        if (answer[i] != i) return false;
    }
    return true;
}

}  // namespace

// `count` is a copy, so `*length` keeps the buffer size unless the read is Done. A caller that
// retries can then pass the same variable again.
bool PipeRead(driver::Device* device, uint32_t pipe, void* buffer, uint32_t* length,
              uint32_t timeout_ms) {
    if (device == nullptr) return false;
    uint32_t count = *length;
    // The switch names all three statuses and has no default, so an added status draws a compiler
    // warning. Timeout and Failed fall through to the shared false.
    switch (driver::ActiveBackend().read(device, pipe, static_cast<uint8_t*>(buffer), &count,
                                         timeout_ms)) {
        case driver::IoStatus::Done:
            *length = count;
            return true;
        case driver::IoStatus::Timeout:
        case driver::IoStatus::Failed:
            break;
    }
    return false;
}

ArrivedRead PipeReadArrived(driver::Device* device, uint32_t pipe, void* buffer, uint32_t* length) {
    if (device == nullptr) return ArrivedRead::Failed;
    uint32_t count = *length;
    // A time-out of 0 asks the backend not to wait. A Done with zero bytes is reported as Nothing,
    // so callers poll again rather than treat it as an error.
    switch (driver::ActiveBackend().read(device, pipe, static_cast<uint8_t*>(buffer), &count, 0)) {
        case driver::IoStatus::Done:
            if (count == 0) return ArrivedRead::Nothing;
            *length = count;
            return ArrivedRead::Data;
        case driver::IoStatus::Timeout:
            return ArrivedRead::Nothing;
        case driver::IoStatus::Failed:
            break;
    }
    return ArrivedRead::Failed;
}

bool PipeWrite(driver::Device* device, uint32_t pipe, const void* data, uint32_t length,
               uint32_t timeout_ms) {
    if (device == nullptr) return false;
    uint32_t written = 0;
    const driver::IoStatus status = driver::ActiveBackend().write(
        device, pipe, static_cast<const uint8_t*>(data), length, &written, timeout_ms);
    // A Done that moved no bytes still counts as a failed write.
    return status == driver::IoStatus::Done && written > 0;
}

bool OpenDriverPipes(DeviceContext* dev) {
    // An already linked context is neither dropped nor retested.
    if (dev->Connected.load() == 1) return true;
    // A link that failed its test or was lost is released before the paths
    // are opened again.
    dev->DropDriver();
    driver::DeviceRef device;
    // A negative result means every path from 0 to 99 is tried. Otherwise only that one is tried.
    // For only = 5 the loop runs number 5 alone; for only = 150 first is 150 and end is 100, so
    // nothing is opened and the call logs the open failure.
    const int only = os::OnlyDevicePath();
    const int first = only < 0 ? 0 : only;
    const int end = only < 0 ? kDevicePathCount : std::min(only + 1, kDevicePathCount);
    for (int number = first; number < end && !device; ++number) {
        device = driver::OpenDevice(number);
    }
    if (!device) {
        dev->Log(text::kOpenFailed);
        return false;
    }
    // The context takes the device before the test, so a link that fails its test is still held
    // until the DropDriver of the next call.
    dev->SetDriver(device);

    for (int attempt = 1; attempt <= kPipeTestTries; ++attempt) {
        // The write's result is ignored; a write that failed shows up as a read time-out or a
        // wrong answer.
        PipeWrite(device.get(), kCommandPipe, kPipeTestRequest.data(), kPipeTestRequest.size(),
                  kPipeTimeoutMs);
        // The whole buffer is compared whatever count came back, so a short
        // answer fails.
        std::array<uint8_t, protocol::kMessageSize> answer{};
        uint32_t length = protocol::kMessageSize;
        if (!PipeRead(device.get(), kMessagePipe, answer.data(), &length, kPipeTimeoutMs)) {
            dev->Log(text::kPipeTestFailed1);
            Trace(text::kPipeTestNotice);
            return false;
        }
        if (PipeTestAnswerIsRight(answer)) {
            dev->Log(text::kPipeTestPassed);
            return true;
        }
    }
    // Reached after three answers that came back but did not match.
    dev->Log(text::kPipeTestFailed2);
    Trace(text::kPipeTestNotice);
    return false;
}

}  // namespace zerik
