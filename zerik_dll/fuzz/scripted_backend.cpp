// The fuzz targets' backend in place of the socket backend: no device path
// opens, and a scripted link hands what is written to its hook.
#include "scripted_backend.h"

#include <string>
#include <utility>
#include <vector>

namespace zerik::driver {

struct Device {
    PacketHook hook;
};

namespace {

Device* Open(int /*number*/) {
    return nullptr;
}

void Shutdown(Device* /*device*/) {}

void Destroy(Device* device) {
    std::default_delete<Device>()(device);
}

IoStatus Read(Device* /*device*/, uint32_t /*pipe*/, uint8_t* /*buffer*/, uint32_t* /*length*/,
              uint32_t /*timeout_ms*/) {
    return IoStatus::Timeout;
}

IoStatus Write(Device* device, uint32_t pipe, const uint8_t* data, uint32_t length,
               uint32_t* written, uint32_t /*timeout_ms*/) {
    if (pipe == 0 && device->hook) device->hook(std::span<const uint8_t>(data, length));
    *written = length;
    return IoStatus::Done;
}

constexpr Backend kScriptedBackend{"scripted", Open, Shutdown, Destroy, Read, Write};

}  // namespace

const Backend& ActiveBackend() {
    return kScriptedBackend;
}

std::vector<std::string> DeviceDirectories() {
    return {};
}

DeviceRef OpenDevice(int /*number*/) {
    return nullptr;
}

DeviceRef OpenScriptedDevice(PacketHook hook) {
    auto device = std::make_unique<Device>();
    device->hook = std::move(hook);
    return DeviceRef(device.release(), Destroy);
}

}  // namespace zerik::driver
