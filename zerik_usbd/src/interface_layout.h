// Whether interface 0 of a USB device has the scanner's shape: vendor-
// specific class, four endpoints in descriptor order OUT, IN, IN, IN, each
// bulk or interrupt. Pipe n is the n-th endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerik::usbd {

constexpr uint8_t kVendorSpecificClass = 0xff;

struct EndpointInfo {
    uint8_t address;     // bEndpointAddress: bit 7 set for IN
    uint8_t attributes;  // bmAttributes: bits 0-1 the transfer type
};

struct InterfaceShape {
    uint8_t interface_class = 0;
    std::vector<EndpointInfo> endpoints;  // alternate setting 0, descriptor order
};

enum class EndpointType { Control, Isochronous, Bulk, Interrupt };

struct Pipe {
    uint8_t endpoint;
    EndpointType type;
};

using PipeLayout = std::array<Pipe, 4>;

// The pipes, or nullopt with *problem saying what is wrong.
std::optional<PipeLayout> PipesOf(const InterfaceShape& shape, std::string* problem);

// "class 0xff; 0x01 OUT bulk, 0x81 IN interrupt, ..." for log lines.
std::string Describe(const InterfaceShape& shape);

}  // namespace zerik::usbd
