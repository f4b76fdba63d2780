// Test support: scanners on an emulated USB bus. A umockdev testbed holds
// the devices; each device's ioctl handler answers the usbfs requests that
// libusb makes (submit, reap, discard, claim, capabilities, descriptors) by
// passing the endpoint traffic to the simulated scanner's device model: an
// OUT transfer on pipe 0's endpoint is a host write to the model, and what
// the model sends on its link becomes IN transfers on the endpoints of
// pipes 1 to 3. The process (and every libusb user it starts) must run
// under the umockdev preload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zerik_sim/simulator.h"

namespace zerik::test {

constexpr uint16_t kTestVendor = 0x1209;
constexpr uint16_t kTestProduct = 0x5a4b;

struct EmulatedScannerSetup {
    std::string port = "1-2";  // port path; "<bus>-<port>" only
    int devnum = 2;            // bus address, unique on the bus
    std::string serial;        // empty: the device has no serial number
    uint16_t vendor = kTestVendor;
    uint16_t product = kTestProduct;
    // Endpoints OUT, IN, OUT, IN instead of the scanner's OUT, IN, IN, IN.
    bool wrong_layout = false;
    std::vector<std::string> scanner_options;  // as on the zerik_sim command line
};

class EmulatedScanner;

class UsbBus {
  public:
    // Empty when the emulation can run here, else the reason it cannot.
    static std::string Unavailable();

    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a new scanner in.
    EmulatedScanner& Add(const EmulatedScannerSetup& setup);
    // Pulls the scanner's cable: its transfers end as a disconnect does, the
    // device leaves the bus. The model keeps its state.
    void Unplug(EmulatedScanner& scanner);
    // Plugs it in again at the same port.
    void Replug(EmulatedScanner& scanner);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class EmulatedScanner {
  public:
    struct Impl;
    explicit EmulatedScanner(std::unique_ptr<Impl> impl);
    ~EmulatedScanner();

    sim::Device& model();
    // Host writes that reached the model (pipe 0 OUT transfers).
    int host_writes() const;
    // IN bytes waiting in the device for the host, per pipe 1 to 3.
    std::size_t waiting_bytes(int pipe) const;

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zerik::test
