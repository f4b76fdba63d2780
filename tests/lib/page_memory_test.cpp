// Page-sized global memory blocks: zero-filled throughout, writable to the
// last byte, counted while they live, reused while a device is open, and
// released again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "page_rig.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/platform.h"
#include "zerik_dll.h"

namespace {

class PageMemory : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PageMemory, BlocksAreZeroFilledWritableAndReleased) {
    const uint32_t size = GetParam();
    const std::size_t before = zerik::os::GlobalBlockCount();
    const ZkGlobalHandle first = ZkGlobalAlloc(ZK_GHND, size);
    const ZkGlobalHandle second = ZkGlobalAlloc(ZK_GHND, size);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(zerik::os::GlobalBlockCount(), before + 2);
    EXPECT_EQ(ZkGlobalSize(first), size);

    auto* bytes = static_cast<uint8_t*>(ZkGlobalLock(first));
    ASSERT_NE(bytes, nullptr);
    for (uint32_t at : {0u, 1063u, size / 2, size - 1}) {
        EXPECT_EQ(bytes[at], 0) << at;
        bytes[at] = 0x5A;
    }
    ZkGlobalUnlock(first);
    ZkGlobalFree(first);

    // A block allocated after another was freed starts zero-filled again.
    const ZkGlobalHandle third = ZkGlobalAlloc(ZK_GHND, size);
    auto* again = static_cast<const uint8_t*>(ZkGlobalLock(third));
    ASSERT_NE(again, nullptr);
    for (uint32_t at : {0u, 1063u, size / 2, size - 1}) EXPECT_EQ(again[at], 0) << at;
    ZkGlobalUnlock(third);
    EXPECT_EQ(ZkGlobalFree(third), 0u);
    EXPECT_EQ(ZkGlobalFree(second), 0u);
    EXPECT_EQ(zerik::os::GlobalBlockCount(), before);
}

// Below and above the size from which blocks are mapped on their own; a
// one-layer and a two-layer page buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, PageMemory,
                         ::testing::Values(1064u + 100u, (1u << 20) - 1, 1u << 20, 8388608u + 1064u,
                                           2u * 8388608u + 1064u));

constexpr uint32_t kOneLayer = 8388608u + 1064u;

bool AllZero(ZkGlobalHandle handle) {
    const auto* bytes = static_cast<const uint8_t*>(ZkGlobalLock(handle));
    if (bytes == nullptr) return false;
    const bool zero =
        std::all_of(bytes, bytes + ZkGlobalSize(handle), [](uint8_t b) { return b == 0; });
    ZkGlobalUnlock(handle);
    return zero;
}

// Fills the first `count` bytes of the block and its last byte.
void Scribble(ZkGlobalHandle handle, uint32_t count) {
    auto* bytes = static_cast<uint8_t*>(ZkGlobalLock(handle));
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0xA5, count);
    bytes[ZkGlobalSize(handle) - 1] = 0x5A;
    ZkGlobalUnlock(handle);
}

// While a device is open, a freed page buffer comes back for the next page of
// its size, zero-filled again wherever it was written.
TEST(PageMemoryReuse, FreedBufferReturnsZeroFilledWhileADeviceIsOpen) {
    std::optional<zerik::test::PageRig> open_device(std::in_place);
    const ZkGlobalHandle first = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    ASSERT_NE(first, 0u);
    Scribble(first, 5184000 + 1064);  // a page of 3000 lines
    const void* first_bytes = ZkGlobalLock(first);
    ZkGlobalUnlock(first);
    ZkGlobalFree(first);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 1u);

    // Another size does not take it.
    const ZkGlobalHandle two_layers = ZkGlobalAlloc(ZK_GHND, 2u * 8388608u + 1064u);
    ASSERT_NE(two_layers, 0u);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 1u);

    const ZkGlobalHandle again = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 0u);
    EXPECT_EQ(ZkGlobalLock(again), first_bytes);  // the same memory, reused
    ZkGlobalUnlock(again);
    EXPECT_EQ(ZkGlobalSize(again), kOneLayer);
    EXPECT_TRUE(AllZero(again));
    // A smaller request of the same mapped size reuses it too, still all zero.
    Scribble(again, kOneLayer);
    ZkGlobalFree(again);
    const ZkGlobalHandle smaller = ZkGlobalAlloc(ZK_GHND, kOneLayer - 1000);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 0u);
    EXPECT_EQ(ZkGlobalSize(smaller), kOneLayer - 1000);
    EXPECT_TRUE(AllZero(smaller));
    ZkGlobalFree(smaller);
    ZkGlobalFree(two_layers);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 2u);

    // Only a few are kept, and closing the last device releases them.
    std::vector<ZkGlobalHandle> many;
    for (int i = 0; i < 6; ++i) many.push_back(ZkGlobalAlloc(ZK_GHND, kOneLayer));
    for (ZkGlobalHandle handle : many) {
        ASSERT_NE(handle, 0u);
        ZkGlobalFree(handle);
    }
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 4u);
    open_device.reset();
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 0u);
}

// A reused block locked for filling is left as its earlier user left it: the
// filler learns how far that user's data may reach and clears what it does not
// overwrite, and later locks keep what it filled.
TEST(PageMemoryReuse, BlockLockedForFillingIsLeftToItsFiller) {
    zerik::test::PageRig open_device;
    const ZkGlobalHandle fresh = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    ASSERT_NE(fresh, 0u);
    std::size_t unclear = 1;
    ASSERT_NE(zerik::os::LockBlockForFill(fresh, &unclear), nullptr);
    EXPECT_EQ(unclear, 0u);  // never used: all zero
    ZkGlobalUnlock(fresh);
    Scribble(fresh, 3u << 20);  // and the last byte
    ZkGlobalFree(fresh);

    const ZkGlobalHandle reused = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    auto* bytes = static_cast<uint8_t*>(zerik::os::LockBlockForFill(reused, &unclear));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(unclear, kOneLayer);  // up to the last byte written, within the block's size
    EXPECT_EQ(bytes[0], 0xA5);      // not cleared: the filler overwrites it
    constexpr uint32_t kFilled = 1u << 20;
    std::memset(bytes, 0x11, kFilled);
    std::memset(bytes + kFilled, 0, unclear - kFilled);
    ZkGlobalUnlock(reused);

    const auto* seen = static_cast<const uint8_t*>(ZkGlobalLock(reused));
    ASSERT_EQ(seen, bytes);
    EXPECT_TRUE(std::all_of(seen, seen + kFilled, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(seen + kFilled, seen + kOneLayer, [](uint8_t b) { return b == 0; }));
    ZkGlobalUnlock(reused);
    ZkGlobalFree(reused);

    // A plain lock clears a reused block; a later lock for filling finds
    // nothing left to clear.
    const ZkGlobalHandle again = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    EXPECT_EQ(ZkGlobalLock(again), bytes);
    ZkGlobalUnlock(again);
    unclear = 1;
    ASSERT_NE(zerik::os::LockBlockForFill(again, &unclear), nullptr);
    EXPECT_EQ(unclear, 0u);
    ZkGlobalUnlock(again);
    EXPECT_TRUE(AllZero(again));
    ZkGlobalFree(again);
}

// What is left to clear reaches no further than the system page the earlier
// data ended in: a short page in a big buffer leaves little to clear.
TEST(PageMemoryReuse, LeftToClearEndsWithTheEarlierData) {
    zerik::test::PageRig open_device;
    const auto system_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr uint32_t kWritten = 100000;  // a page of about 57 lines
    const ZkGlobalHandle first = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    auto* bytes = static_cast<uint8_t*>(ZkGlobalLock(first));
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0x77, kWritten);
    ZkGlobalUnlock(first);
    ZkGlobalFree(first);

    const ZkGlobalHandle reused = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    std::size_t unclear = 0;
    ASSERT_EQ(zerik::os::LockBlockForFill(reused, &unclear), bytes);
    EXPECT_GE(unclear, kWritten);
    EXPECT_LE(unclear, (kWritten + system_page - 1) / system_page * system_page);
    ZkGlobalUnlock(reused);
    ZkGlobalFree(reused);
}

TEST(PageMemoryReuse, KeptMemoryIsBounded) {
    zerik::test::PageRig open_device;
    constexpr uint32_t kThreeLayers = 3u * 8388608u + 1064u;
    std::vector<ZkGlobalHandle> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(ZkGlobalAlloc(ZK_GHND, kThreeLayers));
    for (ZkGlobalHandle handle : blocks) {
        ASSERT_NE(handle, 0u);
        ZkGlobalFree(handle);
    }
    // Two such blocks are all that fit in the memory kept.
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 2u);
}

TEST(PageMemoryReuse, NothingIsKeptWithoutAnOpenDevice) {
    const ZkGlobalHandle handle = ZkGlobalAlloc(ZK_GHND, kOneLayer);
    ASSERT_NE(handle, 0u);
    ZkGlobalFree(handle);
    EXPECT_EQ(zerik::os::SpareGlobalBlockCount(), 0u);
}

}  // namespace
