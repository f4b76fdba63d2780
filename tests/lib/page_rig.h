// Test support for the page path: a DeviceContext set up as the open would
// set it up, without the device monitor, so that the page assembler, the
// data receivers and the page thread can be driven directly.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "context.h"
#include "driver/driver.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/platform.h"

namespace zerik::test {

// Lines written through a context's Log, kept for the test to read.
class CapturedLog {
  public:
    static CapturedLog& Instance() {
        static CapturedLog log;
        return log;
    }
    static int Sink(const char* format, ...) {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        CapturedLog& log = Instance();
        std::lock_guard<std::mutex> lock(log.mutex_);
        log.text_ += line;
        return 0;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

// Owns one context reference; started workers hold one each, as in the open.
class PageRig {
  public:
    explicit PageRig(LogFunc log = CapturedLog::Sink) : dev_(CreateContext(log)) {}
    ~PageRig() {
        if (dev_ == nullptr) return;
        Stop();
        ReleaseContext(dev_);
    }
    PageRig(const PageRig&) = delete;
    PageRig& operator=(const PageRig&) = delete;

    DeviceContext* dev() const { return dev_; }

    // Links the context to device path `number` and marks it connected.
    bool Connect(int number) {
        driver::DeviceRef device = driver::OpenDevice(number);
        if (!device) return false;
        dev_->SetDriver(std::move(device));
        dev_->Connected.store(1);
        return true;
    }

    bool StartDataReceivers() {
        return StartWorker(dev_, WorkerId::DataRx0) && StartWorker(dev_, WorkerId::DataRx1);
    }
    bool StartPageThread() { return StartWorker(dev_, WorkerId::PageProc); }

    // Stops the started workers and waits until each has acknowledged.
    void Stop() {
        RequestStop(dev_);
        AwaitStop(dev_, kNoPollLimit, 10);
    }

    // Asks the workers to end and drops the rig's reference without waiting,
    // as a close whose wait ran out: the last worker to end frees the context.
    void LetGo() {
        RequestStop(dev_);
        ReleaseContext(dev_);
        dev_ = nullptr;
    }

  private:
    DeviceContext* dev_;
};

}  // namespace zerik::test
