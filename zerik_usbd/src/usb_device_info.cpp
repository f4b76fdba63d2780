/*
 * Reads a device's ids, interface-0 shape, port path and serial string through libusb descriptor
 * queries. Each query returns nullopt or an empty string on a libusb error instead of failing.
 */
#include "usb_device_info.h"

namespace zerik::usbd {

std::optional<UsbIds> IdsOf(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return std::nullopt;
    return UsbIds{descriptor.idVendor, descriptor.idProduct};
}

std::optional<InterfaceShape> ShapeOf(libusb_device* device) {
    // Falls back to configuration index 0 when the active configuration cannot be read.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0) {
        return std::nullopt;
    }
    std::optional<InterfaceShape> shape;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (setting.bInterfaceNumber != 0 || setting.bAlternateSetting != 0) continue;
        // The endpoints are copied out because the descriptor memory is freed below. A
        // configuration without interface 0 at alternate setting 0 leaves the result empty.
        shape.emplace();
        shape->interface_class = setting.bInterfaceClass;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            shape->endpoints.push_back(EndpointInfo{setting.endpoint[e].bEndpointAddress,
                                                    setting.endpoint[e].bmAttributes});
        }
        break;
    }
    libusb_free_config_descriptor(config);
    return shape;
}

std::string PortPathOf(libusb_device* device) {
    uint8_t ports[8];
    // Example: bus 1 with ports {2, 3} gives "1-2.3". A root hub reports no ports and, like an
    // error, gives "1-0".
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device));
    if (count <= 0) return path + "-0";
    for (int i = 0; i < count; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

std::string SerialOf(libusb_device_handle* handle) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0 ||
        descriptor.iSerialNumber == 0) {
        return std::string();
    }
    unsigned char text[256];
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

}  // namespace zerik::usbd
