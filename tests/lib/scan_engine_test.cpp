// The simulated scanner's scan side on its own: page streaming, the sheet
// feed, table copies into DSP memory and the peripherals, against recording
// stand-ins for the host links and the rest of the device.
#include "zerik_sim/scan_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "zerik/protocol/byte_order.h"

namespace zerik::sim {
namespace {

// Generous: the wait ends as soon as the feeder is idle, and a loaded machine
// under a sanitizer can take seconds for one sheet.
constexpr int kIdleWaitMs = 60000;

// First eight bytes of every page marker. A marker is 16 bytes: this magic, a little-endian kind
// word at +8 (1 start, 2 end), the page number at +10, the layer at +11 and the resolution word at
// +12. A further 2-byte word follows each marker.
constexpr std::array<uint8_t, 8> kMagic = {0x34, 0x12, 0xCB, 0xED, 0x78, 0x56, 0x87, 0xA9};

class RecordingHost : public Host {
  public:
    void Broadcast(std::span<const uint8_t> message) override {
        // The hook runs before the lock is taken. A hook may therefore call messages(), and it
        // sees the engine's state as it was when the message went out.
        if (on_message) on_message(message);
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(message.begin(), message.end());
    }
    void Unplug() override { ++unplugs; }
    // Runs before each message is recorded, on the sending thread.
    std::function<void(std::span<const uint8_t>)> on_message;
    std::atomic<int> unplugs{0};
    // Transfers are kept per link index; SendSheetPage is shown writing to index 1 when given 1,
    // and the engine's pages arrive on index 0.
    void BroadcastData(int index, std::span<const uint8_t> bytes) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            transfers_[index].emplace_back(bytes.begin(), bytes.end());
        }
        // Runs after the lock is released, so a hook can block the sending thread without stopping
        // other readers of the recorder.
        if (on_data) on_data();
    }
    // Runs after each data transfer is recorded, on the sending thread.
    std::function<void()> on_data;
    std::vector<std::vector<uint8_t>> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Returns a copy. An index that never received data gives an empty list instead of inserting
    // one.
    std::vector<std::vector<uint8_t>> transfers(int index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = transfers_.find(index);
        return it == transfers_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> messages_;
    std::map<int, std::vector<std::vector<uint8_t>>> transfers_;
};

// Checks that a page went out as one well-formed stream and returns its data.
std::vector<uint8_t> PageOf(const std::vector<std::vector<uint8_t>>& transfers, uint8_t* page_no,
                            uint8_t* layer, uint16_t* dpi) {
    // Joins all transfers into one stream, keeping each transfer's end offset. The stream must be
    // start marker (16) + data + end marker and word (18), so at least 34 bytes even for an empty
    // page.
    std::vector<uint8_t> stream;
    std::vector<std::size_t> ends;  // offset where each transfer ends
    for (const auto& t : transfers) {
        // 32768 bytes is the largest transfer allowed.
        EXPECT_LE(t.size(), 32768u);
        stream.insert(stream.end(), t.begin(), t.end());
        ends.push_back(stream.size());
    }
    EXPECT_GE(stream.size(), 34u);
    // Returning early keeps the marker reads below inside the stream; the EXPECT above has already
    // failed the test.
    if (stream.size() < 34) return {};
    // A marker counts only inside one transfer with a word after it.
    auto marker_whole = [&](std::size_t at) {
        for (std::size_t end : ends) {
            if (at < end) return at + 16 + 2 <= end;
        }
        return false;
    };
    EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), stream.begin()));
    EXPECT_EQ(LoadLe16(stream, 8), 1);
    EXPECT_TRUE(marker_whole(0));
    // The end marker starts 18 bytes before the stream's end. For a 100-byte page the stream is
    // 134 bytes, so end_at is 116 and the data is bytes 16 to 115.
    const std::size_t end_at = stream.size() - 18;
    EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), stream.begin() + end_at));
    EXPECT_EQ(LoadLe16(stream, end_at + 8), 2);
    EXPECT_TRUE(marker_whole(end_at));
    *page_no = stream[10];
    *layer = stream[11];
    *dpi = LoadLe16(stream, 12);
    // The end marker repeats the start marker's page number at +10.
    EXPECT_EQ(stream[end_at + 10], *page_no);
    return std::vector<uint8_t>(stream.begin() + 16, stream.begin() + end_at);
}

// The sizes sit on either side of the points where a marker or its word would cross a 32768-byte
// transfer edge, at one and two transfers (for example 32750 = 32768 - 18 and 32752 = 32768 - 16).
// They include the empty page and one of several transfers.
TEST(SendSheetPage, MarkersNeverSpanTransfers) {
    for (std::size_t size :
         {0u, 2u, 1728u, 32750u, 32752u, 32754u, 32768u, 65500u, 65502u, 65536u, 100000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
        RecordingHost host;
        // From the checks below: link 1, page 9, layer 2 and resolution 150; the page must not
        // touch link 0.
        SendSheetPage(host, 1, 9, 2, 150, data, nullptr);
        EXPECT_TRUE(host.transfers(0).empty());
        uint8_t page_no = 0;
        uint8_t layer = 0;
        uint16_t dpi = 0;
        std::vector<uint8_t> got = PageOf(host.transfers(1), &page_no, &layer, &dpi);
        if (size == 0) {
            // An empty page carries one filler word after its start marker.
            EXPECT_EQ(got, std::vector<uint8_t>(2, 0));
        } else {
            EXPECT_EQ(got, data);
        }
        EXPECT_EQ(page_no, 9);
        EXPECT_EQ(layer, 2);
        EXPECT_EQ(dpi, 150);
    }
}

struct FakeParts {
    std::mutex mutex;
    std::map<uint16_t, uint8_t> registers;
    std::map<std::pair<int, uint16_t>, uint16_t> dsp;
    std::vector<uint8_t> flash = std::vector<uint8_t>(0x40000, 0xFF);
    int device_type = 0;
    std::vector<int> machine_states;

    // Each callback captures this, so the FakeParts must outlive any engine built from them. In
    // ScanEngineTest, parts_ is declared before engine_, and TearDown resets engine_ first anyway.
    DeviceParts Parts() {
        DeviceParts parts;
        parts.read_register = [this](uint16_t a) {
            std::lock_guard<std::mutex> lock(mutex);
            return registers[a];
        };
        parts.read_dsp = [this](int d, uint16_t w) {
            std::lock_guard<std::mutex> lock(mutex);
            return dsp[{d, w}];
        };
        parts.write_dsp = [this](int d, uint16_t w, uint16_t v) {
            std::lock_guard<std::mutex> lock(mutex);
            dsp[{d, w}] = v;
        };
        // Reads past the end of flash come back as 0xFF. For example, a = 0x3FFFE with n = 4 gives
        // two flash bytes and then two 0xFF.
        parts.read_flash = [this](uint32_t a, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<uint8_t> out(n, 0xFF);
            for (std::size_t i = 0; i < n && a + i < flash.size(); ++i) out[i] = flash[a + i];
            return out;
        };
        parts.set_device_type = [this](uint8_t type) {
            std::lock_guard<std::mutex> lock(mutex);
            device_type = type;
        };
        parts.set_machine_state = [this](uint8_t state) {
            std::lock_guard<std::mutex> lock(mutex);
            machine_states.push_back(state);
        };
        return parts;
    }
    uint16_t Dsp(int d, uint16_t w) {
        std::lock_guard<std::mutex> lock(mutex);
        return dsp[{d, w}];
    }
};

// Gives each test an engine attached to host_ and its own temporary directory, named by process id
// and test name. The engine is destroyed before the directory is removed, so the feeder is no
// longer reading sheet files when they go.
class ScanEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_ = std::make_unique<ScanEngine>(parts_.Parts());
        engine_->Attach(&host_);
        dir_ = std::filesystem::temp_directory_path() /
               ("zerik-scan-engine-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        engine_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Serves one packet and returns the reply.
    std::vector<uint8_t> Command(std::vector<uint8_t> packet) {
        // A packet is a command byte, then a two-byte payload length whose count sits in the third
        // byte (every payload here is under 256 bytes), then the payload. Handle must accept it,
        // and the whole reply buffer is returned.
        Message reply{};
        EXPECT_TRUE(engine_->Handle(packet, &reply));
        return std::vector<uint8_t>(reply.begin(), reply.end());
    }

    std::string WriteSheet(const std::string& name, std::size_t lines, int seed) {
        std::vector<uint8_t> bytes(lines * 1728);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i / 1728 * 3 + i % 1728 + seed);
        }
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Reads the file back whole, so a page can be compared with exactly what was written.
    std::vector<uint8_t> ReadSheet(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    FakeParts parts_;
    RecordingHost host_;
    std::unique_ptr<ScanEngine> engine_;
    std::filesystem::path dir_;
};

// TakeOption returns how many arguments it consumed: two for --sheet and its path. Mode register
// 0xC006 = 0x09 gives one layer, and DSP 0 word 0x7F90 = 200 gives 200 dpi, as
// PageFollowsLayerModeAndResolution spells out.
TEST_F(ScanEngineTest, StartFeedsTheGivenSheetsOneByOneThenReportsAnEmptyHopper) {
    const std::string first = WriteSheet("a.raw", 40, 0);
    const std::string second = WriteSheet("b.raw", 25, 90);
    std::string error;
    const std::vector<std::string> args = {"--sheet", first, "--sheet", second};
    EXPECT_EQ(engine_->TakeOption(std::span(args).subspan(0), &error), 2);
    EXPECT_EQ(engine_->TakeOption(std::span(args).subspan(2), &error), 2);
    parts_.registers[0xC006] = 0x09;
    parts_.dsp[{0, 0x7F90}] = 200;

    for (const std::string& sheet : {first, second}) {
        // Counts the transfers that came before this start, so only this start's page is parsed.
        const auto before = host_.transfers(0).size();
        Command({0x08, 0x00, 0x01, 0x01});
        ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
        auto all = host_.transfers(0);
        std::vector<std::vector<uint8_t>> mine(all.begin() + static_cast<std::ptrdiff_t>(before),
                                               all.end());
        uint8_t page_no = 0;
        uint8_t layer = 0;
        uint16_t dpi = 0;
        EXPECT_EQ(PageOf(mine, &page_no, &layer, &dpi), ReadSheet(sheet));
        EXPECT_EQ(layer, 1);
        EXPECT_EQ(dpi, 200);
    }
    // The machine state goes to 1 when a scan starts and back to 0 when it ends, once per start.
    EXPECT_EQ(parts_.machine_states, (std::vector<int>{1, 0, 1, 0}));
    const auto messages = host_.messages();
    ASSERT_EQ(messages.size(), 4u);
    // Event codes carry the page number in the high byte, with 1 for its start and 2 for its end:
    // 0x0101 and 0x0102 for page 1.
    const uint16_t codes[] = {0x0101, 0x0102, 0x0201, 0x0202};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i][0], 0xF3);
        EXPECT_EQ(LoadLe16(messages[i], 3), codes[i]);
        EXPECT_EQ(LoadLe16(messages[i], 15), 200);  // DPI
        EXPECT_EQ(LoadLe16(messages[i], 17), 1);    // L
    }

    const auto data_before = host_.transfers(0).size();
    // Both sheets are used up, so this start sends no data, only one fault.
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    EXPECT_EQ(host_.transfers(0).size(), data_before);
    const auto after = host_.messages();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4][0], 0xF2);
    EXPECT_EQ(LoadLe16(after[4], 3), 1);  // paper pick time-out
}

// Each case sets the mode register and resolution word and gives the expected layers, resolution
// and line width. A resolution word of 0 gives 200 dpi.
TEST_F(ScanEngineTest, PageFollowsLayerModeAndResolution) {
    struct Case {
        uint8_t mode;
        uint16_t dpi_word;
        uint8_t layers;
        uint16_t dpi;
        uint32_t width;
    };
    const Case cases[] = {{0x0A, 150, 2, 150, 1296},
                          {0x0C, 100, 3, 100, 864},
                          {0x09, 300, 1, 300, 1728},
                          {0x00, 0, 1, 200, 1728}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi_word);
        // The host outlives the engine, whose feeder may still be sending
        // when an assertion ends the case early.
        RecordingHost host;
        // A fresh engine per case, so every page is page 1. parts_ is shared, and each case
        // overwrites the register and word it depends on.
        auto engine = std::make_unique<ScanEngine>(parts_.Parts());
        engine->Attach(&host);
        std::string error;
        const std::vector<std::string> pattern = {"--test-pattern"};
        ASSERT_EQ(engine->TakeOption(pattern, &error), 1);
        parts_.registers[0xC006] = c.mode;
        parts_.dsp[{0, 0x7F90}] = c.dpi_word;
        Message reply{};
        engine->Handle(std::vector<uint8_t>{0x08, 0x00, 0x01, 0x01}, &reply);
        ASSERT_TRUE(engine->WaitIdle(kIdleWaitMs));
        uint8_t page_no = 0;
        uint8_t layer = 0;
        uint16_t dpi = 0;
        const auto data = PageOf(host.transfers(0), &page_no, &layer, &dpi);
        EXPECT_EQ(page_no, 1);
        EXPECT_EQ(layer, c.layers);
        EXPECT_EQ(dpi, c.dpi);
        // The pattern's line count scales like its width. For width 864, lines is half of
        // kPatternLines.
        const std::size_t lines = std::size_t{ScanEngine::kPatternLines} * c.width / 1728;
        // Layers are interleaved line by line: line y holds layer 0's width bytes, then layer 1's,
        // and so on.
        ASSERT_EQ(data.size(), lines * c.width * c.layers);
        // The generated pattern: byte x of sheet line y is x + y; every layer alike.
        const std::size_t y = lines / 2;
        const std::size_t x = c.width / 3;
        // Sheet coordinates scale by 1728 / width and the byte wraps at 256. For width 1296 the
        // column x = 432 reads sheet column 576.
        const auto expected = static_cast<uint8_t>(x * 1728 / c.width + y * 1728 / c.width);
        for (std::size_t l = 0; l < c.layers; ++l) {
            EXPECT_EQ(data[(y * c.layers + l) * c.width + x], expected);
        }
    }
}

// The on_data hook stops the feeder inside its first page transfer until the stop packet (payload
// 0) has been served. The page must then close with only that transfer's data, in one more
// transfer, followed by the page-end event.
TEST_F(ScanEngineTest, StopEndsThePageEarly) {
    parts_.registers[0xC006] = 0x09;
    // The stop comes while the first transfer is on its way.
    std::promise<void> first_sent;
    std::promise<void> stopped;
    std::shared_future<void> stop_served = stopped.get_future().share();
    std::once_flag once;
    // call_once holds up only the first transfer. The shared_future is captured by value, so the
    // hook can still wait on it from the feeder thread.
    host_.on_data = [&first_sent, &once, stop_served] {
        std::call_once(once, [&] {
            first_sent.set_value();
            stop_served.wait();
        });
    };
    Command({0x08, 0x00, 0x01, 0x01});
    // Waiting for the first transfer makes sure the stop arrives while the page is being sent, not
    // before it starts.
    EXPECT_EQ(first_sent.get_future().wait_for(std::chrono::milliseconds(kIdleWaitMs)),
              std::future_status::ready);
    Command({0x08, 0x00, 0x01, 0x00});
    stopped.set_value();
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    uint8_t page_no = 0;
    uint8_t layer = 0;
    uint16_t dpi = 0;
    // The page ends after the data of its first transfer (start marker + data).
    const auto data = PageOf(host_.transfers(0), &page_no, &layer, &dpi);
    // The first transfer is a full 32768 bytes, of which the start marker takes 16.
    EXPECT_EQ(data.size(), 32768u - 16u);
    EXPECT_EQ(host_.transfers(0).size(), 2u);
    const auto messages = host_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(LoadLe16(messages[1], 3), 0x0102);
}

TEST_F(ScanEngineTest, CopiesTablesFromFlashAndLoadsDefaultGamma) {
    // Writes word k little-endian at flash 0x30020 + 2k, with 0x40 set in the high byte, so k = 0
    // reads 0x4000.
    for (uint32_t k = 0; k < 1728; ++k) {
        parts_.flash[0x30020 + 2 * k] = static_cast<uint8_t>(k & 0xFF);
        parts_.flash[0x30020 + 2 * k + 1] = static_cast<uint8_t>(k >> 8 | 0x40);
    }
    // 0x11: flash 0x30020, DSP word 0x6B00, DSP 1, 1728 words.
    Command({0x11, 0x00, 0x09, 0x20, 0x00, 0x03, 0x00, 0x00, 0x6B, 0x01, 0xC0, 0x06});
    // Payload fields are little-endian: flash address 20 00 03 00 = 0x30020, DSP word 00 6B =
    // 0x6B00, DSP 1, count C0 06 = 0x06C0 = 1728 words.
    EXPECT_EQ(parts_.Dsp(1, 0x6B00), 0x4000);
    // k = 1727 = 0x06BF gives 0xBF and 0x06 | 0x40 = 0x46, so 0x46BF.
    EXPECT_EQ(parts_.Dsp(1, 0x6B00 + 1727), (1727 & 0xFF) | (1727 >> 8 | 0x40) << 8);
    EXPECT_EQ(parts_.Dsp(0, 0x6B00), 0);
    // 0x14: the default gamma tables, three ramps.
    Command({0x14, 0x00, 0x09, 0x20, 0x00, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x03});
    // The count 00 03 = 768 words on DSP 0 is three ramps of 256, each running 0 to 255. DSP 1 is
    // left at its default 0.
    EXPECT_EQ(parts_.Dsp(0, 0x6800 + 5), 5);
    EXPECT_EQ(parts_.Dsp(0, 0x6800 + 256 + 255), 255);
    EXPECT_EQ(parts_.Dsp(0, 0x6800 + 767), 255);
    EXPECT_EQ(parts_.Dsp(1, 0x6800 + 5), 0);
}

// With ledfault 0x02, register 0xC00F reads back changed (0xC2 as 0xC3) while 0xC013 is untouched.
// "off" restores plain reads, and a value such as 0x03 is refused with a reply starting "?".
TEST_F(ScanEngineTest, LedFaultMakesOneLengthRegisterReadBackWrong) {
    EXPECT_EQ(engine_->FilterRegisterRead(0xC013, 0x8A), 0x8A);
    EXPECT_EQ(engine_->Control("ledfault 0x02"), "ledfault 0x02");
    EXPECT_EQ(engine_->FilterRegisterRead(0xC00F, 0xC2), 0xC3);
    EXPECT_EQ(engine_->FilterRegisterRead(0xC013, 0x8A), 0x8A);
    EXPECT_EQ(engine_->Control("ledfault off"), "ledfault off");
    EXPECT_EQ(engine_->FilterRegisterRead(0xC00F, 0xC2), 0xC2);
    EXPECT_EQ(engine_->Control("ledfault 0x03").substr(0, 1), "?");
}

TEST_F(ScanEngineTest, KeepsSettingsTextsAndIdentity) {
    std::vector<std::string> shown;
    engine_->SetConsole([&](const std::string& line) { shown.push_back(line); });
    // The paper-count command: sub-byte 0x00, count 3, then the little-endian word 0x0065 = 101.
    Command({0x0B, 0x00, 0x04, 0x00, 0x03, 0x65, 0x00});
    Command({0x0B, 0x00, 0x02, 0x02, 0x07});
    Command({0x0B, 0x00, 0x02, 0x04, 0x01});
    Command({0x12, 0x00, 0x01, 0x02});
    Command({0x17, 0x00, 0x01, 0x01});
    Command({0x09, 0x00, 0x01, 0x01});
    Command({0x09, 0x00, 0x01, 0x00});
    Command({0x09, 0x00, 0x01, 0x01});
    // Printer command: 0x01 turns it on, and the NUL-ended text is printed and echoed to the
    // console as "printer: ...".
    Command({0x15, 0x00, 0x05, 0x01, 'O', 'K', '!', 0x00});
    Command({0x16, 0x00, 0x04, 0x02, 'h', 'i', 0x00});
    const auto settings = engine_->Settings();
    EXPECT_EQ(settings.paper_count, 3);
    EXPECT_EQ(settings.paper_count_word, 101);
    EXPECT_EQ(settings.paper_type, 7);
    EXPECT_EQ(parts_.device_type, 1);
    EXPECT_EQ(settings.motor_rate, 2);
    EXPECT_EQ(settings.last_sort, 1);
    EXPECT_EQ(settings.sort_decisions, 1);
    EXPECT_EQ(settings.sensor_adjusts, 2);
    EXPECT_EQ(settings.threshold_resets, 1);
    EXPECT_TRUE(settings.printer_on);
    EXPECT_EQ(engine_->PrinterOutput(), std::vector<std::string>{"OK!"});
    EXPECT_EQ(engine_->LcdLines().at(2), "hi");
    EXPECT_EQ(shown, (std::vector<std::string>{"printer: OK!", "lcd 2: hi"}));

    // The eight payload bytes come back in the reply from offset 3 onward.
    const auto echo = Command({0x18, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(std::vector<uint8_t>(echo.begin() + 3, echo.begin() + 11),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const auto eeprom = Command({0x19, 0x00, 0x02, 0x03, 0x06});
    EXPECT_EQ(eeprom[3], 7);
    EXPECT_EQ(eeprom[4], 8);
    EXPECT_EQ(eeprom[5], 0xFF);

    EXPECT_EQ(engine_->Control("sensor 4 0x1234"), "sensor 4 0x1234");
    const auto sensors = Command({0x07, 0x00, 0x00});
    // Sensor values are little-endian words from reply offset 3, so sensor 4 sits at 3 + 4*2.
    EXPECT_EQ(LoadLe16(sensors, 3 + 8), 0x1234);
}

// Register 0xC005 = 0 (unlit) with a paper count of 1 makes the scan a normalisation run, whose
// end adds one report per DSP. normfail 1 makes DSP 1's report 0x010C rather than 0x010B. A lit
// scan afterwards adds only its start and end.
TEST_F(ScanEngineTest, UnlitSingleSheetScanEndsTheNormalisationRun) {
    parts_.registers[0xC005] = 0;
    Command({0x0B, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(engine_->Control("normfail 1"), "normfail 1");
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    auto messages = host_.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(LoadLe16(messages[2], 3), 0x000B);  // DSP 0 finished
    EXPECT_EQ(LoadLe16(messages[3], 3), 0x010C);  // DSP 1 failed

    parts_.registers[0xC005] = 0x01;  // a lit scan is an ordinary one
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    EXPECT_EQ(host_.messages().size(), 6u);
}

// A host starts the next scan as soon as it sees the end of the last one (or
// the fault that ended it): by then the device must take a start again.
TEST_F(ScanEngineTest, DeviceIsIdleBeforeItReportsTheEndOfAScan) {
    // What the host hook saw as each message went out: its type, its code word, whether the engine
    // was scanning and the last machine state set.
    struct Seen {
        uint8_t type;
        uint16_t code;
        bool scanning;
        int last_machine_state;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Reads the machine state under parts_.mutex and Scanning() before the message is recorded, so
    // each entry reflects the moment of sending.
    host_.on_message = [&](std::span<const uint8_t> message) {
        const int state = [&] {
            std::lock_guard<std::mutex> lock(parts_.mutex);
            return parts_.machine_states.empty() ? -1 : parts_.machine_states.back();
        }();
        const bool scanning = engine_->Scanning();
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(
            {message[0], static_cast<uint16_t>(message[3] | message[4] << 8), scanning, state});
    };
    const std::string sheet = WriteSheet("one.raw", 30, 1);
    std::string error;
    const std::vector<std::string> args = {"--sheet", sheet};
    ASSERT_EQ(engine_->TakeOption(args, &error), 2);
    parts_.registers[0xC005] = 0;  // unlit single sheet: the normalisation run
    Command({0x0B, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00});
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(5000));
    Command({0x08, 0x00, 0x01, 0x01});  // the hopper is empty now: a pick fault
    ASSERT_TRUE(engine_->WaitIdle(5000));

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].code, 0x0101);
    EXPECT_TRUE(seen[0].scanning);
    EXPECT_EQ(seen[0].last_machine_state, 1);
    // After the start, every report must find the device idle with machine state 0. This covers
    // the page end, DSP 0 and DSP 1 finished, and the pick fault (code 1) from the next start on
    // an empty hopper.
    const uint16_t ending[] = {0x0102, 0x000B, 0x010B, 0x0001};
    for (std::size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].code, ending[i - 1]);
        EXPECT_FALSE(seen[i].scanning);
        EXPECT_EQ(seen[i].last_machine_state, 0);
    }
    EXPECT_EQ(seen[4].type, 0xF2);
}

// A missing file fails with an error naming it, and --sheet without a path also fails. An option
// the engine does not handle returns 0 and consumes nothing.
TEST_F(ScanEngineTest, RefusesBadOptions) {
    std::string error;
    const std::vector<std::string> missing = {"--sheet", (dir_ / "none.raw").string()};
    EXPECT_EQ(engine_->TakeOption(missing, &error), -1);
    EXPECT_NE(error.find("none.raw"), std::string::npos);
    const std::vector<std::string> bare = {"--sheet"};
    EXPECT_EQ(engine_->TakeOption(bare, &error), -1);
    const std::vector<std::string> other = {"--flash-id", "1"};
    EXPECT_EQ(engine_->TakeOption(other, &error), 0);
}

}  // namespace
}  // namespace zerik::sim

namespace zerik::sim {
namespace {

TEST_F(ScanEngineTest, EmptyHopperUntilASheetIsQueued) {
    std::string error;
    const std::vector<std::string> no_paper = {"--no-paper"};
    // --no-paper consumes only itself, and the hopper starts empty.
    EXPECT_EQ(engine_->TakeOption(no_paper, &error), 1);
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    ASSERT_EQ(host_.messages().size(), 1u);
    EXPECT_EQ(host_.messages()[0][0], 0xF2);
    EXPECT_TRUE(host_.transfers(0).empty());

    const std::string sheet = WriteSheet("late.raw", 5, 3);
    // The sheet control command queues a file at run time and echoes it with "queued".
    EXPECT_EQ(engine_->Control("sheet " + sheet), "sheet " + sheet + " queued");
    Command({0x08, 0x00, 0x01, 0x01});
    ASSERT_TRUE(engine_->WaitIdle(kIdleWaitMs));
    uint8_t page_no = 0;
    uint8_t layer = 0;
    uint16_t dpi = 0;
    EXPECT_EQ(PageOf(host_.transfers(0), &page_no, &layer, &dpi), ReadSheet(sheet));
    EXPECT_EQ(page_no, 1);  // the failed pick used no page number
}

}  // namespace
}  // namespace zerik::sim

namespace zerik::sim {
namespace {

// Helpers for feed tests: queue sheets, set the paper count, start and wait, and decode the
// recorded reports and pages.
class FeedTest : public ScanEngineTest {
  protected:
    // Gives the engine `count` small sheets, each a different pattern.
    std::vector<std::string> GiveSheets(int count) {
        std::vector<std::string> paths;
        std::string error;
        for (int i = 0; i < count; ++i) {
            // Sheet i has 6 + i lines and seed 40*i, so no two sheets are equal.
            paths.push_back(WriteSheet("s" + std::to_string(i) + ".raw", 6 + i, 40 * i));
            const std::vector<std::string> args = {"--sheet", paths.back()};
            EXPECT_EQ(engine_->TakeOption(args, &error), 2) << error;
        }
        return paths;
    }
    // The paper-count command with its trailing word set to 0.
    void SetPaperCount(uint8_t count) { Command({0x0B, 0x00, 0x04, 0x00, count, 0x00, 0x00}); }
    // Starts a feed and waits for its end; only a hang guard, since drawing stack sheets
    // takes seconds in sanitizer builds.
    void Start() {
        Command({0x08, 0x00, 0x01, 0x01});
        ASSERT_TRUE(engine_->WaitIdle(2 * kIdleWaitMs));
    }
    // Message codes: 0xF3 events as their Code word, 0xF2 faults as 0xF200 | code.
    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const auto& m : host_.messages()) {
            // A fault keeps only its byte 3, so fault code 1 becomes 0xF201.
            codes.push_back(m[0] == 0xF2 ? 0xF200 | m[3] : LoadLe16(m, 3));
        }
        return codes;
    }
    // Splits the recorded data stream into its pages' data.
    std::vector<std::vector<uint8_t>> Pages() {
        std::vector<std::vector<uint8_t>> pages;
        std::vector<std::vector<uint8_t>> current;
        // A page ends in the transfer whose last 18 bytes are the magic, kind 2 at +8 and then the
        // rest of the end marker and its word. PageOf checks the collected transfers.
        for (const auto& t : host_.transfers(0)) {
            current.push_back(t);
            // A page's last transfer ends with its end marker and one word.
            if (t.size() >= 18 && t[t.size() - 18 + 8] == 2 &&
                std::equal(kMagic.begin(), kMagic.end(), t.end() - 18)) {
                uint8_t page_no = 0, layer = 0;
                uint16_t dpi = 0;
                pages.push_back(PageOf(current, &page_no, &layer, &dpi));
                current.clear();
            }
        }
        // Anything left over would be a page without its end marker.
        EXPECT_TRUE(current.empty());
        return pages;
    }
};

// A paper count of 2 feeds two sheets per start. The third sheet goes on the second start, which
// then reports the empty hopper. Machine states still come in one 1/0 pair per start, not per
// sheet.
TEST_F(FeedTest, FeedsAsManySheetsAsThePaperCountAsksThenReportsTheEmptyHopper) {
    const auto sheets = GiveSheets(3);
    parts_.registers[0xC006] = 0x09;
    // Whether a start would be refused at the moment each report goes out.
    std::vector<bool> busy_at_report;
    // Records whether the engine still counts as scanning as each report is sent.
    host_.on_message = [&](std::span<const uint8_t>) {
        busy_at_report.push_back(engine_->Scanning());
    };
    SetPaperCount(2);
    Start();
    EXPECT_EQ(Codes(), (std::vector<int>{0x0101, 0x0102, 0x0201, 0x0202}));
    // Only the last report of the feed finds the device ready for the next start.
    EXPECT_EQ(busy_at_report, (std::vector<bool>{true, true, true, false}));
    Start();
    EXPECT_EQ(Codes(), (std::vector<int>{0x0101, 0x0102, 0x0201, 0x0202, 0x0301, 0x0302, 0xF201}));
    EXPECT_EQ(busy_at_report.back(), false);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pages[i], ReadSheet(sheets[i]));
    EXPECT_EQ(parts_.machine_states, (std::vector<int>{1, 0, 1, 0}));
    // Paper count 0 feeds one sheet per start, as at power-on.
    SetPaperCount(0);
    Start();
    EXPECT_EQ(Codes().back(), 0xF201);
}

// what is the fault name given to --fault-at, and fault is the code the feed must then report.
struct MishapCase {
    const char* what;
    int fault;  // 0: the cable is pulled instead
};

class MishapTest : public FeedTest, public ::testing::WithParamInterface<MishapCase> {};

TEST_P(MishapTest, EndsTheFeedAtItsSheet) {
    const MishapCase& c = GetParam();
    const auto sheets = GiveSheets(4);
    std::string error;
    // --fault-at consumes three arguments: the option, the sheet number (3) and the fault name.
    const std::vector<std::string> args = {"--fault-at", "3", c.what};
    ASSERT_EQ(engine_->TakeOption(args, &error), 3) << error;
    SetPaperCount(4);
    Start();
    std::vector<int> expected = {0x0101, 0x0102, 0x0201, 0x0202};
    // Sheets 1 and 2 are scanned. At sheet 3 the feed ends with the fault report, or with one host
    // unplug and no report.
    if (c.fault != 0) expected.push_back(0xF200 | c.fault);
    EXPECT_EQ(Codes(), expected);
    EXPECT_EQ(host_.unplugs.load(), c.fault == 0 ? 1 : 0);
    EXPECT_EQ(Pages().size(), 2u);
    // The mishap happens once; the sheet it struck stays in the machine.
    Start();
    // The next start's last page is the fourth given sheet.
    EXPECT_EQ(Pages().back(), ReadSheet(sheets[3]));
}

INSTANTIATE_TEST_SUITE_P(Faults, MishapTest,
                         ::testing::Values(MishapCase{"long", 2}, MishapCase{"tray", 3},
                                           MishapCase{"thickness", 4}, MishapCase{"sort", 6},
                                           MishapCase{"pick", 1}, MishapCase{"77", 77},
                                           MishapCase{"unplug", 0}),
                         [](const ::testing::TestParamInfo<MishapCase>& mishap) {
                             // A numeric fault name is turned into the test name "code" + digits,
                             // for example "77" into "code77".
                             const std::string what = mishap.param.what;
                             return std::isdigit(static_cast<unsigned char>(what[0]))
                                        ? "code" + what
                                        : what;
                         });

TEST_F(FeedTest, RefusesABadSchedule) {
    // Refused schedules: sheet 0, an unknown name, the number 256 (77 is accepted), and a missing
    // name. Each error mentions --fault-at.
    const std::vector<std::vector<std::string>> bad = {{"--fault-at", "0", "long"},
                                                       {"--fault-at", "3", "jam"},
                                                       {"--fault-at", "3", "256"},
                                                       {"--fault-at", "3"}};
    for (const auto& args : bad) {
        std::string error;
        EXPECT_EQ(engine_->TakeOption(args, &error), -1) << args.size();
        EXPECT_NE(error.find("--fault-at"), std::string::npos) << error;
    }
    // The fault control command checks names the same way, replying "?" to an unknown one and
    // echoing an accepted one.
    EXPECT_EQ(engine_->Control("fault 2 jam").substr(0, 1), "?");
    EXPECT_EQ(engine_->Control("fault 2 long"), "fault 2 long");
}

TEST_F(FeedTest, SortsAndImprintsTheFedSheetsInFeedOrder) {
    const std::string log = (dir_ / "sorter.log").string();
    std::string error;
    const std::vector<std::string> args = {"--sorter-log", log};
    // --sorter-log and its path consume two arguments.
    ASSERT_EQ(engine_->TakeOption(args, &error), 2);
    std::vector<std::string> shown;
    engine_->SetConsole([&](const std::string& line) { shown.push_back(line); });
    GiveSheets(2);
    // With no fed sheet, the sort decision is logged to the file only, never to the console.
    Command({0x17, 0x00, 0x01, 0x01});  // before any sheet: no sheet takes it
    SetPaperCount(2);
    Start();
    // Sort decisions and imprints go to the oldest fed sheet still lacking one, in feed order.
    // Payload 0 sends sheet 1 to "review" and payload 1 sends sheet 2 to "accept". Each printed
    // text while the printer is on becomes the next sheet's imprint.
    Command({0x17, 0x00, 0x01, 0x00});
    Command({0x15, 0x00, 0x06, 0x01, '0', '0', '0', '1', 0x00});
    Command({0x15, 0x00, 0x06, 0x01, '0', '0', '0', '2', 0x00});
    Command({0x17, 0x00, 0x01, 0x01});
    Command({0x15, 0x00, 0x01, 0x00});  // printer off imprints nothing
    const auto fates = engine_->Fates();
    ASSERT_EQ(fates.size(), 2u);
    EXPECT_EQ(fates[0].number, 1);
    EXPECT_EQ(fates[0].page_no, 1);
    EXPECT_EQ(fates[0].bin, "review");
    EXPECT_EQ(fates[0].imprint, "0001");
    EXPECT_EQ(fates[1].bin, "accept");
    EXPECT_EQ(fates[1].imprint, "0002");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"sorter: no fed sheet waits for a bin",
                                               "sheet 1 bin review", "sheet 1 imprint 0001",
                                               "sheet 2 imprint 0002", "sheet 2 bin accept"}));
    // Console lines match the log except for the no-sheet note.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "sheet 2 bin accept"), 1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "sorter: no fed sheet waits for a bin"), 0);
    // The sorter control command summarises each fate with its sheet, page, bin and imprint.
    EXPECT_NE(engine_->Control("sorter").find("sheet 2 page 2 bin accept imprint 0002"),
              std::string::npos);
}

TEST_F(FeedTest, StackFillsTheHopperWithItsDrawnSheets) {
    std::string error;
    // --stack and --stack-seed each consume two arguments. The hopper is filled with the sheets
    // DrawStack draws for that count and seed.
    const std::vector<std::string> args = {"--stack", "3", "--stack-seed", "9"};
    ASSERT_EQ(engine_->TakeOption(std::span(args).subspan(0), &error), 2) << error;
    ASSERT_EQ(engine_->TakeOption(std::span(args).subspan(2), &error), 2) << error;
    parts_.registers[0xC006] = 0x09;
    // A paper count of 5 asks for more than the three drawn sheets, so the feed ends with the
    // empty-hopper fault.
    SetPaperCount(5);
    Start();
    EXPECT_EQ(Codes().back(), 0xF201);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 3u);
    // Drawing again with the same count and seed must give the same sheets, rendered here to the
    // bytes the engine sent.
    const auto stack = DrawStack(StackOptions{3, 9});
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> page;
        ASSERT_TRUE(RenderStackSheet(stack[i], &page, &error)) << error;
        EXPECT_EQ(pages[i], page) << i;
    }
    const std::vector<std::string> zero = {"--stack", "0"};
    // A stack of 0 sheets is refused.
    EXPECT_EQ(engine_->TakeOption(zero, &error), -1);
}

}  // namespace
}  // namespace zerik::sim
