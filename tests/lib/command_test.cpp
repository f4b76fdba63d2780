// The command exchange and the seven memory exports against scripted
// exchange tables: the bytes the library must send and the replies the
// device gives.
#include <array>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "link_fixture.h"
#include "texts.h"
#include "zerik_sim/scanner.h"

namespace zerik::test {
namespace {

using Call = std::function<int32_t(DeviceContext*)>;

// One scripted exchange: the call to make, the replies the scripted device gives, the exact
// packets the library must write and the result it must return. check, when set, inspects g_bytes
// or g_words afterwards.
struct ExchangeCase {
    const char* name;
    Call call;
    // An empty entry means the device stays silent for that packet, because
    // SendsTheBytesAndTakesTheReply queues an empty answer for it.
    std::vector<Bytes> replies;  // one reply per packet
    std::vector<Bytes> sent;     // the packets the library must write
    int32_t result;
    std::function<void()> check;  // what the call left in its output, if anything
};

// Outputs of the calls, checked after each case.
std::array<uint8_t, 64> g_bytes;
// Both arrays are zeroed before each case, so a position the call did not write still reads 0.
// That is how ReadAddressTwoBytes sees that only count bytes were copied.
std::array<uint16_t, 32> g_words;

// Returns count bytes, rising by one from first and wrapping past 0xFF as uint8_t does.
// Counting(0x10, 3) is {0x10, 0x11, 0x12}.
Bytes Counting(uint8_t first, std::size_t count) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Takes head by value and appends tail to it, so a packet header and its data can be written as
// one expression.
Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A reply of 64 bytes with `data` from offset `at`.
Bytes ReplyWith(uint8_t code, std::size_t at, const Bytes& data) {
    // std::copy does no bounds check, so at plus the size of data must stay within the reply Msg
    // builds. ReplyWith(0x01, 6, {0xAA}) gives a reply whose byte 6 is 0xAA.
    Bytes reply = Msg({code});
    std::copy(data.begin(), data.end(), reply.begin() + static_cast<std::ptrdiff_t>(at));
    return reply;
}

// Kept at namespace scope so the call and the expected packets of
// WriteDspBufferFiftySevenBytesInTwoPieces read the same 57 bytes, 0x10 through 0x48.
const Bytes kFiftySevenBytes = Counting(0x10, 57);

// Builds the table afresh on each call. The parameterized test and its name generator both index
// it, so each case's index and name follow the order of the push_back calls below.
std::vector<ExchangeCase> ExchangeCases() {
    std::vector<ExchangeCase> cases;
    // Read packet: command 0x01, then 0x00, then a length of 3 for the bytes that follow, then the
    // address low byte first (0xC005 gives 0x05, 0xC0), then the count. The reply's data starts at
    // byte 6, and its third byte 0xCC must not be copied.
    cases.push_back(
        {"ReadAddressTwoBytes",
         [](DeviceContext* d) { return Zerik_ReadAddress(d, 0xC005, 2, g_bytes.data()); },
         {ReplyWith(0x01, 6, {0xAA, 0xBB, 0xCC})},
         {{0x01, 0x00, 0x03, 0x05, 0xC0, 0x02}},
         kOk,
         [] {
             EXPECT_EQ(g_bytes[0], 0xAA);
             EXPECT_EQ(g_bytes[1], 0xBB);
             EXPECT_EQ(g_bytes[2], 0x00) << "only count bytes are copied";
         }});
    // The address 0x1C005 goes out as 0x05, 0xC0 and the count 0x101 as 0x01. Only the low 16 bits
    // of the address and the low byte of the count reach the packet, and the count is not refused.
    cases.push_back(
        {"ReadAddressUsesLowBitsOnly",
         [](DeviceContext* d) { return Zerik_ReadAddress(d, 0x1C005, 0x101, g_bytes.data()); },
         {ReplyWith(0x01, 6, {0x5A})},
         {{0x01, 0x00, 0x03, 0x05, 0xC0, 0x01}},
         kOk,
         [] { EXPECT_EQ(g_bytes[0], 0x5A); }});
    // 58 is the largest count accepted: 6 header bytes plus 58 data bytes fill the 64-byte reply.
    // A count of 59 is refused in ArgumentChecksAreMinusOneAndSendNothing.
    cases.push_back(
        {"ReadAddressFiftyEightBytes",
         [](DeviceContext* d) { return Zerik_ReadAddress(d, 0x0000, 58, g_bytes.data()); },
         {ReplyWith(0x01, 6, Counting(1, 58))},
         {{0x01, 0x00, 0x03, 0x00, 0x00, 58}},
         kOk,
         [] {
             EXPECT_EQ(g_bytes[0], 1);
             EXPECT_EQ(g_bytes[57], 58);
         }});
    // A count of 0 still sends a packet and takes the reply, but copies nothing, so g_bytes[0]
    // stays 0 even though the reply holds 0x77.
    cases.push_back(
        {"ReadAddressCountZeroStillAsks",
         [](DeviceContext* d) { return Zerik_ReadAddress(d, 0xC000, 0, g_bytes.data()); },
         {ReplyWith(0x01, 6, {0x77})},
         {{0x01, 0x00, 0x03, 0x00, 0xC0, 0x00}},
         kOk,
         [] { EXPECT_EQ(g_bytes[0], 0x00); }});
    // Write packet: command 0x02, then 0x00, then length 5 (two address bytes, the count and two
    // data bytes), then the address 0xC019 as 0x19, 0xC0, then count 2, then the data. The device
    // echoes the data from byte 6, and the call succeeds when the echo matches.
    cases.push_back({"WriteAddressEchoed",
                     [](DeviceContext* d) {
                         const uint8_t data[] = {0x03, 0x04};
                         return Zerik_WriteAddress(d, 0xC019, 2, data);
                     },
                     {ReplyWith(0x02, 6, {0x03, 0x04})},
                     {{0x02, 0x00, 0x05, 0x19, 0xC0, 0x02, 0x03, 0x04}},
                     kOk,
                     nullptr});
    // Same packet, but the echo's second byte is 0x05 instead of 0x04, so the call must report
    // kDeviceFailure.
    cases.push_back({"WriteAddressEchoDiffers",
                     [](DeviceContext* d) {
                         const uint8_t data[] = {0x03, 0x04};
                         return Zerik_WriteAddress(d, 0xC019, 2, data);
                     },
                     {ReplyWith(0x02, 6, {0x03, 0x05})},
                     {{0x02, 0x00, 0x05, 0x19, 0xC0, 0x02, 0x03, 0x04}},
                     kDeviceFailure,
                     nullptr});
    // Length 61 is 3 plus 58 data bytes. The packet itself is 6 plus 58, the full 64 bytes.
    cases.push_back({"WriteAddressFiftyEightBytes",
                     [](DeviceContext* d) {
                         const Bytes data = Counting(0x20, 58);
                         return Zerik_WriteAddress(d, 0x1234, 58, data.data());
                     },
                     {ReplyWith(0x02, 6, Counting(0x20, 58))},
                     {Concat({0x02, 0x00, 61, 0x34, 0x12, 58}, Counting(0x20, 58))},
                     kOk,
                     nullptr});
    // DSP read packet: command 0x05, then 0x00, then length 4, then the address low byte first
    // (0x7F80 gives 0x80, 0x7F), then the word count, then the DSP number. Reply data starts at
    // byte 7, and each word is built high byte first, so 0x12, 0x34 gives 0x1234.
    cases.push_back(
        {"ReadDspWordsHighByteFirst",
         [](DeviceContext* d) { return Zerik_ReadDsp(d, 1, 0x7F80, 2, g_words.data()); },
         {ReplyWith(0x05, 7, {0x12, 0x34, 0x56, 0x78})},
         {{0x05, 0x00, 0x04, 0x80, 0x7F, 0x02, 0x01}},
         kOk,
         [] {
             EXPECT_EQ(g_words[0], 0x1234);
             EXPECT_EQ(g_words[1], 0x5678);
         }});
    // 28 words take 56 bytes, from byte 7 to byte 62 of the reply. With reply data bytes 0, 1, 2
    // and so on, word 0 is 0x0001 and word 27 joins bytes 54 and 55 into 0x3637.
    cases.push_back(
        {"ReadDspTwentyEightWords",
         [](DeviceContext* d) { return Zerik_ReadDsp(d, 0, 0x0100, 28, g_words.data()); },
         {ReplyWith(0x05, 7, Counting(0, 56))},
         {{0x05, 0x00, 0x04, 0x00, 0x01, 28, 0x00}},
         kOk,
         [] {
             EXPECT_EQ(g_words[0], 0x0001);
             EXPECT_EQ(g_words[27], 0x3637);
         }});
    // DSP write packet: command 0x06, then 0x00, then length 6 (4 bytes for address, count and DSP
    // number, plus 2 per word), then address 0x4000 as 0x00, 0x40, then count 1, then DSP 1, then
    // the word high byte first. The device's reply carries only the code.
    cases.push_back({"WriteDspWordHighByteFirst",
                     [](DeviceContext* d) {
                         const uint16_t word = 0x1234;
                         return Zerik_WriteDsp(d, 1, 0x4000, 1, &word);
                     },
                     {Msg({0x06})},
                     {{0x06, 0x00, 0x06, 0x00, 0x40, 0x01, 0x01, 0x12, 0x34}},
                     kOk,
                     nullptr});
    // Length 60 is 4 plus 2 times 28, so the whole packet is 7 plus 56, or 63 bytes. Each word is
    // 0x0101 times i, so both its bytes equal i and the expected data is i, i for each word.
    cases.push_back({"WriteDspTwentyEightWordsIsOnePacketOf63Bytes",
                     [](DeviceContext* d) {
                         std::array<uint16_t, 28> words{};
                         for (uint16_t i = 0; i < 28; ++i)
                             words[i] = static_cast<uint16_t>(0x0100 * i + i);
                         return Zerik_WriteDsp(d, 0, 0x0010, 28, words.data());
                     },
                     {Msg({0x06})},
                     {[] {
                         Bytes packet{0x06, 0x00, 60, 0x10, 0x00, 28, 0x00};
                         for (uint8_t i = 0; i < 28; ++i) {
                             packet.push_back(i);
                             packet.push_back(i);
                         }
                         return packet;
                     }()},
                     kOk,
                     nullptr});
    // Unlike WriteDsp, this export sends its single word low byte first: 0x1234 goes out as 0x34,
    // 0x12.
    cases.push_back({"WriteDspUshortLowByteFirst",
                     [](DeviceContext* d) { return Zerik_WriteDspUshort(d, 0, 0x60, 0x1234); },
                     {Msg({0x06})},
                     {{0x06, 0x00, 0x06, 0x60, 0x00, 0x01, 0x00, 0x34, 0x12}},
                     kOk,
                     nullptr});
    // Reply bytes 0x34, 0x12 must read as 0x1234, so this export takes the word low byte first,
    // the reverse of ReadDsp.
    cases.push_back(
        {"ReadDspUshortSwapsTheWordRead",
         [](DeviceContext* d) { return Zerik_ReadDspUshort(d, 1, 0x7F82, g_words.data()); },
         {ReplyWith(0x05, 7, {0x34, 0x12})},
         {{0x05, 0x00, 0x04, 0x82, 0x7F, 0x01, 0x01}},
         kOk,
         [] { EXPECT_EQ(g_words[0], 0x1234); }});
    // The 57 bytes split into a piece of 28 words (56 bytes) and a piece of one word. The second
    // piece's address is 0x8000 plus 28 words, 0x801C, sent as 0x1C, 0x80. Each piece gets its own
    // reply.
    cases.push_back({"WriteDspBufferFiftySevenBytesInTwoPieces",
                     [](DeviceContext* d) {
                         return Zerik_WriteDspBuffer(d, 1, 0x8000, 57, kFiftySevenBytes.data());
                     },
                     {Msg({0x06}), Msg({0x06})},
                     {[] {
                          // Each byte pair goes out second byte first.
                          Bytes packet{0x06, 0x00, 60, 0x00, 0x80, 28, 0x01};
                          // Input bytes i and i+1 go out as byte i+1, then byte i.
                          for (std::size_t i = 0; i < 56; i += 2) {
                              packet.push_back(kFiftySevenBytes[i + 1]);
                              packet.push_back(kFiftySevenBytes[i]);
                          }
                          return packet;
                      }(),
                      // The odd last byte is padded with 0, not read from beyond the count.
                      Bytes{0x06, 0x00, 0x06, 0x1C, 0x80, 0x01, 0x01, 0x00, kFiftySevenBytes[56]}},
                     kOk,
                     nullptr});
    // 120 bytes would need three pieces, but the first piece gets no reply. The call returns
    // kNoReply and writes only that one packet.
    cases.push_back({"WriteDspBufferStopsAtFirstFailure",
                     [](DeviceContext* d) {
                         const Bytes data = Counting(0, 120);
                         return Zerik_WriteDspBuffer(d, 0, 0x0000, 120, data.data());
                     },
                     {{}},  // the first piece goes unanswered
                     {[] {
                         Bytes packet{0x06, 0x00, 60, 0x00, 0x00, 28, 0x00};
                         for (uint8_t i = 0; i < 56; i += 2) {
                             packet.push_back(static_cast<uint8_t>(i + 1));
                             packet.push_back(i);
                         }
                         return packet;
                     }()},
                     kNoReply,
                     nullptr});
    return cases;
}

// Parameterized over indexes into ExchangeCases rather than over the cases themselves.
class ExchangeTable : public LinkFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ExchangeTable, SendsTheBytesAndTakesTheReply) {
    // Copies the case, since ExchangeCases returns a new vector on each call.
    const ExchangeCase c = ExchangeCases()[GetParam()];
    SCOPED_TRACE(c.name);
    g_bytes.fill(0);
    g_words.fill(0);
    ScriptedDevice& device = LinkScripted();
    // Queues one answer per expected packet, in order. An empty reply becomes an empty answer,
    // which leaves that packet unanswered.
    for (const Bytes& reply : c.replies) {
        device.Answer(reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{reply});
    }
    EXPECT_EQ(c.call(dev_), c.result);
    // Compares the packets byte for byte and their number, so an extra or missing packet also
    // fails the case.
    EXPECT_EQ(device.Packets(), c.sent);
    if (c.check) c.check();
}

// The range's end and each case name come from calling ExchangeCases again. The names must stay
// unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(MemoryExports, ExchangeTable,
                         ::testing::Range<std::size_t>(0, ExchangeCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return std::string(ExchangeCases()[param.param].name);
                         });

// The seven exports, called with arguments that pass their own checks.
struct ExportCall {
    const char* name;
    Call call;
    // Whether a silent device makes the export log the wait's time-out line. WriteAddress is the
    // only one of the seven that does not.
    bool logs_timeout;
};

std::vector<ExportCall> SevenExports() {
    // Static, so the captureless lambdas below can reach these buffers and the buffers outlive
    // each call.
    static uint8_t bytes[64];
    static uint16_t words[32];
    return {
        {"ReadAddress", [](DeviceContext* d) { return Zerik_ReadAddress(d, 0xC000, 2, bytes); },
         true},
        {"WriteAddress", [](DeviceContext* d) { return Zerik_WriteAddress(d, 0xC000, 2, bytes); },
         false},
        {"ReadDsp", [](DeviceContext* d) { return Zerik_ReadDsp(d, 0, 0x100, 2, words); }, true},
        {"WriteDsp", [](DeviceContext* d) { return Zerik_WriteDsp(d, 0, 0x100, 2, words); }, true},
        {"WriteDspBuffer",
         [](DeviceContext* d) { return Zerik_WriteDspBuffer(d, 0, 0x100, 4, bytes); }, true},
        {"WriteDspUshort", [](DeviceContext* d) { return Zerik_WriteDspUshort(d, 0, 0x100, 7); },
         true},
        {"ReadDspUshort", [](DeviceContext* d) { return Zerik_ReadDspUshort(d, 0, 0x100, words); },
         true},
    };
}

class EveryExport : public LinkFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EveryExport, NullContextIsMinusOne) {
    EXPECT_EQ(SevenExports()[GetParam()].call(nullptr), kBadArgument);
}

// Connected is cleared after linking, so the export must refuse before writing any packet.
TEST_P(EveryExport, NotConnectedIsMinusThreeAndSendsNothing) {
    ScriptedDevice& device = LinkScripted();
    dev_->Connected.store(0);
    EXPECT_EQ(SevenExports()[GetParam()].call(dev_), kNotConnected);
    EXPECT_TRUE(device.Packets().empty());
}

TEST_P(EveryExport, NoDeviceHandleIsMinusHundred) {
    LinkScripted();
    dev_->DropDriver();
    EXPECT_EQ(SevenExports()[GetParam()].call(dev_), kDeviceFailure);
}

// No answers are queued, so the device stays silent. The export must wait about a second (990 ms
// is the lower bound), write exactly one packet with no retry, and log only the expected lines.
TEST_P(EveryExport, SilentDeviceIsMinusTwoWithOneTimeoutLine) {
    const ExportCall e = SevenExports()[GetParam()];
    ScriptedDevice& device = LinkScripted();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.call(dev_), kNoReply);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(device.Packets().size(), 1u);
    EXPECT_EQ(CapturedLog::Instance().Count(Gbk("WaitForSingleObject超时\n")),
              e.logs_timeout ? 1 : 0);
    // The receiver writes one line when it starts. The log therefore holds one line, or two when
    // the export logs its time-out.
    EXPECT_EQ(CapturedLog::Instance().Lines().size(), e.logs_timeout ? 2u : 1u)
        << "the receiver's start line and at most the time-out line";
}

// The range end of 7 is fixed and must match the size of SevenExports.
INSTANTIATE_TEST_SUITE_P(MemoryExports, EveryExport, ::testing::Range<std::size_t>(0, 7),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             return std::string(SevenExports()[param.param].name);
                         });

// Argument checks: they come after the connected check, except the DSP word
// count, which comes first; nothing is sent.
struct ArgumentCase {
    const char* name;
    Call call;
    // Sets the context's Connected flag before the call. The unconnected DSP cases show that the
    // word count is checked before the connected flag.
    bool connected;
};

TEST_F(LinkFixture, ArgumentChecksAreMinusOneAndSendNothing) {
    ScriptedDevice& device = LinkScripted();
    uint8_t bytes[64] = {};
    uint16_t words[32] = {};
    // Each case breaks exactly one rule: a DSP word count of 29, an address byte count of 59, or a
    // null buffer.
    const std::vector<ArgumentCase> cases = {
        {"ReadDsp 29 words", [&](DeviceContext* d) { return Zerik_ReadDsp(d, 0, 0, 29, words); },
         true},
        {"WriteDsp 29 words", [&](DeviceContext* d) { return Zerik_WriteDsp(d, 0, 0, 29, words); },
         true},
        {"ReadDsp 29 words unconnected",
         [&](DeviceContext* d) { return Zerik_ReadDsp(d, 0, 0, 29, words); }, false},
        {"WriteDsp 29 words unconnected",
         [&](DeviceContext* d) { return Zerik_WriteDsp(d, 0, 0, 29, words); }, false},
        {"ReadAddress 59 bytes",
         [&](DeviceContext* d) { return Zerik_ReadAddress(d, 0, 59, bytes); }, true},
        {"WriteAddress 59 bytes",
         [&](DeviceContext* d) { return Zerik_WriteAddress(d, 0, 59, bytes); }, true},
        {"ReadAddress null output",
         [&](DeviceContext* d) { return Zerik_ReadAddress(d, 0, 1, nullptr); }, true},
        {"WriteAddress null data",
         [&](DeviceContext* d) { return Zerik_WriteAddress(d, 0, 1, nullptr); }, true},
        {"ReadDsp null output",
         [&](DeviceContext* d) { return Zerik_ReadDsp(d, 0, 0, 1, nullptr); }, true},
        {"WriteDsp null words",
         [&](DeviceContext* d) { return Zerik_WriteDsp(d, 0, 0, 1, nullptr); }, true},
        {"WriteDspBuffer null bytes",
         [&](DeviceContext* d) { return Zerik_WriteDspBuffer(d, 0, 0, 2, nullptr); }, true},
        {"ReadDspUshort null output",
         [&](DeviceContext* d) { return Zerik_ReadDspUshort(d, 0, 0, nullptr); }, true},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per case, since some cases need the flag cleared.
        dev_->Connected.store(c.connected ? 1 : 0);
        EXPECT_EQ(c.call(dev_), kBadArgument);
    }
    // Checked once after all cases, so no case may have written a packet.
    EXPECT_TRUE(device.Packets().empty());
}

TEST_F(LinkFixture, NotConnectedComesBeforeOtherArgumentChecks) {
    LinkScripted();
    dev_->Connected.store(0);
    // Both calls also carry a bad argument (59 bytes, or a null output), yet the unconnected
    // context is reported first.
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0, 59, nullptr), kNotConnected);
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 0, 0, nullptr), kNotConnected);
}

TEST_F(LinkFixture, WriteDspBufferOfNothingSendsNothing) {
    ScriptedDevice& device = LinkScripted();
    // A zero byte count is accepted with a null buffer, returns kOk and writes no piece.
    EXPECT_EQ(Zerik_WriteDspBuffer(dev_, 0, 0x100, 0, nullptr), kOk);
    EXPECT_TRUE(device.Packets().empty());
}

// A reply that comes after its exchange gave up is not the reply of the next one.
TEST_F(LinkFixture, LateReplyIsNotTakenByTheNextExchange) {
    ScriptedDevice& device = LinkScripted();
    device.Answer({});  // the first reply is held back ...
    device.Answer({ReplyWith(0x01, 6, {0x22})});
    uint8_t first = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC000, 1, &first), kNoReply);
    // ... and arrives now, when no exchange waits.
    device.host()->Broadcast(ReplyWith(0x01, 6, {0x11}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint8_t second = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC001, 1, &second), kOk);
    EXPECT_EQ(second, 0x22);
}

// The same against the simulated scanner, whose reply really comes late.
TEST_F(LinkFixture, LateReplyFromTheScannerIsNotTakenByTheNextExchange) {
    auto scanner = std::make_unique<sim::Scanner>();
    sim::Scanner* raw = scanner.get();
    Link(std::move(scanner));
    // The scanner echoes the command back. Its next reply is then held back, so the first read
    // times out.
    EXPECT_EQ(raw->Control("late 1300"), "late 1300");
    uint8_t line_length = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC020, 1, &line_length), kNoReply);
    // The first read already waited about a second, so after 600 ms more the delayed reply has
    // arrived before the second read.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late reply is in
    uint8_t leds = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC005, 1, &leds), kOk);
    EXPECT_EQ(leds, raw->Registers().Read(0xC005));
    // Relies on the simulated registers 0xC005 and 0xC020 holding different values, so that a
    // stale reply would show.
    EXPECT_NE(leds, raw->Registers().Read(0xC020));
}

// A wake-up with no reply in the slot, such as the late set of an earlier
// exchange's event, does not end the wait: the reply that follows is taken.
TEST_F(LinkFixture, StrayWakeUpDoesNotEndTheWait) {
    ScriptedDevice& device = LinkScripted();
    device.Answer({});  // the reply comes from the test below
    // Waits until the read's packet is out, then sets ReplyEvent with no reply stored, then after
    // 100 ms delivers the real reply. The read must keep waiting past the first wake-up and return
    // 0x33.
    std::thread late([&] {
        WaitFor([&] { return device.Packets().size() == 1; });
        dev_->ReplyEvent.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        device.host()->Broadcast(ReplyWith(0x01, 6, {0x33}));
    });
    uint8_t value = 0;
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC000, 1, &value), kOk);
    EXPECT_EQ(value, 0x33);
    late.join();
}

// When an exchange waits for its reply awake, and for how long, after what
// the replies and wake-ups before it took.
TEST(ReplyWatch, WatchesOnlyAQuickDeviceWhileWakeUpsAreDear) {
    // kQuick is a 30 µs reply time. kCheap is one nanosecond below the wake-up cost counted as
    // dear, and kSlowest is half of kLongestWatchNs.
    constexpr int64_t kQuick = 30'000;
    constexpr int64_t kDear = ReplyWatch::kDearWakeNs;
    constexpr int64_t kCheap = kDear - 1;
    constexpr int64_t kSlowest = ReplyWatch::kLongestWatchNs / 2;
    struct Case {
        const char* name;
        // Feeds a fresh ReplyWatch the exchanges that came before. Slept takes the reply's time
        // first and the wake-up's cost second; Watched takes a reply time seen while watching;
        // Missed records a reply that never came.
        std::function<void(ReplyWatch&)> history;
        int64_t watch_ns;
    };
    // Expected watch: twice the last reply time when the wake-up cost is at least kDearWakeNs and
    // the reply took at most kSlowest, and 0 otherwise. For example, Slept(30 µs, dear) gives 60
    // µs, and Watched(60 µs) then gives 120 µs. After kWatchesBetweenSleeps watches the watch
    // drops to 0.
    const Case cases[] = {
        {"FirstExchange", [](ReplyWatch&) {}, 0},
        {"QuickReplyDearWakeUp", [](ReplyWatch& w) { w.Slept(kQuick, kDear); }, 2 * kQuick},
        {"CheapWakeUp", [](ReplyWatch& w) { w.Slept(kQuick, kCheap); }, 0},
        {"SlowestStillWatched", [](ReplyWatch& w) { w.Slept(kSlowest, kDear); },
         ReplyWatch::kLongestWatchNs},
        {"ReplyOverUsb", [](ReplyWatch& w) { w.Slept(kSlowest + 1, kDear); }, 0},
        {"NoReply",
         [](ReplyWatch& w) {
             w.Slept(kQuick, kDear);
             w.Missed();
         },
         0},
        {"WatchedReplySetsTheNextWatch",
         [](ReplyWatch& w) {
             w.Slept(kQuick, kDear);
             w.Watched(2 * kQuick);
         },
         4 * kQuick},
        {"WatchesBeforeASleep",
         [](ReplyWatch& w) {
             w.Slept(kQuick, kDear);
             for (int i = 1; i < ReplyWatch::kWatchesBetweenSleeps; ++i) w.Watched(kQuick);
         },
         2 * kQuick},
        {"SleepsOnceToMeasureTheWakeUpAgain",
         [](ReplyWatch& w) {
             w.Slept(kQuick, kDear);
             for (int i = 0; i < ReplyWatch::kWatchesBetweenSleeps; ++i) w.Watched(kQuick);
         },
         0},
        {"MachineGotBusy",
         [](ReplyWatch& w) {
             w.Slept(kQuick, kDear);
             w.Watched(kQuick);
             w.Slept(kQuick, kCheap);
         },
         0},
    };
    // Each case starts from a new ReplyWatch, so histories do not mix.
    for (const Case& c : cases) {
        ReplyWatch watch;
        c.history(watch);
        EXPECT_EQ(watch.WatchNs(), c.watch_ns) << c.name;
    }
}

// The exchange feeds the watch what its replies took: a quick reply, then one
// that comes long after any watch, then none; every reply is taken.
TEST_F(LinkFixture, RepliesTellTheWatchHowLongTheyTook) {
    // Three packets: the first answered at once, the second answered by the thread below, the
    // third never answered.
    ScriptedDevice& device = LinkScripted();
    device.Answer({ReplyWith(0x01, 6, {0x44})});
    device.Answer({});  // the second reply comes from the test below
    device.Answer({});  // the third never comes
    // Reads the watch while holding PendingReply's mutex.
    const auto watch_ns = [&] {
        MutexLock lock(dev_->PendingReply.mutex);
        return dev_->PendingReply.watch.WatchNs();
    };
    uint8_t value = 0;
    ASSERT_EQ(Zerik_ReadAddress(dev_, 0xC000, 1, &value), kOk);
    EXPECT_EQ(value, 0x44);

    constexpr auto kSlowReply = std::chrono::milliseconds(20);
    std::thread slow([&] {
        WaitFor([&] { return device.Packets().size() == 2; });
        std::this_thread::sleep_for(kSlowReply);
        device.host()->Broadcast(ReplyWith(0x01, 6, {0x55}));
    });
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC001, 1, &value), kOk);
    EXPECT_EQ(value, 0x55);
    slow.join();
    // The 20 ms reply is far above kSlowest, so the next watch is 0.
    EXPECT_EQ(watch_ns(), 0);  // a 20 ms reply is not watched for

    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC002, 1, &value), kNoReply);
    // A missed reply also leaves the watch at 0.
    EXPECT_EQ(watch_ns(), 0);
}

// A report right behind a reply must not spoil the reply before it is taken.
TEST_F(LinkFixture, ReportBehindTheReplyLeavesTheReplyIntact) {
    ScriptedDevice& device = LinkScripted();
    // A report with code 0xF1 whose other bytes are all 0xEE, so any of its bytes leaking into a
    // reply would show.
    Bytes status = Msg({0xF1});
    std::fill(status.begin() + 1, status.end(), 0xEE);
    // Thirty rounds give any race between the reply and the report that follows it more chances to
    // show.
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        // Each reply is followed at once by the report. The reply's first data byte is the round
        // number, so each read can be matched to its own reply.
        device.Answer({ReplyWith(0x01, 6, {static_cast<uint8_t>(i), 0x5A}), status});
    }
    for (int i = 0; i < kRounds; ++i) {
        uint8_t out[2] = {};
        ASSERT_EQ(Zerik_ReadAddress(dev_, 0xC000, 2, out), kOk);
        EXPECT_EQ(out[0], i);
        EXPECT_EQ(out[1], 0x5A);
    }
}

// Register and DSP memory round trips through the simulated scanner.
TEST_F(LinkFixture, ScannerKeepsRegistersAndDspWords) {
    auto scanner = std::make_unique<sim::Scanner>();
    sim::Scanner* raw = scanner.get();
    Link(std::move(scanner));

    const uint8_t timing[] = {0x34, 0x12};
    EXPECT_EQ(Zerik_WriteAddress(dev_, 0xC000, 2, timing), kOk);
    uint8_t back[2] = {};
    EXPECT_EQ(Zerik_ReadAddress(dev_, 0xC000, 2, back), kOk);
    EXPECT_EQ(back[0], 0x34);
    EXPECT_EQ(back[1], 0x12);

    // WriteDspUshort sends 0x34, 0x12 and the scanner stores 0x1234, so the scanner takes word
    // bytes low byte first.
    EXPECT_EQ(Zerik_WriteDspUshort(dev_, 1, 0x7F90, 0x1234), kOk);
    EXPECT_EQ(raw->DspMemory(1).Peek(0x7F90), 0x1234);
    uint16_t value = 0;
    EXPECT_EQ(Zerik_ReadDspUshort(dev_, 1, 0x7F90, &value), kOk);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(Zerik_ReadDsp(dev_, 1, 0x7F90, 1, &value), kOk);
    // The scanner sends 0x1234 back as 0x34, 0x12. ReadDsp builds the word high byte first and
    // gets 0x3412, while ReadDspUshort swaps the bytes back.
    EXPECT_EQ(value, 0x3412) << "read back byte-swapped with Zerik_ReadDsp";

    // A byte string holds big-endian words, as a firmware file does; the odd
    // last byte is the high byte of a word padded with 0.
    const uint8_t image[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    // WriteDspBuffer sends each pair second byte first, so the scanner stores 0x12, 0x34 as
    // 0x1234. The last byte 0x9A is padded with 0 to make 0x9A00.
    EXPECT_EQ(Zerik_WriteDspBuffer(dev_, 0, 0x2000, 5, image), kOk);
    EXPECT_EQ(raw->DspMemory(0).Peek(0x2000), 0x1234);
    EXPECT_EQ(raw->DspMemory(0).Peek(0x2001), 0x5678);
    EXPECT_EQ(raw->DspMemory(0).Peek(0x2002), 0x9A00);
}

TEST_F(LinkFixture, RunningDspHeartbeatMovesAndStoppedOneStands) {
    auto scanner = std::make_unique<sim::Scanner>();
    std::string error;
    // DSP 1 is configured as stopped.
    ASSERT_TRUE(scanner->Configure({"--dsp", "stopped1"}, &error)) << error;
    Link(std::move(scanner));
    uint16_t first[2] = {};
    uint16_t second[2] = {};
    // Both DSPs are read once, then once again. The word at 0x7F82 of the running DSP 0 must
    // change between the reads, and that of the stopped DSP 1 must not.
    for (int dsp = 0; dsp < 2; ++dsp) {
        ASSERT_EQ(Zerik_ReadDspUshort(dev_, dsp, 0x7F82, &first[dsp]), kOk);
    }
    for (int dsp = 0; dsp < 2; ++dsp) {
        ASSERT_EQ(Zerik_ReadDspUshort(dev_, dsp, 0x7F82, &second[dsp]), kOk);
    }
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(first[1], second[1]);
}

}  // namespace
}  // namespace zerik::test
