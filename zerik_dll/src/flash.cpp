// The configuration flash. The device offers a raw read and write of the
// chip's address space, with which the library drives the chip's own
// command cycles, and a program command that stores data bytes.
#include "flash.h"

#include <algorithm>
#include <cstring>

#include "command.h"
#include "context.h"
#include "log.h"
#include "texts.h"
#include "zerik/base/platform.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/commands.h"

namespace zerik {
namespace {

// Drives the configuration flash through three device commands: raw read, raw write and program.
// Identification, erase and the gamma-table save are built as byte-wise command cycles over the
// raw read and write. Zerik_CheckFlashChip stores the chip identity in dev->FlashId, and
// Zerik_EraseFlash chooses its erase sequence from that value. An unidentified chip therefore gets
// no erase. Programming goes through ProgramBuffer, which splits data with NextFlashPiece. The
// gamma save first compares the flash with the expected image, and only on a difference or a
// failed read does it erase, write the header and program the tables, in that order. Every status
// is passed up unchanged. The paged chip's erase is split into sectors: this is how many fit in
// one block.
constexpr uint32_t kPagedSectorsPerBlock =
    protocol::flash::kBlockBytes / protocol::flash::kPagedSectorBytes;

// The flash commands' payload header: 32-bit address, count.
std::array<uint8_t, protocol::kFlashHeaderSize> FlashHeader(uint32_t address, int32_t count) {
    std::array<uint8_t, protocol::kFlashHeaderSize> header{};
    StoreLe32(header.data(), address);
    // Only the low byte of count fits. The exported callers limit count to the raw or program
    // maximum first.
    header[4] = static_cast<uint8_t>(count);
    return header;
}

int32_t SendFlashData(DeviceContext* dev, uint8_t code, uint32_t address, const uint8_t* data,
                      int32_t count) {
    std::array<uint8_t, protocol::kFlashHeaderSize + protocol::kMaxFlashProgramBytes> payload{};
    const auto header = FlashHeader(address, count);
    std::copy(header.begin(), header.end(), payload.begin());
    if (count > 0)
        std::memcpy(payload.data() + protocol::kFlashHeaderSize, data,
                    static_cast<std::size_t>(count));
    // The span sent is the header plus exactly count bytes of the zero-filled buffer. The reply is
    // not kept, only the status.
    return MsgExchange(dev, code, std::span(payload.data(), protocol::kFlashHeaderSize + count),
                       nullptr);
}

int32_t WriteByte(DeviceContext* dev, uint32_t address, uint8_t value) {
    return Zerik_WriteFlash(dev, address, &value, 1);
}

// One byte of the chip's address space; 0 when the read fails.
uint8_t ReadByte(DeviceContext* dev, uint32_t address, int32_t* status = nullptr) {
    uint8_t value = 0;
    const int32_t result = Zerik_ReadFlash(dev, address, &value, 1);
    if (status != nullptr) *status = result;
    return result == kOk ? value : 0;
}

// Maker byte at 0, device byte at 1, packed as maker << 8 | device. Failed reads contribute zeros.
uint32_t ReadIdentity(DeviceContext* dev) {
    const uint32_t maker = ReadByte(dev, 0);
    const uint32_t device = ReadByte(dev, 1);
    return maker << 8 | device;
}

// Waits until the chip reads 0xFF at the sector being erased. A failed
// read is passed on; a sector that stays busy gives -100.
int32_t WaitForSector(DeviceContext* dev, uint32_t address) {
    os::SleepMs(kSectorFirstWaitMs);
    // After the first 20 ms there are up to 11 reads, at polls 0 to 10, with 100 ms between them.
    // A busy sector is given up after about 1020 ms plus the read times.
    for (int poll = 0;; ++poll) {
        int32_t status = kOk;
        const uint8_t value = ReadByte(dev, address, &status);
        if (status != kOk) return status;
        if (value == 0xFF) return kOk;
        if (poll == kSectorPolls) break;
        os::SleepMs(kSectorPollMs);
    }
    dev->Log(text::kEraseTimeout, address);
    return kDeviceFailure;
}

// Runs a chip's command cycle: the writes in order, stopping at a failure.
int32_t WriteCycle(DeviceContext* dev, std::initializer_list<std::pair<uint32_t, uint8_t>> writes) {
    // A failed write stops the cycle, so the chip never sees a partial sequence followed by later
    // steps.
    for (const auto& [address, value] : writes) {
        if (const int32_t status = WriteByte(dev, address, value); status != kOk) return status;
    }
    return kOk;
}

// The unprotect addresses are read in order first, and any failed read aborts before an erase
// command is sent. Then each sector of the block, starting at address, gets its two-write erase
// cycle and is waited for before the next one starts.
int32_t ErasePagedChip(DeviceContext* dev, uint32_t address) {
    for (const uint32_t unprotect : protocol::flash::kPagedUnprotectReads) {
        int32_t status = kOk;
        ReadByte(dev, unprotect, &status);
        if (status != kOk) return status;
    }
    for (uint32_t sector = 0; sector < kPagedSectorsPerBlock; ++sector) {
        const uint32_t sector_address = address + sector * protocol::flash::kPagedSectorBytes;
        int32_t status = WriteCycle(
            dev, {{protocol::flash::kPagedCommandAddress, 0x20}, {sector_address, 0xD0}});
        if (status == kOk) status = WaitForSector(dev, sector_address);
        if (status != kOk) return status;
    }
    return kOk;
}

// One six-write cycle erases the sector at address. It is then polled like a paged sector.
int32_t EraseJedecChip(DeviceContext* dev, uint32_t address) {
    const int32_t status = WriteCycle(dev, {{protocol::flash::kJedecFirstAddress, 0xAA},
                                            {protocol::flash::kJedecSecondAddress, 0x55},
                                            {protocol::flash::kJedecFirstAddress, 0x80},
                                            {protocol::flash::kJedecFirstAddress, 0xAA},
                                            {protocol::flash::kJedecSecondAddress, 0x55},
                                            {address, 0x30}});
    if (status != kOk) return status;
    return WaitForSector(dev, address);
}

// Programs a buffer piece by piece; stops at the first piece that fails.
int32_t ProgramBuffer(DeviceContext* dev, uint32_t address, const uint8_t* data, uint32_t length) {
    // Each piece ends at a 256-byte page boundary or after 32 bytes, whichever is first. A failed
    // piece leaves the earlier pieces programmed.
    for (uint32_t offset = 0; offset < length;) {
        const FlashPiece piece = NextFlashPiece(address, offset, length);
        const int32_t status = Zerik_ProgramFlash(dev, piece.address, data + piece.offset,
                                                  static_cast<int32_t>(piece.size));
        if (status != kOk) return status;
        offset += piece.size;
    }
    return kOk;
}

int32_t SaveGammaTables(DeviceContext* dev, const uint8_t* table) {
    const auto image = GammaFlashImage(table);
    // What could not be read counts as different: the tables are written
    // (and a device that stopped answering is not asked 96 times over).
    bool stored = true;
    // The comparison walks the table area in 32-byte reads against the image that would be
    // written.
    for (uint32_t pos = 0; pos < protocol::flash::kGammaTablesBytes; pos += kGammaReadBytes) {
        uint8_t held[kGammaReadBytes];
        if (Zerik_ReadFlash(dev, protocol::flash::kGammaTablesAddress + pos, held,
                            kGammaReadBytes) != kOk) {
            stored = false;
            break;
        }
        // Once a chunk differs, stored stays false, but reading continues so that a failed read
        // can still end the loop early.
        stored = stored && std::memcmp(held, image.data() + pos, kGammaReadBytes) == 0;
    }
    if (stored) {
        dev->Log(text::kNoNeedToWriteFlash);
        return kOk;
    }
    // Programming can only clear bits: over a block that was not erased, or
    // without its header, the tables would be wrong, so stop at a failure.
    int32_t status = Zerik_EraseFlash(dev, protocol::flash::kGammaHeaderAddress);
    if (status == kOk) {
        const auto header = GammaHeader();
        status = ProgramBuffer(dev, protocol::flash::kGammaHeaderAddress, header.data(),
                               protocol::flash::kBlockHeaderBytes);
    }
    if (status == kOk) {
        status = ProgramBuffer(dev, protocol::flash::kGammaTablesAddress, image.data(),
                               protocol::flash::kGammaTablesBytes);
    }
    // The result is logged whichever step failed, or kOk.
    dev->Log(text::kProgramResult, status);
    return status;
}

}  // namespace

// Example: address 0x1F0, offset 0, length 100 gives at = 496 and 16 bytes to the page end, so a
// 16-byte piece. The next call, at offset 16, starts at 512 and takes 32 bytes.
FlashPiece NextFlashPiece(uint32_t address, uint32_t offset, uint32_t length) {
    const uint32_t at = address + offset;
    const uint32_t to_page_end = kFlashPageBytes - (at % kFlashPageBytes);
    return {at, offset, std::min({kFlashPieceBytes, to_page_end, length - offset})};
}

// Reorders the caller's per-layer layout into per-DSP order and widens each byte to a word with a
// zero high byte. Example: DSP 1, layer 1, entry 5 reads table[512 + 256 + 5] = table[773] and
// fills word 768 + 256 + 5 = 1029, which is bytes 2058 and 2059.
std::array<uint8_t, protocol::flash::kGammaTablesBytes> GammaFlashImage(const uint8_t* table) {
    constexpr std::size_t kEntries = protocol::flash::kGammaEntries;
    constexpr std::size_t kLayers = protocol::flash::kGammaLayers;
    std::array<uint8_t, protocol::flash::kGammaTablesBytes> image{};
    for (std::size_t dsp = 0; dsp < 2; ++dsp) {
        for (std::size_t layer = 0; layer < kLayers; ++layer) {
            for (std::size_t j = 0; j < kEntries; ++j) {
                const std::size_t word = dsp * kLayers * kEntries + layer * kEntries + j;
                image[2 * word] = table[layer * 2 * kEntries + dsp * kEntries + j];
                image[2 * word + 1] = 0;
            }
        }
    }
    return image;
}

// The tag is copied without its terminating zero, and the rest of the 32 bytes stays zero.
std::array<uint8_t, protocol::flash::kBlockHeaderBytes> GammaHeader() {
    std::array<uint8_t, protocol::flash::kBlockHeaderBytes> header{};
    std::memcpy(header.data(), protocol::flash::kGammaTag, sizeof protocol::flash::kGammaTag - 1);
    return header;
}

}  // namespace zerik

using namespace zerik;

extern "C" {

ZERIK_API int32_t Zerik_ReadFlash(DeviceContext* dev, uint32_t address, uint8_t* out,
                                  int32_t count) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    // A count of 0 is accepted with a null out and still makes one exchange.
    if (count < 0 || count > protocol::kMaxFlashRawBytes || (count > 0 && out == nullptr)) {
        return kBadArgument;
    }
    const auto header = FlashHeader(address, count);
    Reply reply{};
    const int32_t status = MsgExchange(dev, protocol::command::kReadFlash, header, &reply);
    if (status != kOk) return status;
    // The data bytes start at kFlashReplyData in the reply, after the reply's own header.
    std::copy_n(reply.begin() + protocol::kFlashReplyData, count, out);
    return kOk;
}

ZERIK_API int32_t Zerik_WriteFlash(DeviceContext* dev, uint32_t address, const uint8_t* data,
                                   int32_t count) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    if (count < 0 || count > protocol::kMaxFlashRawBytes || (count > 0 && data == nullptr)) {
        return kBadArgument;
    }
    // Raw writes reach the chip's address space directly, which is how the command cycles are
    // issued. Zerik_ProgramFlash stores data bytes instead and has its own, separate size limit.
    return SendFlashData(dev, protocol::command::kWriteFlash, address, data, count);
}

ZERIK_API int32_t Zerik_ProgramFlash(DeviceContext* dev, uint32_t address, const uint8_t* data,
                                     int32_t count) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    if (count < 0 || count > protocol::kMaxFlashProgramBytes || (count > 0 && data == nullptr)) {
        return kBadArgument;
    }
    return SendFlashData(dev, protocol::command::kProgramFlash, address, data, count);
}

ZERIK_API int32_t Zerik_ProgramFlashBuffer(DeviceContext* dev, uint32_t address,
                                           const uint8_t* data, uint32_t length) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    // An empty buffer succeeds before the data pointer is looked at, so a null pointer is fine
    // here.
    if (length == 0) return kOk;
    if (data == nullptr) return kBadArgument;
    return ProgramBuffer(dev, address, data, length);
}

// Tries the paged chip's identification first, then the JEDEC cycle. Each attempt ends with its
// own closing write. Write results are ignored and the call returns kOk after the context check.
// FlashId is overwritten by the second attempt whenever the first does not match.
ZERIK_API int32_t Zerik_CheckFlashChip(DeviceContext* dev) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    WriteByte(dev, protocol::flash::kPagedCommandAddress, 0x90);
    uint32_t id = ReadIdentity(dev);
    WriteByte(dev, 1, 0xFF);
    dev->FlashId.store(id);
    if (id == protocol::flash::kPagedChip) {
        dev->Log(text::kFlashId, id);
        return kOk;
    }
    WriteCycle(dev, {{protocol::flash::kJedecFirstAddress, 0xAA},
                     {protocol::flash::kJedecSecondAddress, 0x55},
                     {protocol::flash::kJedecFirstAddress, 0x90}});
    id = ReadIdentity(dev);
    WriteByte(dev, 1, 0xF0);
    dev->FlashId.store(id);
    dev->Log(id == protocol::flash::kJedecChip ? text::kFlashId : text::kUnknownFlashId, id);
    return kOk;
}

ZERIK_API int32_t Zerik_EraseFlash(DeviceContext* dev, uint32_t address) {
    if (const int32_t status = CheckContext(dev); status != kOk) return status;
    // FlashId is only what the last Zerik_CheckFlashChip read. Before that call it matches neither
    // known chip.
    switch (dev->FlashId.load()) {
        case protocol::flash::kPagedChip:
            return ErasePagedChip(dev, address);
        case protocol::flash::kJedecChip:
            return EraseJedecChip(dev, address);
        default:
            return kOk;  // an unknown chip is left alone
    }
}

ZERIK_API int32_t Zerik_SaveGammaTblToFlash(DeviceContext* dev, const uint8_t* table) {
    // The entry line is logged before the table is checked, so a null table still leaves a log
    // line.
    if (dev == nullptr) return kBadArgument;
    dev->Log(text::kSaveGammaTable);
    if (table == nullptr) return kBadArgument;
    return SaveGammaTables(dev, table);
}

}  // extern "C"
