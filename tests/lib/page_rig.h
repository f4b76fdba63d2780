// Test support for the page path: a DeviceContext set up as the open would
// set it up, without the device monitor, so that the page assembler, the
// data receivers and the page thread can be driven directly.
#pragma once

#include "captured_log.h"
#include "context.h"
#include "driver/driver.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/platform.h"

namespace zerik::test {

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
