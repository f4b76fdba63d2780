// Movable global memory blocks named by 32-bit handles, so that a handle fits
// the 32-bit fields of a page record on every platform.
#include "zerik/base/global_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zerik/base/mutex.h"
#include "zerik/base/no_destructor.h"

namespace {

using zerik::Mutex;
using zerik::MutexLock;

// Blocks from 1 MiB on (page buffers) are mapped from the system: their
// memory is zero-filled by the system when first touched, so a page buffer
// costs about what its data fills, not a clearing of all its megabytes.
// Their capacity is rounded up to 2 MiB, so that buffers of nearly the same
// size can take each other's place. Huge pages are declined (where the
// system would give them unasked): a kept block is cleared as far as its
// pages in memory reach, which a huge page would make 2 MiB for a page of a
// few hundred kilobytes.
constexpr std::size_t kMappedBlockSize = 1u << 20;
constexpr std::size_t kCapacityStep = 2u << 20;

// While a device is open, freed mapped blocks are kept for the next page
// buffer of the same size, so that the receiving thread does not fault in
// fresh memory for every page; at most this many, of at most this much in
// all. A kept block is not cleared when it is freed but when it is next
// locked, and only as far as its earlier users wrote: a page buffer filled
// by the data receiver is overwritten by the next page anyway, so only the
// part the next page leaves unwritten needs clearing (LockBlockForFill).
constexpr std::size_t kSpareBlocks = 4;
constexpr std::size_t kSpareBytes = 64u << 20;

std::size_t MappedCapacity(uint32_t size) {
    return (size + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
}

struct ReleaseBytes {
    std::size_t mapped = 0;  // 0 for memory from the C heap
    void operator()(uint8_t* bytes) const {
        if (mapped != 0) {
            munmap(bytes, mapped);
        } else {
            std::free(bytes);
        }
    }
};

using Bytes = std::unique_ptr<uint8_t, ReleaseBytes>;

struct Block {
    Bytes bytes;
    uint32_t size = 0;
    uint32_t locks = 0;
    // Bytes from the start that may still hold an earlier user's data: the
    // block reads as zero-filled only once they are cleared.
    std::size_t unclear = 0;
};

// A freed mapped block kept for reuse.
struct Spare {
    Bytes bytes;
    std::size_t unclear = 0;
};

std::size_t CapacityOf(const Bytes& bytes) {
    return bytes.get_deleter().mapped;
}

Bytes MappedBytes(uint32_t size) {
    const std::size_t capacity = MappedCapacity(size);
    void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    madvise(map, capacity, MADV_NOHUGEPAGE);  // a hint: huge pages would serve, only slower
    return Bytes(static_cast<uint8_t*>(map), ReleaseBytes{capacity});
}

// Prepares a used mapped block for reuse: pages not in memory (never
// touched, or swapped out) are dropped and read as zero from then on.
// Returns how many bytes from the start may still hold data (up to the end of
// the last page in memory), or nothing when the block cannot be examined.
std::optional<std::size_t> DropPagesNotInMemory(uint8_t* bytes, std::size_t capacity) {
    const auto system_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (system_page == 0 || capacity % system_page != 0) return std::nullopt;
    const std::size_t pages = capacity / system_page;
    std::vector<unsigned char> resident;
    try {
        resident.resize(pages);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (mincore(bytes, capacity, resident.data()) != 0) return std::nullopt;
    std::size_t unclear = 0;
    std::size_t run = 0;
    while (run < pages) {
        const bool in_memory = (resident[run] & 1) != 0;
        std::size_t end = run + 1;
        while (end < pages && ((resident[end] & 1) != 0) == in_memory) ++end;
        if (in_memory) {
            unclear = end * system_page;
        } else if (madvise(bytes + run * system_page, (end - run) * system_page, MADV_DONTNEED) !=
                   0) {
            return std::nullopt;
        }
        run = end;
    }
    return unclear;
}

struct Registry {
    Mutex mutex;
    std::unordered_map<ZkGlobalHandle, Block> blocks ZERIK_GUARDED_BY(mutex);
    ZkGlobalHandle next ZERIK_GUARDED_BY(mutex) = 0;
    // Freed mapped blocks kept for reuse, while `keepers` is above 0.
    std::vector<Spare> spare ZERIK_GUARDED_BY(mutex);
    std::size_t keepers ZERIK_GUARDED_BY(mutex) = 0;
};

// A device's threads may still free blocks and let go of their context
// while the process ends.
Registry& registry() {
    static zerik::NoDestructor<Registry> instance;
    return instance.value;
}

// A kept block of the capacity `size` needs, or an empty one.
Spare TakeSpare(uint32_t size) {
    const std::size_t capacity = MappedCapacity(size);
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (auto it = reg.spare.begin(); it != reg.spare.end(); ++it) {
        if (CapacityOf(it->bytes) != capacity) continue;
        Spare spare = std::move(*it);
        reg.spare.erase(it);
        return spare;
    }
    return {};
}

// Memory of at least one byte, zero-filled but for the first `unclear`
// bytes of a reused block; empty when there is none.
Spare FreshOrReused(uint32_t size) {
    if (size >= kMappedBlockSize) {
        if (Spare spare = TakeSpare(size); spare.bytes) return spare;
        return {MappedBytes(size), 0};
    }
    return {Bytes(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)), ReleaseBytes{}), 0};
}

// Keeps a freed mapped block if a device is open and there is room; what is
// not kept is released by the caller.
void OfferSpare(Bytes& bytes) {
    if (!bytes || bytes.get_deleter().mapped == 0) return;
    Registry& reg = registry();
    {
        MutexLock lock(reg.mutex);
        if (reg.keepers == 0 || reg.spare.size() >= kSpareBlocks) return;
    }
    // Examined outside the lock: the block belongs to no one meanwhile.
    const std::optional<std::size_t> unclear = DropPagesNotInMemory(bytes.get(), CapacityOf(bytes));
    if (!unclear) return;
    MutexLock lock(reg.mutex);
    std::size_t kept = CapacityOf(bytes);
    for (const Spare& other : reg.spare) kept += CapacityOf(other.bytes);
    if (reg.keepers == 0 || reg.spare.size() >= kSpareBlocks || kept > kSpareBytes) return;
    try {
        reg.spare.push_back({std::move(bytes), *unclear});
    } catch (const std::bad_alloc&) {
        // Not kept: released by the caller.
    }
}

// Locks a block and hands its clearing to the caller; null if there is no
// such block.
Block* LockBlock(Registry& reg, ZkGlobalHandle handle, std::size_t* unclear)
    ZERIK_REQUIRES(reg.mutex) {
    auto it = reg.blocks.find(handle);
    if (it == reg.blocks.end()) return nullptr;
    Block& block = it->second;
    ++block.locks;
    *unclear = std::min<std::size_t>(block.unclear, block.size);
    block.unclear = 0;
    return &block;
}

}  // namespace

namespace zerik::os {

std::size_t GlobalBlockCount() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    return reg.blocks.size();
}

std::size_t SpareGlobalBlockCount() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    return reg.spare.size();
}

void* LockBlockForFill(ZkGlobalHandle handle, std::size_t* unclear) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    *unclear = 0;
    Block* block = LockBlock(reg, handle, unclear);
    return block == nullptr ? nullptr : block->bytes.get();
}

GlobalBlockReuse::GlobalBlockReuse() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    ++reg.keepers;
}

GlobalBlockReuse::~GlobalBlockReuse() {
    std::vector<Spare> released;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    if (--reg.keepers == 0) released.swap(reg.spare);
    // `released` is unmapped after the lock is let go, as it is declared first.
}

}  // namespace zerik::os

extern "C" {

ZERIK_GLOBAL_MEMORY_API ZkGlobalHandle ZkGlobalAlloc(uint32_t /*flags*/, uint32_t bytes) {
    // Blocks are always zero-filled (a reused one when it is first locked)
    // and never move, which serves both flags.
    Spare memory = FreshOrReused(bytes);
    if (!memory.bytes) return 0;
    Block block;
    block.bytes = std::move(memory.bytes);
    block.size = bytes;
    block.unclear = memory.unclear;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    do {
        ++reg.next;
    } while (reg.next == 0 || reg.blocks.count(reg.next) != 0);
    reg.blocks.emplace(reg.next, std::move(block));
    return reg.next;
}

ZERIK_GLOBAL_MEMORY_API void* ZkGlobalLock(ZkGlobalHandle handle) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    std::size_t unclear = 0;
    Block* block = LockBlock(reg, handle, &unclear);
    if (block == nullptr) return nullptr;
    // Cleared under the lock, so that no other thread's lock returns the
    // block before it reads as zero-filled. The page path does not clear here:
    // its blocks are locked for filling.
    std::memset(block->bytes.get(), 0, unclear);
    return block->bytes.get();
}

ZERIK_GLOBAL_MEMORY_API int32_t ZkGlobalUnlock(ZkGlobalHandle handle) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    auto it = reg.blocks.find(handle);
    if (it == reg.blocks.end() || it->second.locks == 0) return 0;
    --it->second.locks;
    return it->second.locks != 0 ? 1 : 0;
}

ZERIK_GLOBAL_MEMORY_API ZkGlobalHandle ZkGlobalFree(ZkGlobalHandle handle) {
    Block doomed;
    {
        Registry& reg = registry();
        MutexLock lock(reg.mutex);
        auto it = reg.blocks.find(handle);
        if (it == reg.blocks.end()) return handle;
        doomed = std::move(it->second);
        reg.blocks.erase(it);
    }
    OfferSpare(doomed.bytes);
    return 0;  // a block not kept is released outside the lock
}

ZERIK_GLOBAL_MEMORY_API uint32_t ZkGlobalSize(ZkGlobalHandle handle) {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    auto it = reg.blocks.find(handle);
    return it == reg.blocks.end() ? 0 : it->second.size;
}

}  // extern "C"
