// The application's callbacks (its log function, page handler and page
// allocator) are called only through the gate of its context. The close shuts
// the gate and waits for the calls under way, so that none comes after
// Zerik_CloseDevice returns, even from a worker that outlives the close: such
// a worker logs to the library log instead and frees what it holds.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <condition_variable>
#include <mutex>

#include "log.h"
#include "zerik_dll.h"

namespace zerik {

class CallbackGate {
  public:
    // True when a callback may be called now; Leave must follow.
    bool Enter();
    void Leave();
    // No callback starts after this returns; it waits for those under way,
    // except the caller's own (a close from inside a callback).
    void Shut();

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    int inside_ = 0;
    bool shut_ = false;
};

// A context's log sink: the application's function while the gate is open,
// the library log otherwise.
class LogSink {
  public:
    explicit LogSink(CallbackGate& gate) : gate_(gate) {}
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    LogSink& operator=(LogFunc func) {
        func_ = func;
        return *this;
    }

    template <typename... Args>
    void operator()(const char* format, Args... args) const {
        if (func_ == nullptr) return;
        if (func_ == LibraryLog || !gate_.Enter()) {
            LibraryLog(format, args...);
            return;
        }
        func_(format, args...);
        gate_.Leave();
    }

  private:
    CallbackGate& gate_;
    LogFunc func_ = nullptr;  // set before the workers start
};

}  // namespace zerik
