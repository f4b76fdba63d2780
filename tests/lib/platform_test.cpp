/*
 * Exercises the os layer's platform primitives: a manual-reset event, named mutexes shared across
 * opens and across processes, the millisecond tick, the processor and runnable-thread counts,
 * local time fields, handle-based global memory and the system directory lookup. Each test stands
 * alone. The named-mutex tests take their names from UniqueName, so tests never share a lock.
 * Environment variables a test sets are unset within that test, so later tests see the defaults.
 */
#include "zerik/base/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "sim_fixture.h"
#include "zerik_dll.h"

namespace zerik::os {
namespace {

// Joins the base, the process id and the running test's name, as
// "Shared-1234-SameNameIsOneLockAcrossOpens", so other tests and other runs of the suite open
// different locks.
std::string UniqueName(const char* base) {
    return std::string(base) + "-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(Event, StaysSetUntilResetAndTimesOutOtherwise) {
    Event event;
    // Nothing has set the event yet, so the 20 ms wait runs out and reports false.
    EXPECT_FALSE(event.Wait(20));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0)) << "manual reset: a wait does not clear it";
    event.Reset();
    EXPECT_FALSE(event.Wait(10));
}

TEST(Event, WakesAWaiterInAnotherThread) {
    Event event;
    std::thread setter([&] {
        SleepMs(30);
        event.Set();
    });
    EXPECT_TRUE(event.Wait(5000));
    setter.join();
}

TEST(NamedMutex, SameNameIsOneLockAcrossOpens) {
    const std::string name = UniqueName("Shared");
    auto first = NamedMutex::Open(name);
    auto second = NamedMutex::Open(name);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->Wait(kInfinite), WaitResult::Acquired);
    std::atomic<int> result{-1};
    // The wait through the second open runs in another thread while the first holds the lock; its
    // 50 ms timeout shows both opens reach one lock.
    std::thread other([&] { result = static_cast<int>(second->Wait(50)); });
    other.join();
    EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Timeout));
    first->Release();
    std::thread again([&] {
        result = static_cast<int>(second->Wait(1000));
        // Released in the thread that acquired it, so the lock is free again when the test ends.
        second->Release();
    });
    again.join();
    EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Acquired));
}

TEST(NamedMutex, NamespacesKeepSameNamedLocksApart) {
    const std::string name = UniqueName("Spaced");
    setenv("ZERIK_OBJECT_NAMESPACE", "first", 1);
    auto first = NamedMutex::Open(name);
    setenv("ZERIK_OBJECT_NAMESPACE", "second/../x", 1);  // odd characters are made plain
    auto second = NamedMutex::Open(name);
    // Unset right after the opens, before any assertion can end the test, so later opens use the
    // default namespace.
    unsetenv("ZERIK_OBJECT_NAMESPACE");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->Wait(kInfinite), WaitResult::Acquired);
    std::atomic<int> result{-1};
    std::thread other([&] {
        result = static_cast<int>(second->Wait(50));
        if (result == static_cast<int>(WaitResult::Acquired)) second->Release();
    });
    other.join();
    first->Release();
    EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Acquired));
}

TEST(NamedMutex, OwnerThatDiesReleasesIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a lock that a dead process handed on";
#endif
    const std::string name = UniqueName("Orphan");
    auto mutex = NamedMutex::Open(name);
    ASSERT_TRUE(mutex);
    const pid_t child = fork();
    if (child == 0) {
        auto in_child = NamedMutex::Open(name);
        // Exit code 1 tells the parent the child never got the lock, and the parent checks for
        // code 0 before expecting Abandoned.
        if (!in_child || in_child->Wait(1000) != WaitResult::Acquired) _exit(1);
        _exit(0);  // dies holding it
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first wait after the owner died reports Abandoned yet hands over the lock, which must be
    // released before a plain Acquired can follow.
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Abandoned);
    mutex->Release();
    EXPECT_EQ(mutex->Wait(1000), WaitResult::Acquired);
    mutex->Release();
}

TEST(TickCount, AdvancesInMilliseconds) {
    const uint32_t before = TickCount();
    SleepMs(50);
    const uint32_t spent = TickCount() - before;  // unsigned difference survives a wrap
    // The upper bound leaves room for a slow scheduler while still catching a tick that counts in
    // coarser units.
    EXPECT_GE(spent, 50u);
    EXPECT_LT(spent, 5000u);
}

// The calling thread itself is running, so at least one thread is; a second
// thread kept busy makes two while it runs.
TEST(Cores, RunnableThreadsCountTheCallerAndProcessorsTheOnesOnline) {
    EXPECT_EQ(ProcessorCount(), static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_GE(RunnableThreads(), 1);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
        }
    });
    int most = 0;
    // Samples up to 200 times, 1 ms apart, stopping at two, because the busy thread may not be
    // running at any single sample.
    for (int i = 0; i < 200 && most < 2; ++i) {
        most = std::max(most, RunnableThreads());
        SleepMs(1);
    }
    stop.store(true);
    busy.join();
    EXPECT_GE(most, 2);
}

TEST(LocalTime, FieldsAreInRange) {
    const LocalTime now = Now();
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LT(now.hour, 24);
    EXPECT_LT(now.minute, 60);
    EXPECT_LT(now.second, 61);
    EXPECT_LT(now.millisecond, 1000);
}

TEST(GlobalMemory, AllocatesZeroedBlocksByHandle) {
    const ZkGlobalHandle handle = ZkGlobalAlloc(ZK_GHND, 1064 + 4096);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ZkGlobalSize(handle), 1064u + 4096u);
    auto* bytes = static_cast<uint8_t*>(ZkGlobalLock(handle));
    ASSERT_NE(bytes, nullptr);
    for (uint32_t i = 0; i < 1064 + 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memset(bytes, 0xAB, 16);
    // Unlock returns 0 here, and the bytes written survive into the next lock of the same handle.
    EXPECT_EQ(ZkGlobalUnlock(handle), 0);
    EXPECT_EQ(static_cast<uint8_t*>(ZkGlobalLock(handle))[15], 0xAB);
    ZkGlobalUnlock(handle);
    EXPECT_EQ(ZkGlobalFree(handle), 0u);
    // Once freed, the handle locks to null and has size 0, and a second free returns the handle
    // itself.
    EXPECT_EQ(ZkGlobalLock(handle), nullptr);
    EXPECT_EQ(ZkGlobalSize(handle), 0u);
    EXPECT_EQ(ZkGlobalFree(handle), handle) << "an unknown handle is handed back";
}

TEST(SystemDirectory, EnvironmentOverridesTheDefault) {
    setenv("ZERIK_SYSTEM_DIR", "/opt/elsewhere", 1);
    EXPECT_EQ(SystemDirectory(), "/opt/elsewhere");
    unsetenv("ZERIK_SYSTEM_DIR");
    // With the variable unset, the default directory is still not empty.
    EXPECT_FALSE(SystemDirectory().empty());
}

}  // namespace
}  // namespace zerik::os
