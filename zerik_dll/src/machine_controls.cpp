// Machine controls: single command exchanges for the paper path and the
// peripherals, register read-modify-writes for the motors and the FM output,
// and the normalisation action.
#include "machine_controls.h"

#include <cstring>
#include <initializer_list>

#include "command.h"
#include "texts.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/registers.h"
#include "zerik/protocol/reports.h"

namespace zerik {
namespace {

// Wraps one-shot device commands in checked exported calls. Most calls check the context, log an
// entry line and send a short payload through MsgExchange. The motor and FM calls instead read a
// byte register and write back only their own bits. Normalisation is shared with the event path:
// Zerik_StartNormAction marks both DSPs as started, NoteNormEvent moves a started DSP to finished
// or failed, and Zerik_NormStatusCheck reports the result and clears both states. Texts sent to
// the printer and the LCD hold at most 50 characters.
constexpr std::size_t kMaxText = 50;
// Space left for EEPROM data in a reply after its three header bytes.
constexpr int32_t kMaxE2promBytes = protocol::kMessageSize - 3;
// Per-DSP normalisation states. Zero means idle, and that is the value Zerik_NormStatusCheck
// resets to.
constexpr int kNormStarted = 1;
constexpr int kNormFinished = 3;
constexpr int kNormFailed = 4;

// Calls that pass no reply still get a buffer to receive into, and only the status is returned.
int32_t Exchange(DeviceContext* dev, uint8_t code, std::initializer_list<uint8_t> payload,
                 Reply* reply = nullptr) {
    Reply ignored{};
    return MsgExchange(dev, code, std::span<const uint8_t>(payload.begin(), payload.size()),
                       reply != nullptr ? reply : &ignored);
}

// Settings command with a one-byte value, logged with its own entry line.
int32_t Setting(DeviceContext* dev, const char* entry_line, uint8_t sub_code, int32_t value) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    dev->Log(entry_line, value);
    // Only the low byte of value is sent, after the sub-code.
    return Exchange(dev, protocol::command::kSettings, {sub_code, static_cast<uint8_t>(value)});
}

// Length of text when it holds at most 50 characters; -1 when it is longer.
int32_t TextLength(const char* text) {
    // strnlen looks at no more than 51 characters, so an unterminated buffer longer than 50 is not
    // scanned past that.
    const std::size_t length = strnlen(text, kMaxText + 1);
    return length > kMaxText ? -1 : static_cast<int32_t>(length);
}

int32_t ReadRegister(DeviceContext* dev, uint16_t address, uint8_t* value) {
    return Zerik_ReadAddress(dev, address, 1, value);
}

int32_t WriteRegister(DeviceContext* dev, uint16_t address, uint8_t value) {
    return Zerik_WriteAddress(dev, address, 1, &value);
}

}  // namespace

void NoteNormEvent(DeviceContext* dev, uint16_t code) {
    // The low byte is the event code and bit 8 selects the DSP. For example, 0x0100 | kNormDone
    // finishes DSP 1. Other events are ignored.
    const auto event = static_cast<uint8_t>(code & 0xFF);
    if (event != protocol::event::kNormDone && event != protocol::event::kNormFailed) return;
    const int dsp = (code >> 8) & 1;
    // Only an action that was started can end.
    int32_t expected = kNormStarted;
    // The exchange only succeeds from the started state. An event arriving before
    // Zerik_StartNormAction, or a second event for the same DSP, changes nothing.
    dev->NormState[dsp].compare_exchange_strong(
        expected, event == protocol::event::kNormDone ? kNormFinished : kNormFailed);
}

}  // namespace zerik

using namespace zerik;

extern "C" {

ZERIK_API int32_t Zerik_StartScan(DeviceContext* dev) {
    if (dev == nullptr) return kBadArgument;
    // The entry line is logged before the context check, so it is written even when the call then
    // fails.
    dev->Log(text::kStartScan);
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    return Exchange(dev, protocol::command::kScan, {1});
}

ZERIK_API int32_t Zerik_StopScan(DeviceContext* dev) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    return Exchange(dev, protocol::command::kScan, {0});
}

ZERIK_API int32_t Zerik_ResetTH(DeviceContext* dev) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    return Exchange(dev, protocol::command::kSensorAdjust, {0});
}

ZERIK_API int32_t Zerik_AdjustSensor(DeviceContext* dev) {
    if (dev == nullptr) return kBadArgument;
    dev->Log(text::kAdjustSensor);
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    return Exchange(dev, protocol::command::kSensorAdjust, {1});
}

ZERIK_API int32_t Zerik_SetScanPapers(DeviceContext* dev, int32_t count, int32_t value) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    dev->Log(text::kSetScanPapers, count, value);
    // A value of 100 or less is sent as 0. A larger one goes low byte first, so 300 is sent as
    // 0x2C, 0x01.
    const uint16_t word = value > 100 ? static_cast<uint16_t>(value) : 0;
    return Exchange(dev, protocol::command::kSettings,
                    {protocol::setting::kPaperCount, static_cast<uint8_t>(count),
                     static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)});
}

ZERIK_API int32_t Zerik_SetCheckPaperTH(DeviceContext* dev, int32_t value) {
    return Setting(dev, text::kSetCheckPaperTH, protocol::setting::kPaperCheck, value);
}

ZERIK_API int32_t Zerik_SetPaperType(DeviceContext* dev, int32_t type) {
    return Setting(dev, text::kSetPaperType, protocol::setting::kPaperType, type);
}

ZERIK_API int32_t Zerik_SetSortType(DeviceContext* dev, int32_t type) {
    return Setting(dev, text::kSetSortType, protocol::setting::kSortType, type);
}

ZERIK_API int32_t Zerik_BurnDeviceType(DeviceContext* dev, int32_t type) {
    return Setting(dev, text::kBurnDeviceType, protocol::setting::kDeviceType, type);
}

ZERIK_API int32_t Zerik_SortPaper(DeviceContext* dev, int32_t value) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    dev->Log(text::kSortPaper, value);
    // The byte sent is inverted: a value of 0 sends 1, and any other value sends 0.
    return Exchange(dev, protocol::command::kSorter, {static_cast<uint8_t>(value == 0 ? 1 : 0)});
}

ZERIK_API int32_t Zerik_GetMcState(DeviceContext* dev, int32_t* state) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    if (state == nullptr) return kBadArgument;
    dev->Log(text::kGetMcState);
    Reply reply{};
    const int32_t result = Exchange(dev, protocol::command::kMachineState, {}, &reply);
    // The machine state is the first byte after the reply's three header bytes.
    if (result == kOk) *state = reply[3];
    return result;
}

ZERIK_API int32_t Zerik_ReadSensorValue(DeviceContext* dev, int32_t* values) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    if (values == nullptr) return kBadArgument;
    Reply reply{};
    // The timeout is not logged, since this call may be polled. values must have room for 16
    // entries.
    const int32_t result =
        MsgExchange(dev, protocol::command::kSensorValues, {}, &reply, TimeoutLog::Silent);
    if (result != kOk) return result;
    // Sixteen 16-bit values, each low byte first, starting at reply byte 3.
    for (int i = 0; i < 16; ++i) values[i] = reply[3 + 2 * i] + 256 * reply[4 + 2 * i];
    return kOk;
}

ZERIK_API int32_t Zerik_PrinterCtrl(DeviceContext* dev, int32_t on, const char* text) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    // Printing needs a text; switching off takes none.
    if (text == nullptr && on != 0) return kBadArgument;
    // A text passed while switching off is still length-checked, and one over 50 characters is
    // refused.
    const int32_t length = text != nullptr ? TextLength(text) : 0;
    if (length < 0) return kBadArgument;
    dev->Log(text::kPrinterCtrl);
    std::array<uint8_t, kMaxText + 2> payload{};
    std::size_t size = 1;
    // Switching off sends the single byte payload[0], which is still zero.
    if (on != 0) {
        payload[0] = 1;
        std::memcpy(payload.data() + 1, text, static_cast<std::size_t>(length));
        size = static_cast<std::size_t>(length) + 2;  // the terminating zero is already there
    }
    Reply reply{};
    return MsgExchange(dev, protocol::command::kPrinter,
                       std::span<const uint8_t>(payload.data(), size), &reply);
}

// The line number is sent as one byte, then the text and its terminating zero, which the
// zero-filled payload already holds.
ZERIK_API int32_t Zerik_LcdCtrl(DeviceContext* dev, int32_t line, const char* text) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    if (text == nullptr) return kBadArgument;
    const int32_t length = TextLength(text);
    if (length < 0) return kBadArgument;
    dev->Log(text::kLcdCtrl);
    std::array<uint8_t, kMaxText + 2> payload{};
    payload[0] = static_cast<uint8_t>(line);
    std::memcpy(payload.data() + 1, text, static_cast<std::size_t>(length));
    Reply reply{};
    return MsgExchange(
        dev, protocol::command::kLcd,
        std::span<const uint8_t>(payload.data(), static_cast<std::size_t>(length) + 2), &reply);
}

ZERIK_API int32_t Zerik_BurnDeviceVIDPID(DeviceContext* dev, const uint8_t* identity) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    if (identity == nullptr) return kBadArgument;
    dev->Log(text::kBurnVidPid);
    for (int i = 0; i < 8; ++i) dev->Log(text::kVidPidOut, i, static_cast<unsigned>(identity[i]));
    Reply reply{};
    // Exactly 8 bytes are sent. The 8 bytes after the reply header are logged as the device's
    // echo.
    const int32_t result = MsgExchange(dev, protocol::command::kUsbIdentity,
                                       std::span<const uint8_t>(identity, 8), &reply);
    if (result != kOk) return result;
    for (int i = 0; i < 8; ++i) dev->Log(text::kVidPidIn, i, static_cast<unsigned>(reply[3 + i]));
    return kOk;
}

ZERIK_API int32_t Zerik_ReadE2prom(DeviceContext* dev, int32_t count, int32_t address,
                                   uint8_t* out) {
    if (const int32_t checked = CheckContext(dev); checked != kOk) return checked;
    // A reply holds at most 61 bytes after its three header bytes.
    const auto wanted = static_cast<uint8_t>(count);
    // count is reduced to one byte before the check, and the address is sent as one byte too.
    if (wanted > kMaxE2promBytes || (wanted != 0 && out == nullptr)) return kBadArgument;
    Reply reply{};
    const int32_t result =
        Exchange(dev, protocol::command::kEeprom, {wanted, static_cast<uint8_t>(address)}, &reply);
    if (result != kOk) return result;
    for (int i = 0; i < wanted; ++i) {
        out[i] = reply[3 + static_cast<std::size_t>(i)];
        dev->Log(text::kE2promByte, i, static_cast<unsigned>(out[i]));
    }
    return kOk;
}

// Motors 0 to 2 first get their enable bit, 2 << motor, which is bit 1, 2 or 3, set in the enable
// register. A failed enable write is not reported. Any other motor number reads the control
// register and returns kOk without writing.
ZERIK_API int32_t Zerik_MotorCtrl(DeviceContext* dev, int32_t motor, int32_t high, int32_t low) {
    if (motor >= 0 && motor <= 2) {
        // A failed read would write back a guess over the other motors' bits.
        uint8_t enable = 0;
        if (ReadRegister(dev, protocol::reg::kMotorEnable, &enable) == kOk) {
            WriteRegister(dev, protocol::reg::kMotorEnable,
                          static_cast<uint8_t>(enable | (2 << motor)));
        }
    }
    uint8_t bits = 0;
    const int32_t result = ReadRegister(dev, protocol::reg::kMotorBits, &bits);
    if (result != kOk) return result;
    uint8_t value;
    if (motor == 0) {
        // Motor 0 owns bits 0 and 1. Bit 1 follows high, and bit 0 is set when low is zero, so it
        // is inverted.
        value = static_cast<uint8_t>((bits & 0xFC) | (high != 0 ? 2 : 0) | (low == 0 ? 1 : 0));
    } else if (motor == 1 || motor == 2) {
        // Motors 1 and 2 own bits 2–3 and 4–5. Example: motor 2 with high = 1 and low = 0 gives
        // pair 2, so the value is (bits & ~0x30) | 0x20.
        const int shift = 2 * motor;
        const int pair = (high != 0 ? 2 : 0) | (low != 0 ? 1 : 0);
        value = static_cast<uint8_t>((bits & ~(3 << shift)) | (pair << shift));
    } else {
        return kOk;
    }
    return WriteRegister(dev, protocol::reg::kMotorBits, value);
}

ZERIK_API int32_t Zerik_FmCtrl(DeviceContext* dev, int32_t on) {
    uint8_t bits = 0;
    const int32_t result = ReadRegister(dev, protocol::reg::kMotorBits, &bits);
    if (result != kOk) return result;
    // The FM output is bit 7 of the same register the motors use. The other seven bits are written
    // back as read.
    const auto value = static_cast<uint8_t>(on != 0 ? (bits | 0x80) : (bits & 0x7F));
    return WriteRegister(dev, protocol::reg::kMotorBits, value);
}

ZERIK_API int32_t Zerik_StartNormAction(DeviceContext* dev, int32_t layer, int32_t led) {
    if (led == 0 || dev == nullptr) return kBadArgument;
    dev->Log(text::kStartNormAction, layer, static_cast<unsigned>(led));
    // The results of these two setting calls are not checked, so the action is marked started even
    // if either one fails.
    Zerik_SetScanParams(dev, layer, 200, 0, 0, 0);
    Zerik_SetScanPapers(dev, 1, 0);
    dev->NormLayer.store(layer);
    dev->NormLed.store(led);
    // The states are set only after the settings are sent. Completion events that arrive earlier
    // are ignored by NoteNormEvent.
    dev->NormState[0].store(kNormStarted);
    dev->NormState[1].store(kNormStarted);
    return kOk;
}

// Returns 1 with *success set once the action has ended, and clears both states so that the next
// check waits again. Returns 0 with *success = 0 while the action is still pending or was never
// started.
ZERIK_API int32_t Zerik_NormStatusCheck(DeviceContext* dev, int32_t* success) {
    if (dev == nullptr || success == nullptr) return kBadArgument;
    const int32_t s0 = dev->NormState[0].load();
    const int32_t s1 = dev->NormState[1].load();
    int32_t ended_well;
    if (s0 == kNormFinished && s1 == kNormFinished) {
        ended_well = 1;
    } else if (s0 == kNormFailed || s1 == kNormFailed) {
        ended_well = 0;
    } else if (s0 == kNormFinished && s1 == kNormStarted) {
        ended_well = 1;
    } else {
        *success = 0;
        return 0;
    }
    dev->NormState[0].store(0);
    dev->NormState[1].store(0);
    *success = ended_well;
    return 1;
}

}  // extern "C"
