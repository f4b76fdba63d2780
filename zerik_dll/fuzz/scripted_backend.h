// A driver backend for fuzzing: no device behind it, only a function that
// is handed each packet written to the command pipe and may answer it
// through the message receiver at once. Reads find nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "driver/driver.h"

namespace zerik::driver {

using PacketHook = std::function<void(std::span<const uint8_t> packet)>;

// A link whose command-pipe writes go to `hook`.
DeviceRef OpenScriptedDevice(PacketHook hook);

}  // namespace zerik::driver
