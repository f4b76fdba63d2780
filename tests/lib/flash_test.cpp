// The flash exports: packet layouts and argument checks against a scripted
// device, and identification, erase, programming and the gamma save
// against the simulated flash chip of either identity.
#include "flash.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "link_fixture.h"
#include "texts.h"
#include "zerik_sim/flash_chip.h"
#include "zerik_sim/scanner.h"

namespace zerik {
namespace {

using test::Bytes;
using test::CapturedLog;
using test::FlashPacket;
using test::IsLoopBackProbe;
using test::LoopBackAnswer;
using test::Msg;

// Command codes of the flash packets, the same codes the simulated chip serves.
constexpr uint8_t kRead = 0x0C;
constexpr uint8_t kWrite = 0x0D;
constexpr uint8_t kProgram = 0x10;
// Where the gamma tables lie in the chip, behind their 32-byte header.
constexpr uint32_t kGammaTablesAt = 0x20;
// Two DSPs times three layers times 256 entries times two bytes per word.
constexpr uint32_t kGammaTablesBytes = 3072;

// ---- Pieces and the gamma image -------------------------------------------

struct PieceCase {
    // First flash address of the data that is split up.
    uint32_t address;
    // Total byte count to split.
    uint32_t length;
    // The expected pieces, in order.
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // address, size
};

class FlashPieces : public ::testing::TestWithParam<PieceCase> {};

// Walks the whole length one piece at a time and checks that each piece starts exactly where the
// last one ended. For 0xF0 with length 40, the first piece stops at the 0x100 page boundary after
// 16 bytes and the rest, 24 bytes, fits within 32. The last case wraps: 0xFFFFFFF8 + 8 overflows
// to 0 in uint32_t.
TEST_P(FlashPieces, NeverCrossAPageNorExceed32Bytes) {
    const PieceCase& c = GetParam();
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (uint32_t offset = 0; offset < c.length;) {
        const FlashPiece piece = NextFlashPiece(c.address, offset, c.length);
        EXPECT_EQ(piece.offset, offset);
        pieces.emplace_back(piece.address, piece.size);
        offset += piece.size;
    }
    EXPECT_EQ(pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Table, FlashPieces,
                         ::testing::Values(PieceCase{0xF0, 40, {{0xF0, 16}, {0x100, 24}}},
                                           PieceCase{0x100, 32, {{0x100, 32}}},
                                           PieceCase{0x100, 33, {{0x100, 32}, {0x120, 1}}},
                                           PieceCase{0xFF, 2, {{0xFF, 1}, {0x100, 1}}},
                                           PieceCase{0x1E8, 0x30, {{0x1E8, 24}, {0x200, 24}}},
                                           PieceCase{0x12345, 5, {{0x12345, 5}}},
                                           PieceCase{0xFFFFFFF8, 16, {{0xFFFFFFF8, 8}, {0, 8}}}));

// 0x20 is a multiple of 32, so every 32-byte piece stays inside one 256-byte page and 3072 / 32 =
// 96 full pieces result.
TEST(FlashPieces, GammaImageTakes96PiecesOf32Bytes) {
    int pieces = 0;
    for (uint32_t offset = 0; offset < kGammaTablesBytes; ++pieces) {
        const FlashPiece piece = NextFlashPiece(kGammaTablesAt, offset, kGammaTablesBytes);
        EXPECT_EQ(piece.size, 32u);
        EXPECT_EQ(piece.address / 256, (piece.address + piece.size - 1) / 256);
        offset += piece.size;
    }
    EXPECT_EQ(pieces, 96);
}

// The source table holds, per layer, 256 DSP 0 bytes followed by 256 DSP 1 bytes, and each byte
// becomes a word with a zero high byte. For example, table[512 + 256 + 3] (layer 1, DSP 1, entry
// 3) becomes word 768 + 256 + 3 = 1027, at image bytes 2054 and 2055. The fill formula makes
// entries differ across layers and DSPs.
TEST(GammaImage, WordsAreDsp0TablesThenDsp1TablesLowByteFirst) {
    uint8_t table[kGammaTableBytes];
    for (std::size_t i = 0; i < kGammaTableBytes; ++i)
        table[i] = static_cast<uint8_t>(i * 7 + i / 256);
    const auto image = GammaFlashImage(table);
    for (std::size_t layer = 0; layer < 3; ++layer) {
        for (std::size_t j = 0; j < 256; ++j) {
            const std::size_t dsp0 = layer * 256 + j;
            const std::size_t dsp1 = 768 + layer * 256 + j;
            ASSERT_EQ(image[2 * dsp0], table[layer * 512 + j]);
            ASSERT_EQ(image[2 * dsp1], table[layer * 512 + 256 + j]);
            ASSERT_EQ(image[2 * dsp0 + 1], 0);
            ASSERT_EQ(image[2 * dsp1 + 1], 0);
        }
    }
    const auto header = GammaHeader();
    EXPECT_EQ(std::memcmp(header.data(), "GAMMA", 5), 0);
    EXPECT_TRUE(std::all_of(header.begin() + 5, header.end(), [](uint8_t b) { return b == 0; }));
}

// ---- Packets against a scripted device --------------------------------------

using FlashScripted = test::LinkFixture;

// The reply carries 61 data bytes, but only the 50 that were asked for are copied; the 0xEE
// sentinel at out[50] shows nothing is written past the count.
TEST_F(FlashScripted, ReadFlashCopiesUpTo50ReplyBytes) {
    auto& device = LinkScripted();
    Bytes reply = Msg({kRead, 0, 50});
    for (std::size_t i = 0; i < 61; ++i) reply[3 + i] = static_cast<uint8_t>(0x80 + i);
    device.Answer({reply});
    uint8_t out[51] = {};
    out[50] = 0xEE;
    ASSERT_EQ(Zerik_ReadFlash(dev_, 0x12345678, out, 50), kOk);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(out[i], 0x80 + i);
    EXPECT_EQ(out[50], 0xEE);
    ASSERT_EQ(device.Packets().size(), 1u);
    EXPECT_EQ(device.Packets()[0], FlashPacket(kRead, 0x12345678, {}, 50));
}

// Every call here is rejected before any packet leaves. The read of 51 bytes reports kNotConnected
// once the device is disconnected, so the connection is checked before the count.
TEST_F(FlashScripted, CountsBeyondThePacketSendNothing) {
    auto& device = LinkScripted();
    uint8_t buffer[64] = {};
    EXPECT_EQ(Zerik_ReadFlash(dev_, 0, buffer, 51), kBadArgument);
    EXPECT_EQ(Zerik_ReadFlash(dev_, 0, buffer, -1), kBadArgument);
    EXPECT_EQ(Zerik_WriteFlash(dev_, 0, buffer, 51), kBadArgument);
    EXPECT_EQ(Zerik_ProgramFlash(dev_, 0, buffer, 57), kBadArgument);
    EXPECT_EQ(Zerik_ReadFlash(nullptr, 0, buffer, 1), kBadArgument);
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, nullptr), kBadArgument);
    dev_->Connected.store(0);
    EXPECT_EQ(Zerik_ReadFlash(dev_, 0, buffer, 51), kNotConnected);
    EXPECT_EQ(Zerik_ProgramFlashBuffer(dev_, 0, buffer, 4), kNotConnected);
    EXPECT_EQ(Zerik_CheckFlashChip(dev_), kNotConnected);
    EXPECT_EQ(Zerik_EraseFlash(dev_, 0), kNotConnected);
    EXPECT_TRUE(device.Packets().empty());
}

// 56 program bytes plus the eight-byte header fill the 64-byte packet exactly.
TEST_F(FlashScripted, WriteAndProgramCarryAddressCountAndData) {
    auto& device = LinkScripted();
    device.Answer({Msg({kWrite})});
    device.Answer({Msg({kProgram})});
    const uint8_t data[3] = {0xAA, 0x55, 0x90};
    EXPECT_EQ(Zerik_WriteFlash(dev_, 0x5555, data, 3), kOk);
    Bytes full(56);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Zerik_ProgramFlash(dev_, 0x1000, full.data(), 56), kOk);
    const auto packets = device.Packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], FlashPacket(kWrite, 0x5555, {0xAA, 0x55, 0x90}, 3));
    EXPECT_EQ(packets[1], FlashPacket(kProgram, 0x1000, full, 56));
    EXPECT_EQ(packets[1].size(), 64u);
}

TEST_F(FlashScripted, ProgramWithoutDeviceHandleFails) {
    LinkScripted();
    dev_->DropDriver();
    const uint8_t byte = 0;
    EXPECT_EQ(Zerik_ProgramFlash(dev_, 0, &byte, 1), kDeviceFailure);
    EXPECT_EQ(Zerik_ProgramFlashBuffer(dev_, 0, &byte, 1), kDeviceFailure);
}

// The buffer is split as in the piece table (0xF0 and length 40 give 16 then 24 bytes). The
// unanswered second piece ends the call with kNoReply, and a zero length sends nothing and returns
// kOk.
TEST_F(FlashScripted, BufferIsProgrammedInPiecesUpToTheFirstFailure) {
    auto& device = LinkScripted();
    device.Answer({Msg({kProgram})});
    device.Answer({});  // the second piece goes unanswered
    Bytes data(80);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Zerik_ProgramFlashBuffer(dev_, 0xF0, data.data(), 40), kNoReply);
    const auto packets = device.Packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], FlashPacket(kProgram, 0xF0, Bytes(data.begin(), data.begin() + 16), 16));
    EXPECT_EQ(packets[1],
              FlashPacket(kProgram, 0x100, Bytes(data.begin() + 16, data.begin() + 40), 24));
    EXPECT_EQ(Zerik_ProgramFlashBuffer(dev_, 0xF0, data.data(), 0), kOk);
    EXPECT_EQ(device.Packets().size(), 2u);
}

TEST_F(FlashScripted, UnknownChipIsLoggedKeptAndNeverErased) {
    auto& device = LinkScripted();
    // Both identify sequences read 0x12 at address 0 and 0x34 at address 1.
    for (int sequence = 0; sequence < 2; ++sequence) {
        for (int write = 0; write < (sequence == 0 ? 1 : 3); ++write)
            device.Answer({Msg({kWrite})});
        device.Answer({Msg({kRead, 0, 1, 0x12})});
        device.Answer({Msg({kRead, 0, 1, 0x34})});
        device.Answer({Msg({kWrite})});
    }
    EXPECT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    EXPECT_EQ(dev_->FlashId.load(), 0x1234u);
    EXPECT_EQ(CapturedLog::Instance().Count("Unknow Flash ID:0x1234\n"), 1);
    const auto identify = device.Packets().size();
    EXPECT_EQ(identify, 10u);
    // An unrecognised ID makes the erase return kOk without sending anything.
    EXPECT_EQ(Zerik_EraseFlash(dev_, 0), kOk);
    EXPECT_EQ(device.Packets().size(), identify);
}

// ---- Against the simulated flash chip -------------------------------------

// A device with nothing but the flash chip: answers the loop-back test and
// serves the three flash commands, keeping every packet.
class FlashDevice : public sim::Device {
  public:
    void Attach(sim::Host*) override {}
    // Loop-back probes are answered here and not recorded. Every other packet is logged before the
    // chip sees it, so refused packets appear in the log but get no reply.
    void OnHostWrite(sim::Link& from, std::span<const uint8_t> bytes) override {
        if (IsLoopBackProbe(bytes)) {
            from.SendMessage(LoopBackAnswer());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.emplace_back(bytes.begin(), bytes.end());
        }
        std::array<uint8_t, 64> reply{};
        if (chip.Handle(bytes, reply)) from.SendMessage(reply);
    }
    std::string Control(const std::string&) override { return std::string(); }
    std::string ControlHelp() const override { return std::string(); }

    // Keeps only the packets whose first byte, the command code, matches.
    std::vector<Bytes> Packets(uint8_t code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> selected;
        for (const Bytes& packet : packets_) {
            if (packet[0] == code) selected.push_back(packet);
        }
        return selected;
    }
    std::size_t PacketCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_.size();
    }
    void ClearPackets() {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
    }

    sim::FlashChip chip;

  private:
    // Guards packets_ so the recording and the queries below never touch the vector at the same
    // time.
    mutable std::mutex mutex_;
    std::vector<Bytes> packets_;
};

// The four address bytes follow the command at offsets 3 to 6, low byte first; 0x5555 arrives as
// 55 55 00 00.
uint32_t PacketAddress(const Bytes& packet) {
    return static_cast<uint32_t>(packet[3] | packet[4] << 8 | packet[5] << 16 | packet[6] << 24);
}

class FlashChipTest : public test::LinkFixture, public ::testing::WithParamInterface<uint16_t> {
  protected:
    // The raw pointer is taken before ownership moves into the fixture's Link, and it stays valid
    // as long as the fixture keeps the device.
    FlashDevice& LinkChip(uint16_t id) {
        auto device = std::make_unique<FlashDevice>();
        device->chip.SetId(id);
        device_ = device.get();
        Link(std::move(device));
        return *device_;
    }
    FlashDevice* device_ = nullptr;
};

TEST_P(FlashChipTest, ChipIsIdentified) {
    const uint16_t id = GetParam();
    FlashDevice& device = LinkChip(id);
    EXPECT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    EXPECT_EQ(dev_->FlashId.load(), id);
    EXPECT_EQ(CapturedLog::Instance().Count(test::Format("FlashID=0x%X\n", id)), 1);
    // The single-cycle chip answers the first sequence: the second is never sent.
    const bool paged = id == sim::FlashChip::kPagedChip;
    // The paged chip needs only the single-cycle write, two reads and the exit write, so 4
    // packets; the JEDEC chip ignores that first attempt, so both sequences go out, 10 packets.
    EXPECT_EQ(device.PacketCount(), paged ? 4u : 10u);
    for (const Bytes& write : device.Packets(kWrite)) {
        if (paged) {
            EXPECT_NE(PacketAddress(write), 0x5555u);
        }
    }
    // The chip is back in read mode: address 0 holds the gamma header.
    uint8_t head[5] = {};
    ASSERT_EQ(Zerik_ReadFlash(dev_, 0, head, 5), kOk);
    EXPECT_EQ(std::memcmp(head, "GAMMA", 5), 0);
}

// Only 0x2000 to 0x2FFF may change. The paged chip needs sixteen 0x100-byte sector commands for
// this, and the JEDEC chip needs one 4 KiB sector command; write[8] is the first data byte, which
// carries the command.
TEST_P(FlashChipTest, EraseClearsExactlyTheBlock) {
    const uint16_t id = GetParam();
    FlashDevice& device = LinkChip(id);
    ASSERT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    const std::vector<uint8_t> before = device.chip.Read(0x1000, 0x3000);
    ASSERT_NE(before[0x1000], 0xFF);  // page 3 holds coefficients
    device.ClearPackets();

    EXPECT_EQ(Zerik_EraseFlash(dev_, 0x2000), kOk);
    const std::vector<uint8_t> after = device.chip.Read(0x1000, 0x3000);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x1000, after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + 0x1000, after.begin() + 0x2000,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(before.begin() + 0x2000, before.end(), after.begin() + 0x2000));

    std::vector<uint32_t> sector_commands;
    for (const Bytes& write : device.Packets(kWrite)) {
        if (write[8] == 0xD0 || write[8] == 0x30) sector_commands.push_back(PacketAddress(write));
    }
    if (id == sim::FlashChip::kPagedChip) {
        std::vector<uint32_t> expected;
        for (uint32_t sector = 0x2000; sector < 0x3000; sector += 0x100) expected.push_back(sector);
        EXPECT_EQ(sector_commands, expected);
        // The unprotect reads come first, once.
        const auto reads = device.Packets(kRead);
        const uint32_t unprotect[] = {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A};
        ASSERT_GT(reads.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(PacketAddress(reads[i]), unprotect[i]);
        EXPECT_EQ(device.chip.ErasesDone(), 16);
    } else {
        EXPECT_EQ(sector_commands, std::vector<uint32_t>{0x2000});
        EXPECT_EQ(device.chip.ErasesDone(), 1);
    }
}

// With the chip stuck busy, the erase gives up on the first sector, logs its address and returns
// kDeviceFailure.
TEST_P(FlashChipTest, SectorThatStaysBusyEndsTheEraseWithMinus100) {
    FlashDevice& device = LinkChip(GetParam());
    ASSERT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    device.chip.SetBusyReads(sim::FlashChip::kStuck);
    device.ClearPackets();
    EXPECT_EQ(Zerik_EraseFlash(dev_, 0x5000), kDeviceFailure);
    EXPECT_EQ(CapturedLog::Instance().Count("EraseFlash timeout addr=0x5000\n"), 1);
    int sector_commands = 0;
    for (const Bytes& write : device.Packets(kWrite)) {
        sector_commands += write[8] == 0xD0 || write[8] == 0x30 ? 1 : 0;
    }
    EXPECT_EQ(sector_commands, 1) << "no further sector after the one that timed out";
    // The first read after 20 ms, then one every 100 ms, up to the bound.
    const auto reads = device.Packets(kRead);
    const auto polls = std::count_if(reads.begin(), reads.end(), [](const Bytes& read) {
        return PacketAddress(read) == 0x5000;
    });
    // One first poll plus kSectorPolls further polls.
    EXPECT_EQ(polls, kSectorPolls + 1);
}

TEST_P(FlashChipTest, GammaTablesAreWrittenOnceThenFoundInPlace) {
    FlashDevice& device = LinkChip(GetParam());
    ASSERT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    uint8_t table[kGammaTableBytes];
    for (std::size_t i = 0; i < kGammaTableBytes; ++i)
        table[i] = static_cast<uint8_t>(255 - i % 256);
    device.ClearPackets();

    // The first save writes the header and all 96 pieces. The read count is 96 comparison reads,
    // plus the paged chip's seven unprotect reads, plus two status reads per sector erase.
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kOk);
    const auto image = GammaFlashImage(table);
    const std::vector<uint8_t> flash = device.chip.Read(0, 0x20 + kGammaTablesBytes);
    const auto header = GammaHeader();
    EXPECT_TRUE(std::equal(header.begin(), header.end(), flash.begin()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x20));
    EXPECT_EQ(device.Packets(kRead).size() - (GetParam() == sim::FlashChip::kPagedChip ? 7u : 0u) -
                  device.chip.ErasesDone() * 2u,
              96u)
        << "96 table reads besides the unprotect and status reads";
    EXPECT_EQ(device.Packets(kProgram).size(), 1u + 96u);
    EXPECT_EQ(CapturedLog::Instance().Count("ret=0\n"), 1);

    // The second save finds the tables already in place, so it only reads and never erases or
    // programs. The entry log line counts both calls because the captured log accumulates over the
    // test.
    device.ClearPackets();
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kOk);
    EXPECT_EQ(CapturedLog::Instance().Count("No Need To Write Flash\n"), 1);
    EXPECT_EQ(CapturedLog::Instance().Count("Zerik_SaveGammaTblToFlash\n"), 2);
    EXPECT_EQ(device.Packets(kRead).size(), 96u);
    EXPECT_EQ(device.PacketCount(), 96u);
}

// The erase comes before any programming, so a stuck sector leaves no program packets and the
// flash unchanged, and the return value -100 is logged.
TEST_P(FlashChipTest, GammaSaveStopsWhenTheEraseFails) {
    FlashDevice& device = LinkChip(GetParam());
    ASSERT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    const std::vector<uint8_t> before = device.chip.Read(0, 0x1000);
    device.chip.SetBusyReads(sim::FlashChip::kStuck);
    uint8_t table[kGammaTableBytes] = {};
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kDeviceFailure);
    EXPECT_TRUE(device.Packets(kProgram).empty());
    EXPECT_EQ(CapturedLog::Instance().Count("ret=-100\n"), 1);
    EXPECT_EQ(device.chip.Read(0, 0x1000), before);
}

INSTANTIATE_TEST_SUITE_P(BothChips, FlashChipTest,
                         ::testing::Values(sim::FlashChip::kPagedChip, sim::FlashChip::kJedecChip),
                         [](const auto& test_info) {
                             return test_info.param == sim::FlashChip::kPagedChip ? "BF04" : "BFD7";
                         });

// Without CheckFlashChip no ID is known, and the erase is a no-op that returns kOk.
TEST_F(FlashScripted, EraseBeforeIdentificationDoesNothing) {
    auto& device = LinkScripted();
    EXPECT_EQ(Zerik_EraseFlash(dev_, 0), kOk);
    EXPECT_TRUE(device.Packets().empty());
}

// The entry line and the result are logged even when the call stops at the connection check.
TEST_F(FlashScripted, GammaSaveOnAnUnconnectedDeviceFailsWithMinus3) {
    auto& device = LinkScripted();
    dev_->Connected.store(0);
    const uint8_t table[kGammaTableBytes] = {};
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kNotConnected);
    EXPECT_TRUE(device.Packets().empty());
    EXPECT_EQ(CapturedLog::Instance().Count("Zerik_SaveGammaTblToFlash\n"), 1);
    EXPECT_EQ(CapturedLog::Instance().Count("ret=-3\n"), 1);
}

// The scanner's own options choose the chip and what it holds; the library
// reaches it through the scanner's command dispatch.
TEST_F(FlashScripted, ScannerOptionsChooseChipAndContents) {
    // The image holds "GAMMA" and 27 zeros, making the 32-byte header, then 0x11 and 0x22 at 0x20
    // and 0x21. The read from 0x1F therefore spans a header zero, both bytes and erased flash.
    const std::string image = dir() + "/flash.bin";
    {
        std::ofstream out(image, std::ios::binary);
        out << "GAMMA" << std::string(27, '\0') << "\x11\x22";
    }
    std::string error;
    auto device = sim::MakeScanner({"--flash-id", "0xBF04", "--flash-image", image}, &error);
    ASSERT_NE(device, nullptr) << error;
    // The reference is taken before Link takes ownership, so the chip can still be inspected
    // later.
    auto& scanner = dynamic_cast<sim::Scanner&>(*device);
    Link(std::move(device));
    ASSERT_EQ(Zerik_CheckFlashChip(dev_), kOk);
    EXPECT_EQ(dev_->FlashId.load(), 0xBF04u);
    uint8_t bytes[4] = {};
    ASSERT_EQ(Zerik_ReadFlash(dev_, 0x1F, bytes, 4), kOk);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[2], 0x22);
    EXPECT_EQ(bytes[3], 0xFF);

    uint8_t table[kGammaTableBytes];
    for (std::size_t i = 0; i < kGammaTableBytes; ++i) table[i] = static_cast<uint8_t>(i / 6);
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kOk);
    const auto expected = GammaFlashImage(table);
    const std::vector<uint8_t> held = scanner.Flash().Read(kGammaTablesAt, kGammaTablesBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), held.begin()));
    // The save's unprotect sequence leaves the paged chip unprotected afterwards.
    EXPECT_FALSE(scanner.Flash().WriteProtected());
}

TEST_F(FlashScripted, BadFlashOptionsAreRefusedByTheScanner) {
    std::string error;
    // 0xBF05 is neither known ID, and the error text names the offending option.
    EXPECT_EQ(sim::MakeScanner({"--flash-id", "0xBF05"}, &error), nullptr);
    EXPECT_NE(error.find("--flash-id"), std::string::npos);
    EXPECT_EQ(sim::MakeScanner({"--flash-image", dir() + "/none.bin"}, &error), nullptr);
}

// The unanswered comparison read counts as a mismatch, so writing starts at once. No erase packet
// appears between the read and the 97 programs, header first and the last piece at 0x20 + 95 * 32
// = 0xC00.
TEST_F(FlashScripted, GammaTablesAreWrittenWhenTheFlashCannotBeRead) {
    auto& device = LinkScripted();
    device.Answer({});  // the first read goes unanswered: no further reads
    for (int piece = 0; piece < 1 + 96; ++piece) device.Answer({Msg({kProgram})});
    uint8_t table[kGammaTableBytes];
    for (std::size_t i = 0; i < kGammaTableBytes; ++i) table[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Zerik_SaveGammaTblToFlash(dev_, table), kOk);
    const auto packets = device.Packets();
    ASSERT_EQ(packets.size(), 1u + 1u + 96u);
    EXPECT_EQ(packets[0], FlashPacket(kRead, 0x20, {}, 32));
    const auto header = GammaHeader();
    EXPECT_EQ(packets[1], FlashPacket(kProgram, 0, Bytes(header.begin(), header.end()), 32));
    const auto image = GammaFlashImage(table);
    EXPECT_EQ(packets[97],
              FlashPacket(kProgram, 0x20 + 95 * 32, Bytes(image.end() - 32, image.end()), 32));
    EXPECT_EQ(CapturedLog::Instance().Count("ret=0\n"), 1);
}

}  // namespace
}  // namespace zerik
