// Compiled with the GBK execution character set, as the library's own texts are.
#include "device_texts.h"

namespace zerik::scan::text {

const char kFaultReport[] = "错误: [%04X] Tick=%04X SYS=%04X S0=%04X S1=%04X S2=%04X\n";
const char kScanEnded[] = "扫描结束 PageNo=%d exps=%dms\n";
const char kDisconnected[] = "设备已断开\n";

}  // namespace zerik::scan::text
