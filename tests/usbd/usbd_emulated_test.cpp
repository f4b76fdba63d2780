// The bridge as a whole, against simulated scanners on an emulated USB bus:
// the library opens them through zerik_usbd as it opens the simulator's
// socket, and sees unplugging as it sees it there.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "emulated_usb.h"
#include "raw_client.h"
#include "sim_fixture.h"
#include "zerik_dll.h"
#include "zerik_sim/page_stream.h"

namespace zerik::test {
namespace {

// Generous: the emulation is slow, more so in sanitizer builds.
constexpr std::chrono::milliseconds kPatience(30000);

// Fixture for the whole bridge. Each test puts its scanners on bus_, runs zerik_usbd as a child
// process over the fixture's dir(), and talks to it through the library, a RawOpen or the
// zerik_usbd command line; the library's log (Log()) and the bridge's log (bridge_->Log()) are
// what the expectations read.
class BridgeTest : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        // Unavailable() is empty only when the umockdev emulation can run in this process;
        // otherwise the test is skipped with that reason, and bus_ stays null, so resetting it in
        // TearDown does nothing.
        const std::string why = UsbBus::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        bus_ = std::make_unique<UsbBus>();
    }

    void TearDown() override {
        // dev_ is null when a test stopped before opening; a test that closes the device itself
        // sets dev_ back to nullptr so it is not closed twice here.
        if (dev_ != nullptr) Zerik_CloseDevice(dev_);
        // libusb lets go of the devices before the testbed goes. The bridge
        // ends cleanly on SIGTERM (and, in sanitizer builds, without findings).
        if (bridge_ != nullptr) {
            // Stop gives a wait status, so the check is for a normal exit with code 0; anything
            // else, a crash or a sanitizer exit, prints the status and the bridge log.
            const int status = bridge_->Stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << bridge_->Log();
        }
        // bridge_ is reset before bus_, so the bridge process is gone before the emulated devices
        // are.
        bridge_.reset();
        bus_.reset();
        SimFixture::TearDown();
    }

    // The same flags usb_emulator_main passes: no configuration file, sockets in dir(), the
    // numbering state in StatePath(), and only the test ids 1209:5a4b served. Devices given other
    // ids are left alone, as WrongEndpointLayoutIsLoggedAndNotServed checks.
    std::vector<std::string> BridgeArgs() const {
        return {"--foreground", "--config",  "/dev/null", "--dir",    dir(),
                "--state",      StatePath(), "--id",      "1209:5a4b"};
    }
    // make_unique builds the new process before the assignment destroys any old one, so tests
    // reset bridge_ before starting a second bridge; two bridges on one folder would meet the
    // folder lock.
    void StartBridge() { bridge_ = std::make_unique<BridgeProcess>(BridgeArgs(), BridgeLogPath()); }
    // The numbering state file; TwoScannersKeepTheirNumbersAcrossRestarts reads its tab-separated
    // lines.
    std::string StatePath() const { return dir() + "/devices"; }
    std::string BridgeLogPath() const { return dir() + "/zerik_usbd.log"; }
    // The socket the bridge serves for a device number, e.g. 1 gives dir() + "/ZERIK-1".
    std::string SocketPath(int number) const { return dir() + "/ZERIK-" + std::to_string(number); }

    // lstat does not follow a link, and only a socket counts, so a leftover regular file at that
    // path reads as not served.
    bool Served(int number) const {
        struct stat st {};
        return lstat(SocketPath(number).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    bool WaitServed(int number) {
        return WaitFor([&] { return Served(number); }, kPatience);
    }
    // Bring-ups finished: the last line of one is the DSP version.
    int BringUpsDone() const { return CountOf(Log(), Gbk("DSP运行正常 Ver=0x")); }

    // Null when the test is skipped in SetUp.
    std::unique_ptr<UsbBus> bus_;
    std::unique_ptr<BridgeProcess> bridge_;
    DeviceContext* dev_ = nullptr;
};

// One scanner at the default port 1-2, opened by the library through the bridge's ZERIK-0 as it
// would open the simulator's socket.
TEST_F(BridgeTest, LibraryBringsTheScannerUpThroughTheBridge) {
    EmulatedScanner& scanner = bus_->Add(EmulatedScannerSetup{});
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    dev_ = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev_, nullptr);
    // BringUpsDone counts over the library's whole log, so 1 means the first bring-up has
    // finished.
    ASSERT_TRUE(WaitFor([&] { return BringUpsDone() == 1; }, kPatience)) << Log() << bridge_->Log();
    // Counted with its newline, so a longer line that starts the same way does not count; once
    // means the loop-back test ran once and passed.
    EXPECT_EQ(CountOf(Log(), Gbk("USB Pipe 测试成功\n")), 1);
    // A command and its reply, both ways through the bridge.
    EXPECT_EQ(Zerik_WriteDspUshort(dev_, 0, 0x0100, 0xBEEF), 0);
    uint16_t word = 0;
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 0, 0x0100, &word), 0);
    EXPECT_EQ(word, 0xBEEF);
    // More than three host writes: the bring-up's commands and the write and read above all
    // reached the model through pipe 0.
    EXPECT_GT(scanner.host_writes(), 3);
    // The bridge logs each served device by socket name and ids.
    EXPECT_NE(bridge_->Log().find("ZERIK-0: 1209:5a4b"), std::string::npos) << bridge_->Log();
}

// The application's side of a scan: every page handed over, its image bytes.
struct Pages {
    // Take may run on another thread than the test's waiting loop, so images is touched only under
    // mutex, in Count as well.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> images;

    // The library asks for a block of *size bytes; the handler's Take later frees it.
    static ZkGlobalHandle Allocate(uint32_t* size, void*) { return ZkGlobalAlloc(ZK_GHND, *size); }
    // Each page comes as a block: a 1064-byte header, with the image size as 4 bytes at offset 20
    // in host byte order, then the image. For the 897-line page of the sheet test, image_size is
    // 1550016 and the bytes copied are 1064 to 1551080. The handler owns the block, so it unlocks
    // and frees it; it returns 0.
    static int Take(PageRecord* record, void* user) {
        constexpr uint32_t kHeaderBytes = 1064;
        auto* pages = static_cast<Pages*>(user);
        const auto* block = static_cast<const uint8_t*>(ZkGlobalLock(record->Memory));
        uint32_t image_size = 0;
        std::memcpy(&image_size, block + 20, 4);
        std::vector<uint8_t> image(block + kHeaderBytes, block + kHeaderBytes + image_size);
        ZkGlobalUnlock(record->Memory);
        ZkGlobalFree(record->Memory);
        std::lock_guard<std::mutex> lock(pages->mutex);
        pages->images.push_back(std::move(image));
        return 0;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return images.size();
    }
};

// Scans one sheet with the library on the scanner it opens (the lowest
// device path) and returns the page handed over.
std::vector<uint8_t> ScanOneSheet(DeviceContext* dev) {
    // pages lives on this stack frame, so the handler is cleared before returning; a later
    // callback would otherwise write to a dead object.
    Pages pages;
    EXPECT_EQ(Zerik_SetScanParams(dev, 1, 200, 0, 0, 0x01), 0);
    EXPECT_EQ(Zerik_SetPageRcvHandler(dev, Pages::Take, &pages, Pages::Allocate, nullptr), 0);
    EXPECT_EQ(Zerik_StartScan(dev), 0);
    // On a timeout the check fails and the function returns an empty vector below.
    EXPECT_TRUE(WaitFor([&] { return pages.Count() == 1; }, kPatience));
    Zerik_SetPageRcvHandler(dev, nullptr, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(pages.mutex);
    // Only the first page is returned; the caller compares it with what it expects.
    return pages.images.empty() ? std::vector<uint8_t>() : pages.images.front();
}

// The same sheet scanned twice, once through the emulated USB and the bridge and once from the
// simulator's own socket; both pages must match each other and the sheet.
TEST_F(BridgeTest, PageThroughTheBridgeIsThePageStraightFromTheSimulator) {
    constexpr std::size_t kLines = 900;
    std::vector<uint8_t> sheet(kLines * 1728);
    for (std::size_t i = 0; i < sheet.size(); ++i) {
        sheet[i] = static_cast<uint8_t>((i / 1728) * 5 + (i % 1728) / 7);  // never a marker
    }
    const std::string sheet_path = dir() + "/sheet.raw";
    std::ofstream(sheet_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sheet.data()),
               static_cast<std::streamsize>(sheet.size()));

    EmulatedScannerSetup setup;
    setup.scanner_options = {"--sheet", sheet_path};
    bus_->Add(setup);
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    dev_ = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev_, nullptr);
    ASSERT_TRUE(WaitFor([&] { return BringUpsDone() == 1; }, kPatience)) << Log();
    const std::vector<uint8_t> bridged = ScanOneSheet(dev_);
    Zerik_CloseDevice(dev_);
    dev_ = nullptr;
    // The bridge goes before StartSim(0, ...), so the library's next open finds the simulator and
    // not the bridge.
    bridge_.reset();

    // The same sheet from the simulator's own socket.
    StartSim(0, {"--sheet", sheet_path});
    dev_ = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev_, nullptr);
    // The log keeps the first bring-up, so the simulator's finished bring-up makes the count 2.
    ASSERT_TRUE(WaitFor([&] { return BringUpsDone() == 2; }, kPatience)) << Log();
    const std::vector<uint8_t> direct = ScanOneSheet(dev_);

    // The page assembly keeps all but the last three lines.
    ASSERT_EQ(direct.size(), (kLines - 3) * 1728);
    EXPECT_TRUE(bridged == direct) << "the bridged page differs (" << bridged.size() << " bytes)";
    // The direct page is the sheet's first 1550016 bytes, byte for byte.
    EXPECT_TRUE(std::equal(direct.begin(), direct.end(), sheet.begin()));
}

// The serial ZK0001 is what lets the replugged scanner be recognized and keep number 0.
TEST_F(BridgeTest, UnplugAndReplugKeepTheNumberAndTheLibraryReconnects) {
    EmulatedScannerSetup setup;
    setup.serial = "ZK0001";
    EmulatedScanner& scanner = bus_->Add(setup);
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    dev_ = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev_, nullptr);
    ASSERT_TRUE(WaitFor([&] { return BringUpsDone() == 1; }, kPatience)) << Log();

    bus_->Unplug(scanner);
    // The socket disappears while the device is gone.
    ASSERT_TRUE(WaitFor([&] { return !Served(0); }, kPatience)) << bridge_->Log();
    ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), Gbk("设备已断开\n")) == 1; }, kPatience))
        << Log();
    uint16_t word = 0;
    // The library's handle stays open, but a command fails while the scanner is away.
    EXPECT_NE(Zerik_ReadDspUshort(dev_, 0, 0x0100, &word), 0);

    bus_->Replug(scanner);
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    ASSERT_TRUE(WaitFor([&] { return BringUpsDone() == 2; }, kPatience)) << Log();
    EXPECT_EQ(CountOf(Log(), Gbk("设备已断开\n")), 1);
    // The same dev_ works again after the replug without a new Zerik_OpenDevice: the library
    // reconnected by itself and brought the scanner up a second time.
    EXPECT_EQ(Zerik_WriteDspUshort(dev_, 1, 0x0200, 0x1234), 0);
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 1, 0x0200, &word), 0);
    EXPECT_EQ(word, 0x1234);
    // No new number was handed out for the replugged scanner.
    EXPECT_FALSE(Served(1));
    const std::string log = bridge_->Log();
    // Seen as the hotplug notice or first as failed transfers, whichever
    // comes first; once either way.
    EXPECT_EQ(
        CountOf(log, "ZERIK-0: scanner removed") + CountOf(log, "ZERIK-0: scanner disconnected"), 1)
        << log;
    // One ready line per plug-in, naming serial and port.
    EXPECT_EQ(CountOf(log, "ZERIK-0: 1209:5a4b serial \"ZK0001\" at 1-2 ready"), 2) << log;
}

TEST_F(BridgeTest, TwoScannersKeepTheirNumbersAcrossRestarts) {
    EmulatedScannerSetup first;
    first.serial = "FIRST";
    EmulatedScannerSetup second;
    second.serial = "SECOND";
    second.port = "1-3";
    second.devnum = 3;
    // The order in which the bridge numbers the two scanners is not fixed here, so the test learns
    // it from the log below.
    EmulatedScanner& a = bus_->Add(first);
    bus_->Add(second);
    StartBridge();
    ASSERT_TRUE(WaitServed(0) && WaitServed(1)) << bridge_->Log();
    const std::string log = bridge_->Log();
    const bool first_is_0 = log.find("ZERIK-0: 1209:5a4b serial \"FIRST\"") != std::string::npos;
    // Numbers are 0 and 1 here, so the second's number is the one FIRST did not get.
    const int number_of_second = first_is_0 ? 1 : 0;
    for (int number : {0, 1}) {
        SCOPED_TRACE(number);
        // Each raw open gets its own nonzero token, 0x100 and 0x101; the loop-back test shows each
        // socket reaches a working scanner.
        RawOpen open(SocketPath(number), 0x100u + static_cast<uint32_t>(number));
        ASSERT_TRUE(open.connected());
        EXPECT_TRUE(open.PipeTest(5000));
    }

    // Without the first scanner, the second keeps its number after a restart,
    // and --list tells both apart.
    bridge_.reset();
    // The first scanner is unplugged while no bridge runs, so the new bridge never sees it; its
    // number must stay unused.
    bus_->Unplug(a);
    StartBridge();
    ASSERT_TRUE(WaitServed(number_of_second)) << bridge_->Log();
    // 1 - number_of_second is FIRST's number, kept for it while absent.
    EXPECT_FALSE(Served(1 - number_of_second));
    const std::string state = ReadFile(StatePath());
    // The state file still lists both scanners, with ids, serial and port as tab-separated fields.
    EXPECT_NE(state.find("\t1209:5a4b\tFIRST\t1-2\n"), std::string::npos) << state;
    EXPECT_NE(state.find("\t1209:5a4b\tSECOND\t1-3\n"), std::string::npos) << state;

    // --list reads the state file and the bus without serving: FIRST shows as absent, SECOND as
    // present, each under its kept number.
    const Outcome list = RunUsbd(
        {"--list", "--config", "/dev/null", "--state", StatePath(), "--id", "1209:5a4b"}, dir());
    EXPECT_EQ(list.status, 0);
    const std::string first_line = "ZERIK-" + std::to_string(1 - number_of_second) +
                                   "  1209:5a4b  serial \"FIRST\"  port 1-2  absent\n";
    const std::string second_line = "ZERIK-" + std::to_string(number_of_second) +
                                    "  1209:5a4b  serial \"SECOND\"  port 1-3  present\n";
    EXPECT_NE(list.out.find(first_line), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(second_line), std::string::npos) << list.out;
}

// --probe with no target lists candidates without writing to any device; with a target it runs the
// loop-back test on that one device.
TEST_F(BridgeTest, ProbeListsScannerShapesWithoutWritingAndTestsTheOneNamed) {
    EmulatedScanner& scanner = bus_->Add(EmulatedScannerSetup{});
    EmulatedScannerSetup wrong;
    wrong.wrong_layout = true;
    wrong.product = 0x0002;
    wrong.port = "1-3";
    wrong.devnum = 3;
    EmulatedScanner& other = bus_->Add(wrong);
    const std::vector<std::string> probe = {"--config", "/dev/null", "--probe"};

    // Only the right-layout device at 1-2 appears in the listing; the device at 1-3 with ids
    // 1209:0002 does not.
    Outcome listed = RunUsbd(probe, dir());
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out,
              "1-2  1209:5a4b  class 0xff; 0x01 OUT bulk, 0x81 IN interrupt, 0x82 IN bulk, 0x83 IN "
              "bulk\n");
    // Listing alone sent nothing to the scanner.
    EXPECT_EQ(scanner.host_writes(), 0);

    struct Case {
        std::string target;
        std::string pipe_test;  // the scanner's answer
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"1-2", "right", 0,
         "1-2  1209:5a4b: answers the pipe loop-back test as the scanner does\n"},
        {"1209:5a4b", "wrong", 1,
         "1-2  1209:5a4b: the pipe loop-back test failed: the answers on pipe 1 were wrong three "
         "times\n"},
        {"1-2", "silent", 1,
         "1-2  1209:5a4b: the pipe loop-back test failed: no answer on pipe 1\n"},
        {"1-3", "right", 1, "1-3  1209:0002: not the scanner's interface: pipe 2 is not IN"},
        {"1-9", "right", 1, "no device 1-9 attached\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.pipe_test);
        // The model is told how to answer the next loop-back test before each probe; the setting
        // carries over to the next case until changed.
        scanner.model().Control("pipetest " + c.pipe_test);
        std::vector<std::string> args = probe;
        args.push_back(c.target);
        const Outcome outcome = RunUsbd(args, dir());
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        // rfind with position 0 checks that the output starts with c.says; the 1-3 case has no
        // newline, so anything may follow its text.
        EXPECT_EQ(outcome.out.rfind(c.says, 0), 0u) << outcome.out;
        if (c.status == 0) {
            // A passing probe also prints an id line in the configuration file's form.
            EXPECT_NE(outcome.out.find("\nid 1209:5a4b\n"), std::string::npos);
        }
    }
    EXPECT_GT(scanner.host_writes(), 0);
    // The wrong-layout device is refused before any write, even when named as the target.
    EXPECT_EQ(other.host_writes(), 0);
}

TEST_F(BridgeTest, WrongEndpointLayoutIsLoggedAndNotServed) {
    EmulatedScannerSetup wrong;
    wrong.wrong_layout = true;
    EmulatedScanner& scanner = bus_->Add(wrong);
    // Its ids are not in --id 1209:5a4b, so the bridge must neither log nor touch it.
    EmulatedScannerSetup other_ids;  // a device that is not configured: never touched
    other_ids.product = 0x0001;
    other_ids.port = "1-3";
    other_ids.devnum = 3;
    EmulatedScanner& stranger = bus_->Add(other_ids);
    StartBridge();
    const std::string expected =
        "zerik_usbd: error: 1209:5a4b at 1-2 not served: pipe 2 is not IN (class 0xff; 0x01 OUT "
        "bulk, 0x81 IN interrupt, 0x02 OUT bulk, 0x83 IN bulk)\n";
    // The bridge logs the refusal with the whole interface description, the third endpoint 0x02
    // OUT being the fault.
    ASSERT_TRUE(
        WaitFor([&] { return bridge_->Log().find(expected) != std::string::npos; }, kPatience))
        << bridge_->Log();
    EXPECT_FALSE(Served(0));
    EXPECT_EQ(scanner.host_writes(), 0);
    EXPECT_EQ(stranger.host_writes(), 0);
    EXPECT_EQ(bridge_->Log().find("1209:0001"), std::string::npos);
}

// Two raw opens on one scanner; the sleeper never reads pipe 2, so its socket fills and the bridge
// must hold back the device's IN transfers instead of dropping them.
TEST_F(BridgeTest, ClientThatStopsReadingLosesNothingAndHoldsThePipe) {
    EmulatedScanner& scanner = bus_->Add(EmulatedScannerSetup{});
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    // Tokens 0x11 and 0x22 keep the two opens apart.
    RawOpen reader(SocketPath(0), 0x11);
    RawOpen sleeper(SocketPath(0), 0x22);
    ASSERT_TRUE(reader.connected() && sleeper.connected());
    // The loop-back answer on pipe 1 goes to both opens; the sleeper's copy is simply never read.
    ASSERT_TRUE(reader.PipeTest(5000));

    sim::PagePlan plan;
    // 3 MiB of page data, sent by the model as a series of transfers on pipe 2.
    plan.data_bytes = 3 * 1024 * 1024;  // far more than a socket holds
    plan.events = false;
    const std::vector<std::vector<uint8_t>> expected = sim::PageTransfers(plan);
    // "page sent 1" is the model's answer once it has queued the page.
    ASSERT_EQ(
        scanner.model().Control("page bytes=" + std::to_string(plan.data_bytes) + " events=0"),
        "page sent 1");

    // The sleeper reads nothing: the reader gets what the sleeper's socket
    // takes and no more, and the rest waits in the device.
    std::vector<std::vector<uint8_t>> read_early;
    while (auto record = reader.Read(2, 1000)) read_early.push_back(std::move(*record));
    // Fewer transfers than expected reached the reader, because the bridge stopped reading pipe 2
    // while the sleeper's socket was full.
    EXPECT_LT(read_early.size(), expected.size());
    // The held data is still in the device.
    EXPECT_GT(scanner.waiting_bytes(2), 0u);

    // Once the sleeper reads, both get every transfer, in order.
    std::vector<std::vector<uint8_t>> slept;
    // Each record the sleeper takes makes room, so the bridge can resume; the reader is drained
    // without waiting after each one.
    while (auto record = sleeper.Read(2, 2000)) {
        slept.push_back(std::move(*record));
        // Stopping at the expected count avoids one last 2-second wait.
        if (slept.size() == expected.size()) break;
        while (auto more = reader.Read(2, 0)) read_early.push_back(std::move(*more));
    }
    while (auto record = reader.Read(2, 500)) read_early.push_back(std::move(*record));
    EXPECT_EQ(slept.size(), expected.size());
    EXPECT_TRUE(slept == expected);
    // The reader got every transfer once and in order, those read before the hold and those read
    // after it.
    EXPECT_TRUE(read_early == expected);
    // Nothing is left in the device.
    EXPECT_EQ(scanner.waiting_bytes(2), 0u);
}

// The folder lock refuses a second bridge on dir() while the first one runs.
TEST_F(BridgeTest, SecondInstanceOnTheSameFolderIsRefused) {
    bus_->Add(EmulatedScannerSetup{});
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    BridgeProcess second(BridgeArgs(), dir() + "/second.log");
    // Exit status 1, with the lock's message in its log.
    const int status = second.Wait(kPatience);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(second.Log().find("another zerik_usbd already serves " + dir()), std::string::npos)
        << second.Log();
    RawOpen open(SocketPath(0), 7);
    // The refused instance did not disturb the first bridge's socket.
    EXPECT_TRUE(open.PipeTest(5000));  // the first still serves
}

}  // namespace
}  // namespace zerik::test
