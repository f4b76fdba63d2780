// The page assembler: cuts the word stream of a data pipe into pages at the
// page markers and queues each finished page for the page thread.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>

#include "context.h"

namespace zerik {

constexpr uint32_t kLayerCapacity = 8388608;  // data bytes per layer

// Feeds one received chunk of data pipe `idx` (0 or 1) to its assembler.
// A marker counts only when it lies wholly inside the chunk and at least one
// more word of the chunk follows it; every other word is page data.
void AssembleChunk(DeviceContext* dev, int idx, const uint8_t* bytes, uint32_t count);

// Where the next read of data pipe `idx` goes: straight into its open page
// when the page keeps every word of a whole chunk, else to `area`, the read's
// place in the receive area.
uint8_t* ReadTarget(DeviceContext* dev, int idx, uint8_t* area);

// Assembles `count` bytes read to `target`, as ReadTarget gave it for `area`;
// the same pages come out as from AssembleChunk on the same bytes.
void AssembleRead(DeviceContext* dev, int idx, uint8_t* target, uint8_t* area, uint32_t count);

// Frees the page that data pipe `idx` is filling, if any, and returns the
// pipe to Idle.
void AbandonOpenPage(DeviceContext* dev, int idx);

}  // namespace zerik
