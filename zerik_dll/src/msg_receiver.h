// The message receiver's handling of one message from the device, apart from
// the thread that reads them, so that it can be driven directly.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>

#include "context.h"

namespace zerik {

// Acts on the message of `length` bytes just read into dev->MsgBuf (the rest
// of the buffer keeps what earlier messages left): logs a report, moves the
// scan and normalisation state on, or hands a reply to the waiting exchange.
// An empty message is passed over.
void HandleDeviceMessage(DeviceContext* dev, uint32_t length);

}  // namespace zerik
