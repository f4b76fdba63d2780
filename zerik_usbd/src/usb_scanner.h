// The USB side of one served scanner on libusb: interface 0 claimed, the IN
// pipes read continuously with several transfers in flight, pipe-0 records
// sent as OUT transfers one after another. Runs on the bridge's event loop
// thread, like the libusb callbacks it receives.
#pragma once

#include <libusb.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "interface_layout.h"
#include "usb_side.h"

namespace zerik::usbd {

class DeviceServer;

class UsbScanner final : public UsbSide {
  public:
    static constexpr int kTransfersPerPipe = 4;
    static constexpr std::size_t kOutQueueMax = 32;
    static constexpr unsigned kOutTimeoutMs = 5000;

    // Opens the device and claims interface 0; nullptr with *error.
    static std::unique_ptr<UsbScanner> Open(libusb_device* device, const PipeLayout& pipes,
                                            std::string* error);
    UsbScanner(libusb_device_handle* handle, const PipeLayout& pipes);
    ~UsbScanner() override;
    UsbScanner(const UsbScanner&) = delete;
    UsbScanner& operator=(const UsbScanner&) = delete;

    // Starts reading the IN pipes into `server`.
    void Start(DeviceServer* server);
    // Cancels every transfer; the scanner may go once Idle().
    void Stop();
    bool Idle() const;
    // A transfer found the device gone.
    bool gone() const { return gone_; }

    libusb_device_handle* handle() const { return handle_; }

    bool Write(std::span<const uint8_t> record) override;
    bool CanWrite() const override;
    void Resume(int pipe) override;

  private:
    struct Slot {
        UsbScanner* owner = nullptr;
        int pipe = 0;
        libusb_transfer* transfer = nullptr;
        std::vector<uint8_t> buffer;
        bool in_flight = false;
        bool held = false;  // completed, delivered, waiting for Resume
    };

    static void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer);
    void InDone(Slot& slot);
    void OutDone(Slot& slot);
    void Submit(Slot& slot);
    void SubmitNextOut();

    libusb_device_handle* handle_;
    PipeLayout pipes_;
    std::vector<std::unique_ptr<Slot>> in_slots_;
    std::unique_ptr<Slot> out_slot_;
    std::deque<std::vector<uint8_t>> out_queue_;
    std::array<int, kPipeCount> errors_in_a_row_{};
    DeviceServer* server_ = nullptr;
    bool stopping_ = false;
    bool gone_ = false;
};

}  // namespace zerik::usbd
