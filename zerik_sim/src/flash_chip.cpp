/*
 * Simulates the flash chip reached through the controller's flash commands. Handle decodes read,
 * write and program packets while holding the mutex. Raw writes drive a command state machine that
 * depends on the chip id: a paged chip whose write protection is toggled by fixed sequences of
 * read addresses, or a JEDEC chip with unlock cycles. An erase stays busy for a set number of
 * status reads before its cells become 0xFF. BusRead, BusWrite and the erase helpers take no lock
 * themselves; they are reached from Handle, which holds it.
 */
#include "zerik_sim/flash_chip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/flash.h"

namespace zerik::sim {
namespace {

constexpr std::size_t kPacketHeader = 8;  // code, 0, N, address (4 bytes), count
// The data of a read must fit in the message after the reply's data offset.
constexpr std::size_t kMaxReadBytes = protocol::kMessageSize - protocol::kFlashReplyData;

namespace layout = protocol::flash;

constexpr int kGammaEntries = static_cast<int>(layout::kGammaEntries);
constexpr int kLayers = static_cast<int>(layout::kGammaLayers);
// The factory image's normalisation pages.
constexpr int kFirstNormPage = 2;
constexpr int kLastNormPage = 53;
constexpr int kCoefficients = static_cast<int>(layout::kCoefficientWords);

bool ParseId(const std::string& text, uint16_t* id) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        // Base 0 accepts hex with 0x, decimal, or octal with a leading 0.
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        return false;
    }
    // The whole text must be used and must name one of the two chips, so "0xBF04 " with a trailing
    // space is rejected.
    if (used != text.size() || (value != FlashChip::kPagedChip && value != FlashChip::kJedecChip)) {
        return false;
    }
    *id = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

FlashChip::FlashChip() : cells_(FactoryImage()) {}

uint16_t FlashChip::FactoryGamma(int dsp, int layer, int entry) {
    // A slightly different curve per DSP and layer, as calibration leaves them.
    const double exponent = 1.0 / (2.0 + 0.1 * layer + 0.05 * dsp);
    // Dsp 0 at layer 0 has exponent 1/2, so entry 64 gives round(255 × √(64/255)) = 128. A higher
    // layer or DSP shrinks the exponent and lifts the middle of the curve. Entries 0 and 255 stay
    // at 0 and 255.
    return static_cast<uint16_t>(std::lround(255.0 * std::pow(entry / 255.0, exponent)));
}

// Values stay within 48 of 0x1000. Page 2, index 0 gives 4096 + 22 - 48 = 4070.
uint16_t FlashChip::FactoryCoefficient(int page, int index) {
    // Gains around 1.0 in 4.12 fixed point, rippling along the sensor.
    return static_cast<uint16_t>(0x1000 + (index * 37 + page * 11) % 97 - 48);
}

std::vector<uint8_t> FlashChip::FactoryImage() {
    std::vector<uint8_t> image(kSize, 0xFF);
    // Only the bytes before the gamma tables are zeroed. The tag is then copied without its
    // terminating NUL, which is why sizeof - 1 is used.
    std::fill_n(image.begin(), layout::kGammaTablesAddress, 0);
    std::memcpy(image.data(), layout::kGammaTag, sizeof layout::kGammaTag - 1);
    for (int dsp = 0; dsp < 2; ++dsp) {
        for (int layer = 0; layer < kLayers; ++layer) {
            for (int entry = 0; entry < kGammaEntries; ++entry) {
                // Words run DSP first, then layer, then entry, each stored little-endian in two
                // bytes. DSP 1 starts kLayers × kGammaEntries words in.
                const int word = (dsp * kLayers + layer) * kGammaEntries + entry;
                StoreLe16(image, layout::kGammaTablesAddress + 2 * static_cast<uint32_t>(word),
                          FactoryGamma(dsp, layer, entry));
            }
        }
    }
    for (int page = kFirstNormPage; page <= kLastNormPage; ++page) {
        // Each normalisation page starts on a block boundary with a zeroed header holding the tag,
        // followed by the coefficient words. The rest of the block stays 0xFF.
        const uint32_t at = static_cast<uint32_t>(page) * layout::kBlockBytes;
        std::fill_n(image.begin() + at, layout::kBlockHeaderBytes, 0);
        std::memcpy(image.data() + at, layout::kNormTag, sizeof layout::kNormTag - 1);
        for (int i = 0; i < kCoefficients; ++i) {
            StoreLe16(image, at + layout::kBlockHeaderBytes + 2 * static_cast<uint32_t>(i),
                      FactoryCoefficient(page, i));
        }
    }
    return image;
}

int FlashChip::TakeOption(std::span<const std::string> args, std::string* error) {
    // Returns 0 when args does not start with one of these options, so the caller can try others.
    // Returns -1 with error set on a missing or bad value, and 2 when the option and its value
    // were consumed.
    if (args.empty()) return 0;
    const std::string& option = args[0];
    if (option != "--flash-id" && option != "--flash-image") return 0;
    if (args.size() < 2) {
        *error = option + " needs a value";
        return -1;
    }
    const std::string& value = args[1];
    if (option == "--flash-id") {
        uint16_t id = 0;
        if (!ParseId(value, &id)) {
            *error = "--flash-id takes 0xBF04 or 0xBFD7";
            return -1;
        }
        SetId(id);
        return 2;
    }
    std::ifstream in(value, std::ios::binary);
    if (!in) {
        *error = "cannot read the flash image " + value;
        return -1;
    }
    std::vector<uint8_t> image;
    char byte = 0;
    while (image.size() <= kSize && in.get(byte)) image.push_back(static_cast<uint8_t>(byte));
    if (image.size() > kSize) {
        *error = "the flash image " + value + " is larger than the chip (524288 bytes)";
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The image replaces the contents from address 0, and a shorter image leaves the rest erased.
    // The id and the bus state are not changed.
    std::fill(cells_.begin(), cells_.end(), 0xFF);
    std::copy(image.begin(), image.end(), cells_.begin());
    return 2;
}

std::string FlashChip::OptionsHelp() {
    return "  --flash-id ID         flash chip: 0xBFD7 (4096-byte sectors, default) or 0xBF04\n"
           "                        (256-byte sectors, write protected at power-up)\n"
           "  --flash-image FILE    flash contents from FILE (at most 512 KiB, the rest\n"
           "                        erased) instead of the factory gamma and normalisation data\n";
}

std::string FlashChip::Control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    // Lines not starting with "flash" get an empty answer so other handlers can take them. A flash
    // line gets the usage text unless its value is "stuck" or a non-negative integer.
    if (word != "flash") return std::string();
    std::string what;
    std::string value;
    in >> what >> value;
    if (what == "busy") {
        if (value == "stuck") {
            SetBusyReads(kStuck);
            return "flash busy stuck";
        }
        try {
            const int reads = std::stoi(value);
            if (reads >= 0) {
                SetBusyReads(reads);
                return "flash busy " + std::to_string(reads);
            }
        } catch (const std::exception&) {
        }
    }
    return "? flash busy N|stuck";
}

std::string FlashChip::ControlHelp() {
    return "  flash busy N|stuck    erases stay busy for N status reads (default 1), or never "
           "end\n";
}

bool FlashChip::Handle(std::span<const uint8_t> packet, std::array<uint8_t, 64>& reply) {
    // Short packets are rejected before any state changes. The address is little-endian from byte
    // 3 and the count comes from byte 7.
    if (packet.size() < kPacketHeader) return false;
    const uint8_t code = packet[0];
    const uint32_t address = LoadLe32(packet, 3);
    const std::size_t count = packet[7];
    reply.fill(0);
    reply[0] = code;
    reply[2] = static_cast<uint8_t>(count);
    std::lock_guard<std::mutex> lock(mutex_);
    switch (code) {
        case protocol::command::kReadFlash:
            if (count > kMaxReadBytes) return false;
            for (std::size_t i = 0; i < count; ++i) {
                reply[protocol::kFlashReplyData + i] = BusRead(address + static_cast<uint32_t>(i));
            }
            return true;
        case protocol::command::kWriteFlash:
            // Written bytes go through the bus as chip commands, not as stored data; only
            // kProgramFlash changes cells here.
            if (packet.size() < kPacketHeader + count) return false;
            for (std::size_t i = 0; i < count; ++i) {
                BusWrite(address + static_cast<uint32_t>(i), packet[kPacketHeader + i]);
            }
            return true;
        case protocol::command::kProgramFlash:
            // The controller runs the chip's program cycle for each byte;
            // programming can only clear bits.
            if (count > static_cast<std::size_t>(protocol::kMaxFlashProgramBytes) ||
                packet.size() < kPacketHeader + count)
                return false;
            for (std::size_t i = 0; i < count; ++i) {
                // The address wraps modulo kSize. Programming 0x0F onto 0xF0 gives 0x00; only an
                // erase sets bits back to 1.
                const uint32_t at = (address + static_cast<uint32_t>(i)) % kSize;
                cells_[at] &= packet[kPacketHeader + i];
            }
            return true;
        default:
            return false;
    }
}

uint8_t FlashChip::BusRead(uint32_t address) {
    // While erasing, each read is a status read. With a setting of 1, the first read returns the
    // toggled status and counts down to 0, and the second read finishes the erase and returns
    // erased data. A negative count is never decremented, so that erase never ends.
    if (erasing_) {
        if (busy_reads_left_ == 0) {
            FinishErase();
        } else {
            if (busy_reads_left_ > 0) --busy_reads_left_;
            // Data polling: bit 7 reads 0 until the erase is done, bit 6 toggles.
            toggle_ ^= 0x40;
            return toggle_;
        }
    }
    // The last read addresses, oldest first. Status reads during an erase return early and never
    // enter this window.
    std::copy(recent_reads_.begin() + 1, recent_reads_.end(), recent_reads_.begin());
    recent_reads_.back() = address;
    if (id_ == kPagedChip) {
        if (recent_reads_ == layout::kPagedUnprotectReads) protected_ = false;
        if (recent_reads_ == layout::kPagedProtectReads) protected_ = true;
    }
    if (mode_ == Mode::Identify && address <= 1) {
        // For id 0xBFD7, address 0 reads 0xBF and address 1 reads 0xD7; other addresses read the
        // cells.
        return static_cast<uint8_t>(address == 0 ? id_ >> 8 : id_);
    }
    return cells_[address % kSize];
}

void FlashChip::BusWrite(uint32_t address, uint8_t value) {
    // Reset commands are discarded as well while an erase runs.
    if (erasing_) return;  // the chip takes no command while it erases
    if (id_ == kPagedChip) {
        BusWritePaged(address, value);
    } else {
        BusWriteJedec(address, value);
    }
}

void FlashChip::BusWritePaged(uint32_t address, uint8_t value) {
    // After 0x20, a 0xD0 erases the sector holding the address, rounded down to a sector boundary,
    // and only when the chip is unprotected. Any other value cancels the setup and is then handled
    // as a command.
    if (erase_setup_) {
        erase_setup_ = false;
        if (value == 0xD0) {
            if (!protected_)
                StartErase(address & ~(layout::kPagedSectorBytes - 1), layout::kPagedSectorBytes);
            return;
        }
    }
    switch (value) {
        case 0x90:
            mode_ = Mode::Identify;
            break;
        case 0xFF:
            mode_ = Mode::Read;
            break;
        case 0x20:
            erase_setup_ = true;
            break;
        default:
            break;
    }
}

void FlashChip::BusWriteJedec(uint32_t address, uint8_t value) {
    // Only the low 16 bits are compared with the unlock addresses.
    const uint32_t line = address & 0xFFFF;
    // 0xF0 returns to read mode from any point of a sequence.
    if (value == 0xF0) {
        mode_ = Mode::Read;
        cycle_ = Cycle::Idle;
        return;
    }
    switch (cycle_) {
        // The sequence is AA at the first address and 55 at the second, then a command at the
        // first address: 90 enters identify mode, while 80 needs AA and 55 again before the erase
        // command. Any wrong step falls back to Idle.
        case Cycle::Idle:
            cycle_ = value == 0xAA && line == layout::kJedecFirstAddress ? Cycle::Unlocked1
                                                                         : Cycle::Idle;
            return;
        case Cycle::Unlocked1:
            cycle_ = value == 0x55 && line == layout::kJedecSecondAddress ? Cycle::Unlocked2
                                                                          : Cycle::Idle;
            return;
        case Cycle::Unlocked2:
            cycle_ = Cycle::Idle;
            if (line != layout::kJedecFirstAddress) return;
            if (value == 0x90) mode_ = Mode::Identify;
            if (value == 0x80) cycle_ = Cycle::EraseSetup;
            return;
        case Cycle::EraseSetup:
            cycle_ = value == 0xAA && line == layout::kJedecFirstAddress ? Cycle::EraseUnlocked1
                                                                         : Cycle::Idle;
            return;
        case Cycle::EraseUnlocked1:
            cycle_ = value == 0x55 && line == layout::kJedecSecondAddress ? Cycle::EraseUnlocked2
                                                                          : Cycle::Idle;
            return;
        case Cycle::EraseUnlocked2:
            cycle_ = Cycle::Idle;
            // 30 erases the sector holding the written address, at any line. 10 erases the whole
            // chip, but only when written at the first address. This chip has no protection check.
            if (value == 0x30)
                StartErase(address & ~(layout::kJedecSectorBytes - 1), layout::kJedecSectorBytes);
            if (value == 0x10 && line == layout::kJedecFirstAddress) StartErase(0, kSize);
            return;
    }
}

void FlashChip::StartErase(uint32_t start, uint32_t length) {
    erasing_ = true;
    erase_start_ = start % kSize;
    erase_length_ = length;
    busy_reads_left_ = busy_reads_setting_;
    // A setting of 0 finishes the erase at once, before the command returns.
    if (busy_reads_left_ == 0) FinishErase();
}

void FlashChip::FinishErase() {
    erasing_ = false;
    // The end is clipped, so an erase running past the chip stops at kSize.
    const uint32_t end = std::min(kSize, erase_start_ + erase_length_);
    std::fill(cells_.begin() + erase_start_, cells_.begin() + end, 0xFF);
    ++erases_done_;
}

// Direct access that ignores the bus mode, the protection and any running erase. Bytes beyond the
// chip read as 0xFF, and the 64-bit sum cannot wrap.
std::vector<uint8_t> FlashChip::Read(uint32_t address, std::size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> bytes(count, 0xFF);
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t{address} + i;
        if (at < kSize) bytes[i] = cells_[at];
    }
    return bytes;
}

void FlashChip::Store(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const uint64_t at = uint64_t{address} + i;
        // Bytes beyond the chip are dropped.
        if (at < kSize) cells_[at] = bytes[i];
    }
}

uint16_t FlashChip::id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
}

void FlashChip::SetId(uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changing the id resets the mode and the command cycle and turns protection on; an erase
    // already running is left as it is.
    id_ = id;
    mode_ = Mode::Read;
    cycle_ = Cycle::Idle;
    protected_ = true;
}

void FlashChip::SetBusyReads(int reads) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Used from the next erase start on.
    busy_reads_setting_ = reads;
}

bool FlashChip::WriteProtected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A JEDEC chip never reports write protection.
    return id_ == kPagedChip && protected_;
}

int FlashChip::ErasesDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return erases_done_;
}

}  // namespace zerik::sim
