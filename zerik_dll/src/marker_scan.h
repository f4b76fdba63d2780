// Finding page markers in the word stream of a data pipe, and copying the
// page data before them, in one pass over the bytes.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>

namespace zerik {

// Which vector instructions a scan uses: the widest the processor offers
// (chosen once at run time), or the baseline every x86-64 has. Both find the
// same markers; the choice exists so that tests can hold one to the other.
enum class ScanInstructions { Widest, Baseline };

// Whether a whole marker's magic words start at `word`.
bool IsMarkerAt(const uint8_t* word);

// Position of the first marker that starts at a word in [from, to), or `to`.
// Positions count 16-bit words from `bytes`; the four magic words of a
// marker starting before `to` must lie inside the buffer.
uint32_t FindMarker(const uint8_t* bytes, uint32_t from, uint32_t to,
                    ScanInstructions instructions = ScanInstructions::Widest);

// FindMarker that also copies the words from `from` up to the marker it
// returns to `target`, which receives word `from`. The copy and the search
// read each byte once: page data is searched as it is stored.
uint32_t CopyUntilMarker(uint8_t* target, const uint8_t* bytes, uint32_t from, uint32_t to,
                         ScanInstructions instructions = ScanInstructions::Widest);

}  // namespace zerik
