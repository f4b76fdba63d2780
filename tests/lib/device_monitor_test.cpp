// The device monitor against the simulated scanner: bring-up with running and
// stopped DSPs, loss and return of the link, keep-alives, and the monitor's
// own commands.
#include "device_monitor.h"

#include <algorithm>
#include <chrono>

#include "coff_writer.h"
#include "link_fixture.h"
#include "texts.h"
#include "zerik_sim/scanner.h"

namespace zerik::test {
namespace {

// The system directory in the build tree, where the generated firmware sits as
// drivers/zerik_dsp.out. SetUp points ZERIK_SYSTEM_DIR here so a bring-up that must load DSPs
// finds a file. A test that wants no file overrides the variable before Start.
const std::string kSystemDir = ZERIK_BINARY_DIR "/share/zerik";
// Command byte of keep-alive packets: the first byte of every keep-alive these tests compare, as
// in {0x0A, 0x00, 0x02, 0x34, 0x12}.
constexpr uint8_t kKeepAlive = 0x0A;

// The interval word of the last keep-alive the scanner took; -1 before any.
int LastKeepAlive(const sim::Scanner& scanner) {
    const std::vector<uint8_t> payload = scanner.Commands().LastPayload(kKeepAlive);
    // The payload holds the interval low byte first, so 200 arrives as {0xC8, 0x00} and reads back
    // as 200. A payload under two bytes, as before any keep-alive, gives -1.
    return payload.size() < 2 ? -1 : payload[0] | payload[1] << 8;
}

std::string ConnectedLine(const char* type) {
    // The formats go through Gbk because the captured log holds the library's lines in that
    // encoding. The result must equal a logged line byte for byte, trailing newline included.
    return Format(Gbk("设备已连接 DevType=%s\n").c_str(), type);
}
std::string RunningLine(unsigned version) {
    return Format(Gbk("DSP运行正常 Ver=0x%X\n").c_str(), version);
}

class Monitor : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        // Clearing the log here means every Find and Count below sees only the lines of this
        // test's own bring-up.
        CapturedLog::Instance().Clear();
        // Overwrites any earlier value. It must be set before Open, because the bring-up looks for
        // the firmware under this directory.
        setenv("ZERIK_SYSTEM_DIR", kSystemDir.c_str(), 1);
    }
    void TearDown() override {
        // Closes a context the test left open before the simulator goes down. Tests that close it
        // themselves null dev_ so it is not closed twice.
        if (dev_ != nullptr) Zerik_CloseDevice(dev_);
        dev_ = nullptr;
        SimFixture::TearDown();
    }

    sim::Scanner& Start(const std::vector<std::string>& options = {}) {
        sim_ = &StartSim(0, options);
        // The cast holds only because the device StartSim starts here is a sim::Scanner.
        return static_cast<sim::Scanner&>(sim_->GetDevice());
    }
    void Open() {
        // Passing CapturedLog::Sink as the log callback sends every library line into CapturedLog.
        // An ASSERT here returns only from Open, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        dev_ = Zerik_OpenDevice(CapturedLog::Sink);
        ASSERT_NE(dev_, nullptr);
    }
    static std::vector<std::string> Lines() { return CapturedLog::Instance().Texts(); }
    // Index of the first line equal to `text` from `from` on; -1 when none.
    static long Find(const std::vector<std::string>& lines, const std::string& text,
                     long from = 0) {
        // `from` must lie between 0 and lines.size().
        const auto it = std::find(lines.begin() + from, lines.end(), text);
        return it == lines.end() ? -1 : it - lines.begin();
    }
    // rfind(head, 0) == 0 is a prefix test, so one head shared by the success and failure lines of
    // both DSPs counts all of them.
    static int CountStartingWith(const std::vector<std::string>& lines, const std::string& head) {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(head, 0) == 0; }));
    }

    // Set by Start and used for unplug and plug. Device-side controls such as "dsp stop" go to the
    // scanner instead.
    sim::Simulator* sim_ = nullptr;
    DeviceContext* dev_ = nullptr;
};

TEST_F(Monitor, RunningDspsAreNeitherResetNorLoaded) {
    sim::Scanner& scanner = Start();
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<std::string> lines = Lines();
    // The expected order of lines is: pipe test, type query, connected line, flash ID, running
    // line.
    const long connected = Find(lines, ConnectedLine("ZERIK2"));
    const long flash = Find(lines, "FlashID=0xBFD7\n");
    const long running = Find(lines, RunningLine(sim::Scanner::kDefaultFirmwareVersion));
    ASSERT_GE(connected, 0);
    EXPECT_GT(flash, connected);
    EXPECT_GT(running, flash);
    // No line starts with the load prefix at all: DSPs found running are left as they are.
    EXPECT_EQ(CountStartingWith(lines, Gbk("加载DSP")), 0);
    const long pipe_test = Find(lines, Gbk("USB Pipe 测试成功\n"));
    const long type_query = Find(lines, "Zerik_GetDevType\n");
    EXPECT_GE(pipe_test, 0);
    EXPECT_GT(type_query, pipe_test);
    EXPECT_GT(connected, type_query);
    // Neither DSP memory saw a start, so nothing was loaded or started.
    EXPECT_EQ(scanner.DspMemory(0).Starts() + scanner.DspMemory(1).Starts(), 0);
    // A reset leaves 0xC019 at 0x03, as BothAreResetLoadedAndStarted reads after one, so 0 here
    // shows that no reset ran.
    EXPECT_EQ(scanner.Registers().Read(0xC019), 0) << "no reset";
    // DevType 1 goes with the ZERIK2 name, while type 0 goes with TALLON.
    EXPECT_EQ(dev_->DevType.load(), 1);
    EXPECT_EQ(dev_->Ready.load(), 1);
    // The bring-up's keep-alive is written before the open returns, but the
    // scanner's reader takes it from its socket in its own time.
    EXPECT_TRUE(WaitFor([&] { return scanner.Commands().Count(kKeepAlive) >= 1; }));
    // The bring-up's keep-alive asks for an interval of 200.
    EXPECT_EQ(LastKeepAlive(scanner), 200);
}

// One stopped-DSP setup. name becomes the test's suffix, and option is the value passed after
// --dsp.
struct StoppedCase {
    const char* name;
    const char* option;
};

class StoppedDsps : public Monitor, public ::testing::WithParamInterface<StoppedCase> {};

// Both DSPs are reset and loaded, also when only DSP 1 stood still, and
// their memories then hold the firmware's sections.
TEST_P(StoppedDsps, BothAreResetLoadedAndStarted) {
    // "stopped" leaves both DSPs still and "stopped1" leaves DSP 1 alone still, as the case names
    // Both and Dsp1Only say.
    sim::Scanner& scanner = Start({"--dsp", GetParam().option});
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<std::string> lines = Lines();
    const long connected = Find(lines, ConnectedLine("ZERIK2"));
    const long dsp0 = Find(lines, Gbk("加载DSP0成功\n"));
    const long dsp1 = Find(lines, Gbk("加载DSP1成功\n"));
    // Here the running line carries coff::kDefaultFirmwareVersion, the loaded firmware's version,
    // not the scanner's own default.
    const long running = Find(lines, RunningLine(coff::kDefaultFirmwareVersion));
    ASSERT_GE(connected, 0);
    EXPECT_GT(dsp0, connected);
    EXPECT_GT(dsp1, dsp0);
    EXPECT_GT(running, dsp1);

    const coff::Executable firmware = coff::DefaultFirmware();
    for (int dsp = 0; dsp < 2; ++dsp) {
        SCOPED_TRACE(dsp);
        EXPECT_TRUE(scanner.DspMemory(dsp).Running());
        EXPECT_EQ(scanner.DspMemory(dsp).Starts(), 1);
        EXPECT_EQ(scanner.DspMemory(dsp).EntryPoint(), firmware.entry_point);
        // The loader writes the DSP's own index to word 0x7F84 as one of its start words.
        EXPECT_EQ(scanner.DspMemory(dsp).Peek(0x7F84), dsp);
        for (const coff::Section& section : firmware.sections) {
            // Only sections with flag bit 0x20 or 0x40 are compared. The loader test shows a 0x80
            // section being logged but not loaded.
            if ((section.flags & 0x60) == 0) continue;
            SCOPED_TRACE(section.name);
            // Read back through the library: words high byte first in the file.
            const uint16_t base = static_cast<uint16_t>(section.address >> 1);
            for (std::size_t i = 0; i < section.data.size(); i += 2) {
                // The file keeps words high byte first and pads an odd last byte with 0. Bytes A1
                // B2 C3 give 0xA1B2, then 0xC300.
                const uint16_t expected = static_cast<uint16_t>(
                    section.data[i] << 8 | (i + 1 < section.data.size() ? section.data[i + 1] : 0));
                uint16_t word = 0;
                // base + i / 2 is cast to 16 bits, so it wraps as the command's address field
                // does.
                ASSERT_EQ(
                    Zerik_ReadDspUshort(dev_, dsp, static_cast<uint16_t>(base + i / 2), &word),
                    kOk);
                ASSERT_EQ(word, expected) << "word " << i / 2;
            }
        }
    }
    // The reset sequence's last writes stay in the registers.
    EXPECT_EQ(scanner.Registers().Read(0xC019), 0x03);
    EXPECT_EQ(scanner.Registers().Read(0xC02C), 0x02);
}

// The generator turns each case's name into the test's suffix, giving .../Both and .../Dsp1Only.
INSTANTIATE_TEST_SUITE_P(Monitor, StoppedDsps,
                         ::testing::Values(StoppedCase{"Both", "stopped"},
                                           StoppedCase{"Dsp1Only", "stopped1"}),
                         [](const ::testing::TestParamInfo<StoppedCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Monitor, DeviceTypeZeroIsTallon) {
    Start({"--dev-type", "0"});
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_GE(Find(Lines(), ConnectedLine("TALLON")), 0);
    EXPECT_EQ(dev_->DevType.load(), 0);
}

TEST_F(Monitor, TypeQueryTimeOutKeepsTheTypeAndGoesOn) {
    sim::Scanner& scanner = Start({"--dev-type", "7"});
    scanner.Control("drop 1");  // the type query is the first command after the pipe test
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<std::string> lines = Lines();
    const long timeout = Find(lines, Gbk("WaitForSingleObject超时\n"));
    ASSERT_GE(timeout, 0);
    // The scanner would answer 7, but with the reply dropped the context keeps DevType 0. It logs
    // the TALLON line right after the timeout line.
    EXPECT_EQ(Find(lines, ConnectedLine("TALLON")), timeout + 1);
    EXPECT_EQ(dev_->DevType.load(), 0);
}

TEST_F(Monitor, MissingFirmwareFailsBothLoadsButTheLinkStays) {
    setenv("ZERIK_SYSTEM_DIR", dir().c_str(), 1);  // no drivers/zerik_dsp.out here
    sim::Scanner& scanner = Start({"--dsp", "stopped"});
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::vector<std::string> lines = Lines();
    // Both loads are tried, DSP 0 before DSP 1, and both fail. Connected still stays 1, and a
    // register read still succeeds.
    const long failed0 = Find(lines, Gbk("加载DSP0失败\n"));
    EXPECT_GE(failed0, 0);
    EXPECT_GT(Find(lines, Gbk("加载DSP1失败\n")), failed0);
    EXPECT_FALSE(scanner.DspMemory(0).Running());
    EXPECT_EQ(dev_->Connected.load(), 1);
    uint8_t leds = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC005, 1, &leds), kOk);
}

TEST(FirmwarePath, IsBelowTheSystemDirectoryAndNeverTooLong) {
    setenv("ZERIK_SYSTEM_DIR", "/opt/zerik", 1);
    EXPECT_EQ(FirmwarePath(), "/opt/zerik/drivers/zerik_dsp.out");
    // 22 is the length of "/drivers/zerik_dsp.out" (9 + 13), so longest has 237 characters. "/"
    // plus 236 of them makes a 259-character path, which is returned; "/" plus all 237 makes 260,
    // which gives an empty string.
    const std::string longest(260 - 1 - 22, 'd');
    setenv("ZERIK_SYSTEM_DIR", ("/" + longest.substr(1)).c_str(), 1);
    EXPECT_EQ(FirmwarePath().size(), 259u);
    setenv("ZERIK_SYSTEM_DIR", ("/" + longest).c_str(), 1);
    EXPECT_EQ(FirmwarePath(), "");
}

TEST_F(Monitor, UnplugAndPlugBringTheDeviceUpAgainWithoutANewOpen) {
    sim::Scanner& scanner = Start();
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_->Control("unplug");
    // Waits up to 3 s for the monitor to notice the unplug and clear Connected.
    ASSERT_TRUE(
        WaitFor([&] { return dev_->Connected.load() == 0; }, std::chrono::milliseconds(3000)));
    uint16_t word = 0;
    uint8_t byte = 0;
    // While unplugged, every command tried returns kNotConnected.
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 0, 0x7F80, &word), kNotConnected);
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC005, 1, &byte), kNotConnected);
    EXPECT_EQ(Zerik_SendKeepAlive(dev_, 200), kNotConnected);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a few failed attempts
    EXPECT_GE(CapturedLog::Instance().Count(Gbk("打开设备失败\n")), 1);

    // Power went with the cable: DSP 0 comes back without firmware.
    scanner.Control("dsp stop 0");
    // With DSP 0 stopped, the reconnect has to load firmware, which is what produces the running
    // line waited for below.
    sim_->Control("plug");
    ASSERT_TRUE(WaitFor(
        [] {
            // Waits for exactly one running line with the loaded firmware's version. The reconnect
            // and both loads must finish within 8 s.
            return CapturedLog::Instance().Count(RunningLine(coff::kDefaultFirmwareVersion)) == 1;
        },
        std::chrono::milliseconds(8000)));
    const std::vector<std::string> lines = Lines();
    // Expect one disconnect, two connected lines (the open and the reconnect) and one load per
    // DSP. DSP 1 is reloaded too, though it kept running, as in the Dsp1Only case.
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("设备已断开\n")), 1);
    EXPECT_EQ(CapturedLog::Instance().Count(ConnectedLine("ZERIK2")), 2);
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("加载DSP0成功\n")), 1);
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("加载DSP1成功\n")), 1);
    EXPECT_TRUE(scanner.DspMemory(0).Running());
    // Word 0x7F80 of DSP 0 now reads back the loaded firmware's version over the reconnected link.
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 0, 0x7F80, &word), kOk);
    EXPECT_EQ(word, coff::kDefaultFirmwareVersion);
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC005, 1, &byte), kOk);
}

TEST_F(Monitor, KeepsTheLinkAliveAndClosingSendsZeroTwice) {
    sim::Scanner& scanner = Start();
    ASSERT_NO_FATAL_FAILURE(Open());
    // One per pass of 500 ms, later while other exchanges hold "MsgMutex".
    const int before = scanner.Commands().Count(kKeepAlive);
    // Waits for three keep-alives beyond those already taken, the last still asking for 200.
    EXPECT_TRUE(WaitFor([&] { return scanner.Commands().Count(kKeepAlive) - before >= 3; }));
    EXPECT_EQ(LastKeepAlive(scanner), 200);
    Zerik_CloseDevice(dev_);
    dev_ = nullptr;
    // The close has written both packets, but the scanner's reader takes them
    // from its socket in its own time.
    const auto zeros = [&] {
        int count = 0;
        for (const std::vector<uint8_t>& packet : scanner.Commands().Packets()) {
            // A keep-alive with interval 0. The last two bytes are the interval low byte first, as
            // the 0x7FFF1234 case below shows.
            if (packet == std::vector<uint8_t>{0x0A, 0x00, 0x02, 0x00, 0x00}) ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return zeros() >= 2; }));
    // First waiting for at least two, then checking for exactly two, catches a stray third packet.
    EXPECT_EQ(zeros(), 2) << "from the close and from the ending monitor";
    // The monitor thread's exit line appears exactly once.
    EXPECT_EQ(CountOf(Log(), Gbk("DevMonThread 线程退出\n")), 1);
}

// The monitor's commands on a linked context without a monitor.
class MonitorCommands : public LinkFixture {};

TEST_F(MonitorCommands, KeepAliveSendsTheLowSixteenBitsWithoutWaiting) {
    ScriptedDevice& device = LinkScripted();
    const auto start = std::chrono::steady_clock::now();
    // Only the low 16 bits go out: 0x1234 as {0x34, 0x12}. The call returns in under 500 ms
    // because it waits for no reply.
    EXPECT_EQ(Zerik_SendKeepAlive(dev_, 0x7FFF1234), kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(WaitFor([&] { return device.Packets().size() == 1; }));
    EXPECT_EQ(device.Packets()[0], (Bytes{0x0A, 0x00, 0x02, 0x34, 0x12}));
}

TEST_F(MonitorCommands, KeepAliveChecks) {
    LinkScripted();
    EXPECT_EQ(Zerik_SendKeepAlive(nullptr, 200), kBadArgument);
    // The checks run in this order: null context, then Connected 0, then a failing write, then a
    // dropped driver. The last two both give kDeviceFailure.
    dev_->Connected.store(0);
    EXPECT_EQ(Zerik_SendKeepAlive(dev_, 200), kNotConnected);
    dev_->Connected.store(1);
    sim_->Unplug();  // the write fails
    // Retried until the unplug has taken effect and the write fails.
    EXPECT_TRUE(WaitFor([this] { return Zerik_SendKeepAlive(dev_, 200) == kDeviceFailure; }));
    dev_->DropDriver();
    EXPECT_EQ(Zerik_SendKeepAlive(dev_, 200), kDeviceFailure);
}

TEST_F(MonitorCommands, ResetDspWritesTheFourRegistersWithTheirPauses) {
    auto scanner = std::make_unique<sim::Scanner>();
    sim::Scanner* raw = scanner.get();
    Link(std::move(scanner));
    EXPECT_EQ(Zerik_ResetDsp(nullptr), kBadArgument);
    dev_->Connected.store(0);
    EXPECT_EQ(Zerik_ResetDsp(dev_), kNotConnected);
    dev_->Connected.store(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Zerik_ResetDsp(dev_), kOk);
    // The pauses between the four writes add up to at least 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    // Each packet names register 0xC019 or 0xC02C low byte first and ends with the value: 0x00,
    // 0x01, 0x03, then 0x02. The last two values are what a reset leaves in the registers.
    const std::vector<Bytes> expected = {
        {0x02, 0x00, 0x04, 0x19, 0xC0, 0x01, 0x00},
        {0x02, 0x00, 0x04, 0x2C, 0xC0, 0x01, 0x01},
        {0x02, 0x00, 0x04, 0x19, 0xC0, 0x01, 0x03},
        {0x02, 0x00, 0x04, 0x2C, 0xC0, 0x01, 0x02},
    };
    EXPECT_EQ(raw->Commands().Packets(), expected);
    // The reset leaves both DSPs stopped and loads nothing.
    EXPECT_FALSE(raw->DspMemory(0).Running());
    EXPECT_FALSE(raw->DspMemory(1).Running());
}

TEST_F(MonitorCommands, DevTypeQuery) {
    ScriptedDevice& device = LinkScripted();
    int32_t type = -1;
    EXPECT_EQ(Zerik_GetDevType(nullptr, &type), kBadArgument);
    dev_->Connected.store(0);
    EXPECT_EQ(Zerik_GetDevType(dev_, &type), kNotConnected);
    dev_->Connected.store(1);

    // One scripted reply; the type comes out as its last byte, 0xC8.
    device.Answer({Msg({0x13, 0x00, 0x02, 0x05, 0xC8})});
    EXPECT_EQ(Zerik_GetDevType(dev_, &type), kOk);
    EXPECT_EQ(type, 0xC8);
    EXPECT_EQ(device.Packets().back(), (Bytes{0x13, 0x00, 0x00}));

    type = -1;
    EXPECT_EQ(Zerik_GetDevType(dev_, &type), kNoReply);  // nothing left to answer with
    // A failed query leaves the output untouched. The call's trace line is logged on every call
    // (two so far), and the timeout line once.
    EXPECT_EQ(type, -1);
    EXPECT_EQ(CapturedLog::Instance().Count("Zerik_GetDevType\n"), 2);
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("WaitForSingleObject超时\n")), 1);

    dev_->DropDriver();
    EXPECT_EQ(Zerik_GetDevType(dev_, &type), kDeviceFailure);
}

}  // namespace
}  // namespace zerik::test
