// The simulated flash chip on its own: the packets it serves, its command
// cycles, protection and erase status, its factory contents and options.
#include "zerik_sim/flash_chip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "wire_bytes.h"

namespace zerik::sim {
namespace {

using test::Bytes;
using test::FlashPacket;

using Reply = std::array<uint8_t, 64>;

// Drives the chip through whole packets, as the host library would, so each call goes through the
// same parsing and command handling as real traffic; a refused packet fails the test through
// EXPECT_TRUE.
class Bus {
  public:
    explicit Bus(FlashChip& chip) : chip_(chip) {}
    // Sends a one-byte read (0x0C); the reply echoes the command code in byte 0, and the data byte
    // follows the three-byte reply header at index 3.
    uint8_t Read(uint32_t address) {
        Reply reply{};
        EXPECT_TRUE(chip_.Handle(FlashPacket(0x0C, address, {}, 1), reply));
        EXPECT_EQ(reply[0], 0x0C);
        return reply[3];
    }
    void Write(uint32_t address, uint8_t value) {
        Reply reply{};
        EXPECT_TRUE(chip_.Handle(FlashPacket(0x0D, address, {value}, 1), reply));
    }
    // The packet count is the data length, so data longer than 255 bytes would wrap in the cast;
    // the tests only pass short data.
    void Program(uint32_t address, const Bytes& data) {
        Reply reply{};
        EXPECT_TRUE(chip_.Handle(
            FlashPacket(0x10, address, data, static_cast<uint8_t>(data.size())), reply));
    }

  private:
    FlashChip& chip_;
};

// Entries are 16-bit words, so each DSP's three 256-entry layers take 0x600 bytes. For example,
// DSP 1, layer 2, entry 10 sits at 0x620 + 2 * (2 * 256 + 10) = 0x620 + 1044.
TEST(SimFlashChip, FactoryContentsHoldGammaTablesAndNormalisationPages) {
    FlashChip chip;
    const Bytes header = chip.Read(0, 32);
    EXPECT_EQ(std::memcmp(header.data(), "GAMMA", 5), 0);
    EXPECT_TRUE(std::all_of(header.begin() + 5, header.end(), [](uint8_t b) { return b == 0; }));
    // DSP 0's three tables at 0x20, DSP 1's at 0x620, words low byte first.
    for (int dsp = 0; dsp < 2; ++dsp) {
        const Bytes tables = chip.Read(0x20 + 0x600 * static_cast<uint32_t>(dsp), 0x600);
        for (int layer = 0; layer < 3; ++layer) {
            for (int entry = 0; entry < 256; ++entry) {
                const std::size_t at = 2 * static_cast<std::size_t>(layer * 256 + entry);
                // The shift binds tighter than the or, so this rebuilds the little-endian word
                // from its two bytes.
                ASSERT_EQ(tables[at] | tables[at + 1] << 8,
                          FlashChip::FactoryGamma(dsp, layer, entry));
            }
            EXPECT_EQ(FlashChip::FactoryGamma(dsp, layer, 0), 0);
            EXPECT_EQ(FlashChip::FactoryGamma(dsp, layer, 255), 255);
        }
    }
    // Pages are 4096 bytes; only pages 2 to 53 start with the NORM tag, and their 1728 coefficient
    // words begin 32 bytes into the page. Only every 97th word is sampled to keep the loop short.
    for (uint32_t page = 0; page < 56; ++page) {
        const Bytes head = chip.Read(page * 4096, 4);
        const bool norm = std::memcmp(head.data(), "NORM", 4) == 0;
        EXPECT_EQ(norm, page >= 2 && page <= 53) << "page " << page;
        if (!norm) continue;
        const Bytes coefficients = chip.Read(page * 4096 + 32, 2 * 1728);
        for (int i = 0; i < 1728; i += 97) {
            const auto at = static_cast<std::size_t>(2 * i);
            EXPECT_EQ(coefficients[at] | coefficients[at + 1] << 8,
                      FlashChip::FactoryCoefficient(static_cast<int>(page), i));
        }
    }
    // Page 1 is erased flash, and reads that run past the end of the chip also give 0xFF.
    EXPECT_EQ(chip.Read(4096, 4), Bytes(4, 0xFF));
    EXPECT_EQ(chip.Read(FlashChip::kSize - 2, 4), Bytes(4, 0xFF)) << "beyond the chip";
}

// A read may ask for at most 61 bytes, which is what the 64-byte reply holds after its three
// header bytes. A write whose count disagrees with its data, a program of more than 56 bytes, and
// the unknown code 0x11 all get no reply.
TEST(SimFlashChip, MalformedPacketsGetNoReply) {
    FlashChip chip;
    Reply reply{};
    EXPECT_FALSE(chip.Handle(Bytes{0x0C, 0, 5, 0, 0, 0}, reply));
    EXPECT_FALSE(chip.Handle(FlashPacket(0x0C, 0, {}, 62), reply));
    EXPECT_TRUE(chip.Handle(FlashPacket(0x0C, 0, {}, 61), reply));
    EXPECT_FALSE(chip.Handle(FlashPacket(0x0D, 0, {1, 2}, 3), reply));
    EXPECT_FALSE(chip.Handle(FlashPacket(0x10, 0, Bytes(57), 57), reply));
    EXPECT_FALSE(chip.Handle(FlashPacket(0x11, 0, {}, 0), reply));
}

// Programming can only clear bits, so the result is the AND of both writes: 0xF0 & 0x3C = 0x30 and
// 0x0F & 0xFF = 0x0F.
TEST(SimFlashChip, ProgramOnlyClearsBits) {
    FlashChip chip;
    Bus bus(chip);
    bus.Program(0x1000, {0xF0, 0x0F});
    bus.Program(0x1000, {0x3C, 0xFF});
    EXPECT_EQ(chip.Read(0x1000, 2), (Bytes{0x30, 0x0F}));
}

TEST(SimFlashChip, JedecChipIdentifiesAndErasesOneSector) {
    FlashChip chip;
    Bus bus(chip);
    EXPECT_EQ(bus.Read(0), 'G');
    // A single-cycle identify is not a command of this chip.
    bus.Write(0x555, 0x90);
    EXPECT_EQ(bus.Read(0), 'G');
    // The three-cycle unlock with 0x90 enters identify mode, where address 0 reads 0xBF and
    // address 1 reads 0xD7; 0xF0 returns the chip to reading the array.
    bus.Write(0x5555, 0xAA);
    bus.Write(0x2AAA, 0x55);
    bus.Write(0x5555, 0x90);
    EXPECT_EQ(bus.Read(0), 0xBF);
    EXPECT_EQ(bus.Read(1), 0xD7);
    bus.Write(1, 0xF0);
    EXPECT_EQ(bus.Read(1), 'A');

    // With two busy reads, the first two status polls return something other than 0xFF, and the
    // third sees the finished erase. The six-cycle 0x30 command erases the whole 4 KiB sector
    // holding 0x3456, that is 0x3000 to 0x3FFF, and leaves its neighbours at 0x2000 and 0x4000
    // intact.
    chip.SetBusyReads(2);
    for (const auto& [address, value] : std::vector<std::pair<uint32_t, uint8_t>>{{0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x5555, 0x80},
                                                                                  {0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x3456, 0x30}}) {
        bus.Write(address, value);
    }
    EXPECT_NE(bus.Read(0x3000), 0xFF);
    EXPECT_NE(bus.Read(0x3000), 0xFF);
    EXPECT_EQ(bus.Read(0x3000), 0xFF);
    EXPECT_EQ(chip.Read(0x3000, 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(chip.Read(0x2000, 4), (Bytes{'N', 'O', 'R', 'M'}));
    EXPECT_NE(chip.Read(0x4000, 2), Bytes(2, 0xFF));
    EXPECT_EQ(chip.ErasesDone(), 1);
}

// The paged identity takes a single-cycle 0x90 at 0x555 and answers 0xBF, 0x04; 0xFF leaves
// identify mode.
TEST(SimFlashChip, PagedChipErasesOnlyOnceUnprotected) {
    FlashChip chip;
    chip.SetId(FlashChip::kPagedChip);
    chip.SetBusyReads(0);
    Bus bus(chip);
    bus.Write(0x555, 0x90);
    EXPECT_EQ(bus.Read(0), 0xBF);
    EXPECT_EQ(bus.Read(1), 0x04);
    bus.Write(1, 0xFF);
    EXPECT_EQ(bus.Read(0), 'G');

    const Bytes before = chip.Read(0x2000, 0x200);
    // The paged erase is 0x20 then 0xD0 at an address inside the sector, but the chip starts
    // write-protected and ignores it.
    bus.Write(0x555, 0x20);
    bus.Write(0x2000, 0xD0);
    EXPECT_EQ(chip.Read(0x2000, 0x200), before) << "protected at power-up";
    EXPECT_TRUE(chip.WriteProtected());

    // Reading these seven addresses in exactly this order lifts the protection. The erase then
    // clears only the 0x100-byte sector holding 0x2010, that is 0x2000 to 0x20FF.
    for (const uint32_t address : {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A}) {
        bus.Read(address);
    }
    EXPECT_FALSE(chip.WriteProtected());
    bus.Write(0x555, 0x20);
    bus.Write(0x2010, 0xD0);
    EXPECT_EQ(chip.Read(0x2000, 0x100), Bytes(0x100, 0xFF));
    EXPECT_EQ(chip.Read(0x2100, 0x100), Bytes(before.begin() + 0x100, before.end()));

    // The same sequence with 0x040A as its last address turns the protection back on.
    for (const uint32_t address : {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x040A}) {
        bus.Read(address);
    }
    EXPECT_TRUE(chip.WriteProtected());
}

TEST(SimFlashChip, StuckEraseNeverFinishesAndTakesNoCommand) {
    FlashChip chip;
    // kStuck keeps every status read short of 0xFF, so the erase never completes and the sector
    // keeps its contents, even after 50 polls.
    chip.SetBusyReads(FlashChip::kStuck);
    Bus bus(chip);
    const Bytes before = chip.Read(0x5000, 0x1000);
    for (const auto& [address, value] : std::vector<std::pair<uint32_t, uint8_t>>{{0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x5555, 0x80},
                                                                                  {0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x5000, 0x30}}) {
        bus.Write(address, value);
    }
    for (int i = 0; i < 50; ++i) ASSERT_NE(bus.Read(0x5000), 0xFF);
    EXPECT_EQ(chip.Read(0x5000, 0x1000), before);
}

// TakeOption returns how many arguments it consumed: 2 for an accepted option with its value, 0
// for an option that is not its own, and -1 with an error text for a bad or missing value.
TEST(SimFlashChip, OptionsChooseTheChipAndItsContents) {
    FlashChip chip;
    std::string error;
    const std::vector<std::string> id = {"--flash-id", "0xBF04", "--other"};
    EXPECT_EQ(chip.TakeOption(id, &error), 2);
    EXPECT_EQ(chip.id(), FlashChip::kPagedChip);
    const std::vector<std::string> bad_id = {"--flash-id", "0x1234"};
    EXPECT_EQ(chip.TakeOption(bad_id, &error), -1);
    EXPECT_FALSE(error.empty());
    const std::vector<std::string> missing = {"--flash-id"};
    EXPECT_EQ(chip.TakeOption(missing, &error), -1);
    const std::vector<std::string> other = {"--dsp", "stopped"};
    EXPECT_EQ(chip.TakeOption(other, &error), 0);

    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/zerik-flash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        std::ofstream(dir + "/small.bin", std::ios::binary) << "NORMAL";
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        big << std::string(FlashChip::kSize + 1, 'x');
    }
    // An image shorter than the chip fills it from address 0 and leaves the rest erased. An image
    // larger than kSize, or a missing file, is refused.
    const std::vector<std::string> image = {"--flash-image", dir + "/small.bin"};
    EXPECT_EQ(chip.TakeOption(image, &error), 2);
    const Bytes head = chip.Read(0, 8);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 6), "NORMAL");
    EXPECT_EQ(head[6], 0xFF);
    EXPECT_EQ(chip.Read(0x20, 2), Bytes(2, 0xFF)) << "the rest is erased";
    const std::vector<std::string> big = {"--flash-image", dir + "/big.bin"};
    EXPECT_EQ(chip.TakeOption(big, &error), -1);
    const std::vector<std::string> none = {"--flash-image", dir + "/none.bin"};
    EXPECT_EQ(chip.TakeOption(none, &error), -1);
    std::filesystem::remove_all(dir);
}

// Control returns an empty string for lines that are not for the chip, echoes the lines it
// accepts, and answers a bad value with text starting with '?'.
TEST(SimFlashChip, ControlLinesSetTheEraseTime) {
    FlashChip chip;
    EXPECT_EQ(chip.Control("pipetest right"), "");
    EXPECT_EQ(chip.Control("flash busy stuck"), "flash busy stuck");
    EXPECT_EQ(chip.Control("flash busy 0"), "flash busy 0");
    EXPECT_EQ(chip.Control("flash busy x").front(), '?');
    Bus bus(chip);
    for (const auto& [address, value] : std::vector<std::pair<uint32_t, uint8_t>>{{0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x5555, 0x80},
                                                                                  {0x5555, 0xAA},
                                                                                  {0x2AAA, 0x55},
                                                                                  {0x6000, 0x30}}) {
        bus.Write(address, value);
    }
    EXPECT_EQ(bus.Read(0x6000), 0xFF) << "no busy reads: erased at once";
}

}  // namespace
}  // namespace zerik::sim
