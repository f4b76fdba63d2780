/*
 * Filters log lines by a process-wide level, formats them printf-style, and writes each one to
 * standard error in a single write. Under journald each line gets a "<N>" priority prefix.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zerik::usbd {
namespace {

// Lower values are more severe, so a level is logged when it is at or below this one; Debug (7) is
// off by default.
std::atomic<int> max_level{static_cast<int>(LogLevel::Info)};

const char* LevelWord(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error: ";
        case LogLevel::Warning:
            return "warning: ";
        case LogLevel::Info:
            return "";
        case LogLevel::Debug:
            return "debug: ";
    }
    return "";
}

}  // namespace

void SetLogLevel(LogLevel level) {
    max_level.store(static_cast<int>(level));
}

bool LogEnabled(LogLevel level) {
    return static_cast<int>(level) <= max_level.load();
}

void Log(LogLevel level, const char* format, ...) {
    if (!LogEnabled(level)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 1023 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Read once, at the first line that passes the filter.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    std::string line;
    // Example: Warning gives "<4>zerik_usbd: warning: ...".
    if (journal) line = "<" + std::to_string(static_cast<int>(level)) + ">";
    line += "zerik_usbd: ";
    line += LevelWord(level);
    line += text;
    line += '\n';
    // One write per line, so lines of several processes never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zerik::usbd
