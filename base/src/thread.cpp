/*
 * Wraps POSIX threads, sleeping, clocks and scheduling queries. StartThread hands a heap record to
 * the new thread, which applies the priority, runs the entry and frees the record when the entry
 * returns.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "zerik/base/platform.h"

namespace zerik::os {
namespace {

struct ThreadStart {
    ThreadEntry entry;
    void* arg;
    ThreadPriority priority;
};

void* ThreadMain(void* raw) {
    // Takes ownership of the record StartThread released, so it is freed when the entry returns.
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    if (start->priority == ThreadPriority::Highest) {
        // One step above the process's nice value; an unprivileged process
        // may not get it, which only costs latency.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        // getpriority may return -1 as a real nice value, so only errno tells a failure.
        errno = 0;
        // With a kernel thread id the nice value read and set is this thread's alone: a nice of 0
        // becomes -2.
        const int nice_now = getpriority(PRIO_PROCESS, tid);
        if (errno == 0) setpriority(PRIO_PROCESS, tid, nice_now - 2);
    }
    start->entry(start->arg);
    return nullptr;
}

}  // namespace

bool StartThread(ThreadEntry entry, void* arg, ThreadPriority priority) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{entry, arg, priority});
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ThreadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    // Released only once pthread_create has succeeded; on failure the unique_ptr frees the record.
    start.release();  // the thread owns it now
    return true;
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in ts, so an interrupted sleep resumes for the rest
    // only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t ProcessPriorityClass() {
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, 0);
    // Nice 0 is normal; e.g. -20 gives high, -5 above normal, 5 below normal and 19 idle.
    if (errno != 0 || nice_value == 0) return 0x20;
    if (nice_value <= -15) return 0x80;
    if (nice_value < 0) return 0x8000;
    if (nice_value < 15) return 0x4000;
    return 0x40;
}

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits, so the count wraps about every 49.7 days.
    return static_cast<uint32_t>(ms);
}

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int RunnableThreads() {
    // The fourth field of the load line: "running/existing" scheduling entities.
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    double averages[3];
    int running = 0;
    // A line such as "0.52 0.48 0.40 3/812 12345" gives 3.
    if (std::sscanf(text, "%lf %lf %lf %d/", &averages[0], &averages[1], &averages[2], &running) !=
        4) {
        return 0;
    }
    return running;
}

int ProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

LocalTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    return LocalTime{parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace zerik::os
