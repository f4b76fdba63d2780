// Scan set-up against the simulated scanner: what lands in its registers,
// DSP words and DSP tables, and the packets that put it there.
#include "scan_setup.h"

#include <string>
#include <vector>

#include "link_fixture.h"
#include "zerik_dll.h"
#include "zerik_sim/scanner.h"

namespace zerik::test {
namespace {

using sim::FlashChip;

// Tests that drive Zerik_SetScanParams and its smaller calls against an in-process simulated
// scanner, then check the device side: register bytes, DSP memory words, DSP tables, the log
// lines, and often the exact command packets in order. Each test first calls LinkScanner, which
// links the context, waits for the receiver thread's start line and clears the log. Only after
// that are scanner(), Register16 and PacketsSince usable. A test records the packet count before a
// call and compares PacketsSince(count) afterwards, so the link's own traffic is left out.
// Expected values are read back from the simulator's registers, DSP memories, motor engine and
// flash.
class ScanSetup : public LinkFixture {
  protected:
    // Links a context to a simulated scanner of the given type.
    sim::Scanner& LinkScanner(int32_t dev_type = 0, std::vector<std::string> options = {}) {
        std::string error;
        auto device = sim::MakeScanner(options, &error);
        EXPECT_NE(device, nullptr) << error;
        Link(std::move(device));
        // The type is set after Link and before any set-up call. LayerModesLightTheirLeds changes
        // it between cases to pick the line length and timing the set-up writes.
        dev_->DevType.store(dev_type);
        // Let the receiver's start line pass before the test reads the log.
        EXPECT_TRUE(WaitFor(
            [] { return CapturedLog::Instance().Count(Gbk("MsgRcvThread  线程启动\n")) == 1; }));
        // Clearing here lets tests use Texts().front() as the first line of the call under test.
        CapturedLog::Instance().Clear();
        // The cast holds only because the device handed to Link came from MakeScanner.
        return static_cast<sim::Scanner&>(sim_->GetDevice());
    }

    sim::Scanner& scanner() { return static_cast<sim::Scanner&>(sim_->GetDevice()); }

    uint16_t Register16(uint16_t address) {
        // Low byte at the address, high byte at the next. For example, 0xC020 = 0x00 and 0xC021 =
        // 0x24 give 0x2400 = 9216.
        return static_cast<uint16_t>(scanner().Registers().Read(address) |
                                     scanner().Registers().Read(address + 1) << 8);
    }

    // Packets the host wrote from index `from` on.
    std::vector<Bytes> PacketsSince(std::size_t from) {
        const auto all = scanner().Commands().Packets();
        // `from` must not exceed the current packet count. Tests take it from Packets().size()
        // before the call.
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }

    void ExpectCoefficients(int dsp, uint16_t address, int page) {
        SCOPED_TRACE(testing::Message() << "DSP " << dsp << " page " << page);
        // Samples the first, second, middle and last word of a 1728-word coefficient page, the
        // same spacing used at 0x6B00 + i * 1728.
        for (int i : {0, 1, 863, 1727}) {
            EXPECT_EQ(scanner().DspMemory(dsp).Peek(static_cast<uint16_t>(address + i)),
                      FlashChip::FactoryCoefficient(page, i))
                << i;
        }
    }
};

TEST_F(ScanSetup, Layer1At200DpiWithLed1) {
    sim::Scanner& device = LinkScanner(0);
    // Counted after linking, so only the set-up call's packets are compared.
    const std::size_t before = device.Commands().Packets().size();
    // The arguments are layer, dpi, norm_en, gamma_en and the LED mask, as the log line below
    // names them.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 0, 0x01), 0);
    // Register writes carry their 16-bit values low byte first: 0x8A,0x02 is 650, 0xD2,0x03 is 978
    // and 0xC8,0x00 is 200. Each DSP word is sent once for DSP 0 and once for DSP 1. The two 0x14
    // packets load the device's default gamma tables.
    const std::vector<Bytes> expected = {
        {0x02, 0x00, 0x04, 0x06, 0xC0, 0x01, 0x09},              // layer mode
        {0x02, 0x00, 0x05, 0x20, 0xC0, 0x02, 0x00, 0x24},        // line length 9216
        {0x02, 0x00, 0x05, 0x22, 0xC0, 0x02, 0x00, 0x24},        //
        {0x12, 0x00, 0x01, 0x00},                                // motor rate 0
        {0x06, 0x00, 0x06, 0x91, 0x7F, 0x01, 0x00, 0x01, 0x00},  // layer word, DSP 0
        {0x06, 0x00, 0x06, 0x91, 0x7F, 0x01, 0x01, 0x01, 0x00},  // DSP 1
        {0x02, 0x00, 0x04, 0x05, 0xC0, 0x01, 0x01},              // LED mask
        {0x01, 0x00, 0x03, 0x05, 0xC0, 0x01},                    // read back
        {0x02, 0x00, 0x05, 0x13, 0xC0, 0x02, 0x8A, 0x02},        // LED 0x01: 650
        {0x01, 0x00, 0x03, 0x13, 0xC0, 0x02},                    // read back
        {0x02, 0x00, 0x05, 0x00, 0xC0, 0x02, 0xD2, 0x03},        // timing 978
        {0x06, 0x00, 0x06, 0x90, 0x7F, 0x01, 0x00, 0xC8, 0x00},  // dpi word, DSP 0
        {0x06, 0x00, 0x06, 0x90, 0x7F, 0x01, 0x01, 0xC8, 0x00},  // DSP 1
        {0x14, 0x00, 0x09, 0x20, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x03},
        {0x14, 0x00, 0x09, 0x20, 0x06, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0x03},
        {0x06, 0x00, 0x06, 0x8D, 0x7F, 0x01, 0x00, 0x00, 0x00},  // switch off, DSP 0
        {0x06, 0x00, 0x06, 0x8D, 0x7F, 0x01, 0x01, 0x00, 0x00},  // DSP 1
    };
    // Exact equality also fixes the order. The LED mask and the LED length are each read back
    // right after they are written.
    EXPECT_EQ(PacketsSince(before), expected);

    EXPECT_EQ(device.Registers().Read(0xC006), 0x09);
    EXPECT_EQ(Register16(0xC020), 9216);
    EXPECT_EQ(Register16(0xC022), 9216);
    EXPECT_EQ(device.Registers().Read(0xC005), 0x01);
    EXPECT_EQ(Register16(0xC013), 650);
    EXPECT_EQ(Register16(0xC000), 978);
    // Motor rate 0 is what 200 dpi maps to; MotorRatesFollowTheResolution covers the other
    // resolutions.
    EXPECT_EQ(device.Engine().Settings().motor_rate, 0);
    for (int dsp = 0; dsp < 2; ++dsp) {
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7F91), 1);
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7F90), 200);
        // With norm_en 0 the normalisation switch word is written as 0.
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7F8D), 0);
        // The device's default gamma tables: straight ramps.
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x6800 + 77), 77);
        // 0x6800 + 512 is the start of the third 256-entry table.
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x6800 + 512 + 255), 255);
    }
    // front() is this call's entry line because LinkScanner cleared the log.
    EXPECT_EQ(CapturedLog::Instance().Texts().front(),
              "Zerik_SetScanParams:layer=1 dpi=200 norm_en=0 gamma_en=0 led=1\n");
    EXPECT_EQ(CapturedLog::Instance().Count(
                  "Zerik_LoadGammaTable:IsDefault=1 flash_addr=0x620 dsp_addr=0x6800 dsp_id=1\n"),
              1);
}

// One expected device state after a single set-up call. `lengths` lists the 16-bit LED length
// registers to check, as (register, value).
struct LedCase {
    int32_t dev_type, layer, dpi, led;
    uint8_t mode, mask;
    uint16_t line_length, timing;
    std::vector<std::pair<uint16_t, uint16_t>> lengths;  // register, value
};

// All cases run in sequence on one link, so a case checks only the registers it names. Registers
// outside its list may still hold an earlier case's values.
TEST_F(ScanSetup, LayerModesLightTheirLeds) {
    const std::vector<LedCase> cases = {
        {0, 1, 200, 0x03, 0x09, 0x03, 9216, 978, {{0xC013, 325}, {0xC00F, 225}}},
        {0,
         2,
         200,
         0x0F,
         0x0A,
         0x7F,
         2 * 9216,
         976,
         {{0xC013, 162},
          {0xC00F, 112},
          {0xC00B, 87},
          {0xC007, 87},
          {0xC015, 216},
          {0xC011, 150},
          {0xC00D, 116}}},
        {1, 3, 150, 0x07, 0x0C, 0x07, 4989, 732, {{0xC013, 650}, {0xC00F, 450}, {0xC00B, 350}}},
        {1, 3, 150, 0x00, 0x0C, 0x00, 4989, 732, {{0xC013, 650}, {0xC00F, 450}, {0xC00B, 350}}},
        {0, 1, 300, 0x08, 0x09, 0x08, 9216, 978, {{0xC007, 350}}},
        {0, 2, 100, 0x00, 0x0A, 0x00, 2 * 3072, 651, {{0xC015, 216}}},
        {1, 1, 50, 0x04, 0x09, 0x04, 1479, 976, {{0xC00B, 350}}},
        {0, 3, 133, 0x01, 0x0C, 0x07, 3 * 4608, 732, {{0xC00B, 350}}},
    };
    LinkScanner(0);
    for (const LedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.dev_type << " layer " << c.layer << " dpi "
                                        << c.dpi << " led " << c.led);
        // The device type changes between cases without relinking.
        dev_->DevType.store(c.dev_type);
        EXPECT_EQ(Zerik_SetScanParams(dev_, c.layer, c.dpi, 0, 0, c.led), 0);
        EXPECT_EQ(scanner().Registers().Read(0xC006), c.mode);
        EXPECT_EQ(scanner().Registers().Read(0xC005), c.mask);
        EXPECT_EQ(Register16(0xC020), c.line_length);
        EXPECT_EQ(Register16(0xC022), c.line_length);
        EXPECT_EQ(Register16(0xC000), c.timing);
        for (const auto& [reg, value] : c.lengths) EXPECT_EQ(Register16(reg), value) << reg;
        // Only DSP 1 is read here; the first test shows both DSPs get the same words.
        EXPECT_EQ(scanner().DspMemory(1).Peek(0x7F91), c.layer);
        EXPECT_EQ(scanner().DspMemory(1).Peek(0x7F90), c.dpi);
    }
}

TEST_F(ScanSetup, MotorRatesFollowTheResolution) {
    LinkScanner(0);
    // In these pairs, 200 and 300 dpi give rate 0, 150 gives 1, 133 gives 2, and 100 and 50 give
    // 3.
    const std::pair<int32_t, int> rates[] = {{200, 0}, {150, 1}, {133, 2},
                                             {100, 3}, {50, 3},  {300, 0}};
    for (const auto& [dpi, rate] : rates) {
        EXPECT_EQ(Zerik_SetScanParams(dev_, 1, dpi, 0, 0, 1), 0);
        EXPECT_EQ(scanner().Engine().Settings().motor_rate, rate) << dpi;
    }
}

// Flash page numbers expected in each DSP's coefficient areas, in area order.
struct NormCase {
    int32_t layer, led;
    std::vector<int> pages_dsp0, pages_dsp1;
};

// Area i starts at 0x6B00 + i * 1728. Pages are 4096 bytes with the coefficients 0x20 in. For
// layer 3, DSP 0's third page 50 gives flash 50 * 4096 + 0x20 = 0x32020 and DSP address 0x6B00 +
// 3456 = 0x7880, which is the log line checked below.
TEST_F(ScanSetup, NormalisationPagesGoToTheCoefficientAreas) {
    const std::vector<NormCase> cases = {
        {3, 0x07, {48, 49, 50}, {51, 52, 53}},
        {2, 0x06, {36, 37}, {38, 39}},
        {2, 0x08, {44, 45}, {46, 47}},
        {1, 0x05, {10}, {11}},
    };
    LinkScanner(0);
    for (const NormCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "layer " << c.layer << " led " << c.led);
        EXPECT_EQ(Zerik_SetScanParams(dev_, c.layer, 200, 1, 0, c.led), 0);
        for (int dsp = 0; dsp < 2; ++dsp) {
            const auto& pages = dsp == 0 ? c.pages_dsp0 : c.pages_dsp1;
            for (std::size_t i = 0; i < pages.size(); ++i) {
                ExpectCoefficients(dsp, static_cast<uint16_t>(0x6B00 + i * 1728), pages[i]);
                // NormPage must name the same pages the device received.
                EXPECT_EQ(NormPage(c.layer, c.led, dsp, static_cast<int>(i)),
                          static_cast<uint32_t>(pages[i]));
            }
            // With norm_en 1 the switch word is 1 on both DSPs.
            EXPECT_EQ(scanner().DspMemory(dsp).Peek(0x7F8D), 1);
        }
    }
    // Only the layer 3 case loads page 50, so the line appears exactly once.
    EXPECT_EQ(CapturedLog::Instance().Count(
                  "Zerik_LoadNormCoff:flash_addr=0x32020 dsp_addr=0x7880 dsp_id=0\n"),
              1);
}

TEST_F(ScanSetup, MissingCoefficients) {
    sim::Scanner& device = LinkScanner(0);
    // Layer 1 under LED 0x10 alone reads pages 0 and 1: page 0 holds the gamma block.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 1, 0, 0x10), -100);
    EXPECT_EQ(CapturedLog::Instance().Texts().back(), Gbk("!!没有归一化系数 page_idx=0\n"));
    // The call failed before the switch word, so it stays at 0 from the link.
    EXPECT_EQ(device.DspMemory(0).Peek(0x7F8D), 0);

    // DSP 1 without its page (3) is skipped: its switch still goes on.
    const std::vector<uint8_t> erased(32, 0xFF);
    // Overwrites the start of page 3 with 0xFF, and the set-up then treats that page as missing.
    device.Flash().Store(3 * 4096, erased);
    CapturedLog::Instance().Clear();
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 1, 0, 0x01), 0);
    ExpectCoefficients(0, 0x6B00, 2);
    // DSP 1's first area keeps whatever it held before, not page 3's data.
    EXPECT_NE(device.DspMemory(1).Peek(0x6B00), FlashChip::FactoryCoefficient(3, 0));
    EXPECT_EQ(device.DspMemory(1).Peek(0x7F8D), 1);
    // The skip for DSP 1 writes no log line, unlike the failure for DSP 0.
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("!!没有归一化系数 page_idx=3\n")), 0);

    // Missing for DSP 0 in layer 2: -100 after the log line, DSP 1 untouched.
    device.Flash().Store(36 * 4096, erased);
    // Page 36 is DSP 0's first page for layer 2 under LED 0x06, so the call fails before DSP 1 is
    // reached.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 2, 200, 1, 0, 0x06), -100);
    EXPECT_EQ(CapturedLog::Instance().Texts().back(), Gbk("!!没有归一化系数 page_idx=36\n"));
}

TEST_F(ScanSetup, GammaTablesFromFlashDefaultOrBuiltIn) {
    sim::Scanner& device = LinkScanner(0);
    // Stored tables: copied from flash into both DSPs.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 1, 0x01), 0);
    for (int dsp = 0; dsp < 2; ++dsp) {
        for (int layer = 0; layer < 3; ++layer) {
            for (int entry : {0, 1, 100, 255}) {
                EXPECT_EQ(
                    device.DspMemory(dsp).Peek(static_cast<uint16_t>(0x6800 + layer * 256 + entry)),
                    FlashChip::FactoryGamma(dsp, layer, entry));
            }
        }
    }
    EXPECT_EQ(CapturedLog::Instance().Count(
                  "Zerik_LoadGammaTable:IsDefault=0 flash_addr=0x620 dsp_addr=0x6800 dsp_id=1\n"),
              1);

    // Built-in table: one layer under LED 0x08 with normalisation, gamma off.
    const std::size_t before = device.Commands().Packets().size();
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 1, 0, 0x08), 0);
    for (int dsp = 0; dsp < 2; ++dsp) {
        for (int entry = 0; entry < 256; ++entry) {
            ASSERT_EQ(device.DspMemory(dsp).Peek(static_cast<uint16_t>(0x6800 + entry)),
                      kBuiltInGamma[static_cast<std::size_t>(entry)])
                << dsp << " " << entry;
        }
    }
    int copies = 0;
    // 0x11 packets copy from flash and 0x14 packets load defaults. The two counted here are the
    // coefficient loads, one per DSP, so the built-in gamma table arrives by other packets.
    for (const Bytes& p : PacketsSince(before)) copies += p[0] == 0x11 || p[0] == 0x14 ? 1 : 0;
    EXPECT_EQ(copies, 2);  // the coefficients only, no gamma copy
    // The same with gamma on takes the flash path.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 1, 1, 0x08), 0);
    EXPECT_EQ(device.DspMemory(0).Peek(0x6800 + 100), FlashChip::FactoryGamma(0, 0, 100));

    // Gamma on without the "GAMMA" header: the device's defaults.
    const std::vector<uint8_t> erased(32, 0xFF);
    // Erases the flash start, where the "GAMMA" header is looked for.
    device.Flash().Store(0, erased);
    const std::size_t at = device.Commands().Packets().size();
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 1, 0x01), 0);
    int defaults = 0;
    // norm_en is 0 here, so both 0x14 packets are default gamma loads, one per DSP.
    for (const Bytes& p : PacketsSince(at)) defaults += p[0] == 0x14 ? 1 : 0;
    EXPECT_EQ(defaults, 2);
    // The default tables are ramps, so entry 100 holds 100.
    EXPECT_EQ(device.DspMemory(1).Peek(0x6800 + 100), 100);
}

TEST_F(ScanSetup, ExMovesTheDspAddresses) {
    sim::Scanner& device = LinkScanner(0);
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 0, 0x01), 0);
    // By the checks below, the extra arguments are the DPI word address, layer word address,
    // switch word address and coefficient base. 0x17001 is cut to 0x7001.
    EXPECT_EQ(Zerik_SetScanParamsEx(dev_, 2, 150, 1, 0, 0x06, 0x7000, 0x17001, 0x7002, 0x2000), 0);
    for (int dsp = 0; dsp < 2; ++dsp) {
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7000), 150);
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7001), 2);  // only the low 16 bits count
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7002), 1);
        // The defaults keep what the first set-up wrote.
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7F90), 200);
        EXPECT_EQ(device.DspMemory(dsp).Peek(0x7F91), 1);
    }
    ExpectCoefficients(0, 0x2000, 36);
    ExpectCoefficients(0, 0x2000 + 1728, 37);
    // DSP 1's pages for layer 2 under LED 0x06 are 38 and 39, and 38 lands at the new base 0x2000.
    ExpectCoefficients(1, 0x2000, 38);
    EXPECT_EQ(CapturedLog::Instance().Count(
                  "Zerik_SetScanParams:layer=2 dpi=150 norm_en=1 gamma_en=0 led=6\n"),
              1);
    // Zero addresses take the defaults; the off-switch goes to the moved address.
    EXPECT_EQ(Zerik_SetScanParamsEx(dev_, 1, 100, 0, 0, 0x01, 0, 0, 0x7003, 0), 0);
    EXPECT_EQ(device.DspMemory(0).Peek(0x7F90), 100);
    EXPECT_EQ(device.DspMemory(0).Peek(0x7003), 0);
    // 0x7002 still holds the 1 from the earlier Ex call; this call did not write there.
    EXPECT_EQ(device.DspMemory(0).Peek(0x7002), 1);
}

TEST_F(ScanSetup, LightLengthThatReadsBackWrongFails) {
    sim::Scanner& device = LinkScanner(0);
    // The control line makes reads of LED 0x02's length come back changed.
    EXPECT_EQ(sim_->Control("ledfault 0x02"), "ledfault 0x02");
    // Layer 1 reads back each LED length and fails with -100 on a mismatch.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 0, 0x03), -100);
    // The sequence stopped before the timing word.
    EXPECT_EQ(Register16(0xC000), 0);
    int32_t length = -1;
    EXPECT_EQ(Zerik_GetLedLightLen(dev_, 0x02, &length), 0);
    // Under LED 0x03, LED 0x02 gets 225; the fault flips its low bit, so it reads back as 225 ^ 1
    // = 224.
    EXPECT_EQ(length, 225 ^ 1);
    // Layer 2 does not check: the same fault passes.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 2, 200, 0, 0, 0x03), 0);
    // Layer 2 writes no read-back check, so it continues through to the mask write.
    EXPECT_EQ(device.Registers().Read(0xC005), 0x73);
}

TEST_F(ScanSetup, SmallStepsOnTheirOwn) {
    sim::Scanner& device = LinkScanner(0);
    std::size_t before = device.Commands().Packets().size();
    int32_t length = -1;
    // Mask 0x81 writes the same value to the register of each set bit; here those are 0xC013 and
    // 0xC009.
    EXPECT_EQ(Zerik_SetLedLightLen(dev_, 0x81, 0x1234), 0);
    EXPECT_EQ(Register16(0xC013), 0x1234);
    EXPECT_EQ(Register16(0xC009), 0x1234);
    EXPECT_EQ(Zerik_SetLedLightLen(dev_, 0x06, 300), 0);
    const auto packets = PacketsSince(before);
    // Two writes for 0x81 and two for 0x06, with no read-backs.
    ASSERT_EQ(packets.size(), 4u);
    // 300 is 0x012C, sent low byte first. Bit 0x02 maps to 0xC00F and bit 0x04 to 0xC00B.
    EXPECT_EQ(packets[2], (Bytes{0x02, 0x00, 0x05, 0x0F, 0xC0, 0x02, 0x2C, 0x01}));
    EXPECT_EQ(packets[3], (Bytes{0x02, 0x00, 0x05, 0x0B, 0xC0, 0x02, 0x2C, 0x01}));

    before = device.Commands().Packets().size();
    // For a mask with several bits, only the first register is read: one packet for 0xC00F.
    EXPECT_EQ(Zerik_GetLedLightLen(dev_, 0x06, &length), 0);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(PacketsSince(before), (std::vector<Bytes>{{0x01, 0x00, 0x03, 0x0F, 0xC0, 0x02}}));
    before = device.Commands().Packets().size();
    // An empty mask returns 0 without sending anything.
    EXPECT_EQ(Zerik_GetLedLightLen(dev_, 0, &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(PacketsSince(before).empty());

    CapturedLog::Instance().Clear();
    // The DSP address 0x16800 and DSP id 0x101 go out as 0x6800 and 0x01. The packet carries a
    // 4-byte flash address and a length of 0x0300.
    EXPECT_EQ(Zerik_LoadGammaTable(dev_, 0, 0x1234, 0x16800, 0x101), 0);
    // Starting from size() - 1 takes just the last packet.
    EXPECT_EQ(PacketsSince(device.Commands().Packets().size() - 1),
              (std::vector<Bytes>{
                  {0x11, 0x00, 0x09, 0x34, 0x12, 0x00, 0x00, 0x00, 0x68, 0x01, 0x00, 0x03}}));
    EXPECT_EQ(CapturedLog::Instance().Texts(),
              std::vector<std::string>{"Zerik_LoadGammaTable:IsDefault=0 flash_addr=0x1234 "
                                       "dsp_addr=0x6800 dsp_id=1\n"});

    // The motor rate logs before its connected check; the others refuse first.
    dev_->Connected.store(0);
    CapturedLog::Instance().Clear();
    before = device.Commands().Packets().size();
    // -3 is the not-connected result. The motor rate writes its log line before it checks.
    EXPECT_EQ(Zerik_SetMotorRate(dev_, 3), -3);
    EXPECT_EQ(CapturedLog::Instance().Texts(), std::vector<std::string>{"Zerik_SetMotorRate :3\n"});
    EXPECT_EQ(Zerik_SetScanParams(dev_, 1, 200, 0, 0, 1), -3);
    EXPECT_EQ(Zerik_SetScanParamsEx(dev_, 1, 200, 0, 0, 1, 0, 0, 0, 0), -3);
    EXPECT_EQ(Zerik_SetLedLightLen(dev_, 1, 1), -3);
    EXPECT_EQ(Zerik_GetLedLightLen(dev_, 1, &length), -3);
    EXPECT_EQ(Zerik_LoadGammaTable(dev_, 1, 0, 0, 0), -3);
    EXPECT_EQ(LoadNormCoff(dev_, 0, 0, 0), -3);
    // The only line is the motor rate's; every other call refused before logging.
    EXPECT_EQ(CapturedLog::Instance().Texts().size(), 1u);
    EXPECT_TRUE(PacketsSince(before).empty());
    // The unary + turns each captureless lambda into a plain function pointer, so the list has one
    // element type.
    for (auto* call : {+[] { return Zerik_SetScanParams(nullptr, 1, 200, 0, 0, 1); },
                       +[] { return Zerik_SetMotorRate(nullptr, 0); },
                       +[] { return Zerik_SetLedLightLen(nullptr, 1, 1); },
                       +[] { return Zerik_LoadGammaTable(nullptr, 1, 0, 0, 0); }}) {
        // A null context gives -1 from each of these calls.
        EXPECT_EQ(call(), -1);
    }
    dev_->Connected.store(1);
    // Layer counts other than 1 to 3 are refused after the entry line, before any packet.
    EXPECT_EQ(Zerik_SetScanParams(dev_, 4, 200, 0, 0, 1), -1);
    EXPECT_EQ(Zerik_SetScanParams(dev_, 0, 200, 0, 0, 1), -1);
    EXPECT_TRUE(PacketsSince(before).empty());
}

}  // namespace
}  // namespace zerik::test
