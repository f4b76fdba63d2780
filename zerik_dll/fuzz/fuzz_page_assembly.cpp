// The page assembler of one data pipe fed any sequence of transfers, with an
// application allocator that gives what is asked, lowers the size, returns
// a shorter block than it says, or nothing. A second context reads the same
// transfers as the data receiver does, straight into the open page where it
// fits, and must hand over the same pages, byte for byte to the end of each
// block.
//
// Input: one byte choosing the data pipe and the allocator's habits, then
// transfers, each a 16-bit little-endian length (taken as 1..32768) and up
// to that many bytes. Checks, besides what the sanitizers catch: every page
// handed over lies inside its block and has the size its header says, no
// block is handed over twice, and every block the allocator gave is handed
// over or freed once (none is left when the open page is dropped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "context.h"
#include "data_receiver.h"
#include "zerik/base/global_memory.h"
#include "zerik/base/platform.h"
#include "zerik/protocol/page.h"
#include "zerik_dll.h"

namespace {

constexpr uint32_t kLargestBlock = 1u << 20;  // keeps each run quick

struct AllocatorHabits {
    std::span<const uint8_t> choices;  // consumed one byte per allocation
    std::size_t next = 0;
    std::map<ZkGlobalHandle, uint32_t> given;  // each block with the size it was said to have

    uint8_t Choice() { return choices.empty() ? 0 : choices[next++ % choices.size()]; }
};

ZkGlobalHandle Allocate(uint32_t* size, void* user) {
    auto* habits = static_cast<AllocatorHabits*>(user);
    const uint8_t choice = habits->Choice();
    ZkGlobalHandle handle = 0;
    switch (choice & 3) {
        case 0:  // what is asked, lowered to a size the run can afford
            *size = std::min(*size, kLargestBlock);
            handle = ZkGlobalAlloc(ZK_GHND, *size);
            break;
        case 1:  // says the full size, gives less
            handle = ZkGlobalAlloc(ZK_GHND, std::min<uint32_t>(*size, choice * 97u));
            break;
        case 2:  // lowers the size honestly, to anything at all
            *size = std::min<uint32_t>(*size, choice * 613u);
            handle = ZkGlobalAlloc(ZK_GHND, *size);
            break;
        default:
            *size = 0;
            return 0;
    }
    if (handle != 0) habits->given[handle] = *size;
    return handle;
}

int IgnoreLog(const char*, ...) {
    return 0;
}

DeviceContext* Context() {
    static DeviceContext* dev = zerik::CreateContext(IgnoreLog);
    return dev;
}

DeviceContext* ReadingContext() {
    static DeviceContext* dev = zerik::CreateContext(IgnoreLog);
    return dev;
}

uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The bytes of a page compared between the two contexts: the header, the
// data and, past it, as far as a read can have reached (a layer's block of
// the library's own is too large to copy whole on every run).
std::vector<uint8_t> ComparedBytes(const uint8_t* page, uint32_t block) {
    const uint64_t data_end = zerik::protocol::kPageHeaderSize +
                              static_cast<uint64_t>(Le32(page + 20)) + 4ull * Le32(page + 4);
    const uint64_t end = std::min<uint64_t>(block, data_end + 2 * 32768);
    return std::vector<uint8_t>(page, page + end);
}

// Checks one handed-over page and frees it as the application would; gives
// the block's bytes.
std::vector<uint8_t> TakePage(const PageRecord& record, int pipe, std::set<ZkGlobalHandle>* taken,
                              const AllocatorHabits& habits) {
    if (record.Idx != static_cast<uint32_t>(pipe)) std::abort();
    const auto given = habits.given.find(record.Memory);
    if (given == habits.given.end()) std::abort();           // not the application's block
    if (!taken->insert(record.Memory).second) std::abort();  // handed over twice
    // The record repeats the size the allocator said; a block that is smaller than it says
    // limits the page all the same.
    if (record.AllocSize != given->second) std::abort();
    const uint32_t block = std::min(ZkGlobalSize(record.Memory), record.AllocSize);
    if (block < zerik::protocol::kPageHeaderSize) std::abort();
    const auto* page = static_cast<const uint8_t*>(ZkGlobalLock(record.Memory));
    if (page == nullptr) std::abort();
    const uint32_t width = Le32(page + 4);
    const uint32_t height = Le32(page + 8);
    const uint32_t image_size = Le32(page + 20);
    if (width == 0 || static_cast<uint64_t>(width) * height != image_size) std::abort();
    if (image_size > block - zerik::protocol::kPageHeaderSize) std::abort();
    // Every byte of the image is read: ASan sees a page that reaches past its block.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < image_size; ++i) sum += page[zerik::protocol::kPageHeaderSize + i];
    volatile uint32_t sink = sum;
    (void)sink;
    std::vector<uint8_t> bytes = ComparedBytes(page, block);
    ZkGlobalUnlock(record.Memory);
    ZkGlobalFree(record.Memory);
    return bytes;
}

// The library's own page memory: the block's bytes, then freed.
std::vector<uint8_t> FreePage(const PageRecord& record) {
    const auto* page = static_cast<const uint8_t*>(ZkGlobalLock(record.Memory));
    std::vector<uint8_t> bytes;
    const uint32_t block = std::min(ZkGlobalSize(record.Memory), record.AllocSize);
    if (page != nullptr && block >= zerik::protocol::kPageHeaderSize) {
        bytes = ComparedBytes(page, block);
    }
    ZkGlobalUnlock(record.Memory);
    ZkGlobalFree(record.Memory);
    return bytes;
}

// The oldest finished page, taken off the list as the page thread does.
std::unique_ptr<PageRecord> NextPage(DeviceContext* dev) {
    zerik::os::NamedMutexLock lock(dev->PListMutex.get(), zerik::os::kInfinite);
    if (dev->PageList.empty()) return nullptr;
    std::unique_ptr<PageRecord> record = std::move(dev->PageList.front());
    dev->PageList.pop_front();
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    DeviceContext* dev = Context();
    DeviceContext* reading = ReadingContext();
    const std::size_t blocks_before = zerik::os::GlobalBlockCount();
    const int pipe = data[0] & 1;
    AllocatorHabits habits;
    habits.choices = std::span<const uint8_t>(data, std::min<std::size_t>(size, 16));
    AllocatorHabits reading_habits;
    reading_habits.choices = habits.choices;
    const bool application_allocator = (data[0] & 2) == 0;
    zerik::PageCallbacks callbacks;
    callbacks.PageAlloc = application_allocator ? Allocate : nullptr;
    callbacks.PageAllocUser = &habits;
    dev->page_registration.Set(callbacks);
    callbacks.PageAllocUser = &reading_habits;
    reading->page_registration.Set(callbacks);

    std::set<ZkGlobalHandle> taken;
    std::set<ZkGlobalHandle> reading_taken;
    std::vector<uint8_t> transfer;
    // The read's place in the receive area, as the receiver gives it.
    uint8_t* area = reading->pipes[pipe].RxRing.get();
    std::size_t at = 1;
    while (at + 2 <= size) {
        const uint32_t length = (static_cast<uint32_t>(data[at]) | data[at + 1] << 8) % 32768 + 1;
        at += 2;
        const std::size_t take = std::min<std::size_t>(length, size - at);
        if (take == 0) break;
        // An exact copy: a read past the transfer is caught.
        transfer.assign(data + at, data + at + take);
        at += take;
        const auto count = static_cast<uint32_t>(transfer.size());
        zerik::AssembleChunk(dev, pipe, transfer.data(), count);
        uint8_t* target = zerik::ReadTarget(reading, pipe, area);
        std::memcpy(target, transfer.data(), count);
        zerik::AssembleRead(reading, pipe, target, area, count);
        if (reading->pipes[pipe].PageBytes != dev->pipes[pipe].PageBytes) std::abort();
        while (const std::unique_ptr<PageRecord> record = NextPage(dev)) {
            const std::unique_ptr<PageRecord> read = NextPage(reading);
            if (read == nullptr) std::abort();  // a page the reading context did not finish
            if (read->PageNo != record->PageNo || read->AllocSize != record->AllocSize)
                std::abort();
            const std::vector<uint8_t> expected =
                application_allocator ? TakePage(*record, pipe, &taken, habits) : FreePage(*record);
            const std::vector<uint8_t> got =
                application_allocator ? TakePage(*read, pipe, &reading_taken, reading_habits)
                                      : FreePage(*read);
            if (got != expected) std::abort();
        }
        if (NextPage(reading) != nullptr) std::abort();  // a page too many
    }
    zerik::AbandonOpenPage(dev, pipe);
    zerik::AbandonOpenPage(reading, pipe);
    // Every block was handed over (and freed above) or freed by the library.
    if (zerik::os::GlobalBlockCount() != blocks_before) std::abort();
    return 0;
}
