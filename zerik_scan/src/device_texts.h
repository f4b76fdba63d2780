// The library's log texts that tell the operator's program what the scanner did. The
// library hands its log lines to the application's log function as a format and its
// arguments; these are the formats to compare with, as the library writes them (GBK bytes).
#pragma once

namespace zerik::scan::text {

extern const char kFaultReport[];   // "错误: [%04X] Tick=... S2=%04X\n": the code word first
extern const char kScanEnded[];     // "扫描结束 PageNo=%d exps=%dms\n"
extern const char kDisconnected[];  // "设备已断开\n"

}  // namespace zerik::scan::text
