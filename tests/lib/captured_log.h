// A log sink for device contexts that keeps every line for the test to read.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace zerik::test {

// One line given to the context's log sink: its format and the text made of it.
struct LogLine {
    const char* format;
    std::string text;
};

class CapturedLog {
  public:
    static CapturedLog& Instance() {
        static CapturedLog log;
        return log;
    }
    static int Sink(const char* format, ...) {
        va_list args;
        va_start(args, format);
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        CapturedLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        log.lines_.push_back(LogLine{format, buffer});
        return 0;
    }
    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines()) texts.push_back(line.text);
        return texts;
    }
    // Every line written so far, one after the other.
    std::string Text() const {
        std::string text;
        for (const LogLine& line : Lines()) text += line.text;
        return text;
    }
    int Count(const std::string& text) const {
        int count = 0;
        for (const LogLine& line : Lines()) count += line.text == text ? 1 : 0;
        return count;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace zerik::test
