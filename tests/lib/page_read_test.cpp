// Reads that go straight into the open page: the same chunks fed as the data
// receiver reads them and, on a second context, through the receive area
// alone must give the same pages, byte for byte to the end of each block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "data_receiver.h"
#include "page_bytes.h"
#include "page_rig.h"
#include "sim_fixture.h"
#include "zerik/protocol/byte_order.h"
#include "zerik_sim/page_stream.h"

namespace zerik::test {
namespace {

constexpr uint32_t kChunk = 32768;

Bytes Head(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}
Bytes Tail(const Bytes& bytes, std::size_t from) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

const Bytes kWord{0, 0};
const Bytes kStart1 = Marker(1, 1);
const Bytes kEnd1 = Marker(2, 1);

// Global memory of the size asked for, or of a smaller size it reports back.
struct SizedAllocator {
    uint32_t set_size = 0;
    static ZkGlobalHandle Allocate(uint32_t* size, void* user) {
        const auto* self = static_cast<SizedAllocator*>(user);
        if (self->set_size != 0) *size = self->set_size;
        return ZkGlobalAlloc(ZK_GHND, *size);
    }
};

struct ReadCase {
    const char* name;
    std::vector<Bytes> reads;
    uint32_t set_size;  // the allocator's size, 0 for what is asked
    int in_page_reads;  // reads that must have gone straight into a page
    std::size_t pages;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

// A finished page as the application sees it: the record and its whole block.
struct Delivered {
    uint32_t page_no = 0;
    uint32_t alloc_size = 0;
    Bytes block;
};

class InPageReads : public SimFixture, public ::testing::WithParamInterface<ReadCase> {
  protected:
    static std::vector<Delivered> Take(DeviceContext* dev) {
        std::vector<Delivered> pages;
        for (const auto& record : dev->PageList) {
            Delivered page;
            page.page_no = record->PageNo;
            page.alloc_size = record->AllocSize;
            const auto* base = static_cast<const uint8_t*>(ZkGlobalLock(record->Memory));
            if (base != nullptr) page.block.assign(base, base + ZkGlobalSize(record->Memory));
            ZkGlobalUnlock(record->Memory);
            ZkGlobalFree(record->Memory);
            pages.push_back(std::move(page));
        }
        dev->PageList.clear();
        return pages;
    }
};

TEST_P(InPageReads, GiveTheSamePagesAsTheReceiveArea) {
    const ReadCase& c = GetParam();
    PageRig through_area;
    PageRig into_page;
    SizedAllocator allocator{c.set_size};
    for (PageRig* rig : {&through_area, &into_page}) {
        Zerik_SetPageRcvHandler(rig->dev(), nullptr, nullptr, SizedAllocator::Allocate, &allocator);
    }
    int in_page = 0;
    uint8_t* area = into_page.dev()->pipes[0].RxRing.get();
    for (const Bytes& read : c.reads) {
        ASSERT_LE(read.size(), kChunk);
        const auto count = static_cast<uint32_t>(read.size());
        AssembleChunk(through_area.dev(), 0, read.data(), count);
        uint8_t* target = ReadTarget(into_page.dev(), 0, area);
        if (target != area) ++in_page;
        std::memcpy(target, read.data(), count);
        AssembleRead(into_page.dev(), 0, target, area, count);
        EXPECT_EQ(into_page.dev()->pipes[0].PageBytes, through_area.dev()->pipes[0].PageBytes);
    }
    EXPECT_EQ(in_page, c.in_page_reads);

    const std::vector<Delivered> expected = Take(through_area.dev());
    const std::vector<Delivered> pages = Take(into_page.dev());
    ASSERT_EQ(expected.size(), c.pages);
    ASSERT_EQ(pages.size(), expected.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].page_no, expected[i].page_no);
        EXPECT_EQ(pages[i].alloc_size, expected[i].alloc_size);
        ASSERT_EQ(pages[i].block.size(), expected[i].block.size());
        const auto first_difference =
            std::mismatch(pages[i].block.begin(), pages[i].block.end(), expected[i].block.begin());
        EXPECT_EQ(first_difference.first - pages[i].block.begin(),
                  static_cast<std::ptrdiff_t>(pages[i].block.size()));
        // Past the data (the image, the part line and the trimmed lines) the
        // block is as the allocator gave it: zero.
        const uint32_t width = LoadLe32(pages[i].block.data() + 4);
        const uint32_t image = LoadLe32(pages[i].block.data() + 20);
        const std::size_t data_end =
            std::min<std::size_t>(kHeaderBytes + image + 4 * width, pages[i].block.size());
        EXPECT_TRUE(std::all_of(pages[i].block.begin() + static_cast<std::ptrdiff_t>(data_end),
                                pages[i].block.end(), [](uint8_t b) { return b == 0; }));
    }
}

// A page buffer that held a longer page comes back for a short one: the short
// page, read either way, ends in zeros to the end of its block.
TEST(ReusedPageBuffer, KeepsNothingOfTheLongerPageBefore) {
    for (const bool into_page : {false, true}) {
        SCOPED_TRACE(into_page ? "read into the page" : "through the receive area");
        PageRig rig;
        DeviceContext* dev = rig.dev();
        uint8_t* area = dev->pipes[0].RxRing.get();
        const auto feed = [&](const Bytes& read) {
            const auto count = static_cast<uint32_t>(read.size());
            uint8_t* target = into_page ? ReadTarget(dev, 0, area) : area;
            std::memcpy(target, read.data(), count);
            AssembleRead(dev, 0, target, area, count);
        };
        feed(Join({kStart1, Data(10)}));
        for (int i = 0; i < 40; ++i) feed(Data(kChunk));  // 1.25 MiB
        feed(Join({kEnd1, kWord}));
        ASSERT_EQ(dev->PageList.size(), 1u);
        const ZkGlobalHandle long_page = dev->PageList.front()->Memory;
        const void* memory = ZkGlobalLock(long_page);
        ZkGlobalUnlock(long_page);
        ZkGlobalFree(long_page);
        dev->PageList.clear();

        const Bytes kStart2 = Marker(1, 2);
        feed(Join({kStart2, Data(5000, 2), Marker(2, 2), kWord}));
        ASSERT_EQ(dev->PageList.size(), 1u);
        const ZkGlobalHandle short_page = dev->PageList.front()->Memory;
        dev->PageList.clear();
        const auto* block = static_cast<const uint8_t*>(ZkGlobalLock(short_page));
        ASSERT_EQ(block, memory);  // the same buffer, reused
        const Bytes expected = Data(5000, 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block + kHeaderBytes));
        const uint8_t* end = block + ZkGlobalSize(short_page);
        EXPECT_EQ(std::find_if(block + kHeaderBytes + 5000, end, [](uint8_t b) { return b != 0; }),
                  end);
        ZkGlobalUnlock(short_page);
        ZkGlobalFree(short_page);
    }
}

const Bytes kFull = Data(kChunk);
const Bytes kEndSplit = Join({Data(kChunk - 8), Head(kEnd1, 8)});

INSTANTIATE_TEST_SUITE_P(
    Reads, InPageReads,
    ::testing::Values(
        ReadCase{
            "DataOnly", {Join({kStart1, Data(100)}), kFull, kFull, Join({kEnd1, kWord})}, 0, 3, 1},
        ReadCase{"EndInTheMiddleThenTrailer",
                 {Join({kStart1, Data(1000)}), Join({Data(3000), kEnd1, Bytes(500, 0)})},
                 0,
                 1,
                 1},
        ReadCase{"EndAndTheNextStartInOneRead",
                 {Join({kStart1, Data(10)}),
                  Join({Data(2000), kEnd1, Data(6), Marker(1, 2), Data(3000, 2)}),
                  Join({Data(100, 2), Marker(2, 2), kWord})},
                 0,
                 2,
                 2},
        // A marker cut by the end of a read is page data on both sides.
        ReadCase{"MarkerSplitAcrossTwoReads",
                 {Join({kStart1, Data(10)}), kEndSplit, Join({Tail(kEnd1, 8), Data(100)}),
                  Join({kEnd1, kWord})},
                 0,
                 3,
                 1},
        // A stray start is skipped: the bytes after it move down over it.
        ReadCase{
            "StrayStartInsideThePage",
            {Join({kStart1, Data(10)}),
             Join({Data(1000), Marker(1, 7), Data(2000), kStart1, Data(30)}), Join({kEnd1, kWord})},
            0,
            2,
            1},
        // The odd last byte of a read is not data; the next read overwrites it.
        ReadCase{"OddReads",
                 {Join({kStart1, Data(10)}), Data(999), Data(1001), Data(kChunk - 1),
                  Join({Data(4), kEnd1, kWord})},
                 0,
                 4,
                 1},
        // A marker with no word after it in its read is page data.
        ReadCase{
            "MarkerLastInItsRead",
            {Join({kStart1, Data(10)}), Join({Data(2000), kEnd1}), Join({Data(100), kEnd1, kWord})},
            0,
            2,
            1},
        // Near the end of its buffer the page is read through the receive
        // area again; what does not fit is dropped.
        ReadCase{"PageLongerThanItsBuffer",
                 {Join({kStart1, Data(10)}), kFull, kFull, kFull, kFull, kFull,
                  Join({Data(50), kEnd1, kWord})},
                 kHeaderBytes + 3 * kChunk + 5000,
                 3,
                 1}),
    [](const ::testing::TestParamInfo<ReadCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zerik::test
