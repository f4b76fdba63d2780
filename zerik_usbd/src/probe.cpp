/*
 * Implements the --probe and --list commands on their own libusb context. Both scan the attached
 * devices once, keep the device list alive for the whole scan, and read each device's ids, port
 * path and interface-0 shape through the usb_device_info helpers. Without a target, Probe prints
 * every device whose shape yields a pipe layout; with a port path or VID:PID, it claims interface
 * 0 of the first match and runs a loop-back test on its first two pipes. List opens only
 * configured devices, just to read their serials, then marks each device the numbering state knows
 * as present or absent.
 */
#include "probe.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "usb_device_info.h"

namespace zerik::usbd {
namespace {

// Applies to each transfer, so one attempt can wait up to twice this, once per pipe.
constexpr unsigned kPipeTestTimeoutMs = 300;
// Only wrong answers are retried; a refused request or a missing answer ends the test at once.
constexpr int kPipeTestTries = 3;
constexpr char kConfigFile[] = "/etc/zerik/zerik_usbd.conf";

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

struct DeviceListDeleter {
    // The second argument 1 drops the list's reference on each device, so the pointers returned by
    // Devices stay usable only while the list is alive.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

struct HandleDeleter {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

// Returns null after writing the libusb error to out; callers then exit with status 1.
Context NewContext(std::ostream& out) {
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != 0) {
        out << "zerik_usbd: libusb: " << libusb_strerror(rc) << "\n";
        return nullptr;
    }
    return Context(context);
}

// Hands ownership of the list to *keep and copies its pointers out; on a libusb error it returns
// an empty vector and leaves *keep untouched.
std::vector<libusb_device*> Devices(libusb_context* context, DeviceList* keep) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return {};
    keep->reset(list);
    return std::vector<libusb_device*>(list, list + count);
}

bool Configured(const std::vector<UsbIds>& configured, const UsbIds& ids) {
    return std::find(configured.begin(), configured.end(), ids) != configured.end();
}

// Interrupt pipes use interrupt transfers and every other type uses bulk; the direction comes from
// the endpoint address. *done gets the bytes moved, and the result is true only when libusb
// reports success.
bool Transfer(libusb_device_handle* handle, const Pipe& pipe, uint8_t* data, int length,
              int* done) {
    const int rc =
        pipe.type == EndpointType::Interrupt
            ? libusb_interrupt_transfer(handle, pipe.endpoint, data, length, done,
                                        kPipeTestTimeoutMs)
            : libusb_bulk_transfer(handle, pipe.endpoint, data, length, done, kPipeTestTimeoutMs);
    return rc == 0;
}

// The loop-back test as the library runs it on opening: the request 00 00
// 00 on pipe 0, and 64 bytes 00, 01, ..., 3f back on pipe 1.
std::string PipeTest(libusb_device_handle* handle, const PipeLayout& pipes) {
    for (int attempt = 1; attempt <= kPipeTestTries; ++attempt) {
        std::array<uint8_t, 3> request{0, 0, 0};
        int done = 0;
        if (!Transfer(handle, pipes[0], request.data(), request.size(), &done) || done != 3) {
            return "the request on pipe 0 was not taken";
        }
        std::array<uint8_t, 64> answer{};
        if (!Transfer(handle, pipes[1], answer.data(), answer.size(), &done)) {
            return "no answer on pipe 1";
        }
        bool right = done == 64;
        // Byte i must equal i: an answer with done 64 passes only if byte 5 is 5 and so on, while
        // done 63 fails even with all bytes correct.
        for (std::size_t i = 0; i < answer.size(); ++i) right = right && answer[i] == i;
        if (right) return std::string();
    }
    return "the answers on pipe 1 were wrong three times";
}

}  // namespace

int Probe(const std::string& target, const std::vector<UsbIds>& configured, std::ostream& out) {
    Context context = NewContext(out);
    if (!context) return 1;
    // Declared after context, so the list is freed before libusb_exit runs on any return.
    DeviceList keep;
    // A target that does not parse as ids leaves this empty, so that target can match only by port
    // path.
    const std::optional<UsbIds> target_ids = ParseIds(target);
    int shaped = 0;
    // The temporary vector lives for the whole loop, and the devices stay referenced through keep.
    for (libusb_device* device : Devices(context.get(), &keep)) {
        const std::optional<UsbIds> ids = IdsOf(device);
        const std::optional<InterfaceShape> shape = ShapeOf(device);
        std::string problem;
        const std::optional<PipeLayout> pipes = shape ? PipesOf(*shape, &problem) : std::nullopt;
        const std::string port = PortPathOf(device);
        // Devices whose descriptor cannot be read are skipped in both modes.
        if (!ids) continue;
        const std::string ids_text = IdsText(ids->first, ids->second);
        if (target.empty()) {
            // In listing mode only devices whose interface 0 gives a pipe layout are shown and
            // counted.
            if (!pipes) continue;
            ++shaped;
            out << port << "  " << ids_text << "  " << Describe(*shape)
                << (Configured(configured, *ids) ? "  (configured)" : "") << "\n";
            continue;
        }
        // The first device that matches by port path or by ids is the only one examined, because
        // every branch below returns.
        if (target != port && !(target_ids && *target_ids == *ids)) continue;
        if (!pipes) {
            out << port << "  " << ids_text << ": not the scanner's interface: " << problem << " ("
                << (shape ? Describe(*shape) : "no configuration") << ")\n";
            return 1;
        }
        libusb_device_handle* raw = nullptr;
        int rc = libusb_open(device, &raw);
        if (rc != 0) {
            out << port << "  " << ids_text << ": cannot open: " << libusb_strerror(rc)
                << " (permissions? see the README, \"Real hardware\")\n";
            return 1;
        }
        // From here on, the handle is closed on every return.
        Handle handle(raw);
        // Lets the claim succeed while a kernel driver is bound; libusb reattaches the driver when
        // the interface is released.
        libusb_set_auto_detach_kernel_driver(raw, 1);
        rc = libusb_claim_interface(raw, 0);
        if (rc != 0) {
            out << port << "  " << ids_text << ": cannot claim interface 0: " << libusb_strerror(rc)
                << " (is zerik_usbd serving it?)\n";
            return 1;
        }
        const std::string failure = PipeTest(raw, *pipes);
        // Released before the result is reported, so the interface is free again whatever the
        // outcome.
        libusb_release_interface(raw, 0);
        if (!failure.empty()) {
            out << port << "  " << ids_text << ": the pipe loop-back test failed: " << failure
                << "\n";
            return 1;
        }
        out << port << "  " << ids_text << ": answers the pipe loop-back test as the scanner does\n"
            << "Add this line to " << kConfigFile << " (or run zerik_usbd --id " << ids_text
            << "):\n"
            << "id " << ids_text << "\n";
        return 0;
    }
    // Reached with a target only when no attached device matched it.
    if (!target.empty()) {
        out << "no device " << target << " attached\n";
        return 1;
    }
    // Listing mode exits with 0 even when no device qualified.
    if (shaped == 0) out << "no attached device has the scanner's interface\n";
    return 0;
}

int List(const DeviceNumbers& numbers, const std::vector<UsbIds>& configured, std::ostream& out) {
    Context context = NewContext(out);
    if (!context) return 1;
    DeviceList keep;
    // Who is attached: by port path, and by serial for the configured devices
    // (reading a string descriptor writes nothing to the device).
    std::vector<Identity> attached;
    for (libusb_device* device : Devices(context.get(), &keep)) {
        const std::optional<UsbIds> ids = IdsOf(device);
        if (!ids) continue;
        Identity identity{ids->first, ids->second, std::string(), PortPathOf(device)};
        // Only configured ids are opened, and a failed open just leaves the serial empty.
        if (Configured(configured, *ids)) {
            libusb_device_handle* raw = nullptr;
            if (libusb_open(device, &raw) == 0) {
                // Closes the handle as soon as the serial has been read.
                Handle handle(raw);
                identity.serial = SerialOf(raw);
            }
        }
        attached.push_back(identity);
    }
    out << "state: " << (numbers.path().empty() ? "(none)" : numbers.path()) << "\n";
    if (numbers.known().empty()) out << "no scanner known yet\n";
    for (const KnownDevice& known : numbers.known()) {
        const Identity& id = known.identity;
        const bool present =
            std::any_of(attached.begin(), attached.end(), [&id](const Identity& a) {
                if (a.vendor != id.vendor || a.product != id.product) return false;
                // A known device with no serial matches by port path, and one with a serial
                // matches by serial on any port. Attached devices that were not opened carry an
                // empty serial, so a known serial is found only on a configured device that could
                // be opened.
                return id.serial.empty() ? a.port_path == id.port_path : a.serial == id.serial;
            });
        out << "ZERIK-" << known.number << "  " << IdsText(id.vendor, id.product) << "  serial \""
            << id.serial << "\"  port " << id.port_path << "  " << (present ? "present" : "absent")
            << "\n";
    }
    return 0;
}

}  // namespace zerik::usbd
