// Levelled log lines on standard error. Under systemd (JOURNAL_STREAM set)
// each line carries its syslog priority prefix, so journald files it at
// the right level.
#pragma once

namespace zerik::usbd {

enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Lines above this level are left out; Info unless --verbose.
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zerik::usbd
