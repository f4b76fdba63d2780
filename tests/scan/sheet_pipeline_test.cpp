// The operator's program's page road on its own: pages read in parallel, committed in feed
// order, never holding up the side that hands them in.
#include "sheet_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace zerik::scan {
namespace {

ScannedPage Page(int sequence) {
    ScannedPage page;
    page.sequence = sequence;
    page.data = {static_cast<uint8_t>(sequence)};
    page.arrived = Clock::now();
    return page;
}

TEST(SheetPipeline, CommitsInFeedOrderWhateverOrderTheReadsEndIn) {
    std::mutex mutex;
    std::vector<int> committed;
    std::atomic<int> reading{0};
    std::atomic<int> most_at_once{0};
    {
        SheetPipeline<int> pipeline(
            4,
            [&](const ScannedPage& page) {
                const int now = ++reading;
                for (int seen = most_at_once.load(); now > seen;) {
                    most_at_once.compare_exchange_weak(seen, now);
                }
                // Early pages take longest, so later ones finish first.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (13 - page.sequence)));
                --reading;
                return page.sequence * 10;
            },
            [&](const ScannedPage& page, int& result) {
                EXPECT_EQ(result, page.sequence * 10);
                std::lock_guard<std::mutex> lock(mutex);
                committed.push_back(page.sequence);
            });
        for (int i = 1; i <= 12; ++i) pipeline.Push(Page(i));
        pipeline.Finish();
        EXPECT_EQ(pipeline.timing().pages, 12);
    }
    std::vector<int> expected(12);
    for (int i = 0; i < 12; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(committed, expected);
    EXPECT_GT(most_at_once.load(), 1);
}

// The page thread hands pages in while every worker is busy: Push returns at once.
TEST(SheetPipeline, PushNeverWaitsForReading) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> commits{0};
    SheetPipeline<int> pipeline(
        1,
        [released](const ScannedPage&) {
            released.wait();
            return 0;
        },
        [&](const ScannedPage&, int&) { ++commits; });
    for (int i = 1; i <= 5; ++i) pipeline.Push(Page(i));  // would hang if Push waited
    EXPECT_EQ(commits.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    pipeline.Finish();
    EXPECT_EQ(commits.load(), 5);
    const PipelineTiming timing = pipeline.timing();
    EXPECT_EQ(timing.pages, 5);
    // The later pages waited for the one worker all the while it was held.
    EXPECT_GE(timing.longest_wait, std::chrono::milliseconds(50));
}

TEST(SheetPipeline, FinishWithoutPagesAndAGapInTheNumbers) {
    std::vector<int> committed;
    {
        SheetPipeline<int> empty(
            2, [](const ScannedPage&) { return 0; },
            [&](const ScannedPage& page, int&) { committed.push_back(page.sequence); });
    }
    EXPECT_TRUE(committed.empty());
    SheetPipeline<int> pipeline(
        2, [](const ScannedPage&) { return 0; },
        [&](const ScannedPage& page, int&) { committed.push_back(page.sequence); });
    pipeline.Push(Page(1));
    pipeline.Push(Page(3));  // 2 never comes: 3 is still committed at the end
    pipeline.Finish();
    EXPECT_EQ(committed, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace zerik::scan
