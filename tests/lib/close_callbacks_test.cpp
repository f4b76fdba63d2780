// No call of the application's log function, page handler or allocator after
// Zerik_CloseDevice returns, even when a worker outlives the close's wait.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "sim_fixture.h"
#include "zerik_dll.h"

namespace zerik::test {
namespace {

using namespace std::chrono_literals;

// Counts the application's callbacks, and those that came after the close.
struct Calls {
    static Calls& Instance() {
        static Calls calls;
        return calls;
    }
    void Note() {
        ++total;
        if (closed.load()) ++after_close;
    }
    std::atomic<bool> closed{false};
    std::atomic<int> total{0};
    std::atomic<int> after_close{0};
    std::atomic<int> pages{0};
};

int RecordLog(const char*, ...) {
    Calls::Instance().Note();
    return 0;
}

ZkGlobalHandle Allocate(uint32_t* size, void*) {
    Calls::Instance().Note();
    return ZkGlobalAlloc(ZK_GHND, *size);
}

// The first page keeps the page thread busy beyond the close's 2.2 s wait.
int SlowHandler(PageRecord* record, void*) {
    Calls& calls = Calls::Instance();
    calls.Note();
    ZkGlobalFree(record->Memory);
    if (calls.pages.fetch_add(1) == 0) std::this_thread::sleep_for(3500ms);
    return 0;
}

class CloseCallbacks : public SimFixture {};

TEST_F(CloseCallbacks, NoneAfterTheCloseReturns) {
    sim::Simulator& sim = StartSim(0);
    DeviceContext* dev = Zerik_OpenDevice(RecordLog);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(Zerik_SetPageRcvHandler(dev, SlowHandler, nullptr, Allocate, nullptr), 0);
    EXPECT_EQ(sim.Control("page no=1 lines=10 events=0"), "page sent 1");
    ASSERT_TRUE(WaitFor([] { return Calls::Instance().pages.load() == 1; }));
    // A second page waits in the list while the handler sleeps on the first.
    EXPECT_EQ(sim.Control("page no=2 lines=10 events=0"), "page sent 1");
    ASSERT_TRUE(WaitFor([&] {
        int32_t pipe0 = 0;
        int32_t pipe1 = 0;
        return Zerik_GetPipesRxBytes(dev, &pipe0, &pipe1) == 0 && pipe0 == 2 * (17280 + 34);
    }));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Zerik_CloseDevice(dev), 0);
    Calls& calls = Calls::Instance();
    calls.closed.store(true);
    // The close waited for the handler under way, then dropped the queued page.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);
    // The page thread ends on its own and frees the context.
    EXPECT_TRUE(WaitFor(
        [] {
            return ReadFile(std::getenv("ZERIK_LOG")).find("PageProcThread") != std::string::npos;
        },
        10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.pages.load(), 1);
    EXPECT_GT(calls.total.load(), 0);
    EXPECT_EQ(calls.after_close.load(), 0);
}

}  // namespace
}  // namespace zerik::test
