// The daemon: watches the USB bus for the configured scanners, serves each
// one as a device path ZERIK-<n> in the device folder, and takes it away
// when it leaves. One thread runs everything: the sockets, the libusb
// events and the hotplug notices.
#pragma once

#include <libusb.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device_numbers.h"
#include "device_server.h"
#include "unique_fd.h"
#include "usb_scanner.h"

namespace zerik::usbd {

struct BridgeOptions {
    std::string dir;         // folder of the device sockets
    std::string state_path;  // numbering state; empty: kept in memory
    std::vector<UsbIds> ids;
};

class Bridge {
  public:
    explicit Bridge(BridgeOptions options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Takes the device folder (one bridge per folder), starts libusb and
    // the hotplug watch. False with *error.
    bool Start(std::string* error);
    // Serves until `stop_fd` becomes readable, then lets every scanner go.
    void Run(int stop_fd);

  private:
    struct Served {
        libusb_device* device;  // referenced while served
        Identity identity;
        int number;
        std::unique_ptr<UsbScanner> usb;
        std::unique_ptr<DeviceServer> server;
    };
    struct Notice {
        libusb_device* device;  // referenced until taken
        bool arrived;
    };

    static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                                     libusb_hotplug_event event, void* user);
    void TakeNotices();
    void Arrive(libusb_device* device);
    void Leave(libusb_device* device);
    void Retire(Served& served, const char* why);
    bool Wanted(libusb_device* device) const;
    void HandleUsbEvents();

    BridgeOptions options_;
    DeviceNumbers numbers_;
    UniqueFd lock_;
    libusb_context* context_ = nullptr;
    libusb_hotplug_callback_handle hotplug_ = 0;
    bool hotplug_registered_ = false;
    std::deque<Notice> notices_;
    std::vector<std::unique_ptr<Served>> served_;
    // Scanners gone, waiting for their cancelled transfers to come back.
    std::vector<std::unique_ptr<UsbScanner>> retiring_;
};

// Takes the lock of a device folder; an invalid fd with *error when another
// bridge holds it.
UniqueFd LockDeviceFolder(const std::string& dir, std::string* error);

}  // namespace zerik::usbd
