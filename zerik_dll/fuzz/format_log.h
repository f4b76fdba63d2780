// The fuzz targets' log function: it formats every line as an application's
// log would, so that a line whose arguments do not match its format is seen.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace zerik::fuzz {

__attribute__((format(printf, 1, 2))) inline int FormatLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return n;
}

}  // namespace zerik::fuzz
