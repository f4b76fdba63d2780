/*
 * A manual-reset event built on a mutex, a condition variable and a flag.
 */
#include <chrono>

#include "zerik/base/platform.h"

namespace zerik::os {

void Event::Set() {
    {
        MutexLock lock(mutex_);
        set_ = true;
    }
    // Notified after unlocking, so woken waiters do not run into a held mutex.
    cond_.notify_all();
}

void Event::Reset() {
    MutexLock lock(mutex_);
    set_ = false;
}

bool Event::Wait(uint32_t timeout_ms) {
    MutexLock lock(mutex_);
    if (timeout_ms == kInfinite) {
        while (!set_) lock.Wait(cond_);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!set_) {
        // A timed-out wait still reports a Set that landed at the deadline.
        if (!lock.WaitUntil(cond_, deadline)) return set_;
    }
    return true;
}

}  // namespace zerik::os
