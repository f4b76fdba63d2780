// Machine controls: paper path, peripherals and the normalisation action.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>

#include "context.h"

namespace zerik {

// Notes the end of one DSP's normalisation action for Zerik_NormStatusCheck:
// `code` is the event word of a scan event (events 11 and 12, the high byte
// naming the DSP); other events change nothing.
void NoteNormEvent(DeviceContext* dev, uint16_t code);

}  // namespace zerik
