// The seam between the socket side of one scanner and its USB side: libusb
// transfers in the daemon, memory in the benchmark and the unit tests.
#pragma once

#include <cstdint>
#include <span>

namespace zerik::usbd {

constexpr int kPipeCount = 4;
constexpr std::size_t kCommandRecordMax = 64;  // pipe 0 and pipe 1
constexpr std::size_t kDataRecordMax = 32768;  // pipes 2 and 3

class UsbSide {
  public:
    virtual ~UsbSide() = default;
    // Queues one pipe-0 record as an OUT transfer of its length; false when
    // the device is gone.
    virtual bool Write(std::span<const uint8_t> record) = 0;
    // Whether another pipe-0 record may be queued now; while not, the
    // commands wait in the clients' sockets.
    virtual bool CanWrite() const = 0;
    // Every open has taken the records held back on IN pipe `pipe`: reading
    // that pipe may go on.
    virtual void Resume(int pipe) = 0;
};

}  // namespace zerik::usbd
