// The simulator's record of its traffic: every command, message and data
// transfer of every link, in order, in one file per pipe.
#include "zerik_sim/traffic_recorder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim_fixture.h"
#include "zerik_dll.h"
#include "zerik_sim/page_stream.h"

namespace zerik::test {
namespace {

// Checks the traffic files the simulator writes after RecordTo, one per pipe named pipeN.rec, read
// back with ReadRecords. A real open, a register write and a page sent on pipe 1 must appear in
// order: pipe 0 holds commands, pipe 1 messages, pipe 3 the page transfers, and pipe 2 stays
// empty. A second test feeds the reader a file whose last record is cut short.
class TrafficRecord : public SimFixture {
  protected:
    std::vector<std::vector<uint8_t>> Records(int pipe) const {
        return sim::TrafficRecorder::ReadRecords(dir() + "/pipe" + std::to_string(pipe) + ".rec");
    }
};

TEST_F(TrafficRecord, KeepsEveryPipesTrafficInOrder) {
    std::string error;
    sim::Simulator simulator(sim::Options{dir(), 0}, sim::MakeScanner({}, &error));
    ASSERT_TRUE(simulator.RecordTo(dir(), &error)) << error;
    ASSERT_TRUE(simulator.Start());
    DeviceContext* dev = Zerik_OpenDevice(nullptr);
    ASSERT_NE(dev, nullptr);
    const uint8_t value = 0x5A;
    ASSERT_EQ(Zerik_WriteAddress(dev, 0x1234, 1, &value), 0);
    EXPECT_EQ(simulator.Control("page pipe=1 no=7 lines=4 events=0"), "page sent 1");
    ASSERT_TRUE(WaitFor([&] {
        int32_t pipe0 = 0;
        int32_t pipe1 = 0;
        Zerik_GetPipesRxBytes(dev, &pipe0, &pipe1);
        return pipe1 > 0;
    }));
    Zerik_CloseDevice(dev);
    simulator.Stop();

    const auto commands = Records(0);
    ASSERT_FALSE(commands.empty());
    // The first command recorded is the library's loop-back test.
    EXPECT_EQ(commands[0][0], 0x00) << "the open starts with the loop-back test";
    const std::vector<uint8_t> write = {0x02, 0x00, 0x04, 0x34, 0x12, 0x01, 0x5A};
    EXPECT_NE(std::find(commands.begin(), commands.end(), write), commands.end());
    const auto messages = Records(1);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].size(), 64u) << "the loop-back answer";
    sim::PagePlan plan;
    plan.pipe = 1;
    plan.page_no = 7;
    // 4 lines of 1728 bytes each, so the recorded transfers must equal PageTransfers for that
    // plan.
    plan.data_bytes = 4 * 1728;
    EXPECT_EQ(Records(3), sim::PageTransfers(plan));
    EXPECT_TRUE(Records(2).empty());
}

TEST_F(TrafficRecord, ACutRecordEndsTheReading) {
    const std::string path = dir() + "/cut.rec";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Records are a 4-byte length, low byte first, followed by the bytes. The second record claims
    // 9 bytes but has only 2, so only the first record comes back.
    const uint8_t bytes[] = {2, 0, 0, 0, 0xAB, 0xCD, 9, 0, 0, 0, 1, 2};
    std::fwrite(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    EXPECT_EQ(sim::TrafficRecorder::ReadRecords(path),
              (std::vector<std::vector<uint8_t>>{{0xAB, 0xCD}}));
}

}  // namespace
}  // namespace zerik::test
