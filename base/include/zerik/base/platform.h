// The base layer: the operating-system services the library, the simulated
// scanner and the console build on, behind names of our own. Nothing outside
// base/ includes a POSIX threading, shared-memory or time header for these
// purposes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zerik/base/mutex.h"

namespace zerik::os {

// ---- Threads and time -------------------------------------------------------

enum class ThreadPriority { Normal, Highest };

using ThreadEntry = void (*)(void* arg);

// Starts a detached thread running entry(arg). The priority is a hint: a
// thread that cannot get it still runs. Returns false if no thread started.
bool StartThread(ThreadEntry entry, void* arg, ThreadPriority priority);

void SleepMs(uint32_t ms);

// The process's scheduling class, numbered as Windows priority classes:
// 0x20 normal, 0x8000 above normal, 0x80 high, 0x4000 below normal, 0x40 idle.
uint32_t ProcessPriorityClass();

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TickCount();

// Nanoseconds since an arbitrary start, for measuring short waits.
int64_t MonotonicNs();

// Threads of the whole system running or ready to run at this moment, the
// caller included; 0 where the system does not say.
int RunnableThreads();

// Processors online; at least 1.
int ProcessorCount();

// Tells the processor that this thread spins on a value another one will
// change: the core saves power and the waiting loop takes fewer slots.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct LocalTime {
    int day;  // day of the month, 1..31
    int hour;
    int minute;
    int second;
    int millisecond;
};
LocalTime Now();

// ---- Synchronisation ---------------------------------------------------------

enum class WaitResult { Acquired, Abandoned, Timeout, Failed };

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A recursive mutex known by name to every process of the same user. Its
// owner dying releases it: the next waiter gets WaitResult::Abandoned and
// owns it. ZERIK_OBJECT_NAMESPACE, when set, gives a group of processes
// (a test and the programs it starts) names of their own.
class ZERIK_CAPABILITY("mutex") NamedMutex {
  public:
    // Opens or creates the mutex; nullptr when that is not possible.
    static std::unique_ptr<NamedMutex> Open(const std::string& name);
    // Removes the name; mutexes already open stay usable.
    static void Remove(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    WaitResult Wait(uint32_t timeout_ms);
    void Release();

    struct Shared;
    struct Key {};  // only Open() constructs
    NamedMutex(Key, Shared* shared) : shared_(shared) {}

  private:
    Shared* shared_;
};

// A manual-reset event: stays set until reset, wakes every waiter.
class Event {
  public:
    void Set();
    void Reset();
    // True when the event is (or becomes) set within the time-out.
    bool Wait(uint32_t timeout_ms);

  private:
    Mutex mutex_;
    std::condition_variable cond_;
    bool set_ ZERIK_GUARDED_BY(mutex_) = false;
};

// RAII owner of a named mutex wait. The lock analysis counts the mutex held
// from the construction on, even when the wait failed: callers look at
// owns() and leave at once when it is false.
class ZERIK_SCOPED_CAPABILITY NamedMutexLock {
  public:
    NamedMutexLock(NamedMutex* mutex, uint32_t timeout_ms) ZERIK_ACQUIRE(mutex);
    ~NamedMutexLock() ZERIK_RELEASE();
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool owns() const { return owns_; }
    // True when the last owner ended without releasing the mutex: the lock
    // is held all the same, but what the owner guarded may be half done.
    bool abandoned() const { return abandoned_; }

  private:
    NamedMutex* mutex_;
    bool owns_ = false;
    bool abandoned_ = false;
};

// ---- Environment -------------------------------------------------------------

// The debugger output channel: stderr when ZERIK_DEBUG_OUTPUT is set to a
// non-empty value, otherwise nowhere.
void DebugOutput(const char* bytes, std::size_t length);

// ZERIK_SYSTEM_DIR, or the directory chosen at install time.
std::string SystemDirectory();

// The per-user runtime directory used for sockets when nothing else is
// configured: $XDG_RUNTIME_DIR/zerik, else /tmp/zerik-<uid>. Created with
// mode 0700 on first use; empty when it cannot be made safely.
std::string UserRuntimeDirectory();

// ZERIK_DEVICE_NUMBER: the one device path number (0..99) to open. -1 when it is unset or
// empty (every path is tried in turn); 100, which names no path, when it is not a number
// in that range, so that a mistyped number never opens another scanner.
int OnlyDevicePath();

// Creates `path` (one level) with mode 0700 if missing and checks that it is
// a directory owned by us that no one else may write.
bool EnsurePrivateDirectory(const std::string& path);

}  // namespace zerik::os
