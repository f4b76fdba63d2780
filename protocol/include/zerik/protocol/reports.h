// What the device sends on its own on the message pipe. A message's first
// byte tells its type; any type not listed here is the reply to a command.
// Reports carry eight 16-bit words from byte 3, the first (Code) telling the
// fault or event.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zerik::protocol {

namespace report {
constexpr uint8_t kTimer = 0x80;
constexpr uint8_t kStatus = 0xF1;
constexpr uint8_t kFault = 0xF2;
constexpr uint8_t kScanEvent = 0xF3;

constexpr bool IsReport(uint8_t type) {
    return type == kTimer || type == kStatus || type == kFault || type == kScanEvent;
}
}  // namespace report

constexpr std::size_t kReportWords = 8;
constexpr std::size_t kReportWordOffset = 3;
// Word positions of a scan event (the low byte of Code is the event, the
// high byte the page number for events 1 and 2).
constexpr std::size_t kReportCodeWord = 0;
constexpr std::size_t kReportTickWord = 1;
constexpr std::size_t kReportDpiWord = 6;
constexpr std::size_t kReportLayerWord = 7;

// Scan events: the low byte of Code in a 0xF3 report.
namespace event {
constexpr uint8_t kScanStarted = 1;
constexpr uint8_t kScanEnded = 2;
constexpr uint8_t kThicknessCheckDone = 10;
constexpr uint8_t kNormDone = 11;
constexpr uint8_t kNormFailed = 12;
}  // namespace event

// Faults: the low byte of Code in a 0xF2 report.
namespace fault {
constexpr uint8_t kPickTimeout = 1;
constexpr uint8_t kSheetTooLong = 2;
constexpr uint8_t kTrayPosition = 3;
constexpr uint8_t kThickness = 4;
constexpr uint8_t kSortTimeout = 6;
}  // namespace fault

}  // namespace zerik::protocol
