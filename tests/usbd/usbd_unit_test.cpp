// The bridge's parts without USB: the socket side against a USB side in
// memory, the interface check, the numbering state, the configuration and
// the folder lock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "config.h"
#include "device_numbers.h"
#include "device_server.h"
#include "interface_layout.h"
#include "raw_client.h"

namespace zerik::usbd {
namespace {

using test::ConnectWith;
using test::Hello;
using test::RawOpen;
using Bytes = std::vector<uint8_t>;

// A fresh folder under /tmp for one test, removed with everything in it on destruction; remove_all
// takes an error_code, so a failure there does not throw.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/zerik-usbd-XXXXXX";
        // mkdtemp fills the XXXXXX in the local array; path_ keeps a copy.
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// ---- interface check

struct LayoutCase {
    const char* name;
    uint8_t interface_class;
    std::vector<EndpointInfo> endpoints;
    // When set, the exact text PipesOf must give back.
    const char* problem;  // nullptr: served
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// PipesOf turns interface 0 into four pipes in endpoint order, or reports the first problem found.
// On success pipe n is the nth endpoint, e.g. for the scanner shape pipe 2 is 0x82.
TEST_P(Layout, ServedOnlyInTheScannersShape) {
    const LayoutCase& c = GetParam();
    std::string problem;
    const auto pipes = PipesOf(InterfaceShape{c.interface_class, c.endpoints}, &problem);
    if (c.problem == nullptr) {
        ASSERT_TRUE(pipes.has_value()) << problem;
        for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ((*pipes)[n].endpoint, c.endpoints[n].address);
    } else {
        EXPECT_FALSE(pipes.has_value());
        EXPECT_EQ(problem, c.problem);
    }
}

// Endpoint address and transfer type as USB encodes them: bit 7 of the address marks IN (0x81 IN,
// 0x01 OUT); type 1 is isochronous, 2 bulk, 3 interrupt.
const EndpointInfo kOutBulk{0x01, 2}, kInInterrupt{0x81, 3}, kInBulk2{0x82, 2}, kInBulk3{0x83, 2};

// all_interrupt shows interrupt endpoints pass even on pipe 0. The other cases each fault one
// rule: vendor class 0xff, exactly four endpoints, pipe 0 OUT, pipes 1 to 3 IN, and bulk or
// interrupt only. The last lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Layout,
    ::testing::Values(
        LayoutCase{"scanner", 0xff, {kOutBulk, kInInterrupt, kInBulk2, kInBulk3}, nullptr},
        LayoutCase{"all_interrupt", 0xff, {{0x02, 3}, {0x85, 3}, {0x86, 3}, {0x87, 3}}, nullptr},
        LayoutCase{"not_vendor",
                   0x07,
                   {kOutBulk, kInInterrupt, kInBulk2, kInBulk3},
                   "interface 0 is not vendor-specific"},
        LayoutCase{"three_endpoints",
                   0xff,
                   {kOutBulk, kInInterrupt, kInBulk2},
                   "interface 0 has 3 endpoints, not 4"},
        LayoutCase{
            "in_first", 0xff, {kInInterrupt, kOutBulk, kInBulk2, kInBulk3}, "pipe 0 is not OUT"},
        LayoutCase{
            "out_third", 0xff, {kOutBulk, kInInterrupt, {0x02, 2}, kInBulk3}, "pipe 2 is not IN"},
        LayoutCase{"isochronous",
                   0xff,
                   {kOutBulk, {0x81, 1}, kInBulk2, kInBulk3},
                   "pipe 1 is neither bulk nor interrupt"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Describe reports a shape even when it is not served, as the bridge's error line does; an empty
// endpoint list reads "no endpoints".
TEST(LayoutText, DescribesWhatWasFound) {
    EXPECT_EQ(Describe(InterfaceShape{0xff, {kOutBulk, kInInterrupt, {0x02, 2}}}),
              "class 0xff; 0x01 OUT bulk, 0x81 IN interrupt, 0x02 OUT bulk");
    EXPECT_EQ(Describe(InterfaceShape{0x03, {}}), "class 0x03; no endpoints");
}

// ---- numbering state

Identity Scanner(const std::string& serial, const std::string& port) {
    // A scanner with the test ids; only serial and port vary.
    return Identity{0x1209, 0x5a4b, serial, port};
}

TEST(Numbers, SerialKeepsItsNumberOnAnyPortAndAcrossRestarts) {
    TempDir dir;
    const std::string path = dir.path() + "/state/devices";
    std::string error;
    {
        // In its own block, so the first DeviceNumbers is gone before `again` loads the file it
        // saved.
        DeviceNumbers numbers(path);
        // Neither the state folder nor the file exists yet; loading still succeeds with nothing
        // known, and saving creates both, as the reload shows.
        ASSERT_TRUE(numbers.Load(&error)) << error;  // no file yet: empty
        EXPECT_EQ(numbers.NumberFor(Scanner("A", "1-2"), &error), 0);
        // Without a serial the scanner gets the next free number, 1.
        EXPECT_EQ(numbers.NumberFor(Scanner("", "1-3"), &error), 1);
        EXPECT_EQ(numbers.NumberFor(Scanner("B", "1-4"), &error), 2);
        EXPECT_TRUE(error.empty()) << error;
    }
    DeviceNumbers again(path);
    ASSERT_TRUE(again.Load(&error)) << error;
    // A serial match wins over the port: B keeps 2 on a new port, and its record takes the port
    // 2-1 (checked at the end).
    EXPECT_EQ(again.NumberFor(Scanner("B", "2-1"), &error), 2);  // moved: same scanner
    EXPECT_EQ(again.NumberFor(Scanner("", "1-3"), &error), 1);
    // A scanner with no serial at A's port is not A, so it gets the next free number, 3.
    EXPECT_EQ(again.NumberFor(Scanner("", "1-2"), &error), 3);  // A's port, but not A
    EXPECT_EQ(again.NumberFor(Scanner("A", "1-9"), &error), 0);
    Identity other_product = Scanner("A", "1-2");
    other_product.product = 0x0001;
    // Vendor and product are part of the identity: serial A with another product is a new scanner,
    // 4.
    EXPECT_EQ(again.NumberFor(other_product, &error), 4);
    DeviceNumbers third(path);
    ASSERT_TRUE(third.Load(&error));
    // A third load sees all five entries, so each NumberFor that added or changed one saved it.
    ASSERT_EQ(third.known().size(), 5u);
    EXPECT_EQ(third.known()[2].identity.port_path, "2-1");
}

TEST(Numbers, AllNumbersTakenGivesNone) {
    // An empty path keeps the numbers in memory only.
    DeviceNumbers numbers("");
    std::string error;
    // Numbers run from 0 to kMaxDeviceNumber inclusive, each given in turn.
    for (int i = 0; i <= kMaxDeviceNumber; ++i) {
        ASSERT_EQ(numbers.NumberFor(Scanner("S" + std::to_string(i), "1-1"), &error), i);
    }
    // With every number taken a new scanner gets -1.
    EXPECT_EQ(numbers.NumberFor(Scanner("one more", "1-1"), &error), -1);
    // A known scanner still finds its number when no number is left.
    EXPECT_EQ(numbers.NumberFor(Scanner("S7", "1-1"), &error), 7);
}

TEST(Numbers, DeviceTextCannotBreakTheFile) {
    TempDir dir;
    const std::string path = dir.path() + "/devices";
    std::string error;
    DeviceNumbers numbers(path);
    // A tab or newline in the serial would break the tab-separated line format.
    EXPECT_EQ(numbers.NumberFor(Scanner("a\tb\nc", "1-2"), &error), 0);
    DeviceNumbers again(path);
    ASSERT_TRUE(again.Load(&error)) << error;
    ASSERT_EQ(again.known().size(), 1u);
    // Each tab and newline is saved as '?'.
    EXPECT_EQ(again.known()[0].identity.serial, "a?b?c");
    // The raw serial still finds number 0 after the reload, so a serial is matched in the same
    // replaced form.
    EXPECT_EQ(again.NumberFor(Scanner("a\tb\nc", "1-2"), &error), 0);
}

TEST(Numbers, DamagedFileIsReportedWithItsLine) {
    TempDir dir;
    const std::string path = dir.path() + "/devices";
    std::ofstream(path) << "# comment\n0\t1209:5a4b\tA\t1-2\n100\t1209:5a4b\tB\t1-3\n";
    DeviceNumbers numbers(path);
    std::string error;
    EXPECT_FALSE(numbers.Load(&error));
    // The error names the file and the line.
    EXPECT_EQ(error, path + ":3: not a device line");
    EXPECT_TRUE(numbers.known().empty());
}

// ---- configuration

TEST(Config, FileTakesIdLinesAndComments) {
    // The file name "f" or "conf" is used only in error messages.
    std::vector<UsbIds> ids;
    std::string error;
    // Blank lines, leading spaces, comments after an id and upper-case hex are accepted; the
    // repeated 1209:5a4b is kept once, so two ids come out.
    EXPECT_TRUE(
        ParseConfig("# scanners\n\nid 1209:5A4B  # the first\n  id 04b4:0001\nid 1209:5a4b\n", "f",
                    &ids, &error))
        << error;
    EXPECT_EQ(ids, (std::vector<UsbIds>{{0x1209, 0x5a4b}, {0x04b4, 0x0001}}));
    for (const char* bad : {"ids 1209:5a4b\n", "id 1209-5a4b\n", "id 1209:5a4\n",
                            "id 1209:5a4b extra\n", "id\n", "id +209:5a4b\n"}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(ParseConfig(std::string("\n") + bad, "conf", &ids, &error));
        EXPECT_EQ(error, "conf:2: expected \"id VID:PID\"");
    }
}

// -v counts as one step of verbosity; with no --probe the mode is Serve.
TEST(Config, CommandLine) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--id", "1209:5a4b", "--id", "abcd:0001", "--dir", "/d",
                                  "--state", "/s", "--foreground", "-v"},
                                 &config, &error))
        << error;
    EXPECT_EQ(config.mode, Mode::Serve);
    EXPECT_EQ(config.ids, (std::vector<UsbIds>{{0x1209, 0x5a4b}, {0xabcd, 0x0001}}));
    EXPECT_EQ(config.dir, "/d");
    EXPECT_EQ(config.state_path, "/s");
    EXPECT_TRUE(config.foreground);
    EXPECT_EQ(config.verbosity, 1);

    // --probe without a target probes everything, so the target is empty; --verbose is accepted
    // too.
    Config probe;
    ASSERT_TRUE(ParseCommandLine({"--probe", "--verbose"}, &probe, &error));
    EXPECT_EQ(probe.mode, Mode::Probe);
    EXPECT_EQ(probe.probe_target, "");
    // A target may be a hub port path such as 1-2.4.
    ASSERT_TRUE(ParseCommandLine({"--probe", "1-2.4"}, &probe, &error));
    EXPECT_EQ(probe.probe_target, "1-2.4");

    // An id with too few hex digits, --dir without a value and an unknown option are each refused.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--id", "12:34"}, {"--dir"}, {"--bogus"}}) {
        Config c;
        EXPECT_FALSE(ParseCommandLine(bad, &c, &error)) << bad[0];
    }
}

TEST(Config, FoldersFromTheEnvironment) {
    std::map<std::string, std::string> env = {{"ZERIK_DEVICE_DIR", "/mine"},
                                              {"RUNTIME_DIRECTORY", "/run/zerik"},
                                              {"STATE_DIRECTORY", "/var/lib/zerik"}};
    // ApplyDefaults takes a lookup function instead of reading the environment, so the test feeds
    // it a map; a name missing from the map gives nullptr.
    const auto lookup = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    Config config;
    // ZERIK_DEVICE_DIR wins over RUNTIME_DIRECTORY for the sockets; the state file is "devices" in
    // STATE_DIRECTORY.
    ApplyDefaults(&config, lookup);
    EXPECT_EQ(config.dir, "/mine");
    EXPECT_EQ(config.state_path, "/var/lib/zerik/devices");
    // With ZERIK_DEVICE_DIR gone the sockets go to RUNTIME_DIRECTORY, and with STATE_DIRECTORY
    // gone the state path is still /var/lib/zerik/devices.
    env.erase("ZERIK_DEVICE_DIR");
    env.erase("STATE_DIRECTORY");
    Config service;
    ApplyDefaults(&service, lookup);
    EXPECT_EQ(service.dir, "/run/zerik");
    EXPECT_EQ(service.state_path, "/var/lib/zerik/devices");
    Config given;
    given.dir = "/given";
    given.state_path = "/given/state";
    // Values already set, e.g. from the command line, are kept.
    ApplyDefaults(&given, lookup);
    EXPECT_EQ(given.dir, "/given");
    EXPECT_EQ(given.state_path, "/given/state");
}

// ---- the folder lock

TEST(FolderLock, OneBridgePerFolder) {
    // LockDeviceFolder returns an owning descriptor; the folder stays locked while it is valid.
    TempDir dir;
    std::string error;
    UniqueFd first = LockDeviceFolder(dir.path(), &error);
    ASSERT_TRUE(first.valid()) << error;
    // A second lock from the same process is refused too, with the message the second bridge logs
    // in SecondInstanceOnTheSameFolderIsRefused.
    UniqueFd second = LockDeviceFolder(dir.path(), &error);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(error, "another zerik_usbd already serves " + dir.path());
    // Reset releases the lock, so the next attempt succeeds; that descriptor is a temporary,
    // released again at the end of its statement.
    first.Reset();
    EXPECT_TRUE(LockDeviceFolder(dir.path(), &error).valid()) << error;
}

// ---- the socket side

// A USB side in memory: keeps what the bridge writes, takes commands while
// `room` says so, and notes each Resume.
class MemoryUsb : public UsbSide {
  public:
    // Every record is copied and taken, so the write order can be checked later.
    bool Write(std::span<const uint8_t> record) override {
        written.emplace_back(record.begin(), record.end());
        return true;
    }
    // When room is false the server must keep commands queued.
    bool CanWrite() const override { return room; }
    // The server calls Resume when it lifts a hold on an IN pipe; the list shows which pipes, in
    // order.
    void Resume(int pipe) override { resumed.push_back(pipe); }

    std::vector<Bytes> written;
    std::vector<int> resumed;
    bool room = true;
};

class SocketSide : public ::testing::Test {
  protected:
    // The server listens at dir_/ZERIK-0 with usb_ as its USB side.
    void SetUp() override {
        server_ = std::make_unique<DeviceServer>(path(), &usb_);
        std::string error;
        ASSERT_TRUE(server_->Listen(&error)) << error;
    }
    std::string path() const { return dir_.path() + "/ZERIK-0"; }

    // Runs the server's loop until `done` or a few seconds have passed.
    bool Pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            PumpOnce(10);
        }
        return true;
    }
    // One turn of the server's loop: the server names its descriptors, poll waits up to
    // timeout_ms, and Dispatch acts on the events; poll's result is not checked, so Dispatch also
    // runs after a timeout.
    void PumpOnce(int timeout_ms) {
        std::vector<pollfd> fds;
        server_->CollectPollFds(&fds);
        poll(fds.data(), fds.size(), timeout_ms);
        server_->Dispatch(fds);
    }
    // An open the server has taken in full.
    std::unique_ptr<RawOpen> Open(uint32_t token) {
        // An open counts only once all four pipe connections have said hello with the same token,
        // so the test waits for the count to grow by one.
        const int before = server_->OpenCount();
        auto open = std::make_unique<RawOpen>(path(), token);
        EXPECT_TRUE(open->connected());
        EXPECT_TRUE(Pump([&] { return server_->OpenCount() == before + 1; }));
        return open;
    }

    // Members are destroyed in reverse order: server_ goes before usb_ and the folder it lives in.
    TempDir dir_;
    MemoryUsb usb_;
    std::unique_ptr<DeviceServer> server_;
};

// Commands from every open reach the USB side one record at a time, in the order they arrive;
// records from the device go to every open.
TEST_F(SocketSide, CommandsGoOutInOrderAndEveryOpenGetsEveryRecord) {
    auto first = Open(1);
    auto second = Open(2);
    ASSERT_TRUE(first->Send(0, {0x10, 0x01}));
    // Pumping between sends fixes the order across the two opens.
    ASSERT_TRUE(Pump([&] { return usb_.written.size() == 1; }));
    ASSERT_TRUE(second->Send(0, Bytes(64, 0x20)));
    ASSERT_TRUE(Pump([&] { return usb_.written.size() == 2; }));
    // Two records sent back to back stay two writes, because the socket keeps record boundaries.
    ASSERT_TRUE(first->Send(0, {0x30}));
    ASSERT_TRUE(first->Send(0, {0x31}));
    ASSERT_TRUE(Pump([&] { return usb_.written.size() == 4; }));
    // A 64-byte command passes whole.
    EXPECT_EQ(usb_.written[0], (Bytes{0x10, 0x01}));
    EXPECT_EQ(usb_.written[1], Bytes(64, 0x20));
    EXPECT_EQ(usb_.written[2], (Bytes{0x30}));
    EXPECT_EQ(usb_.written[3], (Bytes{0x31}));

    // The USB side cannot tell a reply from a report: both opens get it.
    const Bytes message(64, 0x5a);
    const Bytes data0(32768, 0x02);
    const Bytes data1(100, 0x03);
    // Deliver puts a record on the given pipe's connection of every complete open; true here, as
    // both sockets have room.
    EXPECT_TRUE(server_->Deliver(1, message));
    EXPECT_TRUE(server_->Deliver(2, data0));
    EXPECT_TRUE(server_->Deliver(3, data1));
    for (RawOpen* open : {first.get(), second.get()}) {
        EXPECT_EQ(open->Read(1, 1000), message);
        EXPECT_EQ(open->Read(2, 1000), data0);
        EXPECT_EQ(open->Read(3, 1000), data1);
    }
}

// While CanWrite is false the commands stay queued and are not dropped; once it is true they go
// out in order.
TEST_F(SocketSide, CommandsWaitWhileTheOutQueueIsFull) {
    auto open = Open(1);
    usb_.room = false;
    ASSERT_TRUE(open->Send(0, {1}));
    ASSERT_TRUE(open->Send(0, {2}));
    // Five loop turns with no room write nothing.
    for (int i = 0; i < 5; ++i) PumpOnce(10);
    EXPECT_TRUE(usb_.written.empty());
    usb_.room = true;
    ASSERT_TRUE(Pump([&] { return usb_.written.size() == 2; }));
    EXPECT_EQ(usb_.written, (std::vector<Bytes>{{1}, {2}}));
}

// What a misbehaving client does on its own connections.
struct Garbage {
    const char* name;
    // Opens its own connections to path and hands back their descriptors, so the test can see them
    // closed.
    std::function<void(const std::string& path, std::vector<int>* fds)> act;
};

class GarbageClient : public SocketSide, public ::testing::WithParamInterface<Garbage> {};

// A misbehaving client is cut off without harming a complete open made first.
TEST_P(GarbageClient, IsDisconnectedAndTheOthersGoOn) {
    auto good = Open(1);
    std::vector<int> fds;
    GetParam().act(path(), &fds);
    ASSERT_FALSE(fds.empty());
    // Every connection of the misbehaving client is closed by the server.
    ASSERT_TRUE(Pump([&] {
        for (int fd : fds) {
            char byte;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || recv(fd, &byte, 1, MSG_DONTWAIT) != 0) return false;
        }
        return true;
    }));
    for (int fd : fds) close(fd);
    // Only the good open is counted.
    EXPECT_EQ(server_->OpenCount(), 1);
    // The good open still sends commands and still gets records.
    ASSERT_TRUE(good->Send(0, {0x42}));
    ASSERT_TRUE(Pump([&] { return !usb_.written.empty() && usb_.written.back() == Bytes{0x42}; }));
    EXPECT_TRUE(server_->Deliver(2, Bytes(10, 7)));
    EXPECT_EQ(good->Read(2, 1000), Bytes(10, 7));
}

// The four connections of a whole open with token 9, left open.
std::vector<int> WholeOpen(const std::string& path) {
    std::vector<int> fds;
    for (uint32_t pipe = 0; pipe < 4; ++pipe) fds.push_back(ConnectWith(path, Hello(pipe, 9)));
    return fds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, GarbageClient,
                         ::testing::Values(
                             Garbage{"short_hello",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         // A 4-byte hello, where a hello is 8 bytes: pipe and
                                         // token, each little-endian.
                                         fds->push_back(ConnectWith(path, {1, 0, 0, 0}));
                                     }},
                             Garbage{"long_hello",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         // A 9-byte hello: one byte too many.
                                         Bytes hello = Hello(0, 9);
                                         hello.push_back(0);
                                         fds->push_back(ConnectWith(path, hello));
                                     }},
                             Garbage{"unknown_pipe",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         // Pipes are 0 to 3, so pipe 4 is unknown.
                                         fds->push_back(ConnectWith(path, Hello(4, 9)));
                                     }},
                             Garbage{"token_zero",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         // Token 0 is refused.
                                         fds->push_back(ConnectWith(path, Hello(0, 0)));
                                     }},
                             Garbage{"oversized_command",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         *fds = WholeOpen(path);
                                         // A complete open sends a 65-byte command; 64 bytes
                                         // passes in the first socket test.
                                         const Bytes record(65, 1);
                                         send((*fds)[0], record.data(), record.size(),
                                              MSG_NOSIGNAL);
                                     }},
                             Garbage{"huge_command",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         *fds = WholeOpen(path);
                                         // Larger than RawOpen's 65536-byte read buffer as well.
                                         const Bytes record(100000, 1);
                                         send((*fds)[0], record.data(), record.size(),
                                              MSG_NOSIGNAL);
                                     }},
                             Garbage{"record_on_an_in_pipe",
                                     [](const std::string& path, std::vector<int>* fds) {
                                         *fds = WholeOpen(path);
                                         // Clients send only on pipe 0; a record on an IN pipe
                                         // ends the open.
                                         const Bytes record(8, 1);
                                         send((*fds)[2], record.data(), record.size(),
                                              MSG_NOSIGNAL);
                                     }}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A second connection for a pipe already taken under the same token is closed, and the first open
// keeps working.
TEST_F(SocketSide, PipeConnectedTwiceIsRefused) {
    auto good = Open(1);
    const int again = ConnectWith(path(), Hello(2, 1));
    ASSERT_GE(again, 0);
    ASSERT_TRUE(Pump([&] {
        char byte;
        // recv returning 0 means the server closed it.
        return recv(again, &byte, 1, MSG_DONTWAIT) == 0;
    }));
    close(again);
    EXPECT_EQ(server_->OpenCount(), 1);
    EXPECT_TRUE(server_->Deliver(2, Bytes(3, 3)));
    EXPECT_EQ(good->Read(2, 1000), Bytes(3, 3));
}

// Three of four connections are not an open: the command is not forwarded and delivered records do
// not reach them.
TEST_F(SocketSide, IncompleteOpenGetsNoRecordsAndSendsNoCommands) {
    std::vector<int> fds;
    for (uint32_t pipe = 0; pipe < 3; ++pipe) fds.push_back(ConnectWith(path(), Hello(pipe, 5)));
    const Bytes command{7};
    send(fds[0], command.data(), command.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) PumpOnce(10);
    EXPECT_EQ(server_->OpenCount(), 0);
    // With no complete open, Deliver still returns true.
    EXPECT_TRUE(server_->Deliver(1, Bytes(64, 1)));
    EXPECT_TRUE(usb_.written.empty());
    char byte;
    // Below zero means nothing to read, whereas 0 would mean the server had closed the connection.
    EXPECT_LT(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);  // nothing came
    for (int fd : fds) close(fd);
}

// Records for a full client wait in its backlog, the pipe is held, and
// reading resumes once the client has taken them; nothing is dropped.
TEST_F(SocketSide, FullClientHoldsThePipeAndLosesNothing) {
    // Both opens get pipe 2's records, but only the reader takes them, so only the sleeper's
    // socket fills.
    auto reader = Open(1);
    auto sleeper = Open(2);
    std::vector<Bytes> sent;
    for (int i = 0; sent.size() < 1000; ++i) {
        // Distinct 32 KiB records: byte 0 holds the high byte of i and the rest the low byte, e.g.
        // i = 300 gives 0x01 then 0x2c.
        Bytes record(32768, static_cast<uint8_t>(i));
        record[0] = static_cast<uint8_t>(i >> 8);
        sent.push_back(record);
        // Deliver returns false once a client could not take the record; that record is kept in
        // its backlog, and from then on the pipe is held.
        if (!server_->Deliver(2, record)) break;
        ASSERT_EQ(reader->Read(2, 1000), record);
    }
    // If 1000 records never filled the socket, the hold was never reached.
    ASSERT_LT(sent.size(), 1000u) << "the sleeper's socket never filled";
    // The hold is per pipe: pipe 3 is not held.
    EXPECT_TRUE(server_->Held(2));
    EXPECT_FALSE(server_->Held(3));
    // The reader still got the record whose Deliver returned false.
    ASSERT_EQ(reader->Read(2, 1000), sent.back());  // the reader had room for the last one
    // Transfers still in flight when the hold began are kept too.
    for (int i = 0; i < 3; ++i) {
        // Deliver keeps returning false during the hold, but each record still goes to the reader
        // at once and is queued for the sleeper.
        sent.push_back(Bytes(1000, static_cast<uint8_t>(0xf0 + i)));
        EXPECT_FALSE(server_->Deliver(2, sent.back()));
        EXPECT_EQ(reader->Read(2, 1000), sent.back());
    }
    for (int i = 0; i < 5; ++i) PumpOnce(10);
    // No Resume while the sleeper has read nothing.
    EXPECT_TRUE(usb_.resumed.empty());

    std::vector<Bytes> slept;
    // Each turn drains the sleeper, and the pumping lets the server flush its backlog into the
    // room made.
    ASSERT_TRUE(Pump([&] {
        while (auto record = sleeper->Read(2, 0)) slept.push_back(std::move(*record));
        return slept.size() == sent.size();
    }));
    ASSERT_TRUE(Pump([&] { return !usb_.resumed.empty(); }));
    // Exactly one Resume, for pipe 2, after the backlog emptied; the hold is then lifted.
    EXPECT_EQ(usb_.resumed, std::vector<int>{2});
    EXPECT_FALSE(server_->Held(2));
    // The sleeper got every record, those before the hold and those sent during it, in order.
    EXPECT_TRUE(slept == sent);
}

// Filling pipe 3 until it is held, then closing the sleeper's four connections, must lift the
// hold: the server drops the backlog and resumes pipe 3.
TEST_F(SocketSide, ClientLeavingWithABacklogReleasesThePipe) {
    auto reader = Open(1);
    auto sleeper = Open(2);
    Bytes record(32768, 1);
    while (server_->Deliver(3, record)) ASSERT_TRUE(reader->Read(3, 1000).has_value());
    sleeper.reset();
    ASSERT_TRUE(Pump([&] { return !usb_.resumed.empty(); }));
    EXPECT_EQ(usb_.resumed, std::vector<int>{3});
    EXPECT_EQ(server_->OpenCount(), 1);
}

TEST_F(SocketSide, CloseRemovesTheSocketAndEndsEveryConnection) {
    auto open = Open(1);
    // Close removes the socket file and ends all four connections of the open.
    server_->Close();
    struct stat st {};
    EXPECT_NE(lstat(path().c_str(), &st), 0);
    // Closed reads until the end of the connection, skipping any record left before it.
    for (int pipe = 0; pipe < 4; ++pipe) EXPECT_TRUE(open->Closed(pipe, 1000)) << pipe;
}

// Listen refuses a path where a live server listens, replaces a socket file nobody listens on, and
// refuses a path that is not a socket.
TEST_F(SocketSide, ListenRefusesALiveSocketAndReplacesAStaleOne) {
    MemoryUsb other;
    DeviceServer second(path(), &other);
    std::string error;
    // server_ from SetUp is listening at the same path.
    EXPECT_FALSE(second.Listen(&error));
    EXPECT_EQ(error, path() + " is served by another program");

    // A socket file nobody listens on any more is replaced.
    const std::string stale = dir_.path() + "/ZERIK-1";
    {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        close(fd);  // bound, never listening, now closed: a stale file
    }
    // With no listener there, connecting is refused, so the stale file is replaced.
    DeviceServer replacing(stale, &other);
    EXPECT_TRUE(replacing.Listen(&error)) << error;
    const std::string not_socket = dir_.path() + "/ZERIK-2";
    std::ofstream(not_socket) << "x";
    // A regular file is not removed.
    DeviceServer refusing(not_socket, &other);
    EXPECT_FALSE(refusing.Listen(&error));
    EXPECT_EQ(error, not_socket + " exists and is not a socket");
}

}  // namespace
}  // namespace zerik::usbd
