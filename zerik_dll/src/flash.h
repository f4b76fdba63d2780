// The scanner's configuration flash: raw access to the chip's address space,
// identification, block erase, programming in pieces and the gamma tables.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <array>
#include <cstdint>

#include "zerik/protocol/flash.h"

namespace zerik {

constexpr uint32_t kFlashPieceBytes = 32;  // what the buffered programming sends at once
constexpr uint32_t kFlashPageBytes = 256;  // a piece never crosses such a page

// The erase waits for each sector: 20 ms, then a status read every 100 ms.
// A sector still busy after this many polls counts as failed.
constexpr uint32_t kSectorFirstWaitMs = 20;
constexpr uint32_t kSectorPollMs = 100;
constexpr int kSectorPolls = 10;

// Gamma tables: the argument holds, per layer, 256 bytes for DSP 0 and 256
// for DSP 1; the flash holds them as words after a 32-byte header.
constexpr std::size_t kGammaTableBytes = 1536;
constexpr uint32_t kGammaReadBytes = 32;

struct FlashPiece {
    uint32_t address;
    uint32_t offset;  // into the caller's data
    uint32_t size;
};

// The piece of a buffer of `length` bytes at `address` that starts at
// `offset` (below length): at most 32 bytes, never crossing a 256-byte page.
FlashPiece NextFlashPiece(uint32_t address, uint32_t offset, uint32_t length);

// The flash image of the gamma tables: 1536 words, DSP 0's three tables
// first, each entry a word stored low byte first.
std::array<uint8_t, protocol::flash::kGammaTablesBytes> GammaFlashImage(const uint8_t* table);

// The 32-byte block header that marks stored gamma tables.
std::array<uint8_t, protocol::flash::kBlockHeaderBytes> GammaHeader();

}  // namespace zerik
