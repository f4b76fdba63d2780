// The bridge as a whole, against simulated scanners on an emulated USB bus:
// the library opens them through zerik_usbd as it opens the simulator's
// socket, and sees unplugging as it sees it there.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "emulated_usb.h"
#include "sim_fixture.h"
#include "zerik_dll.h"

namespace zerik::test {
namespace {

// Generous: the emulation is slow, more so in sanitizer builds.
constexpr std::chrono::milliseconds kPatience(30000);

class BridgeTest : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        const std::string why = UsbBus::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        bus_ = std::make_unique<UsbBus>();
    }

    void TearDown() override {
        if (dev_ != nullptr) Zerik_CloseDevice(dev_);
        // libusb lets go of the devices before the testbed goes.
        bridge_.reset();
        bus_.reset();
        SimFixture::TearDown();
    }

    std::vector<std::string> BridgeArgs() const {
        return {"--foreground", "--config",  "/dev/null", "--dir",    dir(),
                "--state",      StatePath(), "--id",      "1209:5a4b"};
    }
    void StartBridge() { bridge_ = std::make_unique<BridgeProcess>(BridgeArgs(), BridgeLogPath()); }
    std::string StatePath() const { return dir() + "/devices"; }
    std::string BridgeLogPath() const { return dir() + "/zerik_usbd.log"; }
    std::string SocketPath(int number) const { return dir() + "/ZERIK-" + std::to_string(number); }

    bool Served(int number) const {
        struct stat st {};
        return lstat(SocketPath(number).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    bool WaitServed(int number) {
        return WaitFor([&] { return Served(number); }, kPatience);
    }
    int ConnectedCount() const { return CountOf(Log(), Gbk("设备已连接 DevType=")); }

    std::unique_ptr<UsbBus> bus_;
    std::unique_ptr<BridgeProcess> bridge_;
    DeviceContext* dev_ = nullptr;
};

TEST_F(BridgeTest, LibraryBringsTheScannerUpThroughTheBridge) {
    EmulatedScanner& scanner = bus_->Add(EmulatedScannerSpec{});
    StartBridge();
    ASSERT_TRUE(WaitServed(0)) << bridge_->Log();
    dev_ = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev_, nullptr);
    ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }, kPatience))
        << Log() << bridge_->Log();
    EXPECT_EQ(CountOf(Log(), Gbk("USB Pipe 测试成功\n")), 1);
    // A command and its reply, both ways through the bridge.
    EXPECT_EQ(Zerik_WriteDspUshort(dev_, 0, 0x0100, 0xBEEF), 0);
    uint16_t word = 0;
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 0, 0x0100, &word), 0);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_GT(scanner.host_writes(), 3);
    EXPECT_NE(bridge_->Log().find("ZERIK-0: 1209:5a4b"), std::string::npos) << bridge_->Log();
}

}  // namespace
}  // namespace zerik::test
