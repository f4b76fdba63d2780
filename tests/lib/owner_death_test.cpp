// A process that dies holding "MsgMutex" in the middle of an exchange: the
// kernel hands the mutex on as abandoned, and the next process takes it,
// says so in the log and carries on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "sim_fixture.h"
#include "zerik_dll.h"
#include "zerik_sim/scanner.h"

namespace zerik::test {
namespace {

const std::vector<uint8_t> kReadLedRegister = {0x01, 0x00, 0x03, 0x05, 0xC0, 0x01};

int CountPackets(const sim::Scanner& scanner, const std::vector<uint8_t>& wanted) {
    int count = 0;
    for (const auto& packet : scanner.Commands().Packets()) count += packet == wanted ? 1 : 0;
    return count;
}

// Opens the scanner once told to go, reports the open, then reads a
// register for ever. Never returns.
[[noreturn]] void RunHolder(int go_fd, int opened_fd) {
    char go = 0;
    if (read(go_fd, &go, 1) != 1) _exit(0);
    DeviceContext* dev = Zerik_OpenDevice(nullptr);
    const char opened = dev != nullptr ? 'o' : 'f';
    if (write(opened_fd, &opened, 1) != 1 || dev == nullptr) _exit(1);
    for (;;) {
        uint8_t byte = 0;
        Zerik_ReadAddress(dev, 0xC005, 1, &byte);
    }
}

class OwnerDeath : public SimFixture {};

TEST_F(OwnerDeath, KilledHolderOfMsgMutexLeavesItToTheNextProcess) {
    // The holder is forked before this process starts any thread.
    int go[2];
    int opened[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(opened), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(go[1]);
        close(opened[0]);
        RunHolder(go[0], opened[1]);
    }
    close(go[0]);
    close(opened[1]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{holder};

    sim::Simulator& sim = StartSim(0);
    const auto& scanner = dynamic_cast<const sim::Scanner&>(sim.GetDevice());
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char answer = 0;
    ASSERT_EQ(read(opened[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'o');

    // With replies withheld, a read that reached the scanner means the
    // holder is waiting for its reply with "MsgMutex" held.
    EXPECT_EQ(sim.Control("drop all"), "drop all");
    const int reads = CountPackets(scanner, kReadLedRegister);
    ASSERT_TRUE(WaitFor([&] { return CountPackets(scanner, kReadLedRegister) > reads; }));
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    reaper.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(sim.Control("drop off"), "drop off");

    DeviceContext* dev = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev, nullptr);
    uint8_t leds = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev, 0xC005, 1, &leds), 0);
    EXPECT_EQ(leds, 0x07);
    Zerik_CloseDevice(dev);
    EXPECT_EQ(CountOf(Log(), "MsgMutex abandoned by an owner that ended, taken over\n"), 1);
}

}  // namespace
}  // namespace zerik::test
