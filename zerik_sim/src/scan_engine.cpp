/*
 * Simulates the scanner's command handling and paper feed. Handle answers the commands that
 * Handles accepts, keeping settings, sensor readings, LCD and printer text, and an EEPROM image. A
 * scan command starts a feeder thread that picks sheets one at a time, scales each to the DSP's
 * dpi and layer count, and broadcasts events and page data through the attached Host. Sorter and
 * printer commands assign bins and imprints to the fed sheets in feed order. mutex_ guards the
 * shared fields, stop_ asks a running feed to end, and idle_ is notified when a feed ends.
 */
#include "zerik_sim/scan_engine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zerik/base/platform.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/page.h"
#include "zerik/protocol/registers.h"
#include "zerik/protocol/reports.h"
#include "zerik_sim/page_stream.h"

namespace zerik::sim {
namespace {

// Every sheet fed by a scan goes out on this pipe.
constexpr int kDataPipe = 0;

// The identity record a fresh device carries, kept at EEPROM address 0.
constexpr uint8_t kFactoryIdentity[8] = {0x34, 0x12, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00};

// The argument is the kLayerMode register value read at each sheet. Any value other than the two
// listed gives a single layer.
uint32_t LayersOfMode(uint8_t mode) {
    switch (mode) {
        case 0x0A:
            return 2;
        case 0x0C:
            return 3;
        default:
            return 1;
    }
}

// Reads the whole file, then drops any trailing partial line. For example, a 3500-byte file keeps
// 3456 bytes, which is two lines. A file shorter than one line is reported as an error.
bool ReadSheet(const std::string& path, std::vector<uint8_t>* sheet, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read sheet file " + path;
        return false;
    }
    sheet->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    sheet->resize(sheet->size() - sheet->size() % ScanEngine::kSheetWidth);
    if (sheet->empty()) {
        *error = "sheet file " + path + " holds no whole line of 1728 bytes";
        return false;
    }
    return true;
}

// Each byte is (x + y) truncated to 8 bits, over kPatternLines lines of kSheetWidth bytes.
std::vector<uint8_t> TestPattern() {
    std::vector<uint8_t> sheet(std::size_t{ScanEngine::kPatternLines} * ScanEngine::kSheetWidth);
    for (uint32_t y = 0; y < ScanEngine::kPatternLines; ++y) {
        for (uint32_t x = 0; x < ScanEngine::kSheetWidth; ++x) {
            sheet[std::size_t{y} * ScanEngine::kSheetWidth + x] = static_cast<uint8_t>(x + y);
        }
    }
    return sheet;
}

// This signed variant also checks a lower bound. Base 0 allows hex and octal as in the page-stream
// parser.
bool ParseNumber(const std::string& text, long min, long max, long* value) {
    try {
        std::size_t used = 0;
        const long parsed = std::stol(text, &used, 0);
        if (used != text.size() || parsed < min || parsed > max) return false;
        *value = parsed;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The start marker is followed by the data, then the end marker and a zero word. Data fills each
// transfer up to kMaxTransfer. When stop is set, the data loop ends early, but the end marker is
// still sent, so the page is always closed.
void SendSheetPage(Host& host, int pipe, uint8_t page_no, uint8_t layer, uint16_t dpi,
                   std::span<const uint8_t> data, const std::atomic<bool>* stop) {
    const auto start = PageMarkerBytes(protocol::kMarkerPageStart, page_no, layer, dpi);
    const auto end = PageMarkerBytes(protocol::kMarkerPageEnd, page_no, layer, dpi);
    std::vector<uint8_t> transfer;
    transfer.reserve(protocol::kMaxTransfer);
    transfer.insert(transfer.end(), start.begin(), start.end());
    std::size_t sent = 0;
    // The end marker and the word that must follow it stay in the last transfer.
    const std::size_t room_for_end = protocol::kMarkerSize + 2;
    while (sent < data.size()) {
        // On a stop, the buffered transfer has already been sent unless it still holds only the
        // start marker. Either way, the markers below close the page.
        if (stop != nullptr && stop->load()) break;
        const std::size_t take =
            std::min(protocol::kMaxTransfer - transfer.size(), data.size() - sent);
        transfer.insert(transfer.end(), data.begin() + static_cast<std::ptrdiff_t>(sent),
                        data.begin() + static_cast<std::ptrdiff_t>(sent + take));
        sent += take;
        // A transfer is flushed while data remains, or when the last data would leave too little
        // room for the end marker and its word. In that second case, the marker goes out in a
        // transfer of its own.
        if (sent < data.size() || transfer.size() + room_for_end > protocol::kMaxTransfer) {
            host.BroadcastData(pipe, transfer);
            transfer.clear();
        }
    }
    // With no data, a zero word keeps the two markers apart.
    if (data.empty()) transfer.insert(transfer.end(), 2, 0);  // a word after the start marker
    transfer.insert(transfer.end(), end.begin(), end.end());
    transfer.insert(transfer.end(), 2, 0);
    host.BroadcastData(pipe, transfer);
}

// Sensors start at 0x0100, 0x0110, 0x0120 and so on. The EEPROM reads as erased (0xFF) apart from
// the identity record. start_ms_ is the base for the timestamps in events and faults.
ScanEngine::ScanEngine(DeviceParts parts) : parts_(std::move(parts)) {
    for (int i = 0; i < kSensors; ++i) sensors_[i] = static_cast<uint16_t>(0x0100 + 0x10 * i);
    eeprom_.fill(0xFF);
    std::copy(std::begin(kFactoryIdentity), std::end(kFactoryIdentity), eeprom_.begin());
    start_ms_ = os::TickCount();
}

// Halt joins the feeder thread before the members it uses are destroyed.
ScanEngine::~ScanEngine() {
    Halt();
}

// With no host attached, events, faults, page data and unplug requests are dropped.
void ScanEngine::Attach(Host* host) {
    host_ = host;
}

void ScanEngine::SetConsole(std::function<void(const std::string&)> console) {
    std::lock_guard<std::mutex> lock(mutex_);
    console_ = std::move(console);
}

// Returns the number of arguments consumed, 0 when the option is not its own, or -1 with error
// set. answer_sheet_ gets the first chance at each option.
int ScanEngine::TakeOption(std::span<const std::string> args, std::string* error) {
    if (args.empty()) return 0;
    const std::string& option = args[0];
    if (const int used = answer_sheet_.TakeOption(args, error); used != 0) {
        // A stack option refills the hopper from the answer-sheet stack and makes the hopper the
        // only paper source.
        if (used > 0 && (option == "--stack" || option == "--stack-seed")) {
            std::vector<StackSheet> stack = answer_sheet_.Stack();
            std::lock_guard<std::mutex> lock(mutex_);
            // The stack replaces whatever the hopper held.
            hopper_.clear();
            for (StackSheet& sheet : stack) {
                const int number = sheet.truth.number;
                hopper_.push_back(HopperSheet{number, {}, std::move(sheet)});
            }
            hopper_only_ = true;
        }
        return used;
    }
    if (option == "--fault-at" || option == "--sorter-log") {
        const std::size_t needed = option == "--fault-at" ? 3 : 2;
        if (args.size() < needed) {
            *error = option + " needs " + (needed == 3 ? "a sheet number and a fault" : "a value");
            return -1;
        }
        if (option == "--sorter-log") {
            std::lock_guard<std::mutex> lock(mutex_);
            sorter_log_ = args[1];
            return 2;
        }
        // ScheduleMishap reports problems as "? text", and the "? " prefix is stripped for the
        // option error.
        const std::string answer = ScheduleMishap(args[1], args[2]);
        if (answer.starts_with("?")) {
            *error = option + ": " + answer.substr(2);
            return -1;
        }
        return 3;
    }
    if (option == "--no-paper" || option == "--test-pattern") {
        std::lock_guard<std::mutex> lock(mutex_);
        (option == "--no-paper" ? hopper_only_ : test_pattern_) = true;
        return 1;
    }
    if (option != "--sheet") return 0;
    if (args.size() < 2) {
        *error = option + " needs a value";
        return -1;
    }
    std::vector<uint8_t> sheet;
    if (!ReadSheet(args[1], &sheet, error)) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Sheets from --sheet and from the sheet control line share the sheets_given_ counter for
    // their numbers.
    hopper_.push_back(HopperSheet{++sheets_given_, std::move(sheet), std::nullopt});
    hopper_only_ = true;
    return 2;
}

std::string ScanEngine::OptionsHelp() {
    return "  --sheet FILE          raw page of lines of 1728 bytes fed at the next start of a\n"
           "                        scan (repeat for several sheets, one per start); once\n"
           "                        they are used up, a start reports a paper pick time-out\n"
           "  --no-paper            start with an empty hopper (sheets come by control line)\n"
           "  --test-pattern        without sheets, feed the test pattern: byte x of line y\n"
           "                        is (x + y) & 0xFF, 2200 lines, instead of the answer sheet\n"
           "  --fault-at N WHAT     when the feeder comes to pick sheet N (counted from the\n"
           "                        first start), report a fault instead and end the feed:\n"
           "                        WHAT is pick (hopper empty), long (sheet too long), tray,\n"
           "                        thickness, sort (sorting time-out) or a fault code 1..255;\n"
           "                        or unplug: pull the cable there (repeatable)\n"
           "  --sorter-log FILE     append every sorter decision and imprint to FILE, as\n"
           "                        the lines 'sheet N bin accept|review' and\n"
           "                        'sheet N imprint TEXT'\n"
           "A start feeds as many sheets back to back as the paper count says (0: one).\n"
           "Sorter decisions and imprints go to the fed sheets in feed order; payload 1 of\n"
           "the sort command is the accept bin, 0 the review bin.\n" +
           AnswerSheetOptions::Help();
}

bool ScanEngine::Handles(uint8_t code) {
    switch (code) {
        case protocol::command::kSensorValues:
        case protocol::command::kScan:
        case protocol::command::kSensorAdjust:
        case protocol::command::kSettings:
        case protocol::command::kCopyFromFlash:
        case protocol::command::kMotorRate:
        case protocol::command::kDefaultGamma:
        case protocol::command::kPrinter:
        case protocol::command::kLcd:
        case protocol::command::kSorter:
        case protocol::command::kUsbIdentity:
        case protocol::command::kEeprom:
            return true;
        default:
            return false;
    }
}

// A packet is the command code in byte 0, the payload length in byte 2 and the payload from byte
// 3. The length is clipped to the bytes actually present, and arg() reads missing payload bytes as
// 0. Packets that are too short or not handled here return false with reply untouched. Every
// handled command fills reply.
bool ScanEngine::Handle(std::span<const uint8_t> packet, Message* reply) {
    if (packet.size() < 3 || !Handles(packet[0])) return false;
    const std::span<const uint8_t> payload =
        packet.subspan(3, std::min<std::size_t>(packet[2], packet.size() - 3));
    auto arg = [&](std::size_t i) -> uint8_t { return i < payload.size() ? payload[i] : 0; };

    switch (packet[0]) {
        case protocol::command::kSensorValues: {
            std::array<uint8_t, 2 * kSensors> words{};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int i = 0; i < kSensors; ++i) StoreLe16(&words[2 * i], sensors_[i]);
            }
            Fill(reply, packet, words);
            return true;
        }
        case protocol::command::kScan:
            Fill(reply, packet);
            // The reply is filled before the feed starts. A nonzero first byte starts a scan and
            // zero asks a running feed to stop.
            if (arg(0) != 0) {
                StartScan();
            } else {
                StopScan();
            }
            return true;
        case protocol::command::kSensorAdjust: {
            std::lock_guard<std::mutex> lock(mutex_);
            if (arg(0) != 0) {
                ++settings_.sensor_adjusts;
            } else {
                ++settings_.threshold_resets;
            }
            break;
        }
        case protocol::command::kSettings: {
            bool burnt_type = false;
            std::unique_lock<std::mutex> lock(mutex_);
            switch (arg(0)) {
                case 0:
                    settings_.paper_count = arg(1);
                    // The paper count word is little-endian in payload bytes 2 and 3.
                    settings_.paper_count_word = arg(2) | arg(3) << 8;
                    break;
                case 1:
                    settings_.paper_check = arg(1);
                    break;
                case 2:
                    settings_.paper_type = arg(1);
                    break;
                case 3:
                    settings_.sort_type = arg(1);
                    break;
                case 4:
                    burnt_type = true;
                    break;
                default:
                    break;
            }
            // The lock is released before the call into parts_, so that callback never runs while
            // mutex_ is held.
            lock.unlock();
            if (burnt_type) parts_.set_device_type(arg(1));
            break;
        }
        case protocol::command::kCopyFromFlash:
        case protocol::command::kDefaultGamma:
            CopyToDsp(payload, packet[0] == protocol::command::kDefaultGamma);
            break;
        case protocol::command::kMotorRate: {
            std::lock_guard<std::mutex> lock(mutex_);
            settings_.motor_rate = arg(0);
            break;
        }
        case protocol::command::kPrinter:
            if (arg(0) != 0) {
                // The text runs up to its terminating zero or the end of the packet.
                const auto text_bytes = payload.subspan(1);
                const auto end = std::find(text_bytes.begin(), text_bytes.end(), 0);
                const std::string text(text_bytes.begin(), end);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    settings_.printer_on = true;
                    printed_.push_back(text);
                }
                // Imprint assigns this text to the next fed sheet that has no imprint yet.
                Show("printer: " + text);
                Imprint(text);
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                settings_.printer_on = false;
            }
            break;
        case protocol::command::kLcd: {
            // Byte 0 is the LCD row and the text follows it. An empty payload sets row 0 to empty
            // text.
            const auto text_bytes = payload.empty() ? payload : payload.subspan(1);
            const auto end = std::find(text_bytes.begin(), text_bytes.end(), 0);
            const std::string text(text_bytes.begin(), end);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lcd_[arg(0)] = text;
            }
            Show("lcd " + std::to_string(arg(0)) + ": " + text);
            break;
        }
        case protocol::command::kSorter: {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++settings_.sort_decisions;
                settings_.last_sort = arg(0);
            }
            // Sort takes mutex_ itself, so it runs after the scoped lock ends. std::mutex is not
            // recursive.
            Sort(arg(0));
            break;
        }
        case protocol::command::kUsbIdentity: {
            std::array<uint8_t, 8> record{};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // All 8 identity bytes are overwritten from the payload, with missing bytes
                // becoming 0, and the stored record is echoed back.
                for (std::size_t i = 0; i < record.size(); ++i) eeprom_[i] = arg(i);
                std::copy_n(eeprom_.begin(), record.size(), record.begin());
            }
            Fill(reply, packet, record);
            return true;
        }
        case protocol::command::kEeprom: {
            // A reply carries at most 61 bytes; addresses wrap within the EEPROM.
            const std::size_t count = std::min<std::size_t>(arg(0), protocol::kMessageSize - 3);
            std::vector<uint8_t> bytes(count);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = 0; i < count; ++i) {
                    bytes[i] = eeprom_[(arg(1) + i) % kEepromSize];
                }
            }
            Fill(reply, packet, bytes);
            return true;
        }
        default:
            break;
    }
    // Commands that return no data get an empty reply that echoes the command code.
    Fill(reply, packet);
    return true;
}

// Byte 0 echoes the command and byte 2 is the data count. Data starts at byte 3, and everything
// else, including byte 1, stays zero. Data longer than kMessageSize - 3 bytes is truncated.
void ScanEngine::Fill(Message* reply, std::span<const uint8_t> packet,
                      std::span<const uint8_t> data) {
    reply->fill(0);
    (*reply)[0] = packet[0];
    const std::size_t count = std::min(data.size(), protocol::kMessageSize - 3);
    (*reply)[2] = static_cast<uint8_t>(count);
    std::copy_n(data.begin(), count, reply->begin() + 3);
}

// The payload is a 4-byte little-endian flash address, a 2-byte DSP address, the DSP number and a
// 2-byte word count. A payload shorter than 9 bytes, or a DSP other than 0 or 1, is ignored. Flash
// is read as count * 2 bytes of little-endian words.
void ScanEngine::CopyToDsp(std::span<const uint8_t> payload, bool default_gamma) {
    if (payload.size() < 9) return;
    const uint32_t flash_address = LoadLe32(&payload[0]);
    const uint16_t dsp_address = LoadLe16(&payload[4]);
    const int dsp = payload[6];
    const uint16_t count = LoadLe16(&payload[7]);
    if (dsp != 0 && dsp != 1) return;
    std::vector<uint8_t> bytes;
    if (!default_gamma) bytes = parts_.read_flash(flash_address, std::size_t{count} * 2);
    for (uint32_t k = 0; k < count; ++k) {
        // The default gamma tables are straight ramps, one per layer.
        const uint16_t word =
            default_gamma ? static_cast<uint16_t>(k & 0xFF) : LoadLe16(&bytes[std::size_t{k} * 2]);
        // The DSP address wraps within 16 bits.
        parts_.write_dsp(dsp, static_cast<uint16_t>(dsp_address + k), word);
    }
}

// The call is ignored while a feed runs or after Halt. The previous, already finished feeder
// thread is moved out under the lock and joined outside it, because that thread locks mutex_ as it
// ends. The sheet count is the paper count, with 0 treated as 1.
void ScanEngine::StartScan() {
    std::thread finished;
    int count = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scanning_ || halted_) return;  // a feed is under way already, or the device stops
        finished = std::move(feeder_);
        count = std::max(settings_.paper_count, 1);
        scanning_ = true;
        ++scans_started_;
        stop_.store(false);
    }
    if (finished.joinable()) finished.join();
    // The machine state goes to 1 only after the previous feeder has been joined.
    parts_.set_machine_state(1);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only once the previous feeder has ended, or its last word would clear it for this one.
    feeding_ = true;
    feeder_ = std::thread([this, count] {
        Feed(count);
        {
            std::lock_guard<std::mutex> done(mutex_);
            feeding_ = false;
        }
        idle_.notify_all();
    });
}

// StopScan only raises the flag. SendSheetPage checks it between transfers, and Feed checks it
// after each sheet.
void ScanEngine::StopScan() {
    stop_.store(true);
}

// halted_ keeps StartScan from launching another feeder. The join happens outside the lock,
// because the feeder takes mutex_ when it ends.
void ScanEngine::Halt() {
    std::thread feeder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        halted_ = true;
        stop_.store(true);
        feeder = std::move(feeder_);
    }
    if (feeder.joinable()) feeder.join();
}

// Every pick counts, including faulted ones, so a mishap for sheet N fires on the Nth pick since
// construction. Each mishap fires once and is then erased. Page numbers skip 0 when they wrap, so
// 255 is followed by 1. Each real sheet gets a SheetFate for later sorting and imprinting.
ScanEngine::Pick ScanEngine::PickSheet() {
    std::lock_guard<std::mutex> lock(mutex_);
    Pick pick;
    const int number = ++picks_;
    if (const auto mishap = mishaps_.find(number); mishap != mishaps_.end()) {
        pick.kind = mishap->second == kUnplug ? PickKind::Unplug : PickKind::Fault;
        pick.fault = mishap->second;
        mishaps_.erase(mishap);
        return pick;
    }
    // Without hopper_only_, paper never runs out: every pick gets the test pattern or the
    // answer-sheet page. With it, sheets come only from the queue.
    if (!hopper_only_) {
        pick.sheet.number = number;
        pick.sheet.page = test_pattern_ ? TestPattern() : answer_sheet_.Page();
    } else if (!hopper_.empty()) {
        pick.sheet = std::move(hopper_.front());
        hopper_.pop_front();
    } else {
        return pick;  // the hopper is empty
    }
    pick.kind = PickKind::Sheet;
    pick.page_no = next_page_++;
    if (next_page_ == 0) next_page_ = 1;
    fates_.push_back(SheetFate{pick.sheet.number, pick.page_no, {}, {}});
    return pick;
}

void ScanEngine::Feed(int count) {
    for (int fed = 0;;) {
        // Each pick happens after the previous sheet's events, so mishaps and an empty hopper show
        // up in the middle of a multi-sheet feed.
        Pick pick = PickSheet();
        switch (pick.kind) {
            case PickKind::Empty:
                EndFeed();
                SendFault(protocol::fault::kPickTimeout);
                return;
            case PickKind::Fault:
                EndFeed();
                SendFault(static_cast<uint8_t>(pick.fault));
                return;
            case PickKind::Unplug:
                EndFeed();
                if (host_ != nullptr) host_->Unplug();
                return;
            case PickKind::Sheet:
                break;
        }
        std::vector<uint8_t> sheet = std::move(pick.sheet.page);
        if (pick.sheet.drawn) {
            std::string error;
            // A drawn stack sheet is rendered here. If rendering fails, the page is sent empty,
            // with only its markers.
            if (!RenderStackSheet(*pick.sheet.drawn, &sheet, &error)) sheet.clear();
        }
        const uint32_t layers = LayersOfMode(parts_.read_register(protocol::reg::kLayerMode));
        // The dpi comes from DSP 0's dpi word, and 0 is treated as 200.
        uint32_t dpi = parts_.read_dsp(0, protocol::dsp_word::kDpi);
        if (dpi == 0) dpi = 200;
        SendEvent(protocol::event::kScanStarted, pick.page_no, static_cast<uint16_t>(dpi),
                  static_cast<uint16_t>(layers));
        const std::vector<uint8_t> data = PageData(sheet, dpi, layers);
        if (host_ != nullptr) {
            SendSheetPage(*host_, kDataPipe, pick.page_no, static_cast<uint8_t>(layers),
                          static_cast<uint16_t>(dpi), data, &stop_);
        }
        // A stop request makes the current sheet the last one, even if more were asked for.
        const bool last = ++fed >= count || stop_.load();

        // A single sheet scanned with every LED off is the normalisation run.
        const bool unlit = parts_.read_register(protocol::reg::kLedEnable) == 0;
        bool norm_run;
        bool fails[2];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            norm_run = unlit && settings_.paper_count == 1;
            fails[0] = norm_fails_[0];
            fails[1] = norm_fails_[1];
            // Normalisation failures set by normfail are consumed only by a normalisation run.
            if (norm_run) norm_fails_[0] = norm_fails_[1] = false;
        }
        // The machine state and scanning_ are cleared before the final scan-ended event is
        // broadcast.
        if (last) EndFeed();
        SendEvent(protocol::event::kScanEnded, pick.page_no, static_cast<uint16_t>(dpi),
                  static_cast<uint16_t>(layers));
        if (norm_run) {
            for (uint8_t dsp = 0; dsp < 2; ++dsp) {
                // For these events, the DSP number takes the place of the page number.
                SendEvent(fails[dsp] ? protocol::event::kNormFailed : protocol::event::kNormDone,
                          dsp, static_cast<uint16_t>(dpi), static_cast<uint16_t>(layers));
            }
        }
        if (last) return;
    }
}

// scanning_ clears here, but feeding_ stays set until the feeder thread returns. That is why
// WaitIdle waits for both.
void ScanEngine::EndFeed() {
    parts_.set_machine_state(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scanning_ = false;
        ++scans_finished_;
    }
    idle_.notify_all();
}

// The decision goes to the oldest fed sheet not yet sorted. Payload 1 means accept and any other
// value means review.
void ScanEngine::Sort(uint8_t payload) {
    const char* bin = payload == 1 ? "accept" : "review";
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sorted_ < fates_.size()) {
            SheetFate& fate = fates_[sorted_++];
            fate.bin = bin;
            line = "sheet " + std::to_string(fate.number) + " bin " + bin;
        }
    }
    // Outside a feed (the console's own commands) only the sorter log hears of it.
    Record(line.empty() ? "sorter: no fed sheet waits for a bin" : line, !line.empty());
}

void ScanEngine::Imprint(const std::string& text) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (imprinted_ < fates_.size()) {
            SheetFate& fate = fates_[imprinted_++];
            fate.imprint = text;
            line = "sheet " + std::to_string(fate.number) + " imprint " + text;
        }
    }
    Record(line.empty() ? "printer: no fed sheet waits for an imprint" : line, !line.empty());
}

// Show runs before the lock because it takes mutex_ itself. The log file is opened in append mode
// for each line. When sorter_log_ is empty, nothing is written.
void ScanEngine::Record(const std::string& line, bool show) {
    if (show) Show(line);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sorter_log_.empty()) return;
    std::ofstream log(sorter_log_, std::ios::binary | std::ios::app);
    log << line << "\n";
}

// Scheduling the same sheet number twice keeps only the later fault. On success, the answer echoes
// the request. Errors begin with "?".
std::string ScanEngine::ScheduleMishap(const std::string& sheet, const std::string& what) {
    static const std::map<std::string, int> kNamed = {
        {"pick", 1}, {"long", 2}, {"tray", 3}, {"thickness", 4}, {"sort", 6}, {"unplug", kUnplug}};
    long number = 0;
    if (!ParseNumber(sheet, 1, 1000000, &number)) return "? the sheet number must be 1..1000000";
    long code = 0;
    if (const auto named = kNamed.find(what); named != kNamed.end()) {
        code = named->second;
    } else if (!ParseNumber(what, 1, 255, &code)) {
        return "? the fault is pick, long, tray, thickness, sort, unplug or a code 1..255";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    mishaps_[static_cast<int>(number)] = static_cast<int>(code);
    return "fault " + sheet + " " + what;
}

// Scales the sheet by nearest neighbour to LineWidth(dpi) bytes per line, with the line count
// scaled by the same ratio. Each output line is repeated once per layer. For example, if LineWidth
// were 864, a 100-line sheet would give 50 lines, taking every other source line and every second
// byte.
std::vector<uint8_t> ScanEngine::PageData(const std::vector<uint8_t>& sheet, uint32_t dpi,
                                          uint32_t layers) const {
    const uint32_t width = protocol::LineWidth(dpi);
    const std::size_t sheet_lines = sheet.size() / kSheetWidth;
    const std::size_t lines = sheet_lines * width / kSheetWidth;
    std::vector<uint8_t> data;
    data.reserve(lines * width * layers);
    for (std::size_t y = 0; y < lines; ++y) {
        const uint8_t* source = sheet.data() + (y * kSheetWidth / width) * kSheetWidth;
        for (uint32_t layer = 0; layer < layers; ++layer) {
            for (uint32_t x = 0; x < width; ++x) data.push_back(source[x * kSheetWidth / width]);
        }
    }
    return data;
}

// Bytes 5 and 6 hold the milliseconds since construction, truncated to 16 bits, so the stamp wraps
// every 65.536 s.
void ScanEngine::SendEvent(uint8_t code, uint8_t high, uint16_t dpi, uint16_t layer) {
    if (host_ == nullptr) return;
    auto message = ScanEventMessage(code, high, dpi, static_cast<uint8_t>(layer));
    StoreLe16(&message[5], static_cast<uint16_t>(os::TickCount() - start_ms_));
    host_->Broadcast(message);
}

// The fault code is in bytes 3 and 4 and the timestamp in bytes 5 and 6, as in events.
void ScanEngine::SendFault(uint8_t code) {
    if (host_ == nullptr) return;
    std::array<uint8_t, protocol::kMessageSize> message{};
    message[0] = protocol::report::kFault;
    StoreLe16(&message[3], code);
    StoreLe16(&message[5], static_cast<uint16_t>(os::TickCount() - start_ms_));
    host_->Broadcast(message);
}

// The console is copied under the lock and called outside it, so the console may call back into
// the engine without deadlocking.
void ScanEngine::Show(const std::string& line) {
    std::function<void(const std::string&)> console;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        console = console_;
    }
    if (console) console(line);
}

// Only the selected LED's length register is affected: its low bit is flipped. For example,
// ledfault 0x04 selects bit 2, so kLedLength[2] reads stored ^ 1.
uint8_t ScanEngine::FilterRegisterRead(uint16_t address, uint8_t stored) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (led_fault_bit_ >= 0 && address == protocol::reg::kLedLength[led_fault_bit_]) {
        return static_cast<uint8_t>(stored ^ 0x01);
    }
    return stored;
}

// Reads up to three words. An unknown command returns an empty string. Error answers begin with
// "?".
std::string ScanEngine::Control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    std::string value;
    std::string extra;
    in >> word >> value >> extra;
    long number = 0;
    if (word == "ledfault") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (value == "off") {
            led_fault_bit_ = -1;
            return "ledfault off";
        }
        // The value must be a single bit, so 0x30 is rejected.
        if (!ParseNumber(value, 1, 0x80, &number) || (number & (number - 1)) != 0) {
            return "? ledfault 0x01..0x80|off";
        }
        led_fault_bit_ = std::countr_zero(static_cast<unsigned>(number));
        return "ledfault " + value;
    }
    if (word == "sensor") {
        long reading = 0;
        if (!ParseNumber(value, 0, kSensors - 1, &number) ||
            !ParseNumber(extra, 0, 0xFFFF, &reading)) {
            return "? sensor 0..15 VALUE";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sensors_[static_cast<std::size_t>(number)] = static_cast<uint16_t>(reading);
        return "sensor " + value + " " + extra;
    }
    if (word == "normfail") {
        if (!ParseNumber(value, 0, 1, &number)) return "? normfail 0|1";
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag stays set until the next normalisation run consumes it.
        norm_fails_[number] = true;
        return "normfail " + value;
    }
    if (word == "sheet") {
        std::vector<uint8_t> sheet;
        std::string error;
        if (!ReadSheet(value, &sheet, &error)) return "? " + error;
        std::lock_guard<std::mutex> lock(mutex_);
        hopper_.push_back(HopperSheet{++sheets_given_, std::move(sheet), std::nullopt});
        hopper_only_ = true;
        return "sheet " + value + " queued";
    }
    if (word == "fault") {
        if (value.empty() || extra.empty()) return "? fault N WHAT";
        return ScheduleMishap(value, extra);
    }
    if (word == "sorter") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        out << "sorter: " << fates_.size() << " fed";
        for (const SheetFate& fate : fates_) {
            out << "\nsheet " << fate.number << " page " << int{fate.page_no} << " bin "
                << (fate.bin.empty() ? "-" : fate.bin) << " imprint "
                << (fate.imprint.empty() ? "-" : fate.imprint);
        }
        return out.str();
    }
    if (word == "scan") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream out;
        out << "scan " << (scanning_ ? "running" : "idle") << " started=" << scans_started_
            << " finished=" << scans_finished_ << " sheets=" << hopper_.size()
            << " picks=" << picks_ << " paper_count=" << settings_.paper_count
            << " motor_rate=" << settings_.motor_rate;
        for (const auto& [row, text] : lcd_) out << "\nlcd " << row << ": " << text;
        return out.str();
    }
    return std::string();
}

std::string ScanEngine::ControlHelp() {
    return "  ledfault 0x01..0x80|off\n"
           "                        that LED's light-length register reads back wrong\n"
           "  sensor I VALUE        sensor I (0..15) reads VALUE\n"
           "  normfail 0|1          the next normalisation run fails on that DSP\n"
           "  sheet FILE            queue a sheet for a later start\n"
           "  fault N WHAT          as --fault-at N WHAT\n"
           "  sorter                every fed sheet with its bin and imprint\n"
           "  scan                  feed state, settings and LCD lines\n";
}

ScanEngine::HostSettings ScanEngine::Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

std::vector<std::string> ScanEngine::PrinterOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return printed_;
}

std::map<int, std::string> ScanEngine::LcdLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lcd_;
}

std::vector<SheetFate> ScanEngine::Fates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fates_;
}

bool ScanEngine::Scanning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanning_;
}

// Returns true once both flags are clear within the timeout, and false if the time runs out first.
bool ScanEngine::WaitIdle(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return !scanning_ && !feeding_; });
}

}  // namespace zerik::sim
