// Movable global memory blocks named by 32-bit handles. The device library
// exports these functions under the same names and types as its public
// header declares them; a page buffer allocated by the application is freed
// by the library, so both must reach the one block table in the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZERIK_GLOBAL_MEMORY_API __attribute__((visibility("default")))

typedef uint32_t ZkGlobalHandle;

#ifdef __cplusplus
extern "C" {
#endif

ZERIK_GLOBAL_MEMORY_API ZkGlobalHandle ZkGlobalAlloc(uint32_t flags, uint32_t bytes);
ZERIK_GLOBAL_MEMORY_API void* ZkGlobalLock(ZkGlobalHandle handle);
ZERIK_GLOBAL_MEMORY_API int32_t ZkGlobalUnlock(ZkGlobalHandle handle);
ZERIK_GLOBAL_MEMORY_API ZkGlobalHandle ZkGlobalFree(ZkGlobalHandle handle);
ZERIK_GLOBAL_MEMORY_API uint32_t ZkGlobalSize(ZkGlobalHandle handle);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

namespace zerik::os {

// Number of global memory blocks not yet freed (leak checks).
std::size_t GlobalBlockCount();

// Number of freed page-sized blocks kept for reuse.
std::size_t SpareGlobalBlockCount();

// Locks a block that the caller is about to fill, like ZkGlobalLock, but
// leaves a reused block as its earlier user left it: `*unclear` receives how
// many bytes from its start (within its size) may still hold that user's
// data. The caller clears whatever of them it does not overwrite before the
// block is read; from then on the block is the caller's to keep zero-filled.
void* LockBlockForFill(ZkGlobalHandle handle, std::size_t* unclear);

// While one of these lives (one per open device), freed page-sized blocks
// are kept for reuse, a few at most; when the last one ends they are
// released.
class GlobalBlockReuse {
  public:
    GlobalBlockReuse();
    ~GlobalBlockReuse();
    GlobalBlockReuse(const GlobalBlockReuse&) = delete;
    GlobalBlockReuse& operator=(const GlobalBlockReuse&) = delete;
};

}  // namespace zerik::os
#endif
