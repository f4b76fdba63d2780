/*
 * Gives each scanner a stable number from 0 to kMaxDeviceNumber and keeps these numbers in a
 * tab-separated state file. Load fills known_ from the file. It rejects the whole file if any line
 * is malformed, and it skips a line whose number or key repeats an earlier one. NumberFor finds a
 * device by Identity::Key, or else hands out the lowest free number. Any change it makes rewrites
 * the file through Save, which writes a temporary file beside the state file and renames it over
 * the state path. Serial and port text is cleaned before it is keyed or stored, so each device
 * stays one line of four fields.
 */
#include "device_numbers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zerik::usbd {
namespace {

// Written as the first line of every saved file; Load skips it because it starts with '#'.
constexpr char kHeader[] =
    "# zerik_usbd device numbers: number, vendor:product, serial, port path (tab-separated)\n";

// Serial strings come from the device: keep the file one line per device.
std::string Clean(const std::string& text) {
    // Tab (0x09) and newline (0x0a) are below 0x20, so they become '?' as well: "AB\tC" turns into
    // "AB?C" and cannot split into an extra field or line.
    std::string clean = text;
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return clean;
}

// Each tab starts a new field, empty ones included: "a\t\tb" gives "a", "", "b". A line with no
// tab gives one field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // For the last field tab is npos, so the count is huge and substr takes the rest of the
        // line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

std::string IdsText(uint16_t vendor, uint16_t product) {
    char text[16];
    // Lowercase, zero-padded: vendor 0x12, product 0xABCD gives "0012:abcd".
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::optional<UsbIds> ParseIds(const std::string& text) {
    // Accepts only nine characters with the colon at index 4 and hex digits elsewhere, in either
    // case. Because of this check stoul never sees bad input: "12AB:00ff" gives {0x12ab, 0x00ff}.
    if (text.size() != 9 || text[4] != ':') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
    }
    return UsbIds{static_cast<uint16_t>(std::stoul(text.substr(0, 4), nullptr, 16)),
                  static_cast<uint16_t>(std::stoul(text.substr(5, 4), nullptr, 16))};
}

std::string Identity::Key() const {
    const std::string ids = IdsText(vendor, product);
    // The words "serial" and "port" keep a serial from matching a port path with the same text:
    // "1234:abcd serial X1" against "1234:abcd port 1-2.3".
    return serial.empty() ? ids + " port " + port_path : ids + " serial " + serial;
}

DeviceNumbers::DeviceNumbers(std::string state_path) : path_(std::move(state_path)) {}

bool DeviceNumbers::Load(std::string* error) {
    // Cleared first, so a repeated or failed Load never mixes old and new numbers.
    known_.clear();
    if (path_.empty()) return true;
    std::ifstream in(path_);
    if (!in) {
        if (errno == ENOENT) return true;
        *error = "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = SplitTabs(line);
        KnownDevice device{-1, {}};
        char* end = nullptr;
        // The number is parsed only for a four-field line; otherwise end stays null and number_ok
        // is false. "7" is accepted, "7x" fails on *end, and "100" fails as above
        // kMaxDeviceNumber.
        const long number = fields.size() == 4 ? std::strtol(fields[0].c_str(), &end, 10) : -1;
        const bool number_ok = end != nullptr && *end == '\0' && !fields[0].empty() &&
                               number >= 0 && number <= kMaxDeviceNumber;
        const std::optional<UsbIds> ids = fields.size() == 4 ? ParseIds(fields[1]) : std::nullopt;
        // One bad line discards everything read so far, so none of the file's numbers are used.
        if (!number_ok || !ids) {
            *error = path_ + ":" + std::to_string(line_number) + ": not a device line";
            known_.clear();
            return false;
        }
        device.number = static_cast<int>(number);
        device.identity.vendor = ids->first;
        device.identity.product = ids->second;
        device.identity.serial = fields[2];
        device.identity.port_path = fields[3];
        // The first line wins: a later line with an already used number or key is dropped without
        // an error.
        const auto same = [&](const KnownDevice& k) {
            return k.number == device.number || k.identity.Key() == device.identity.Key();
        };
        if (std::none_of(known_.begin(), known_.end(), same)) known_.push_back(device);
    }
    return true;
}

int DeviceNumbers::NumberFor(const Identity& identity, std::string* error) {
    // The key is built from the cleaned text, the same form that earlier calls stored and Load
    // read back.
    Identity clean = identity;
    clean.serial = Clean(identity.serial);
    clean.port_path = Clean(identity.port_path);
    const std::string key = clean.Key();
    for (KnownDevice& device : known_) {
        if (device.identity.Key() != key) continue;
        // A port-path key contains the port path itself, so this update can only happen for a
        // device keyed by its serial. A failed Save sets *error, but the number is still returned.
        if (device.identity.port_path != clean.port_path) {
            device.identity.port_path = clean.port_path;  // same scanner, another port
            Save(error);
        }
        return device.number;
    }
    // Lowest free number: with 0, 1 and 3 taken, the device gets 2.
    for (int number = 0; number <= kMaxDeviceNumber; ++number) {
        const bool taken =
            std::any_of(known_.begin(), known_.end(),
                        [number](const KnownDevice& k) { return k.number == number; });
        if (taken) continue;
        known_.push_back(KnownDevice{number, clean});
        // Keeps known_, and so the saved file, in number order.
        std::sort(known_.begin(), known_.end(),
                  [](const KnownDevice& a, const KnownDevice& b) { return a.number < b.number; });
        Save(error);
        return number;
    }
    return -1;
}

bool DeviceNumbers::Save(std::string* error) const {
    if (path_.empty()) return true;
    std::ostringstream text;
    text << kHeader;
    for (const KnownDevice& device : known_) {
        text << device.number << '\t' << IdsText(device.identity.vendor, device.identity.product)
             << '\t' << device.identity.serial << '\t' << device.identity.port_path << '\n';
    }
    // Written beside and renamed over, so that a crash leaves the old or the new file.
    const std::string temporary = path_ + ".new";
    std::error_code ignored;
    // The error is ignored here; a missing folder shows up as a write failure below.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        out.flush();
        // Checked after flush, so a failure to open or a failure to write both end here.
        if (!out) {
            *error = "cannot write " + temporary + ": " + std::strerror(errno);
            return false;
        }
    }
    // The rename replaces the state file in one step, because the temporary file is in the same
    // folder; on failure the temporary file is removed.
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        *error = "cannot replace " + path_ + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace zerik::usbd
