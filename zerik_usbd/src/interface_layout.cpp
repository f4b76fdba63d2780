/*
 * Checks whether interface 0 of a device matches the scanner's layout and turns its endpoints into
 * the pipe table. PipesOf tests the class, then the endpoint count, then each endpoint's transfer
 * type and direction in order, and reports only the first mismatch. Describe renders any shape,
 * matching or not, for log lines.
 */
#include "interface_layout.h"

#include <cstdio>

namespace zerik::usbd {
namespace {

EndpointType TypeOf(const EndpointInfo& endpoint) {
    // The two low bits follow the enum order: 0 control, 1 isochronous, 2 bulk, 3 interrupt. For
    // example, 0x02 is Bulk and 0x03 is Interrupt.
    return static_cast<EndpointType>(endpoint.attributes & 0x03);
}

bool IsIn(const EndpointInfo& endpoint) {
    return (endpoint.address & 0x80) != 0;
}

const char* TypeName(EndpointType type) {
    switch (type) {
        case EndpointType::Control:
            return "control";
        case EndpointType::Isochronous:
            return "isochronous";
        case EndpointType::Bulk:
            return "bulk";
        case EndpointType::Interrupt:
            return "interrupt";
    }
    // The masked value is always 0 to 3, so each case above is covered.
    return "?";
}

}  // namespace

std::optional<PipeLayout> PipesOf(const InterfaceShape& shape, std::string* problem) {
    if (shape.interface_class != kVendorSpecificClass) {
        *problem = "interface 0 is not vendor-specific";
        return std::nullopt;
    }
    if (shape.endpoints.size() != 4) {
        *problem =
            "interface 0 has " + std::to_string(shape.endpoints.size()) + " endpoints, not 4";
        return std::nullopt;
    }
    PipeLayout pipes{};
    for (std::size_t n = 0; n < 4; ++n) {
        const EndpointInfo& endpoint = shape.endpoints[n];
        const EndpointType type = TypeOf(endpoint);
        if (type != EndpointType::Bulk && type != EndpointType::Interrupt) {
            *problem = "pipe " + std::to_string(n) + " is neither bulk nor interrupt";
            return std::nullopt;
        }
        // Pipe 0 must be OUT and pipes 1 to 3 IN. Addresses 0x01, 0x81, 0x82 and 0x83 pass; 0x81
        // as pipe 0 fails with "pipe 0 is not OUT".
        if (IsIn(endpoint) != (n != 0)) {
            *problem = "pipe " + std::to_string(n) + (n == 0 ? " is not OUT" : " is not IN");
            return std::nullopt;
        }
        pipes[n] = Pipe{endpoint.address, type};
    }
    return pipes;
}

std::string Describe(const InterfaceShape& shape) {
    char head[32];
    std::snprintf(head, sizeof head, "class 0x%02x;", shape.interface_class);
    std::string text = head;
    if (shape.endpoints.empty()) text += " no endpoints";
    for (std::size_t n = 0; n < shape.endpoints.size(); ++n) {
        const EndpointInfo& endpoint = shape.endpoints[n];
        char item[48];
        // The first item gets an empty prefix and the others ", ", which gives "class 0xff; 0x01
        // OUT bulk, 0x81 IN interrupt".
        std::snprintf(item, sizeof item, "%s 0x%02x %s %s", n == 0 ? "" : ",", endpoint.address,
                      IsIn(endpoint) ? "IN" : "OUT", TypeName(TypeOf(endpoint)));
        text += item;
    }
    return text;
}

}  // namespace zerik::usbd
