// Device path numbers that stay with a scanner across unplug, replug and
// restarts: a scanner is known by its vendor and product ids and its serial
// number string, or by its port path when it has no serial; the numbers
// given are kept in a small state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zerik::usbd {

constexpr int kMaxDeviceNumber = 99;

struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string serial;     // empty when the device has none
    std::string port_path;  // "<bus>-<port>.<port>...", as sysfs names it
    // What the number is bound to: the ids and the serial, else the port path.
    std::string Key() const;
};

struct KnownDevice {
    int number;
    Identity identity;
};

class DeviceNumbers {
  public:
    // An empty path keeps the numbers in memory only.
    explicit DeviceNumbers(std::string state_path);

    // Reads the state file; a missing file is an empty state. False with
    // *error for a file that cannot be read (its numbers are then not used).
    bool Load(std::string* error);
    // The number of this device: its remembered one, else the lowest free
    // one, remembered from now on. -1 when every number is taken. *error is
    // set when the state file could not be written.
    int NumberFor(const Identity& identity, std::string* error);

    const std::vector<KnownDevice>& known() const { return known_; }
    const std::string& path() const { return path_; }

  private:
    bool Save(std::string* error) const;

    std::string path_;
    std::vector<KnownDevice> known_;
};

using UsbIds = std::pair<uint16_t, uint16_t>;  // vendor, product

// "1234:abcd"
std::string IdsText(uint16_t vendor, uint16_t product);
// "1234:abcd" (four hex digits each) to ids; nullopt when the text is not that.
std::optional<UsbIds> ParseIds(const std::string& text);

}  // namespace zerik::usbd
