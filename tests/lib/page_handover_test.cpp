// Page hand-over: the page thread with pages assembled directly, and the
// exports that register the callbacks and report the counters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "data_receiver.h"
#include "page_delivery.h"
#include "page_rig.h"
#include "sim_fixture.h"
#include "zerik_sim/page_stream.h"

namespace zerik::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh PageRig with its page thread running; the global block count taken before
// the rig exists is the baseline every page buffer must return to.
class PageHandover : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        CapturedLog::Instance().Clear();
        baseline_blocks_ = os::GlobalBlockCount();
        rig_ = std::make_unique<PageRig>();
        // An ASSERT in SetUp ends the test here if the page thread cannot be started.
        ASSERT_TRUE(rig_->StartPageThread());
    }
    void TearDown() override {
        // The rig goes first, so its context and any pages it still holds are gone before the
        // block count is compared.
        rig_.reset();
        EXPECT_EQ(os::GlobalBlockCount(), baseline_blocks_);
        SimFixture::TearDown();
    }

    DeviceContext* dev() const { return rig_->dev(); }

    // Assembles one whole page on data pipe `idx`, as its receiver would.
    void FeedPage(int idx, uint8_t page_no, uint32_t lines = 10) {
        // A plan of `lines` lines at 1728 bytes each, e.g. 10 lines gives 17280 data bytes; the
        // handler later reports 7 lines and 12096 image bytes for such a page.
        sim::PagePlan plan;
        plan.pipe = idx;
        plan.page_no = page_no;
        plan.data_bytes = lines * 1728;
        // PageTransfers cuts the plan into the pipe's transfers, markers included, and each goes
        // to AssembleChunk in order, as the pipe's receiver would pass it.
        for (const auto& transfer : sim::PageTransfers(plan)) {
            AssembleChunk(dev(), idx, transfer.data(), static_cast<uint32_t>(transfer.size()));
        }
    }

    // The page thread frees pages on its own schedule, so the count is polled instead of read
    // once.
    bool AllPageMemoryFreed() {
        return WaitFor([&] { return os::GlobalBlockCount() == baseline_blocks_; });
    }

    PageSink sink_;
    std::unique_ptr<PageRig> rig_;
    std::size_t baseline_blocks_ = 0;
};

TEST_F(PageHandover, HandlerGetsEachPageOnceInTheApplicationsMemory) {
    Zerik_SetPageRcvHandler(dev(), PageSink::Handle, &sink_, PageSink::Allocate, nullptr);
    FeedPage(0, 1);
    ASSERT_TRUE(sink_.WaitForPages(1));
    // Long enough that a second hand-over of the same page would have been recorded by now.
    std::this_thread::sleep_for(600ms);  // a second call would come within a pass
    const std::vector<DeliveredPage> pages = sink_.Pages();
    ASSERT_EQ(pages.size(), 1u);
    const DeliveredPage& p = pages[0];
    EXPECT_EQ(p.idx, 0u);
    EXPECT_EQ(p.page_no, 1u);
    EXPECT_EQ(p.dpi, 200u);
    EXPECT_EQ(p.layer, 1u);
    // A one-layer buffer of 8388608 bytes plus the 1064 header and colour-table bytes.
    EXPECT_EQ(p.alloc_size, 8388608u + 1064u);
    EXPECT_EQ(p.width, 1728u);
    EXPECT_EQ(p.height, 7u);
    EXPECT_EQ(p.image_size, 12096u);
    EXPECT_TRUE(p.data_matches);
    EXPECT_TRUE(p.was_unlocked);
    EXPECT_TRUE(AllPageMemoryFreed());

    const std::string log = CapturedLog::Instance().Text();
    EXPECT_NE(log.find(Gbk("PageProcThread 线程启动\n")), std::string::npos);
    // The "OK" looked for must come after the handler call message, not anywhere in the log.
    const std::size_t call = log.find(Gbk("调用 PageRcvHandler\n"));
    ASSERT_NE(call, std::string::npos) << log;
    EXPECT_NE(log.find("OK\n", call), std::string::npos);
}

// Without the application's allocator no page reaches the handler, and the
// library frees every page; with an allocator but no handler, too.
struct DiscardCase {
    const char* name;
    bool allocator;
    bool handler;
};

// Reuses the hand-over fixture, so the rig, page thread and block-count check at teardown apply to
// each registration case.
class PageDiscard : public PageHandover, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(PageDiscard, LibraryFreesPagesNoHandlerSees) {
    Zerik_SetPageRcvHandler(dev(), GetParam().handler ? PageSink::Handle : nullptr, &sink_,
                            GetParam().allocator ? PageSink::Allocate : nullptr, nullptr);
    // page % 2 alternates the pipes: pages 1, 3 and 5 go to pipe 1, pages 2 and 4 to pipe 0.
    for (uint8_t page = 1; page <= 5; ++page) FeedPage(page % 2, page);
    EXPECT_TRUE(WaitFor([&] {
        // PageList is read under PListMutex, the same lock that guards the queue the page thread
        // takes pages from.
        os::NamedMutexLock lock(dev()->PListMutex.get(), os::kInfinite);
        return dev()->PageList.empty();
    }));
    EXPECT_TRUE(AllPageMemoryFreed());
    EXPECT_TRUE(sink_.Pages().empty());
    EXPECT_EQ(CapturedLog::Instance().Text().find(Gbk("调用 PageRcvHandler\n")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Registrations, PageDiscard,
                         ::testing::Values(DiscardCase{"NoAllocator", false, true},
                                           DiscardCase{"NothingRegistered", false, false},
                                           DiscardCase{"AllocatorWithoutHandler", true, false}),
                         [](const ::testing::TestParamInfo<DiscardCase>& param) {
                             // The case's name becomes the test's suffix, e.g.
                             // Registrations/PageDiscard.LibraryFreesPagesNoHandlerSees/NoAllocator.
                             return std::string(param.param.name);
                         });

TEST_F(PageHandover, PagesOfBothPipesArriveInCompletionOrder) {
    Zerik_SetPageRcvHandler(dev(), PageSink::Handle, &sink_, PageSink::Allocate, nullptr);
    // Each FeedPage completes its page before the next starts, so this list is also the completion
    // order the handler must see.
    const std::vector<std::pair<int, uint8_t>> order{{0, 1}, {1, 1}, {1, 2}, {0, 2},
                                                     {0, 3}, {1, 3}, {0, 4}, {1, 4}};
    for (const auto& [idx, page] : order) FeedPage(idx, page, 4);
    ASSERT_TRUE(sink_.WaitForPages(order.size()));
    const std::vector<DeliveredPage> pages = sink_.Pages();
    ASSERT_EQ(pages.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(pages[i].idx, static_cast<uint32_t>(order[i].first)) << i;
        EXPECT_EQ(pages[i].page_no, order[i].second) << i;
    }
}

TEST_F(PageHandover, SlowHandlerDelaysButLosesNoPage) {
    Zerik_SetPageRcvHandler(dev(), PageSink::Handle, &sink_, PageSink::Allocate, nullptr);
    // Handle sleeps 2500 ms after recording the first page, then resets the delay, so only that
    // one call is slow.
    sink_.DelayNextCall(2500ms);
    FeedPage(0, 1);
    ASSERT_TRUE(sink_.WaitForPages(1));
    // These 29 pages are fed while the handler is still asleep in its first call.
    for (uint8_t page = 2; page <= 30; ++page) FeedPage(page % 2, page, 3);
    EXPECT_EQ(sink_.Pages().size(), 1u);  // the handler is still busy with the first
    ASSERT_TRUE(sink_.WaitForPages(30));
    const std::vector<DeliveredPage> pages = sink_.Pages();
    ASSERT_EQ(pages.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        EXPECT_EQ(pages[i].page_no, i + 1);
        EXPECT_TRUE(pages[i].data_matches);
    }
}

TEST_F(PageHandover, NewRegistrationAppliesToTheNextPage) {
    // Allocated by the library, handed over under the application's later
    // registration: the handler gets it.
    Zerik_SetPageRcvHandler(dev(), nullptr, nullptr, nullptr, nullptr);
    {
        // Holding PListMutex keeps the page thread from taking the queued page until the new
        // registration is in place.
        os::NamedMutexLock hold(dev()->PListMutex.get(), os::kInfinite);
        FeedPage(0, 1);  // queued while the page thread cannot take it
        Zerik_SetPageRcvHandler(dev(), PageSink::Handle, &sink_, PageSink::Allocate, nullptr);
    }
    ASSERT_TRUE(sink_.WaitForPages(1));
    EXPECT_EQ(sink_.Pages()[0].page_no, 1u);
}

// A page handler that stays inside its call until the test lets it go.
class HeldHandler {
  public:
    // Marks itself entered, then blocks until Release; only then does it free the page's memory.
    static int Handle(PageRecord* record, void* user) {
        auto* self = static_cast<HeldHandler*>(user);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->entered_ = true;
        self->changed_.notify_all();
        // The wait gives up the mutex, so WaitEntered and Release can take it while the handler
        // stays here.
        self->changed_.wait(lock, [self] { return self->released_; });
        ZkGlobalFree(record->Memory);
        return 0;
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(PageHandover, LastWorkerToEndFreesTheContext) {
    HeldHandler handler;
    Zerik_SetPageRcvHandler(dev(), HeldHandler::Handle, &handler, PageSink::Allocate, nullptr);
    FeedPage(0, 1);
    ASSERT_TRUE(handler.WaitEntered());
    // A page left open on the other pipe: only the context's end frees it.
    const auto start = sim::PageMarkerBytes(1, 2, 1, 200);
    std::vector<uint8_t> opening(start.begin(), start.end());
    // Two data bytes after the start marker, so pipe 1 holds an open page in Receiving.
    opening.resize(opening.size() + 2);
    AssembleChunk(dev(), 1, opening.data(), static_cast<uint32_t>(opening.size()));
    ASSERT_EQ(dev()->pipes[1].page_state, PageState::Receiving);

    // With the page thread held in the handler, the stop is expected not to complete, and the
    // context keeps two references.
    RequestStop(dev());
    EXPECT_FALSE(AwaitStop(dev(), 3, 10)) << "the page thread is held in the handler";
    EXPECT_EQ(dev()->References.load(), 2);
    // After the rig lets go, the open page's buffer is still counted, as the held page thread
    // still keeps the context.
    rig_->LetGo();
    EXPECT_NE(os::GlobalBlockCount(), baseline_blocks_);

    // Once released, the page thread exits and, as the last holder, takes the context and its open
    // page with it.
    handler.Release();
    EXPECT_TRUE(
        WaitFor([&] { return Log().find(Gbk("PageProcThread 线程退出\n")) != std::string::npos; }));
    EXPECT_TRUE(AllPageMemoryFreed()) << "the open page went with the context";
}

TEST(PageExports, NullContextAndNullOutputsAreRefused) {
    int32_t a = 7;
    int32_t b = 7;
    // A null context is refused with -1, and the outputs keep their 7s, so nothing is written on
    // refusal.
    EXPECT_EQ(Zerik_SetPageRcvHandler(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Zerik_GetRxPages(nullptr, &a), -1);
    EXPECT_EQ(Zerik_GetPipesRxBytes(nullptr, &a, &b), -1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
    PageRig rig;
    // With a valid context, each null output pointer is refused too.
    EXPECT_EQ(Zerik_GetRxPages(rig.dev(), nullptr), -1);
    EXPECT_EQ(Zerik_GetPipesRxBytes(rig.dev(), nullptr, &b), -1);
    EXPECT_EQ(Zerik_GetPipesRxBytes(rig.dev(), &a, nullptr), -1);
}

// The exports report the stored counters as they are: zero on a fresh context, then exactly the
// values put in RxPages and each pipe's RxBytes.
TEST(PageExports, CountersAreReported) {
    PageRig rig;
    int32_t pages = -1;
    int32_t pipe0 = -1;
    int32_t pipe1 = -1;
    EXPECT_EQ(Zerik_GetPipesRxBytes(rig.dev(), &pipe0, &pipe1), 0);
    EXPECT_EQ(pipe0, 0);
    EXPECT_EQ(pipe1, 0);
    EXPECT_EQ(Zerik_GetRxPages(rig.dev(), &pages), 0);
    EXPECT_EQ(pages, 0);
    rig.dev()->RxPages.store(5);
    rig.dev()->pipes[0].RxBytes.store(1234);
    rig.dev()->pipes[1].RxBytes.store(98765);
    EXPECT_EQ(Zerik_GetRxPages(rig.dev(), &pages), 0);
    EXPECT_EQ(pages, 5);
    EXPECT_EQ(Zerik_GetPipesRxBytes(rig.dev(), &pipe0, &pipe1), 0);
    EXPECT_EQ(pipe0, 1234);
    EXPECT_EQ(pipe1, 98765);
}

}  // namespace
}  // namespace zerik::test
