// Zerik_LoadDspFW against the simulated scanner: DSP memory read back after
// loading our own and real TI COFF files, the packets it sends, its trace
// in the library log, and files it must refuse without sending anything.
#include "firmware_loader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "coff_writer.h"
#include "link_fixture.h"
#include "zerik_sim/scanner.h"

namespace zerik {
namespace {

using test::Bytes;
using test::CountOf;

// Command byte of DSP word writes; DspWrites keeps only packets that start with it.
constexpr uint8_t kWriteDspWords = 0x06;

Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty Bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// DSP memory as the file's sections in order leave it: big-endian words, an
// odd last byte padded with 0, word addresses wrapping at 16 bits as the
// command's address field does.
std::map<uint16_t, uint16_t> ExpectedMemory(const Bytes& file) {
    // EXPECT_TRUE reports a parse failure but lets the map still be built from whatever sections
    // were parsed.
    const FirmwareImage image = ParseFirmware(file);
    EXPECT_TRUE(image.ok());
    std::map<uint16_t, uint16_t> words;
    for (const CoffSection& section : image.sections) {
        if (!section.loaded()) continue;
        const auto size = static_cast<uint32_t>(section.size);
        // 2 * i < size covers an odd size: 3 bytes give i = 0 and 1, and the second word takes
        // byte 2 plus a 0.
        for (uint32_t i = 0; 2 * i < size; ++i) {
            const uint8_t high = file[section.data_offset + 2 * i];
            const uint8_t low = 2 * i + 1 < size ? file[section.data_offset + 2 * i + 1] : 0;
            // The cast wraps, so a section whose word addresses pass 0xFFFF continues at 0.
            const auto address = static_cast<uint16_t>(section.word_address() + i);
            // When two sections cover the same address, the later one's word replaces the earlier
            // one.
            words[address] = static_cast<uint16_t>(high << 8 | low);
        }
    }
    return words;
}

// One DSP write command as DspWrites decodes it from a sent packet.
struct DspWrite {
    uint16_t address;
    uint8_t dsp;
    std::vector<uint16_t> words;  // as the device stores them: first byte low
};

class LoaderTest : public test::LinkFixture {
  protected:
    sim::Scanner& LinkScanner() {
        auto scanner = std::make_unique<sim::Scanner>();
        // Link takes ownership of the scanner; scanner_ keeps a raw pointer for reading its
        // commands and memory after the move.
        scanner_ = scanner.get();
        Link(std::move(scanner));
        return *scanner_;
    }

    std::string WriteFirmware(const Bytes& bytes, const std::string& name = "fw.out") {
        // Files go into the fixture's dir(). With the default name, a second call overwrites the
        // first file.
        const std::string path = dir() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::vector<DspWrite> DspWrites() const {
        std::vector<DspWrite> writes;
        for (const Bytes& packet : scanner_->Commands().Packets()) {
            // Packet layout as read here: byte 0 is the command, bytes 3 and 4 the word address
            // low byte first, byte 5 the word count, byte 6 the DSP, then the words two bytes
            // each, low byte first.
            if (packet.size() < 7 || packet[0] != kWriteDspWords) continue;
            DspWrite write{static_cast<uint16_t>(packet[3] | packet[4] << 8), packet[6], {}};
            for (std::size_t i = 7; i + 1 < packet.size(); i += 2) {
                write.words.push_back(static_cast<uint16_t>(packet[i] | packet[i + 1] << 8));
            }
            // The count byte must match the number of words the packet actually carries.
            EXPECT_EQ(write.words.size(), packet[5]);
            writes.push_back(write);
        }
        return writes;
    }

    void ExpectMemory(int dsp, const std::map<uint16_t, uint16_t>& words) {
        int wrong = 0;
        for (const auto& [address, value] : words) {
            // Every mismatch is counted, but only the first five are reported.
            if (scanner_->DspMemory(dsp).Peek(address) != value && ++wrong <= 5) {
                ADD_FAILURE() << "DSP " << dsp << " word 0x" << std::hex << address << " holds 0x"
                              << scanner_->DspMemory(dsp).Peek(address) << ", file has 0x" << value;
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    sim::Scanner* scanner_ = nullptr;
};

class DefaultFirmwareLoad : public LoaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(DefaultFirmwareLoad, SectionsAndStartWordsReachTheDsp) {
    const int dsp = GetParam();
    LinkScanner();
    const Bytes file = coff::Write(coff::DefaultFirmware());
    ASSERT_EQ(Zerik_LoadDspFW(dev_, dsp, WriteFirmware(file).c_str()), 0);

    std::map<uint16_t, uint16_t> expected = ExpectedMemory(file);
    // Checks that the file itself carries the version word before the start words are added.
    ASSERT_EQ(expected[coff::kFirmwareVersionWord], coff::kDefaultFirmwareVersion);
    // The start words go on top of the file: the DSP index at 0x7F84, the entry point's low 16
    // bits at 0x61, and 0x0100 with the entry's bits 16 to 23 at 0x60. Entry 0x10400 gives 0x0400
    // and 0x0101.
    expected[0x7F84] = static_cast<uint16_t>(dsp);
    expected[0x61] = 0x0400;
    expected[0x60] = 0x0101;
    ExpectMemory(dsp, expected);
    EXPECT_TRUE(scanner_->DspMemory(dsp).Running());
    EXPECT_EQ(scanner_->DspMemory(dsp).EntryPoint(), 0x10400u);

    // The start words go last, in this order, each to the DSP loaded.
    const std::vector<DspWrite> writes = DspWrites();
    ASSERT_GE(writes.size(), 3u);
    const std::size_t n = writes.size();
    EXPECT_EQ(writes[n - 3].address, 0x7F84);
    EXPECT_EQ(writes[n - 2].address, 0x61);
    EXPECT_EQ(writes[n - 1].address, 0x60);
    for (const DspWrite& write : writes) EXPECT_EQ(write.dsp, dsp);

    // One line per section header, one per loaded section (the code, the
    // initialised data and the version; not the uninitialised section).
    const std::string log = Log();
    // Expect four section header lines, each giving flags, byte address and length in hex. The
    // 0x80 section is logged but not loaded.
    EXPECT_EQ(CountOf(log, "sechdr.C2.iFlags="), 4);
    EXPECT_EQ(CountOf(log, "sechdr.C2.iFlags=20 Addr=10400 Len=1A5\n"), 1);
    EXPECT_EQ(CountOf(log, "sechdr.C2.iFlags=80 Addr=3000 Len=200\n"), 1);
    // Load lines give the word address and the length in bytes: byte address 0x10400 shows as
    // 0x8200, and 0x2000 as 0x1000.
    EXPECT_EQ(CountOf(log, "]: Addr=0x"), 3);
    EXPECT_EQ(CountOf(log, "]: Addr=0x8200 Len=0x1A5\n"), 1);
    EXPECT_EQ(CountOf(log, "]: Addr=0x1000 Len=0x60\n"), 1);
    EXPECT_EQ(CountOf(log, "]: Addr=0x7F80 Len=0x2\n"), 1);
    EXPECT_EQ(CountOf(log, "]: Load End\n"), 1);
    // The code section's load line comes before the 0x40 section's header line, so not every
    // header is logged before loading begins.
    EXPECT_LT(log.find("Addr=0x8200"), log.find("sechdr.C2.iFlags=40 Addr=2000"));
}

INSTANTIATE_TEST_SUITE_P(EachDsp, DefaultFirmwareLoad, ::testing::Values(0, 1));

class RealExecutableLoad : public LoaderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealExecutableLoad, DspMemoryHoldsTheFilesSections) {
    LinkScanner();
    // Real executables under tests/data/coff are loaded into DSP 1, so the index start word is 1.
    const std::filesystem::path path =
        std::filesystem::path(ZERIK_SOURCE_DIR) / "tests" / "data" / "coff" / GetParam();
    const Bytes file = ReadBytes(path);
    ASSERT_FALSE(file.empty()) << path;
    ASSERT_EQ(Zerik_LoadDspFW(dev_, 1, path.c_str()), 0);
    const FirmwareImage image = ParseFirmware(file);
    std::map<uint16_t, uint16_t> expected = ExpectedMemory(file);
    expected[0x7F84] = 1;
    expected[0x61] = static_cast<uint16_t>(image.entry_point);
    // The start words follow the file's entry point. For an entry of 0x12345, 0x61 would get
    // 0x2345 and 0x60 would get 0x0101.
    expected[0x60] = static_cast<uint16_t>(0x0100 | (image.entry_point >> 16 & 0xFF));
    ExpectMemory(1, expected);
    EXPECT_EQ(scanner_->DspMemory(1).EntryPoint(), image.entry_point);
}

INSTANTIATE_TEST_SUITE_P(PublicExecutables, RealExecutableLoad,
                         ::testing::Values("c55x_5502_starter.out", "c55x_ezdsp5535_led.out"));

TEST_F(LoaderTest, SectionGoesOutInPiecesOf28Words) {
    LinkScanner();
    coff::Executable exe;
    // 0x120 bytes are 144 words: five pieces of 28 and a last piece of 4, plus the three start
    // writes.
    Bytes data(0x120);
    // The i * 7 pattern makes neighbouring bytes differ, so a misplaced piece shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    exe.sections.push_back({".text", 0x10000, coff::kCodeSection, data, 0});
    ASSERT_EQ(Zerik_LoadDspFW(dev_, 0, WriteFirmware(coff::Write(exe)).c_str()), 0);

    const std::vector<DspWrite> writes = DspWrites();
    ASSERT_EQ(writes.size(), 6u + 3u);
    for (std::size_t i = 0; i < 6; ++i) {
        // Code at byte address 0x10000 starts at word 0x8000, and each piece starts 28 words
        // further on.
        EXPECT_EQ(writes[i].address, 0x8000 + 28 * i);
        EXPECT_EQ(writes[i].words.size(), i < 5 ? 28u : 4u);
    }
    EXPECT_EQ(CountOf(Log(), "]: Addr=0x8000 Len=0x120\n"), 1);
}

TEST_F(LoaderTest, OddSectionAtTheEndOfTheFileIsPaddedWithZero) {
    LinkScanner();
    coff::Executable exe;
    exe.sections.push_back({".text", 0x200, coff::kCodeSection, {0xA1, 0xB2, 0xC3}, 0});
    Bytes file = coff::Write(exe);
    // The section's data ends the file, so the padding byte cannot come from file contents.
    ASSERT_EQ(ParseFirmware(file).sections[0].data_offset + 3, file.size());
    ASSERT_EQ(Zerik_LoadDspFW(dev_, 0, WriteFirmware(file).c_str()), 0);

    EXPECT_EQ(scanner_->DspMemory(0).Peek(0x100), 0xA1B2);
    EXPECT_EQ(scanner_->DspMemory(0).Peek(0x101), 0xC300);
    const std::vector<DspWrite> writes = DspWrites();
    ASSERT_EQ(writes.size(), 1u + 3u);
    // The packet carries B2 A1 then 00 C3, the order the device stores them in, and these read
    // back as 0xA1B2 and 0xC300.
    EXPECT_EQ(writes[0].words, (std::vector<uint16_t>{0xA1B2, 0xC300}));
    EXPECT_EQ(CountOf(Log(), "]: Addr=0x100 Len=0x3\n"), 1);
}

TEST_F(LoaderTest, FileWithoutSectionsStillWritesTheStartWords) {
    LinkScanner();
    coff::Executable exe;
    // With entry 0x01ABCD, 0x61 gets 0xABCD and 0x60 gets 0x0100 | 0x01.
    exe.entry_point = 0x01ABCD;
    ASSERT_EQ(Zerik_LoadDspFW(dev_, 1, WriteFirmware(coff::Write(exe)).c_str()), 0);
    const std::vector<DspWrite> writes = DspWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 0x7F84);
    EXPECT_EQ(writes[0].words, std::vector<uint16_t>{1});
    EXPECT_EQ(writes[1].address, 0x61);
    EXPECT_EQ(writes[1].words, std::vector<uint16_t>{0xABCD});
    EXPECT_EQ(writes[2].address, 0x60);
    EXPECT_EQ(writes[2].words, std::vector<uint16_t>{0x0101});
    // No sections means no header lines, but the end line still appears.
    EXPECT_EQ(CountOf(Log(), "sechdr"), 0);
    EXPECT_EQ(CountOf(Log(), "]: Load End\n"), 1);
}

// One damaged file: `what` names it in failure messages, and `apply` damages a valid file in
// place.
struct RefusedFile {
    const char* what;
    void (*apply)(Bytes& file);
};

// Each case breaks the valid two-section file in one way: cut short, an optional header size of 0
// or 32, truncated section headers, data running past the end, or a data offset far outside the
// file.
const RefusedFile kRefusedFiles[] = {
    {"header cut short", [](Bytes& f) { f.resize(20); }},
    {"no optional header", [](Bytes& f) { coff::Put16(f, coff::kOptionalSizeField, 0); }},
    {"optional header of 32 bytes", [](Bytes& f) { coff::Put16(f, coff::kOptionalSizeField, 32); }},
    {"section headers cut short", [](Bytes& f) { f.resize(coff::SectionHeaderOffset(2) - 1); }},
    {"last section's data runs past the end",
     [](Bytes& f) {
         // Writes the field's low byte plus one back as the whole 32-bit size. For a size below
         // 255, the section then claims one byte more than it had.
         const std::size_t at = coff::SectionHeaderOffset(1) + coff::kSectionSizeField;
         coff::Put32(f, at, f[at] + 1u);
     }},
    {"data offset far beyond the file",
     [](Bytes& f) {
         coff::Put32(f, coff::SectionHeaderOffset(0) + coff::kSectionDataField, 0x40000000);
     }},
};

class RefusedFirmware : public LoaderTest, public ::testing::WithParamInterface<RefusedFile> {};

// A refused file must fail before anything is sent or logged: no DSP writes and an empty log.
TEST_P(RefusedFirmware, LoadsNothingAndReturnsMinusOne) {
    LinkScanner();
    coff::Executable exe;
    exe.entry_point = 0x400;
    exe.sections.push_back({".text", 0x400, coff::kCodeSection, coff::Words({1, 2, 3, 4}), 0});
    exe.sections.push_back({".data", 0x800, coff::kDataSection, coff::Words({5, 6}), 0});
    Bytes file = coff::Write(exe);
    GetParam().apply(file);
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 0, WriteFirmware(file).c_str()), -1) << GetParam().what;
    EXPECT_TRUE(DspWrites().empty());
    EXPECT_EQ(Log(), "");
}

INSTANTIATE_TEST_SUITE_P(BrokenFiles, RefusedFirmware, ::testing::ValuesIn(kRefusedFiles));

// A missing file, a directory and a null path all return -1 with nothing sent or logged.
TEST_F(LoaderTest, MissingFileOrFolderReturnsMinusOneAndSendsNothing) {
    LinkScanner();
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 0, (dir() + "/none.out").c_str()), -1);
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 0, dir().c_str()), -1);
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 0, nullptr), -1);
    EXPECT_TRUE(DspWrites().empty());
    EXPECT_EQ(Log(), "");
}

TEST_F(LoaderTest, BadArgumentsReturnMinusOne) {
    LinkScanner();
    const std::string path = WriteFirmware(coff::Write(coff::DefaultFirmware()));
    EXPECT_EQ(Zerik_LoadDspFW(nullptr, 0, path.c_str()), -1);
    // DSP indices outside 0 and 1 are refused, like a null context.
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 2, path.c_str()), -1);
    EXPECT_EQ(Zerik_LoadDspFW(dev_, -1, path.c_str()), -1);
    EXPECT_TRUE(DspWrites().empty());
}

TEST_F(LoaderTest, UnconnectedDeviceStillReportsTheLoad) {
    LinkScanner();
    // With Connected 0, the load still parses the file, logs every line and returns 0, but no
    // packet is sent.
    dev_->Connected.store(0);
    const std::string path = WriteFirmware(coff::Write(coff::DefaultFirmware()));
    EXPECT_EQ(Zerik_LoadDspFW(dev_, 0, path.c_str()), 0);
    EXPECT_TRUE(DspWrites().empty());
    EXPECT_EQ(CountOf(Log(), "sechdr.C2.iFlags="), 4);
    EXPECT_EQ(CountOf(Log(), "]: Load End\n"), 1);
}

TEST_F(LoaderTest, GeneratedFirmwareFileIsTheDefaultImage) {
    const std::filesystem::path built =
        std::filesystem::path(ZERIK_BINARY_DIR) / "share" / "zerik" / "drivers" / "zerik_dsp.out";
    // The firmware file generated in the build matches byte for byte what coff::Write makes of the
    // default image, so bring-up and these tests load the same data.
    EXPECT_EQ(ReadBytes(built), coff::Write(coff::DefaultFirmware()));
}

}  // namespace
}  // namespace zerik
