// The firmware loader's parser on any file: a file it accepts has every
// loaded section's data inside the file, and reading those bytes as the
// loader does stays inside what was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size: a read past it is caught.
    const std::vector<uint8_t> file(data, data + size);
    const zerik::FirmwareImage image = zerik::ParseFirmware(file);
    if (!image.ok()) return 0;
    uint32_t sum = 0;
    for (const zerik::CoffSection& section : image.sections) {
        if (!section.loaded()) continue;
        const auto bytes = static_cast<std::size_t>(section.size);
        if (section.data_offset > file.size() || bytes > file.size() - section.data_offset) {
            std::abort();  // the parser let a section reach outside the file
        }
        for (uint8_t byte : std::span(file).subspan(section.data_offset, bytes)) sum += byte;
    }
    // Keeps the reads from being optimised away.
    volatile uint32_t sink = sum;
    (void)sink;
    return 0;
}
