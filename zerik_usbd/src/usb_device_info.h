// What the bridge reads about a USB device without writing to it: ids,
// interface 0's shape, port path; and its serial number string once opened.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_numbers.h"
#include "interface_layout.h"

namespace zerik::usbd {

std::optional<UsbIds> IdsOf(libusb_device* device);
// Interface 0, alternate setting 0, of the active (else the first) configuration.
std::optional<InterfaceShape> ShapeOf(libusb_device* device);
// "<bus>-<port>.<port>...", the name sysfs gives the device.
std::string PortPathOf(libusb_device* device);
// The serial number string; empty when the device has none or it cannot be read.
std::string SerialOf(libusb_device_handle* handle);

}  // namespace zerik::usbd
