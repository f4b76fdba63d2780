// The configuration flash behind the controller: the two chips the scanner
// may carry, their command cycles as the host drives them through the raw
// flash read and write commands, and where the gamma tables and the
// normalisation coefficients lie in the chip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zerik::protocol::flash {

// Chip identities: manufacturer byte at address 0, device byte at 1 while
// the chip is in identify mode.
constexpr uint16_t kPagedChip = 0xBF04;  // 256-byte sectors, single-cycle commands
constexpr uint16_t kJedecChip = 0xBFD7;  // 4096-byte sectors, three-cycle commands

constexpr uint32_t kPagedSectorBytes = 0x100;
constexpr uint32_t kJedecSectorBytes = 0x1000;

// The paged chip takes its command bytes at this address.
constexpr uint32_t kPagedCommandAddress = 0x555;
// The JEDEC chip's unlock cycles: 0xAA to the first address, 0x55 to the
// second, then the command byte to the first.
constexpr uint32_t kJedecFirstAddress = 0x5555;
constexpr uint32_t kJedecSecondAddress = 0x2AAA;

// Reading these addresses in this order lifts the paged chip's write
// protection; the protect sequence differs only in its last address.
constexpr std::array<uint32_t, 7> kPagedUnprotectReads = {0x1823, 0x1820, 0x1822, 0x0418,
                                                          0x041B, 0x0419, 0x041A};
constexpr std::array<uint32_t, 7> kPagedProtectReads = {0x1823, 0x1820, 0x1822, 0x0418,
                                                        0x041B, 0x0419, 0x040A};

// Layout: 4096-byte blocks (the erase unit). Block 0 holds the gamma tables
// behind a 32-byte header starting "GAMMA": 256 words per layer, three
// layers, DSP 0's first, each word low byte first. A block holding
// normalisation coefficients starts with a 32-byte header "NORM", then 1728
// words for one DSP and layer.
constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kBlockHeaderBytes = 32;
constexpr uint32_t kGammaHeaderAddress = 0;
constexpr uint32_t kGammaTablesAddress = 0x20;
constexpr std::size_t kGammaEntries = 256;
constexpr std::size_t kGammaLayers = 3;
constexpr std::size_t kGammaTablesBytes = 2 * 2 * kGammaLayers * kGammaEntries;
constexpr uint32_t kCoefficientWords = 1728;
constexpr char kGammaTag[] = "GAMMA";
constexpr char kNormTag[] = "NORM";

}  // namespace zerik::protocol::flash
