// The command exchange and the seven exports that read and write the
// controller's registers and the two DSPs' memories.
#include "command.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "texts.h"
#include "transport.h"
#include "zerik/protocol/commands.h"

namespace zerik {
namespace {

// Two bytes per DSP word; Zerik_WriteDspBuffer splits its padded buffer into chunks of this many
// bytes, one exchange each.
constexpr uint32_t kDspChunkBytes = 2 * protocol::kMaxDspWords;

uint8_t Low(uint32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
uint8_t High(uint32_t value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Exchanges the two bytes of a word, e.g. 0x1234 gives 0x3412; the Ushort exports apply it on top
// of the high-byte-first word order of Zerik_ReadDsp and Zerik_WriteDsp.
uint16_t SwapBytes(uint16_t value) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// Watches the slot until the reply is there or the watch is over; true when
// it came. The thread does not yield its core meanwhile: on a busy machine a
// yield gives it away for a whole time slice, far longer than the watch.
bool WatchForReply(const ReplySlot& slot, int64_t watch_ns) {
    const int64_t end = os::MonotonicNs() + watch_ns;
    for (;;) {
        // Read without the slot's lock, so it is only a hint; TakeReply reads `filled` under the
        // lock to decide.
        if (slot.filled_hint.load(std::memory_order_acquire)) return true;
        if (os::MonotonicNs() >= end) return false;
        os::SpinPause();
    }
}

}  // namespace

int64_t ReplyWatch::WatchNs() const {
    // Sleeps (returns 0) after 16 watches in a row so the wake-up gets measured again, or when the
    // last wake-up cost under 10 µs.
    if (watches_in_row_ >= kWatchesBetweenSleeps || last_wake_ns_ < kDearWakeNs) return 0;
    // Also 0 with no measured reply (after Missed) or one above 100 µs, so a watch never exceeds
    // 200 µs. Example: last reply 30 µs, last wake 25 µs, 3 watches in a row gives a 60 µs watch.
    if (last_reply_ns_ <= 0 || last_reply_ns_ > kLongestWatchNs / 2) return 0;
    return 2 * last_reply_ns_;
}

void ReplyWatch::Watched(int64_t reply_ns) {
    last_reply_ns_ = reply_ns;
    // The wake cost stays that of the last sleep; only a sleep measures it.
    ++watches_in_row_;
}

void ReplyWatch::Slept(int64_t reply_ns, int64_t wake_ns) {
    last_reply_ns_ = reply_ns;
    last_wake_ns_ = wake_ns;
    watches_in_row_ = 0;
}

void ReplyWatch::Missed() {
    // A zero reply time makes the next WatchNs return 0, so the exchange after a time-out sleeps
    // at once.
    last_reply_ns_ = 0;
    watches_in_row_ = 0;
}

// Readies the slot for this exchange's reply: anything that came before,
// such as the late reply of an exchange that gave up, is forgotten.
void ArmReply(DeviceContext* dev) ZERIK_REQUIRES(*dev->MsgMutex) {
    ReplySlot& slot = dev->PendingReply;
    MutexLock lock(slot.mutex);
    slot.armed = true;
    slot.filled = false;
    slot.filled_hint.store(false, std::memory_order_relaxed);
    // The start of the reply time that TakeReply hands to the watch; woke_ns stays 0 unless
    // AwaitReply wakes from the event and finds the reply.
    slot.armed_ns = os::MonotonicNs();
    slot.woke_ns = 0;
    dev->ReplyEvent.Reset();
}

// Waits until the slot holds the reply or the time-out has passed, awake
// for a while first when ReplyWatch says so. The event only wakes the wait:
// a set left over from an earlier exchange's reply finds the slot empty and
// the wait goes on.
void AwaitReply(DeviceContext* dev, uint32_t timeout_ms) {
    ReplySlot& slot = dev->PendingReply;
    int64_t watch_ns = 0;
    if (dev->timing.watch_replies) {
        // The watch is guarded by the slot's mutex, so it is read under that lock.
        MutexLock lock(slot.mutex);
        watch_ns = slot.watch.WatchNs();
    }
    // A reply found by watching leaves woke_ns at 0, which TakeReply counts as watched.
    if (watch_ns > 0 && WatchForReply(slot, watch_ns)) return;
    const uint32_t start = os::TickCount();
    for (;;) {
        // Unsigned subtraction keeps `spent` right across a tick-count wrap; with 1000 ms and 300
        // spent the next wait lasts at most 700 ms.
        const uint32_t spent = os::TickCount() - start;
        // On time-out the slot is left as it is; TakeReply then finds it empty.
        if (spent >= timeout_ms || !dev->ReplyEvent.Wait(timeout_ms - spent)) return;
        MutexLock lock(slot.mutex);
        if (slot.filled) {
            slot.woke_ns = os::MonotonicNs();
            return;
        }
        dev->ReplyEvent.Reset();
    }
}

// Ends the wait; true with *reply filled when the reply came.
bool TakeReply(DeviceContext* dev, Reply* reply) ZERIK_REQUIRES(*dev->MsgMutex) {
    ReplySlot& slot = dev->PendingReply;
    MutexLock lock(slot.mutex);
    const bool came = slot.filled;
    if (came && reply != nullptr) std::memcpy(reply->data(), slot.bytes, protocol::kMessageSize);
    if (!came) {
        slot.watch.Missed();
    } else if (slot.woke_ns == 0) {
        // Found awake: only the reply time is recorded.
        slot.watch.Watched(slot.filled_ns - slot.armed_ns);
    } else {
        // Example: armed at 0, reply at 40 µs, wake-up at 55 µs gives a reply time of 40 µs and a
        // wake cost of 15 µs.
        slot.watch.Slept(slot.filled_ns - slot.armed_ns, slot.woke_ns - slot.filled_ns);
    }
    // Disarmed, so a late reply to this command is not stored until the next exchange arms the
    // slot.
    slot.armed = false;
    slot.filled = false;
    slot.filled_hint.store(false, std::memory_order_relaxed);
    dev->ReplyEvent.Reset();
    return came;
}

int32_t CheckContext(const DeviceContext* dev) {
    if (dev == nullptr) return kBadArgument;
    if (dev->Connected.load() == 0) return kNotConnected;
    return kOk;
}

int32_t MsgExchange(DeviceContext* dev, uint8_t code, std::span<const uint8_t> payload,
                    Reply* reply, TimeoutLog timeout_log) {
    // A reference of its own keeps the link usable even if the device monitor drops it during the
    // exchange.
    const driver::DeviceRef link = dev->Driver();
    if (!link) return kDeviceFailure;
    // Rejected before the lock, so an oversized payload sends nothing.
    if (payload.size() > protocol::kMaxPayload) return kBadArgument;
    // Zero-filled; only the 3 header bytes and the payload are written and sent.
    std::array<uint8_t, protocol::kMessageSize> packet{};
    packet[0] = code;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), packet.begin() + 3);

    bool came;
    {
        // Machine-wide, with no limit: exchanges of every context run one at a time.
        os::NamedMutexLock lock(dev->MsgMutex.get(), os::kInfinite);
        // An abandoned mutex is still owned by this thread; the exchange logs it and goes on.
        if (lock.abandoned()) dev->Log(text::kMutexAbandoned, "MsgMutex");
        ArmReply(dev);
        // A failed write shows as a missing reply.
        PipeWrite(link.get(), kCommandPipe, packet.data(),
                  static_cast<uint32_t>(payload.size() + 3), kPipeTimeoutMs);
        AwaitReply(dev, dev->timing.reply_timeout_ms);
        came = TakeReply(dev, reply);
    }
    if (!came) {
        if (timeout_log == TimeoutLog::Write) dev->Log(text::kReplyTimeout);
        return kNoReply;
    }
    return kOk;
}

}  // namespace zerik

using namespace zerik;

extern "C" {

ZERIK_API int32_t Zerik_ReadAddress(DeviceContext* dev, int32_t address, int32_t count,
                                    uint8_t* out) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    // Only the low byte of count counts: 300 becomes 44, which is then checked against
    // kMaxRegisterBytes.
    const uint32_t n = Low(static_cast<uint32_t>(count));
    if (n > protocol::kMaxRegisterBytes || (n > 0 && out == nullptr)) return kBadArgument;
    const uint32_t addr = static_cast<uint32_t>(address);
    // Low byte first, and only the low 16 bits: 0x12345 is sent as 0x45, 0x23.
    const uint8_t payload[] = {Low(addr), High(addr), static_cast<uint8_t>(n)};
    Reply reply{};
    const int32_t status = MsgExchange(dev, protocol::command::kReadRegisters, payload, &reply);
    if (status != kOk) return status;
    // With n 0 nothing is copied, so a null out is accepted.
    std::memcpy(out, reply.data() + protocol::kRegisterReplyData, n);
    return kOk;
}

ZERIK_API int32_t Zerik_WriteAddress(DeviceContext* dev, int32_t address, int32_t count,
                                     const uint8_t* data) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    const uint32_t n = Low(static_cast<uint32_t>(count));
    if (n > protocol::kMaxRegisterBytes || (n > 0 && data == nullptr)) return kBadArgument;
    const uint32_t addr = static_cast<uint32_t>(address);
    std::array<uint8_t, 3 + protocol::kMaxRegisterBytes> payload{Low(addr), High(addr),
                                                                 static_cast<uint8_t>(n)};
    std::copy_n(data, n, payload.begin() + 3);
    Reply reply{};
    const int32_t status =
        MsgExchange(dev, protocol::command::kWriteRegisters, std::span(payload.data(), n + 3),
                    &reply, TimeoutLog::Silent);
    if (status != kOk) return status;
    // The device echoes what its registers now hold.
    if (!std::equal(data, data + n, reply.begin() + protocol::kRegisterReplyData))
        return kDeviceFailure;
    return kOk;
}

ZERIK_API int32_t Zerik_ReadDsp(DeviceContext* dev, int32_t dsp, int32_t address, int32_t count,
                                uint16_t* out) {
    // Order of results: null context -1, oversized count -1 before the connection check,
    // unconnected -3, then a null buffer -1.
    if (dev == nullptr) return kBadArgument;
    const uint32_t n = Low(static_cast<uint32_t>(count));
    if (n > protocol::kMaxDspWords) return kBadArgument;
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    if (n > 0 && out == nullptr) return kBadArgument;
    const uint32_t addr = static_cast<uint32_t>(address);
    const uint8_t payload[] = {Low(addr), High(addr), static_cast<uint8_t>(n),
                               Low(static_cast<uint32_t>(dsp))};
    Reply reply{};
    const int32_t status = MsgExchange(dev, protocol::command::kReadDspWords, payload, &reply);
    if (status != kOk) return status;
    for (uint32_t i = 0; i < n; ++i) {
        // Each word comes high byte first from the reply.
        out[i] = static_cast<uint16_t>(reply[protocol::kDspReplyData + 2 * i] << 8 |
                                       reply[protocol::kDspReplyData + 2 * i + 1]);
    }
    return kOk;
}

ZERIK_API int32_t Zerik_WriteDsp(DeviceContext* dev, int32_t dsp, int32_t address, int32_t count,
                                 const uint16_t* words) {
    if (dev == nullptr) return kBadArgument;
    const uint32_t n = Low(static_cast<uint32_t>(count));
    if (n > protocol::kMaxDspWords) return kBadArgument;
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    if (n > 0 && words == nullptr) return kBadArgument;
    const uint32_t addr = static_cast<uint32_t>(address);
    std::array<uint8_t, 4 + 2 * protocol::kMaxDspWords> payload{
        Low(addr), High(addr), static_cast<uint8_t>(n), Low(static_cast<uint32_t>(dsp))};
    for (uint32_t i = 0; i < n; ++i) {
        // Each word goes high byte first, as Zerik_ReadDsp reads them.
        payload[4 + 2 * i] = High(words[i]);
        payload[5 + 2 * i] = Low(words[i]);
    }
    // No reply buffer: only whether a reply came decides the result.
    return MsgExchange(dev, protocol::command::kWriteDspWords, std::span(payload.data(), 4 + 2 * n),
                       nullptr);
}

ZERIK_API int32_t Zerik_WriteDspBuffer(DeviceContext* dev, int32_t dsp, int32_t address,
                                       uint32_t byte_count, const void* bytes) {
    if (dev == nullptr) return kBadArgument;
    // Zero bytes succeed at once, even unconnected or with a null buffer.
    if (byte_count == 0) return kOk;
    if (bytes == nullptr) return kBadArgument;
    const auto* data = static_cast<const uint8_t*>(bytes);
    // An odd count is raised to whole words; the missing last byte is 0,
    // never read from beyond the caller's count.
    const uint64_t padded = (static_cast<uint64_t>(byte_count) + 1) & ~uint64_t{1};
    uint32_t word_address = static_cast<uint32_t>(address);
    int32_t status = kOk;
    for (uint64_t pos = 0; pos < padded; pos += kDspChunkBytes) {
        // Full chunks, then the rest: a padded size of 2*kMaxDspWords + 4 gives one full chunk and
        // one of 2 words.
        const uint32_t chunk =
            static_cast<uint32_t>(std::min<uint64_t>(kDspChunkBytes, padded - pos));
        uint16_t words[protocol::kMaxDspWords];
        for (uint32_t i = 0; i < chunk / 2; ++i) {
            const uint64_t first = pos + 2 * i;
            const uint16_t low = data[first];
            const uint16_t high = first + 1 < byte_count ? data[first + 1] : 0;
            // Byte pairs form little-endian words: bytes 0x34, 0x12 give 0x1234, which
            // Zerik_WriteDsp sends as 0x12, 0x34, swapping each pair on the wire.
            words[i] = static_cast<uint16_t>(low | high << 8);
        }
        status = Zerik_WriteDsp(dev, dsp, static_cast<int32_t>(word_address),
                                static_cast<int32_t>(chunk / 2), words);
        if (status != kOk) return status;
        // Addresses count words, so each chunk moves the address on by chunk / 2.
        word_address += chunk / 2;
    }
    return status;
}

ZERIK_API int32_t Zerik_WriteDspUshort(DeviceContext* dev, int32_t dsp, int32_t address,
                                       int32_t value) {
    // The value's low byte reaches the device first: 0x1234 becomes 0x3412, sent as 0x34, 0x12.
    const uint16_t word = SwapBytes(static_cast<uint16_t>(value & 0xFFFF));
    return Zerik_WriteDsp(dev, dsp, address, 1, &word);
}

ZERIK_API int32_t Zerik_ReadDspUshort(DeviceContext* dev, int32_t dsp, int32_t address,
                                      uint16_t* out) {
    // A null context falls through to Zerik_ReadDsp, which returns -1; with a context, its state
    // is reported before the missing out.
    if (dev != nullptr && out == nullptr) {
        // Checked in the usual order: the context's state first.
        if (const int32_t status = CheckContext(dev); status != kOk) return status;
        return kBadArgument;
    }
    uint16_t word = 0;
    const int32_t status = Zerik_ReadDsp(dev, dsp, address, 1, &word);
    // *out is written only on success, low byte taken from the first reply byte.
    if (status == kOk) *out = SwapBytes(word);
    return status;
}

}  // extern "C"
