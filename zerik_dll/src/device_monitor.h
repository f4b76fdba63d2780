// The device monitor's own work: the bring-up of a linked scanner and the
// device-type query (not exported).
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <cstdint>
#include <string>

#include "context.h"

namespace zerik {

// Asks the device for its type and stores it at *type (0 to 255). Returns
// 0, -1 for a null context (or output), -3 when not connected, -100
// without a device handle, -2 when no reply came within 1000 ms.
int32_t Zerik_GetDevType(DeviceContext* dev, int32_t* type);

// Brings a freshly linked scanner up: marks it connected, asks its type,
// identifies its flash, reloads the DSP firmware when a DSP stands still,
// logs the DSP version, sends the keep-alive and marks it ready.
void BringUp(DeviceContext* dev);

// The firmware file below the system directory; empty when the system
// directory is too long for a path of 260 characters.
std::string FirmwarePath();

}  // namespace zerik
