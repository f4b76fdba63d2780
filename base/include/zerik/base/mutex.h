// A mutex the thread-safety analysis knows, and its scoped lock. Fields a
// Mutex guards say so with ZERIK_GUARDED_BY.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zerik/base/thread_annotations.h"

namespace zerik {

class ZERIK_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ZERIK_ACQUIRE() { mutex_.lock(); }
    void Unlock() ZERIK_RELEASE() { mutex_.unlock(); }
    bool TryLock() ZERIK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The mutex underneath, for waiting on a std::condition_variable.
    std::mutex& native() ZERIK_RETURN_CAPABILITY(this) { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds the mutex from its construction to its end.
class ZERIK_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ZERIK_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() ZERIK_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on cond; the mutex is held again when the wait returns. Callers
    // test their condition in a loop around it, where the analysis sees the
    // mutex held (a predicate lambda would hide that from it).
    void Wait(std::condition_variable& cond) { cond.wait(lock_); }
    // As Wait, but false once deadline has passed.
    template <typename Clock, typename Duration>
    bool WaitUntil(std::condition_variable& cond,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        return cond.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace zerik
