/*
 * Tests the transport layer: OpenDriverPipes finding and linking a simulated scanner, and the
 * PipeRead and PipeWrite primitives on that link. Each test gets a new DeviceContext that logs
 * through the library log into the fixture's file. The tests then check the link, the pipe-test
 * commands the scanner counted, and the log lines. Pipe-test answers are varied through the
 * simulator's control lines to cover success, retries and silence. The last test covers the order
 * of the folders searched for device sockets.
 */
#include "transport.h"

#include "driver/driver.h"
#include "sim_fixture.h"
#include "texts.h"
#include "zerik_sim/scanner.h"

namespace zerik {
namespace {

using test::CountOf;
using test::Gbk;

// First byte of the pipe-test command, as counted in the scanner's command log.
constexpr uint8_t kPipeTest = 0x00;

class TransportTest : public test::SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        dev_ = std::make_unique<DeviceContext>();
        dev_->Log = LibraryLog;
    }
    void TearDown() override {
        dev_.reset();
        SimFixture::TearDown();
    }
    sim::Scanner& ScannerOf(sim::Simulator& sim) {
        return dynamic_cast<sim::Scanner&>(sim.GetDevice());
    }
    std::unique_ptr<DeviceContext> dev_;
};

TEST_F(TransportTest, NoScannerFailsWithOneOpenFailedLine) {
    EXPECT_FALSE(OpenDriverPipes(dev_.get()));
    EXPECT_EQ(dev_->Driver(), nullptr);
    EXPECT_EQ(CountOf(Log(), Gbk("打开设备失败\n")), 1);
}

TEST_F(TransportTest, FirstPathThatOpensIsUsed) {
    auto& on5 = StartSim(5);
    auto& on7 = StartSim(7);
    ASSERT_TRUE(OpenDriverPipes(dev_.get()));
    EXPECT_NE(dev_->Driver(), nullptr);
    // Paths are tried from the lowest number, so 5 links and 7 never sees a connection.
    EXPECT_TRUE(test::WaitFor([&] { return on5.LinkCount() == 1; }));
    EXPECT_EQ(on7.LinkCount(), 0);
    EXPECT_EQ(ScannerOf(on5).Commands().Count(kPipeTest), 1);
    EXPECT_EQ(CountOf(Log(), Gbk("USB Pipe 测试成功\n")), 1);
    EXPECT_EQ(CountOf(Log(), Gbk("打开设备失败")), 0);
}

// An already-connected context returns true without opening anything or logging.
TEST_F(TransportTest, AlreadyConnectedReturnsAtOnce) {
    dev_->Connected.store(1);
    EXPECT_TRUE(OpenDriverPipes(dev_.get()));
    EXPECT_EQ(dev_->Driver(), nullptr);
    EXPECT_EQ(Log(), "");
}

struct PipeTestCase {
    const char* answer;
    bool linked;
    int tries;
    const char* line;  // UTF-8; written once
};

void PrintTo(const PipeTestCase& c, std::ostream* os) {
    *os << c.answer;
}

class PipeTestAnswers : public TransportTest, public ::testing::WithParamInterface<PipeTestCase> {};

// A wrong or short answer is retried up to three tries in all; a silent one ends after the first
// try.
TEST_P(PipeTestAnswers, DecideTheConnectionAttempt) {
    const PipeTestCase& c = GetParam();
    auto& sim = StartSim(0);
    ASSERT_EQ(sim.Control(std::string("pipetest ") + c.answer),
              std::string("pipetest ") + c.answer);
    EXPECT_EQ(OpenDriverPipes(dev_.get()), c.linked);
    EXPECT_EQ(ScannerOf(sim).Commands().Count(kPipeTest), c.tries);
    EXPECT_EQ(CountOf(Log(), Gbk(c.line)), 1) << Log();
    EXPECT_EQ(CountOf(Log(), "]: "), 1) << "one line per attempt";
}

INSTANTIATE_TEST_SUITE_P(Answers, PipeTestAnswers,
                         ::testing::Values(PipeTestCase{"right", true, 1, "USB Pipe 测试成功\n"},
                                           PipeTestCase{"wrong", false, 3, "MsgPipe 测试失败2\n"},
                                           PipeTestCase{"short", false, 3, "MsgPipe 测试失败2\n"},
                                           PipeTestCase{"silent", false, 1, "MsgPipe 测试失败1\n"}),
                         [](const auto& param_info) {
                             // The answer word names each instance.
                             return std::string(param_info.param.answer);
                         });

TEST_F(TransportTest, ReadOnAClosedLinkFailsAtOnce) {
    auto& sim = StartSim(0);
    ASSERT_TRUE(OpenDriverPipes(dev_.get()));
    auto device = dev_->Driver();
    sim.Unplug();
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    const auto start = std::chrono::steady_clock::now();
    // Unplugging closes the link, so the read returns well before its 20000 ms timeout.
    EXPECT_FALSE(PipeRead(device.get(), kMessagePipe, buffer, &length, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(TransportTest, ReadTimesOutWhenNothingComes) {
    StartSim(0);
    ASSERT_TRUE(OpenDriverPipes(dev_.get()));
    auto device = dev_->Driver();
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    // Pipe 2 receives nothing here, so only the 50 ms timeout ends the read.
    EXPECT_FALSE(PipeRead(device.get(), 2, buffer, &length, 50));
    EXPECT_EQ(length, sizeof buffer) << "length is untouched on failure";
}

TEST_F(TransportTest, WriteOfNothingIsAFailure) {
    StartSim(0);
    ASSERT_TRUE(OpenDriverPipes(dev_.get()));
    auto device = dev_->Driver();
    const uint8_t packet[3] = {0, 0, 0};
    EXPECT_FALSE(PipeWrite(device.get(), kCommandPipe, packet, 0, kPipeTimeoutMs));
    EXPECT_TRUE(PipeWrite(device.get(), kCommandPipe, packet, 3, kPipeTimeoutMs));
    // Pipe 1 is the message pipe and cannot be written.
    EXPECT_FALSE(PipeWrite(device.get(), kMessagePipe, packet, 3, kPipeTimeoutMs))
        << "only pipe 0 goes to the device";
}

TEST_F(TransportTest, ReadReportsTheCountReceived) {
    StartSim(0);
    ASSERT_TRUE(OpenDriverPipes(dev_.get()));
    auto device = dev_->Driver();
    const uint8_t packet[3] = {0, 0, 0};
    ASSERT_TRUE(PipeWrite(device.get(), kCommandPipe, packet, 3, kPipeTimeoutMs));
    uint8_t buffer[200] = {};
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(PipeRead(device.get(), kMessagePipe, buffer, &length, 2000));
    // The buffer holds 200 bytes, but the loop-back answer fills only 64, and `length` reports
    // that count.
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(buffer[63], 63);
}

TEST_F(TransportTest, NullDeviceFailsBothPrimitives) {
    uint8_t buffer[4] = {};
    uint32_t length = sizeof buffer;
    EXPECT_FALSE(PipeRead(nullptr, kMessagePipe, buffer, &length, 10));
    EXPECT_FALSE(PipeWrite(nullptr, kCommandPipe, buffer, 3, 10));
}

// Where the sockets are looked for: a set ZERIK_DEVICE_DIR alone; else the
// per-user folder first, then the USB bridge service's system folder.
TEST_F(TransportTest, DeviceFoldersInTheirOrder) {
    // SetUp set ZERIK_DEVICE_DIR, so it is the only folder searched.
    EXPECT_EQ(driver::DeviceDirectories(), std::vector<std::string>{dir()});
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = runtime != nullptr ? runtime : "";
    unsetenv("ZERIK_DEVICE_DIR");
    setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
    const std::vector<std::string> dirs = driver::DeviceDirectories();
    // The environment is restored before the check, so TearDown and later tests see the fixture's
    // settings.
    setenv("ZERIK_DEVICE_DIR", dir().c_str(), 1);
    if (runtime != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(dirs, (std::vector<std::string>{dir() + "/zerik", "/run/zerik"}));
}

}  // namespace
}  // namespace zerik
