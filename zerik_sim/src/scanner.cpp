/*
 * Simulates a scanner controller that answers packets written by a host over a link. Each packet
 * is logged, then handled in order: as a loop-back pipe test, by the scan engine, or under mutex_
 * from the simulated register bytes, the two DSPs and the flash chip. Every reply goes through
 * SendReply, where the drop, delay and trail faults set by Control lines are applied. Configure
 * reads command-line options, offering each to the flash chip and scan engine first, then powers
 * up again. The scan engine reaches the same registers, DSPs, flash and type fields through the
 * callbacks built in ScanParts.
 */
#include "zerik_sim/scanner.h"

#include <algorithm>
#include <iostream>

#include "zerik/base/platform.h"
#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/commands.h"
#include "zerik/protocol/registers.h"
#include "zerik/protocol/reports.h"

namespace zerik::sim {
namespace {

// Stores the low 16 bits of value little endian as report word index; words sit two bytes apart
// from kReportWordOffset, and higher bits are dropped, so 0x1A5A0 is stored as 0xA5A0.
void PutWord(Message* msg, int index, uint32_t value) {
    StoreLe16(msg->data() + protocol::kReportWordOffset + 2 * index, static_cast<uint16_t>(value));
}

// Reads numbers (decimal, or hex with 0x) until the line ends; false on junk.
bool ReadNumbers(std::istringstream& in, std::vector<uint32_t>* values) {
    std::string token;
    while (in >> token) {
        try {
            std::size_t used = 0;
            const unsigned long value = std::stoul(token, &used, 0);
            if (used != token.size()) return false;
            values->push_back(static_cast<uint32_t>(value));
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// Returns false and leaves *out untouched on trailing characters, a value outside [min, max], or a
// throw from stol (empty text, no digits, or outside the range of long).
bool ParseInt(const std::string& text, int base, long min, long max, long* out) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used, base);
        if (used != text.size() || value < min || value > max) return false;
        *out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// scan_ is built from the ScanParts callbacks before the body runs. PowerUp runs here with the
// default settings, and Configure runs it again once options have changed them.
Scanner::Scanner(Host* host) : host_(host), scan_(ScanParts()) {
    PowerUp();
    scan_.Attach(host);
}

// Callbacks that let the scan engine use this scanner's state. The DSP write and the type and
// machine-state setters take mutex_, but the reads do not. read_dsp uses Peek, not Read, and at()
// throws std::out_of_range for any DSP index other than 0 or 1.
DeviceParts Scanner::ScanParts() {
    DeviceParts parts;
    parts.read_register = [this](uint16_t address) { return registers_.Read(address); };
    parts.read_dsp = [this](int dsp, uint16_t word) {
        return dsps_.at(static_cast<std::size_t>(dsp)).Peek(word);
    };
    parts.write_dsp = [this](int dsp, uint16_t word, uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        dsps_.at(static_cast<std::size_t>(dsp)).Write(word, value);
    };
    parts.read_flash = [this](uint32_t address, std::size_t count) {
        return flash_.Read(address, count);
    };
    parts.set_device_type = [this](uint8_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        dev_type_ = type;
    };
    parts.set_machine_state = [this](uint8_t state) {
        std::lock_guard<std::mutex> lock(mutex_);
        machine_state_ = state;
    };
    return parts;
}

void Scanner::PowerUp() {
    // Both DSPs start running, then the mode stops some of them: Running stops none, Dsp1Stopped
    // stops only DSP 1, and Stopped stops both.
    dsps_[0].PowerUpRunning(firmware_version_);
    dsps_[1].PowerUpRunning(firmware_version_);
    if (dsp_power_up_ != DspPowerUp::Running) dsps_[1].PowerUpStopped();
    if (dsp_power_up_ == DspPowerUp::Stopped) dsps_[0].PowerUpStopped();
    registers_.Clear();
    registers_.Write(protocol::reg::kLedEnable, 0x07);  // LEDs of the three layers
    // Both line-length register pairs get 0x0640 (1600), stored low byte first: 0x40 goes at the
    // register address and 0x06 at the next.
    for (const uint16_t line_length : {protocol::reg::kLineLength, protocol::reg::kLineLength2}) {
        std::array<uint8_t, 2> bytes{};
        StoreLe16(bytes.data(), 0x0640);
        registers_.Write(line_length, bytes[0]);
        registers_.Write(static_cast<uint16_t>(line_length + 1), bytes[1]);
    }
    // Written straight into registers_ rather than through WriteRegister, so the DSPs' reset
    // methods are not called here.
    registers_.Write(protocol::reg::kDspResetControl, protocol::reg::kDspResetRelease);
}

bool Scanner::Configure(const std::vector<std::string>& args, std::string* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        long value = 0;
        // TakeOption returns how many arguments it consumed, 0 when the option is not its own, and
        // a negative number after setting *error.
        int took = flash_.TakeOption(std::span(args).subspan(i), error);
        if (took == 0) took = scan_.TakeOption(std::span(args).subspan(i), error);
        if (took < 0) return false;
        if (took > 0) {
            // The loop adds one more, so an option that took 2 arguments moves i past both.
            i += static_cast<std::size_t>(took) - 1;
            continue;
        }
        // An option that needs a value but comes last fails the has_value test and is reported as
        // unknown.
        if (arg == "--dev-type" && has_value) {
            if (!ParseInt(args[++i], 0, 0, 255, &value)) {
                *error = "--dev-type takes 0..255";
                return false;
            }
            dev_type_ = static_cast<int>(value);
        } else if (arg == "--dsp" && has_value) {
            const std::string& how = args[++i];
            if (how == "running") {
                dsp_power_up_ = DspPowerUp::Running;
            } else if (how == "stopped") {
                dsp_power_up_ = DspPowerUp::Stopped;
            } else if (how == "stopped1") {
                dsp_power_up_ = DspPowerUp::Dsp1Stopped;
            } else {
                *error = "--dsp takes running, stopped or stopped1";
                return false;
            }
        } else if (arg == "--fw-version" && has_value) {
            if (!ParseInt(args[++i], 0, 0, 0xFFFF, &value)) {
                *error = "--fw-version takes 0..0xFFFF";
                return false;
            }
            firmware_version_ = static_cast<uint16_t>(value);
        } else {
            *error = "unknown option: " + arg;
            return false;
        }
    }
    // Powers up again under the lock, so the --dsp mode and --fw-version take effect; dev_type_ is
    // not touched by PowerUp.
    std::lock_guard<std::mutex> lock(mutex_);
    PowerUp();
    return true;
}

void Scanner::OnHostWrite(Link& from, std::span<const uint8_t> bytes) {
    // A packet is: command code, a zero byte, payload length, payload.
    if (bytes.size() < 3) return;
    command_log_.Record(bytes);
    // Only a pipe test with zero payload length is answered as one; any other pipe-test packet
    // goes on to the handlers below.
    if (bytes[0] == protocol::command::kPipeTest && bytes[2] == 0) {
        AnswerPipeTest(from);
        return;
    }
    Message reply{};
    // The scan engine gets the first chance and is called without mutex_.
    if (scan_.Handle(bytes, &reply)) {
        SendReply(from, reply);
        return;
    }
    bool answered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only Serve runs under the lock; SendReply is called after it is released because
        // SendReply takes mutex_ itself and may sleep.
        answered = Serve(bytes, &reply);
    }
    if (answered) SendReply(from, reply);
}

bool Scanner::Serve(std::span<const uint8_t> packet, Message* reply) {
    const uint8_t code = packet[0];
    // Takes the smaller of the declared length and the bytes actually present, so a packet that
    // declares 10 payload bytes but carries 4 yields a 4-byte payload.
    const std::size_t length = std::min<std::size_t>(packet[2], packet.size() - 3);
    const std::span<const uint8_t> payload = packet.subspan(3, length);
    (*reply)[0] = code;
    switch (code) {
        case protocol::command::kReadRegisters:
            ReadRegisters(payload, reply);
            return true;
        case protocol::command::kWriteRegisters:
            WriteRegisters(payload, reply);
            return true;
        case protocol::command::kReadDspWords:
            ReadDsp(payload, reply);
            return true;
        case protocol::command::kWriteDspWords:
            WriteDsp(payload, reply);
            return true;
        case protocol::command::kKeepAlive:
            return false;  // the host awaits no reply
        case protocol::command::kReadFlash:
        case protocol::command::kWriteFlash:
        case protocol::command::kProgramFlash:
            return flash_.Handle(packet, *reply);  // false: malformed, no reply
        case protocol::command::kMachineState:
            (*reply)[2] = 2;
            (*reply)[3] = machine_state_;
            (*reply)[4] = static_cast<uint8_t>(dev_type_);
            return true;
        default:
            // Commands without data of their own are acknowledged; codes
            // the controller does not know go unanswered.
            return protocol::command::IsKnown(code);
    }
}

// Replies to register commands: address low, high, count at bytes 3 to 5,
// the register contents from byte 6.
void Scanner::ReadRegisters(std::span<const uint8_t> payload, Message* reply) {
    // The address wraps at 16 bits, so address 0xFFFF with count 2 reads 0xFFFF and then 0x0000.
    // Byte 5 echoes the requested count even when the cap lowers it. Each value passes through
    // scan_.FilterRegisterRead before it is copied.
    if (payload.size() < 3) return;
    const uint16_t address = static_cast<uint16_t>(payload[0] | payload[1] << 8);
    const uint32_t count = std::min<uint32_t>(payload[2], protocol::kMaxRegisterBytes);
    std::copy(payload.begin(), payload.begin() + 3, reply->begin() + 3);
    for (uint32_t i = 0; i < count; ++i) {
        const auto at = static_cast<uint16_t>(address + i);
        (*reply)[6 + i] = scan_.FilterRegisterRead(at, registers_.Read(at));
    }
}

void Scanner::WriteRegisters(std::span<const uint8_t> payload, Message* reply) {
    if (payload.size() < 3) return;
    const uint16_t address = static_cast<uint16_t>(payload[0] | payload[1] << 8);
    // The count is the smallest of the requested count, the cap and the bytes present; a 5-byte
    // payload asking for 8 writes 2 registers.
    const uint32_t count = std::min<uint32_t>(
        {payload[2], protocol::kMaxRegisterBytes, static_cast<uint32_t>(payload.size() - 3)});
    for (uint32_t i = 0; i < count; ++i) {
        WriteRegister(static_cast<uint16_t>(address + i), payload[3 + i]);
    }
    // Builds the reply by reading back from the start address, through the register filter, using
    // the requested count capped, not the number of bytes written.
    ReadRegisters(payload.first(3), reply);
}

void Scanner::WriteRegister(uint16_t address, uint8_t value) {
    registers_.Write(address, value);
    // Only the DSP reset register has a side effect. When both bits are set, each DSP is held and
    // then released, in that order.
    if (address != protocol::reg::kDspResetControl) return;
    for (Dsp& dsp : dsps_) {
        if ((value & protocol::reg::kDspResetHold) != 0) dsp.HoldInReset();
        if ((value & protocol::reg::kDspResetRelease) != 0) dsp.ReleaseReset();
    }
}

// Replies to DSP commands: address low, high, count, DSP at bytes 3 to 6,
// the words from byte 7. The DSPs' host port carries each word low byte
// first, the order in which the firmware file's words reach it.
void Scanner::ReadDsp(std::span<const uint8_t> payload, Message* reply) {
    // payload[3] selects DSP 0 or 1. Any other value, or fewer than four bytes, leaves the reply
    // holding only the code.
    if (payload.size() < 4 || payload[3] > 1) return;
    Dsp& dsp = dsps_[payload[3]];
    const uint16_t address = static_cast<uint16_t>(payload[0] | payload[1] << 8);
    const uint32_t count = std::min<uint32_t>(payload[2], protocol::kMaxDspWords);
    std::copy(payload.begin(), payload.begin() + 4, reply->begin() + 3);
    for (uint32_t i = 0; i < count; ++i) {
        // Uses dsp.Read, while the scan engine's read_dsp callback uses Peek.
        const uint16_t word = dsp.Read(static_cast<uint16_t>(address + i));
        (*reply)[7 + 2 * i] = static_cast<uint8_t>(word & 0xFF);
        (*reply)[8 + 2 * i] = static_cast<uint8_t>(word >> 8);
    }
}

void Scanner::WriteDsp(std::span<const uint8_t> payload, Message* reply) {
    if (payload.size() < 4 || payload[3] > 1) return;
    Dsp& dsp = dsps_[payload[3]];
    const uint16_t address = static_cast<uint16_t>(payload[0] | payload[1] << 8);
    // Only whole word pairs count: a 9-byte payload allows (9 - 4) / 2 = 2 words, and a trailing
    // odd byte is ignored.
    const uint32_t count = std::min<uint32_t>(
        {payload[2], protocol::kMaxDspWords, static_cast<uint32_t>((payload.size() - 4) / 2)});
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t word = static_cast<uint16_t>(payload[4 + 2 * i] | payload[5 + 2 * i] << 8);
        dsp.Write(static_cast<uint16_t>(address + i), word);
    }
    // The reply echoes only the four header bytes and carries no words.
    std::copy(payload.begin(), payload.begin() + 4, reply->begin() + 3);
}

void Scanner::SendReply(Link& from, const Message& reply) {
    uint32_t delay = 0;
    bool trail = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // drop_replies_ of -1 drops every reply and is never counted down; a positive count drops
        // that many. A dropped reply leaves the delay and trail settings waiting for the next
        // reply.
        if (drop_replies_ != 0) {
            if (drop_replies_ > 0) --drop_replies_;
            return;
        }
        if (delay_replies_ > 0) {
            --delay_replies_;
            delay = delay_ms_;
        }
        // trail_report_ is cleared as it is taken, so one "trail" line affects only one reply.
        trail = trail_report_;
        trail_report_ = false;
    }
    // The controller works on one command at a time: a delayed reply holds
    // up the commands behind it.
    if (delay > 0) os::SleepMs(delay);
    from.SendMessage(reply);
    if (trail) {
        Message status{};
        status[0] = protocol::report::kStatus;
        // Status words 0 to 5 carry 0xA5A0 to 0xA5A5.
        for (int i = 0; i < 6; ++i) PutWord(&status, i, 0xA5A0u + static_cast<uint32_t>(i));
        from.SendMessage(status);
    }
}

void Scanner::AnswerPipeTest(Link& from) {
    std::array<uint8_t, protocol::kMessageSize> answer{};
    // Each byte holds its own index.
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
    PipeTestAnswer mode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mode is copied under the lock so that SendMessage runs unlocked.
        mode = pipe_test_answer_;
    }
    switch (mode) {
        case PipeTestAnswer::Right:
            from.SendMessage(answer);
            break;
        case PipeTestAnswer::OneWrongByte:
            // Flips every bit of byte 37.
            answer[37] ^= 0xFF;
            from.SendMessage(answer);
            break;
        case PipeTestAnswer::Short:
            from.SendMessage(std::span<const uint8_t>(answer.data(), 32));
            break;
        case PipeTestAnswer::Silent:
            break;
    }
}

std::string Scanner::InjectReport(std::istringstream& in) {
    std::string kind;
    in >> kind;
    std::vector<uint32_t> values;
    // Numbers are parsed before the kind is checked, so bad numbers are reported even when the
    // kind is unknown.
    if (!ReadNumbers(in, &values)) return "? report: numbers expected";
    Message msg{};
    std::size_t first_word = 0;
    if (kind == "timer") {
        msg[0] = protocol::report::kTimer;
    } else if (kind == "status") {
        msg[0] = protocol::report::kStatus;
    } else if (kind == "fault") {
        msg[0] = protocol::report::kFault;
    } else if (kind == "event") {
        // event CODE PAGE [W1..W7]: Code carries the page in its high byte.
        if (values.size() < 2) return "? report event CODE PAGE [W1..W7]";
        msg[0] = protocol::report::kScanEvent;
        // Code 2 with page 5 packs to word 0x0502; the remaining values follow from word 1.
        PutWord(&msg, 0, (values[0] & 0xFF) | (values[1] & 0xFF) << 8);
        values.erase(values.begin(), values.begin() + 2);
        first_word = 1;
    } else {
        return "? report timer|status|fault|event ...";
    }
    // Eight words in all: an event uses word 0 itself and has room for seven more.
    if (values.size() + first_word > 8) return "? report: at most eight words";
    for (std::size_t i = 0; i < values.size(); ++i) {
        PutWord(&msg, static_cast<int>(first_word + i), values[i]);
    }
    // Without a host the report is not sent, but the reply text is still returned.
    if (host_ != nullptr) host_->Broadcast(msg);
    return "report " + kind;
}

std::string Scanner::SetFault(const std::string& word, std::istringstream& in) {
    std::vector<uint32_t> values;
    std::string arg;
    if (word == "drop") {
        in >> arg;
        std::lock_guard<std::mutex> lock(mutex_);
        if (arg == "all") {
            drop_replies_ = -1;
        } else if (arg == "off") {
            drop_replies_ = 0;
        } else {
            long n = 0;
            // With no argument, drop means one reply; an explicit count must be within 0..1000000.
            if (!ParseInt(arg.empty() ? "1" : arg, 0, 0, 1000000, &n)) return "? drop N|all|off";
            drop_replies_ = static_cast<int>(n);
        }
        return "drop " + (arg.empty() ? std::string("1") : arg);
    }
    // The words delay, late and trail read numbers from here on; extra numbers after trail are
    // accepted and ignored.
    if (!ReadNumbers(in, &values)) return "? " + word + ": numbers expected";
    std::lock_guard<std::mutex> lock(mutex_);
    if (word == "delay") {
        if (values.empty() || values.size() > 2) return "? delay MS [N]";
        delay_ms_ = values[0];
        // The count defaults to one reply, and the second value is cast to int.
        delay_replies_ = values.size() == 2 ? static_cast<int>(values[1]) : 1;
        return "delay " + std::to_string(delay_ms_);
    }
    if (word == "late") {
        if (values.size() > 1) return "? late [MS]";
        // Falls back to kDefaultLateReplyMs when no time is given, and always delays exactly one
        // reply.
        delay_ms_ = values.empty() ? kDefaultLateReplyMs : values[0];
        delay_replies_ = 1;
        return "late " + std::to_string(delay_ms_);
    }
    // Any word that reaches this point sets the trail; Control passes only "trail" here.
    trail_report_ = true;  // "trail"
    return "trail";
}

std::string Scanner::Control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    // pipetest is handled before the flash chip and scan engine see the line; every other line is
    // offered to them first, so a word they accept shadows the ones below.
    if (word == "pipetest") {
        std::string how;
        in >> how;
        std::lock_guard<std::mutex> lock(mutex_);
        if (how == "right") {
            pipe_test_answer_ = PipeTestAnswer::Right;
        } else if (how == "wrong") {
            pipe_test_answer_ = PipeTestAnswer::OneWrongByte;
        } else if (how == "silent") {
            pipe_test_answer_ = PipeTestAnswer::Silent;
        } else if (how == "short") {
            pipe_test_answer_ = PipeTestAnswer::Short;
        } else {
            return "? pipetest right|wrong|silent|short";
        }
        return "pipetest " + how;
    }
    if (std::string answer = flash_.Control(line); !answer.empty()) return answer;
    if (std::string answer = scan_.Control(line); !answer.empty()) return answer;
    if (word == "page") {
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        PagePlan plan;
        int count = 1;
        std::string error;
        if (!ParsePagePlan(words, &plan, &count, &error)) return error;
        // page_no rises after each page, so a plan starting at page 3 with count 2 streams pages 3
        // and 4. StreamPage runs without mutex_.
        for (int i = 0; i < count; ++i) {
            StreamPage(plan);
            ++plan.page_no;
        }
        return "page sent " + std::to_string(count);
    }
    if (word == "report") return InjectReport(in);
    if (word == "drop" || word == "delay" || word == "late" || word == "trail") {
        return SetFault(word, in);
    }
    if (word == "dsp") {
        std::string how;
        int which = -1;
        in >> how >> which;
        // Only stop or start with DSP 0 or 1 is accepted.
        if ((how != "stop" && how != "start") || which < 0 || which > 1) {
            return "? dsp stop|start 0|1";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (how == "stop") {
            dsps_[static_cast<std::size_t>(which)].PowerUpStopped();
        } else {
            dsps_[static_cast<std::size_t>(which)].PowerUpRunning(firmware_version_);
        }
        return "dsp " + how + " " + std::to_string(which);
    }
    if (word == "devtype") {
        std::string arg;
        in >> arg;
        long value = 0;
        // An empty or non-numeric argument fails ParseInt.
        if (!ParseInt(arg, 0, 0, 255, &value)) return "? devtype 0..255";
        std::lock_guard<std::mutex> lock(mutex_);
        dev_type_ = static_cast<int>(value);
        return "devtype " + arg;
    }
    // An empty string means the line was not a scanner control word.
    return std::string();
}

// Lists the scanner's own control words, followed by the flash chip, scan engine and page-stream
// help.
std::string Scanner::ControlHelp() const {
    return "  pipetest right|wrong|silent|short\n"
           "                        how the loop-back test is answered: all 64 bytes right,\n"
           "                        one byte wrong, no answer, or only 32 bytes\n"
           "  report timer TICKS    a timer report (type 0x80)\n"
           "  report status W0..W5  a status report (type 0xF1)\n"
           "  report fault CODE [W1..W5]\n"
           "                        a fault report (type 0xF2)\n"
           "  report event CODE PAGE [W1..W7]\n"
           "                        a scan event (type 0xF3): 1 page started, 2 page ended,\n"
           "                        10 paper-thickness calibration finished\n"
           "  drop N|all|off        leave the next N replies (or all) unanswered\n"
           "  delay MS [N]          send the next N replies (default 1) MS ms late\n"
           "  late [MS]             send the next reply after MS ms (default 1500), after\n"
           "                        the host has given up waiting\n"
           "  trail                 follow the next reply at once by a status report\n"
           "  dsp stop|start 0|1    power DSP 0 or 1 down to no firmware, or up running\n"
           "  devtype N             the device type the type query reports\n" +
           FlashChip::ControlHelp() + ScanEngine::ControlHelp() + PageStreamHelp();
}

void Scanner::StreamPage(const PagePlan& plan) {
    // Without a host this does nothing.
    if (host_ != nullptr) sim::StreamPage(*host_, plan);
}

std::unique_ptr<Device> MakeScanner(const std::vector<std::string>& args, std::string* error) {
    // Created without a host, so reports and pages are sent only if a host is attached later.
    auto scanner = std::make_unique<Scanner>();
    // On a bad option, Configure has already set *error, and no scanner is returned.
    if (!scanner->Configure(args, error)) return nullptr;
    // Printer and LCD texts show on the console.
    scanner->Engine().SetConsole(
        [](const std::string& line) { std::cout << "zerik_sim: " << line << std::endl; });
    return scanner;
}

std::string ScannerOptionsHelp() {
    // Lists the scanner's own options, followed by the flash chip and scan engine options.
    return "Scanner options:\n"
           "  --dev-type N          device type the type query reports (default 1)\n"
           "  --dsp running|stopped|stopped1\n"
           "                        DSPs at power-up: both running their firmware (default),\n"
           "                        both stopped, or only DSP 1 stopped\n"
           "  --fw-version V        firmware version word of running DSPs (default 0x105)\n" +
           FlashChip::OptionsHelp() + ScanEngine::OptionsHelp();
}

}  // namespace zerik::sim
