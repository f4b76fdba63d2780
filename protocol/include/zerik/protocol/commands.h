// The command pipe: a packet (code, 0, payload size N, N payload bytes) goes
// to the device, and one message of up to 64 bytes comes back on the message
// pipe. zerik_dll/driver/PROTOCOL.md lists each command's payload and reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zerik::protocol {

constexpr std::size_t kMessageSize = 64;  // a packet is built in, and a reply read into, 64 bytes
constexpr std::size_t kPacketHeaderSize = 3;
constexpr std::size_t kMaxPayload = kMessageSize - kPacketHeaderSize;

// Command codes; 0x03, 0x04, 0x0E and 0x0F are not used.
namespace command {
constexpr uint8_t kPipeTest = 0x00;
constexpr uint8_t kReadRegisters = 0x01;
constexpr uint8_t kWriteRegisters = 0x02;
constexpr uint8_t kReadDspWords = 0x05;
constexpr uint8_t kWriteDspWords = 0x06;
constexpr uint8_t kSensorValues = 0x07;
constexpr uint8_t kScan = 0x08;          // 1 starts, 0 stops
constexpr uint8_t kSensorAdjust = 0x09;  // 1 adjusts, 0 resets the thresholds
constexpr uint8_t kKeepAlive = 0x0A;
constexpr uint8_t kSettings = 0x0B;
constexpr uint8_t kReadFlash = 0x0C;
constexpr uint8_t kWriteFlash = 0x0D;
constexpr uint8_t kProgramFlash = 0x10;
constexpr uint8_t kCopyFromFlash = 0x11;
constexpr uint8_t kMotorRate = 0x12;
constexpr uint8_t kMachineState = 0x13;  // also answers the device type
constexpr uint8_t kDefaultGamma = 0x14;
constexpr uint8_t kPrinter = 0x15;
constexpr uint8_t kLcd = 0x16;
constexpr uint8_t kSorter = 0x17;
constexpr uint8_t kUsbIdentity = 0x18;
constexpr uint8_t kEeprom = 0x19;
constexpr uint8_t kLast = kEeprom;

// True for a code the device answers.
constexpr bool IsKnown(uint8_t code) {
    return code <= kLast && code != 0x03 && code != 0x04 && code != 0x0E && code != 0x0F;
}
}  // namespace command

// Sub-codes of the settings command (payload byte 0).
namespace setting {
constexpr uint8_t kPaperCount = 0;
constexpr uint8_t kPaperCheck = 1;
constexpr uint8_t kPaperType = 2;
constexpr uint8_t kSortType = 3;
constexpr uint8_t kDeviceType = 4;
}  // namespace setting

// Register reads and writes: at most 58 bytes, returned from reply byte 6.
constexpr uint32_t kMaxRegisterBytes = 58;
constexpr std::size_t kRegisterReplyData = 6;
// DSP word reads and writes: at most 28 words, high byte first, from reply
// byte 7 and packet byte 7.
constexpr uint32_t kMaxDspWords = 28;
constexpr std::size_t kDspReplyData = 7;
// Flash: a 5-byte header (32-bit address, count); reads return from byte 3.
constexpr std::size_t kFlashHeaderSize = 5;
constexpr std::size_t kFlashReplyData = 3;
constexpr int32_t kMaxFlashRawBytes = 50;      // per raw read or write
constexpr int32_t kMaxFlashProgramBytes = 56;  // per program command: 5 + 56 fill the packet
// Machine state reply: byte 3 the state, byte 4 the device type.
constexpr std::size_t kMachineStateByte = 3;
constexpr std::size_t kDeviceTypeByte = 4;

}  // namespace zerik::protocol
