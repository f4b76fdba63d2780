// Zerik_LoadDspFW: loads a linked TI COFF executable into one DSP.
//
// The whole file is read and checked before the first DSP write, so a
// malformed file loads nothing and every byte sent comes from the file.
#include "firmware_loader.h"

#include <cstdio>
#include <memory>
#include <new>

#include "context.h"
#include "log.h"
#include "texts.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/registers.h"

namespace zerik {
namespace {

// Loads one DSP from a TI COFF file in three stages: ReadWholeFile pulls the file into memory,
// ParseFirmware checks every header and every loaded section's data range against that buffer, and
// only then SendSections and StartFirmware write to the DSP. Any failure before the writes returns
// -1 with nothing sent. The file is closed as soon as it has been read, so parsing and sending
// work only on the in-memory copy. The exported entry point turns an allocation failure into the
// same -1. Each read asks for 64 KiB, so the buffer grows in these steps.
constexpr std::size_t kReadChunk = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// TooLarge is kept apart from Unreadable so that only a read error or a missing file emits the
// missing-firmware trace.
enum class ReadResult { Ok, Unreadable, TooLarge };

// Reads the whole file, refusing one beyond the size any firmware has.
ReadResult ReadWholeFile(std::FILE* file, std::vector<uint8_t>* bytes) {
    bytes->clear();
    // Each pass appends one chunk. The size is checked before growing, so at most
    // kMaxFirmwareFileSize plus one chunk is ever held.
    for (;;) {
        const std::size_t have = bytes->size();
        if (have > kMaxFirmwareFileSize) return ReadResult::TooLarge;
        bytes->resize(have + kReadChunk);
        const std::size_t got = std::fread(bytes->data() + have, 1, kReadChunk, file);
        bytes->resize(have + got);
        // A short read means end of file or an error. A file of exactly 128 KiB takes three reads,
        // 64K, 64K and 0, and ends here with Ok. An empty file also gives Ok with no bytes, and
        // ParseFirmware then refuses it as ShortFileHeader.
        if (got < kReadChunk) {
            if (std::ferror(file)) return ReadResult::Unreadable;
            return bytes->size() > kMaxFirmwareFileSize ? ReadResult::TooLarge : ReadResult::Ok;
        }
    }
}

void SendSections(DeviceContext* dev, int32_t dsp, std::span<const uint8_t> file,
                  const FirmwareImage& image) {
    for (const CoffSection& section : image.sections) {
        LibraryLog(text::kSectionHeader, section.flags, section.physical_address,
                   static_cast<uint32_t>(section.size));
        // The header line is logged for every section, including those that carry nothing to load.
        if (!section.loaded()) continue;
        const auto size = static_cast<uint32_t>(section.size);
        LibraryLog(text::kSectionLoad, static_cast<uint32_t>(section.word_address()), size);
        // In range because ParseFirmware refused any loaded section whose data runs past the file.
        std::span<const uint8_t> data = file.subspan(section.data_offset, size);
        // The last word of an odd section is completed with a zero byte of
        // our own, never with whatever follows the section in the file.
        std::vector<uint8_t> padded;
        if (size % 2 != 0) {
            padded.assign(data.begin(), data.end());
            padded.push_back(0);
            data = padded;
        }
        Zerik_WriteDspBuffer(dev, dsp, section.word_address(), size, data.data());
    }
}

// The DSP number and the low 16 bits of the entry go first. The boot flag comes last and carries
// bits 16 to 23. For entry 0x123456 that is 0x3456, then kBootStart | 0x12.
void StartFirmware(DeviceContext* dev, int32_t dsp, uint32_t entry_point) {
    Zerik_WriteDspUshort(dev, dsp, protocol::dsp_word::kDspNumber, dsp);
    Zerik_WriteDspUshort(dev, dsp, protocol::dsp_word::kBootEntryLow,
                         static_cast<int32_t>(entry_point & 0xFFFF));
    Zerik_WriteDspUshort(
        dev, dsp, protocol::dsp_word::kBootFlag,
        static_cast<int32_t>(protocol::dsp_word::kBootStart | ((entry_point >> 16) & 0xFF)));
}

// Returns -1 for a null context, a DSP other than 0 or 1, a null, missing or unreadable path, an
// oversized file or a malformed one, and 0 once the start words are sent. The DSP writes' own
// results are not checked.
int32_t LoadFirmware(DeviceContext* dev, int32_t dsp, const char* path) {
    if (dev == nullptr || dsp < 0 || dsp > 1) return -1;
    // A null path goes down the same road as a file that will not open.
    File file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        Trace(text::kFirmwareMissing);
        return -1;
    }
    std::vector<uint8_t> bytes;
    const ReadResult read = ReadWholeFile(file.get(), &bytes);
    file.reset();
    if (read == ReadResult::Unreadable) {
        Trace(text::kFirmwareMissing);
        return -1;
    }
    if (read == ReadResult::TooLarge) return -1;
    const FirmwareImage image = ParseFirmware(bytes);
    if (!image.ok()) return -1;

    SendSections(dev, dsp, bytes, image);
    StartFirmware(dev, dsp, image.entry_point);
    LibraryLog(text::kLoadEnd);
    return 0;
}

}  // namespace

// Offsets follow the TI COFF layout. The section count is at 2 and the optional-header size at 16.
// The entry point is at 16 inside the optional header. Each section header has its address at 8,
// size at 16, data offset at 20 and flags at 40.
FirmwareImage ParseFirmware(std::span<const uint8_t> file) {
    FirmwareImage image;
    if (file.size() > kMaxFirmwareFileSize) {
        image.error = CoffError::FileTooLarge;
        return image;
    }
    if (file.size() < kCoffFileHeaderSize) {
        image.error = CoffError::ShortFileHeader;
        return image;
    }
    const uint16_t section_count = LoadLe16(file, 2);
    // Without the 28-byte optional header there is no entry point, and any
    // other size would move the section headers to an unknown place.
    if (LoadLe16(file, 16) != kCoffOptionalHeaderSize) {
        image.error = CoffError::UnsupportedOptionalHeader;
        return image;
    }
    const std::size_t optional_at = kCoffFileHeaderSize;
    const std::size_t sections_at = optional_at + kCoffOptionalHeaderSize;
    if (file.size() < sections_at) {
        image.error = CoffError::ShortOptionalHeader;
        return image;
    }
    image.entry_point = LoadLe32(file, optional_at + 16);
    // Compared by subtraction from the size known to cover sections_at, so a large section count
    // cannot overflow the test.
    if (file.size() - sections_at < std::size_t{section_count} * kCoffSectionHeaderSize) {
        image.error = CoffError::ShortSectionHeaders;
        return image;
    }
    image.sections.reserve(section_count);
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t at = sections_at + i * kCoffSectionHeaderSize;
        CoffSection section;
        section.physical_address = LoadLe32(file, at + 8);
        section.size = static_cast<int32_t>(LoadLe32(file, at + 16));
        section.data_offset = LoadLe32(file, at + 20);
        section.flags = LoadLe32(file, at + 40);
        // Only loaded sections are range-checked. The size cast is exact because loaded() requires
        // size > 0. A refused file returns no sections at all.
        if (section.loaded() &&
            (section.data_offset > file.size() ||
             file.size() - section.data_offset < static_cast<uint32_t>(section.size))) {
            image.error = CoffError::SectionDataOutsideFile;
            image.sections.clear();
            return image;
        }
        image.sections.push_back(section);
    }
    return image;
}

}  // namespace zerik

using namespace zerik;

extern "C" {

// Allocation failures while reading or parsing become -1 rather than escaping through the C
// interface.
ZERIK_API int32_t Zerik_LoadDspFW(DeviceContext* dev, int32_t dsp, const char* path) {
    try {
        return LoadFirmware(dev, dsp, path);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // extern "C"
