// The bring-up of a freshly linked scanner fed any answers to its commands:
// the type query, the flash identification, the DSP heartbeat and version
// readings, and the firmware reload they may lead to. The answers go through
// the message receiver as the scanner's messages would; the context's waits
// are shortened to nothing, so a command without an answer times out at once.
//
// Input: one byte per command, in the order the bring-up sends them; its low
// two bits choose the answer: 0 none; 1 a message of the next byte's length
// (modulo 65) from the bytes that follow; 2 the packet itself echoed back;
// 3 a report (type chosen by bits 2-3) of the next bytes, then a message as
// for 1. Once the input is used up no answer comes.
// Checks, besides what the sanitizers catch: every packet written is whole
// (at most 64 bytes, its length byte matching), the bring-up always ends
// with the keep-alive and marks the scanner ready, the device type is the
// one the type query's reply carried, no global memory is left behind, and
// every log line formats.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "context.h"
#include "device_monitor.h"
#include "format_log.h"
#include "msg_receiver.h"
#include "scripted_backend.h"
#include "zerik/base/global_memory.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/reports.h"

namespace {

constexpr std::array<uint8_t, 4> kReportTypes = {
    zerik::protocol::report::kTimer, zerik::protocol::report::kStatus,
    zerik::protocol::report::kFault, zerik::protocol::report::kScanEvent};
constexpr uint8_t kLinkedKeepAlive[] = {zerik::protocol::command::kKeepAlive, 0, 2, 200, 0};

void NoPause(uint32_t /*ms*/) {}

DeviceContext* Context() {
    static DeviceContext* dev = [] {
        DeviceContext* created = zerik::CreateContext(zerik::fuzz::FormatLog);
        created->timing.pause = NoPause;
        created->timing.reply_timeout_ms = 0;
        return created;
    }();
    return dev;
}

// The scanner's side: answers each packet as the input says.
class ScriptedScanner {
  public:
    ScriptedScanner(DeviceContext* dev, std::span<const uint8_t> input)
        : dev_(dev), input_(input) {}

    void Answer(std::span<const uint8_t> packet) {
        if (packet.size() < zerik::protocol::kPacketHeaderSize ||
            packet.size() > zerik::protocol::kMessageSize ||
            packet.size() != zerik::protocol::kPacketHeaderSize + packet[2]) {
            std::abort();  // a packet that is not whole
        }
        last_packet_.assign(packet.begin(), packet.end());
        const bool first = packets_++ == 0;
        if (at_ >= input_.size()) return;
        const uint8_t how = input_[at_++];
        switch (how & 3) {
            case 0:
                return;
            case 1:
                Message(first, 0, false);
                return;
            case 2:
                Deliver(first, packet);
                return;
            default:
                Message(false, kReportTypes[(how >> 2) & 3], true);
                Message(first, 0, false);
                return;
        }
    }

    bool TypeAnswered() const { return type_answered_; }
    uint8_t DeviceType() const { return device_type_; }
    const std::vector<uint8_t>& LastPacket() const { return last_packet_; }

  private:
    // A message of the next byte's length from the input; a report gets its type.
    void Message(bool first, uint8_t report_type, bool report) {
        if (at_ >= input_.size()) return;
        const std::size_t wanted = input_[at_++] % (zerik::protocol::kMessageSize + 1);
        std::vector<uint8_t> bytes(
            input_.begin() + static_cast<std::ptrdiff_t>(at_),
            input_.begin() +
                static_cast<std::ptrdiff_t>(at_ + std::min(wanted, input_.size() - at_)));
        at_ += bytes.size();
        if (report) {
            if (bytes.empty()) bytes.push_back(0);
            bytes[0] = report_type;
        }
        Deliver(first, bytes);
    }

    // Reads the message into the receive buffer over what the last one left, as the
    // receiver does, and hands it on.
    void Deliver(bool first, std::span<const uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(dev_->MsgBuf, bytes.data(), bytes.size());
        zerik::HandleDeviceMessage(dev_, static_cast<uint32_t>(bytes.size()));
        // The type query's reply is the first non-report message that answers it.
        if (first && !type_answered_ && !bytes.empty() &&
            !zerik::protocol::report::IsReport(dev_->MsgBuf[0])) {
            type_answered_ = true;
            device_type_ = dev_->MsgBuf[zerik::protocol::kDeviceTypeByte];
        }
    }

    DeviceContext* dev_;
    std::span<const uint8_t> input_;
    std::size_t at_ = 0;
    int packets_ = 0;
    bool type_answered_ = false;
    uint8_t device_type_ = 0;
    std::vector<uint8_t> last_packet_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    DeviceContext* dev = Context();
    const std::size_t blocks_before = zerik::os::GlobalBlockCount();
    std::memset(dev->MsgBuf, 0, sizeof dev->MsgBuf);
    dev->Connected.store(0);
    dev->Ready.store(0);
    dev->DevType.store(0);
    dev->FlashId.store(0);

    ScriptedScanner scanner(dev, std::span<const uint8_t>(data, size));
    dev->SetDriver(zerik::driver::OpenScriptedDevice(
        [&scanner](std::span<const uint8_t> packet) { scanner.Answer(packet); }));
    zerik::BringUp(dev);
    dev->DropDriver();

    if (dev->Ready.load() != 1 || dev->Connected.load() != 1) std::abort();
    const std::vector<uint8_t>& last = scanner.LastPacket();
    if (!std::equal(last.begin(), last.end(), std::begin(kLinkedKeepAlive),
                    std::end(kLinkedKeepAlive))) {
        std::abort();  // the bring-up did not end with the keep-alive
    }
    const int32_t expected_type = scanner.TypeAnswered() ? scanner.DeviceType() : 0;
    if (dev->DevType.load() != expected_type) std::abort();
    if (zerik::os::GlobalBlockCount() != blocks_before) std::abort();
    return 0;
}
