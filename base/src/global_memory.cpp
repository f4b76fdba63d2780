// Movable global memory blocks named by 32-bit handles, so that a handle fits
// the 32-bit fields of a page record on every platform.
#include "zerik/base/global_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zerik/base/mutex.h"
#include "zerik/base/no_destructor.h"

namespace {

using zerik::Mutex;
using zerik::MutexLock;

// Blocks from 1 MiB on (page buffers) are mapped from the system, aligned
// to 2 MiB and marked for huge pages: their memory is zero-filled by the
// system when first touched, so a page buffer costs about what its data
// fills (rounded up to 2 MiB), not a clearing of all its megabytes.
constexpr std::size_t kMappedBlockSize = 1u << 20;
constexpr std::size_t kHugePage = 2u << 20;

// While a device is open, freed mapped blocks are kept for the next page
// buffer of the same size, so that the receiving thread does not fault in
// fresh memory for every page. The freeing thread clears them; at most this
// many, of at most this much in all.
constexpr std::size_t kSpareBlocks = 4;
constexpr std::size_t kSpareBytes = 64u << 20;

std::size_t MappedCapacity(uint32_t size) {
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

struct ReleaseBytes {
    uint8_t* map = nullptr;
    std::size_t mapped = 0;
    void operator()(uint8_t* bytes) const {
        if (mapped != 0) {
            munmap(map, mapped);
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
};

std::size_t CapacityOf(const Bytes& bytes) {
    return bytes.get_deleter().mapped - kHugePage;
}

Bytes MappedBytes(uint32_t size) {
    const std::size_t length = MappedCapacity(size) + kHugePage;
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(map);
    const auto addr = reinterpret_cast<uintptr_t>(base);
    uint8_t* aligned = base + ((kHugePage - addr % kHugePage) % kHugePage);
    madvise(aligned, MappedCapacity(size), MADV_HUGEPAGE);  // a hint; plain pages serve as well
    return Bytes(aligned, ReleaseBytes{base, length});
}

// Makes a used mapped block zero-filled again. Only pages in memory are
// written; the others (never touched, or swapped out) are dropped, and read
// as zero from then on. False when the block cannot be examined.
bool ClearMapped(uint8_t* bytes, std::size_t capacity) {
    const auto system_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (system_page == 0 || capacity % system_page != 0) return false;
    const std::size_t pages = capacity / system_page;
    std::vector<unsigned char> resident;
    try {
        resident.resize(pages);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (mincore(bytes, capacity, resident.data()) != 0) return false;
    std::size_t run = 0;
    while (run < pages) {
        const bool in_memory = (resident[run] & 1) != 0;
        std::size_t end = run + 1;
        while (end < pages && ((resident[end] & 1) != 0) == in_memory) ++end;
        uint8_t* from = bytes + run * system_page;
        const std::size_t length = (end - run) * system_page;
        if (in_memory) {
            std::memset(from, 0, length);
        } else if (madvise(from, length, MADV_DONTNEED) != 0) {
            return false;
        }
        run = end;
    }
    return true;
}

struct Registry {
    Mutex mutex;
    std::unordered_map<ZkGlobalHandle, Block> blocks ZERIK_GUARDED_BY(mutex);
    ZkGlobalHandle next ZERIK_GUARDED_BY(mutex) = 0;
    // Cleared mapped blocks kept for reuse, while `keepers` is above 0.
    std::vector<Bytes> spare ZERIK_GUARDED_BY(mutex);
    std::size_t keepers ZERIK_GUARDED_BY(mutex) = 0;
};

// A device's threads may still free blocks and let go of their context
// while the process ends.
Registry& registry() {
    static zerik::NoDestructor<Registry> instance;
    return instance.value;
}

// A kept block of the capacity `size` needs, or null.
Bytes TakeSpare(uint32_t size) {
    const std::size_t capacity = MappedCapacity(size);
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    for (auto it = reg.spare.begin(); it != reg.spare.end(); ++it) {
        if (CapacityOf(*it) != capacity) continue;
        Bytes bytes = std::move(*it);
        reg.spare.erase(it);
        return bytes;
    }
    return nullptr;
}

// Zero-filled memory of at least one byte; null when there is none.
Bytes ZeroedBytes(uint32_t size) {
    if (size >= kMappedBlockSize) {
        if (Bytes spare = TakeSpare(size)) return spare;
        return MappedBytes(size);
    }
    return Bytes(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)), ReleaseBytes{});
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
    // Cleared outside the lock: the block belongs to no one meanwhile.
    if (!ClearMapped(bytes.get(), CapacityOf(bytes))) return;
    MutexLock lock(reg.mutex);
    std::size_t kept = CapacityOf(bytes);
    for (const Bytes& other : reg.spare) kept += CapacityOf(other);
    if (reg.keepers == 0 || reg.spare.size() >= kSpareBlocks || kept > kSpareBytes) return;
    try {
        reg.spare.push_back(std::move(bytes));
    } catch (const std::bad_alloc&) {
        // Not kept: released by the caller.
    }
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

GlobalBlockReuse::GlobalBlockReuse() {
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    ++reg.keepers;
}

GlobalBlockReuse::~GlobalBlockReuse() {
    std::vector<Bytes> released;
    Registry& reg = registry();
    MutexLock lock(reg.mutex);
    if (--reg.keepers == 0) released.swap(reg.spare);
    // `released` is unmapped after the lock is let go, as it is declared first.
}

}  // namespace zerik::os

extern "C" {

ZERIK_GLOBAL_MEMORY_API ZkGlobalHandle ZkGlobalAlloc(uint32_t /*flags*/, uint32_t bytes) {
    // Blocks are always zero-filled and never move, which serves both flags.
    Block block;
    block.bytes = ZeroedBytes(bytes);
    if (!block.bytes) return 0;
    block.size = bytes;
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
    auto it = reg.blocks.find(handle);
    if (it == reg.blocks.end()) return nullptr;
    ++it->second.locks;
    return it->second.bytes.get();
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
