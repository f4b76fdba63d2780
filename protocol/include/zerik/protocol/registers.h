// Addresses both sides give a meaning to: the controller's byte registers
// and the words of each DSP's data memory. A 16-bit register value lies low
// byte first at the lower address.
#pragma once

#include <cstdint>

namespace zerik::protocol {

namespace reg {
constexpr uint16_t kScanTiming = 0xC000;  // 16 bits
constexpr uint16_t kLedEnable = 0xC005;   // mask of the lit LEDs
constexpr uint16_t kLayerMode = 0xC006;
constexpr uint16_t kDspBoot = 0xC019;      // written in the DSP reset sequence
constexpr uint16_t kMotorBits = 0xC01B;    // motor control bits and the FM bit
constexpr uint16_t kMotorEnable = 0xC01D;  // motor enable bits
constexpr uint16_t kLineLength = 0xC020;   // 16 bits
constexpr uint16_t kLineLength2 = 0xC022;  // 16 bits, set to the same value
constexpr uint16_t kDspResetControl = 0xC02C;
constexpr uint8_t kDspResetHold = 0x01;
constexpr uint8_t kDspResetRelease = 0x02;

// The 16-bit light-length register of each LED, by its bit 0x01 to 0x80.
constexpr uint16_t kLedLength[8] = {0xC013, 0xC00F, 0xC00B, 0xC007, 0xC015, 0xC011, 0xC00D, 0xC009};
}  // namespace reg

// Words of a DSP's data memory (both DSPs alike).
namespace dsp_word {
constexpr uint16_t kBootFlag = 0x60;      // 0x0100 | entry bits 16..23 starts the firmware
constexpr uint16_t kBootEntryLow = 0x61;  // entry bits 0..15
constexpr uint16_t kBootStart = 0x0100;
constexpr uint16_t kGammaArea = 0x6800;
constexpr uint16_t kCoefficientArea = 0x6B00;
constexpr uint16_t kVersion = 0x7F80;    // firmware version
constexpr uint16_t kHeartbeat = 0x7F82;  // advanced by the running firmware
constexpr uint16_t kDspNumber = 0x7F84;  // the DSP's own number
constexpr uint16_t kNormSwitch = 0x7F8D;
constexpr uint16_t kDpi = 0x7F90;
constexpr uint16_t kLayer = 0x7F91;
}  // namespace dsp_word

}  // namespace zerik::protocol
