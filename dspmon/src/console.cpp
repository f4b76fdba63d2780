/*
 * Runs an interactive monitor that reads a line at a time and dispatches on its first character to
 * commands that read and write DSP words through the Zerik_ calls, load table and position files,
 * or scan one page. State outlives a single command: dump_address_ carries each d into the next,
 * entered_word_ carries the last word read into later interactive prompts, and word_buf_ is filled
 * by the loaders before it is written to the DSP. ScanSheet installs the page handler, clears the
 * page event and notes the count of ended scans before it starts the scanner, so only this scan's
 * page and end of scan are waited for.
 */
#include "console.h"

#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "page_capture.h"
#include "table_loading.h"

extern char** environ;

namespace dspmon {
namespace {

// One budget for both the page and the end of scan that follows it, since the deadline is taken
// before the scan starts.
constexpr uint32_t kPageWaitMs = 6000;
constexpr std::chrono::milliseconds kEndOfScanPoll(10);

// The view points into the vector's storage and is valid only while that vector lives unchanged.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs `command` through /bin/sh -c and waits for it; its result does not matter.
void RunShellCommand(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    // If the shell cannot be started the command is skipped without a message.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return;
    }
    int status = 0;
    // Retrying on EINTR keeps the console from prompting again before the command has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Console::Console(DeviceContext* dev, std::FILE* in, std::FILE* out)
    : dev_(dev), in_(in), out_(out) {}

bool Console::ReadLine(std::string* line) {
    // Flushing first makes a pending prompt visible before getc blocks.
    std::fflush(out_);
    line->clear();
    int c = 0;
    while ((c = std::getc(in_)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    // False only when the input ends with nothing read, so a last line without a line break is
    // still returned.
    if (c == EOF && line->empty()) return false;
    // Drops the carriage return of CRLF input, so "d\r\n" is read as "d".
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // Lines typed ahead at a terminal while a command ran are dropped.
    const int fd = fileno(in_);
    if (isatty(fd) != 0) tcflush(fd, TCIFLUSH);
    return true;
}

void Console::Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
}

void Console::Run() {
    std::string line;
    for (;;) {
        Print("-");
        if (!ReadLine(&line)) return;  // the end of the input quits
        if (line.empty()) continue;
        // An over-long line runs no command and shows the help instead.
        if (line.size() > kMaxLineLength) {
            Print(kHelpText);
            continue;
        }
        // Only d and e are matched in lower case alone; the other commands take either case.
        switch (line[0]) {
            case 'd':
                Dump(line);
                break;
            case 'e':
                Enter(line.substr(1));
                break;
            case 'f':
            case 'F':
                Fill(line.substr(1));
                break;
            case 'g':
            case 'G':
                ScanSheet();
                break;
            // o is accepted and does nothing, because dsp_ is const.
            case 'o':
                break;
            case 'q':
            case 'Q':
                return;
            case 'w':
            case 'W':
                LoadFiles();
                break;
            case 'n':
            case 'N':
                LoadAlternatePositions();
                break;
            default:
                Print(kHelpText);
                break;
        }
    }
}

void Console::Dump(const std::string& line) {
    const std::vector<uint32_t> numbers = ParseHexNumbers(line.substr(1), 1);
    const uint32_t address = numbers.empty() ? 0 : numbers[0];
    // Only a bare "d" advances by 0x80 from the last dump; "d 0" parses to zero but fails the line
    // test, so it goes to address 0.
    if (address == 0 && line == "d") {
        dump_address_ = static_cast<uint16_t>(dump_address_ + 0x80);
    } else {
        dump_address_ = static_cast<uint16_t>(address);
    }
    // Keeps the address in 15 bits, so 0x7FC0 plus 0x80 gives 0x8040, which becomes 0x0040.
    dump_address_ &= 0x7FFF;
    // Rounds down to a 16-word row, e.g. 0x1234 gives a base of 0x1230, while dump_address_ still
    // marks 0x1234 for FormatDump.
    const uint16_t base = dump_address_ & 0xFFF0;
    for (std::size_t i = 0; i < dump_words_.size(); ++i) {
        uint16_t word = 0;
        if (Zerik_ReadDspUshort(dev_, dsp_, base + static_cast<int32_t>(i), &word) != 0) {
            Print("Read Data Failed!\n");
            // After a failed read the loop stops, and the words not read keep the values of the
            // previous dump.
            break;
        }
        dump_words_[i] = word;
    }
    Print(FormatDump(dsp_, base, dump_address_, dump_words_));
}

void Console::Enter(std::string arguments) {
    const int tokens = CheckArguments(arguments);
    if (tokens < 1) {
        Print(kEnterUsage);
        return;
    }
    // At most one address plus kMaxEnterValues values are taken; tokens beyond that are not
    // written.
    const std::vector<uint32_t> numbers = ParseHexNumbers(arguments, kMaxEnterValues + 1);
    // Every token taken must be a number: a value that does not parse is
    // refused rather than written as whatever the list held.
    if (numbers.size() <
        std::min<std::size_t>(static_cast<std::size_t>(tokens), kMaxEnterValues + 1)) {
        Print(kEnterUsage);
        return;
    }
    const auto address = static_cast<uint16_t>(numbers[0]);
    if (numbers.size() == 1) {
        EnterInteractively(address);
        return;
    }
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        // Targets wrap at 16 bits, so address FFFF with two values writes FFFF and then 0000.
        const int32_t target = static_cast<uint16_t>(address + i - 1);
        if (Zerik_WriteDspUshort(dev_, dsp_, target, numbers[i] & 0xFFFF) != 0) {
            // Stops at the first failed write; the words already written stay written.
            Print("Write Data Failed!\n");
            return;
        }
    }
}

void Console::EnterInteractively(uint16_t address) {
    std::string line;
    for (;;) {
        uint16_t word = 0;
        if (Zerik_ReadDspUshort(dev_, dsp_, address, &word) == 0) {
            // On a failed read entered_word_ keeps the earlier word, which the prompt then shows.
            entered_word_ = word;
        } else {
            Print("Read Data Failed!\n");
        }
        char prompt[16];
        // "%04x: %04x " takes 11 characters plus the terminator, which fits the 16 bytes.
        std::snprintf(prompt, sizeof prompt, "%04x: %04x ", static_cast<unsigned>(address),
                      static_cast<unsigned>(entered_word_));
        Print(prompt);
        // An empty line or the end of the input ends the entry.
        if (!ReadLine(&line) || line.empty()) return;
        line.resize(std::min(line.size(), kMaxLineLength));
        const std::vector<uint32_t> numbers = ParseHexNumbers(line, 1);
        // A line with no hex number writes back the word shown and moves on.
        const uint32_t value = numbers.empty() ? entered_word_ : numbers[0];
        if (Zerik_WriteDspUshort(dev_, dsp_, address, value & 0xFFFF) != 0) {
            Print("Write Data Failed!\n");
        }
        // Wraps from FFFF to 0000.
        address = static_cast<uint16_t>(address + 1);
    }
}

void Console::Fill(std::string arguments) {
    const int tokens = CheckArguments(arguments);
    const std::vector<uint32_t> numbers = ParseHexNumbers(arguments, 3);
    if (tokens < 3 || numbers.size() < 3) {
        Print(kFillUsage);
        return;
    }
    const auto start = static_cast<uint16_t>(numbers[0]);
    const auto end = static_cast<uint16_t>(numbers[1]);
    // A range such as "f 20 10 0" is refused, while "f 10 1f 0" writes 16 words.
    if (start > end) {
        Print(kFillUsage);
        return;
    }
    // A wider counter, so that an end address of FFFF ends the loop too.
    for (uint32_t address = start; address <= end; ++address) {
        // A failed write does not stop the fill and prints nothing.
        Zerik_WriteDspUshort(dev_, dsp_, static_cast<int32_t>(address), numbers[2] & 0xFFFF);
    }
}

void Console::LoadFiles() {
    // Reads the files from the current directory and sends every message to out_.
    LoadTablesAndPositions(dev_, dsp_, ".", word_buf_,
                           [this](const std::string& text) { Print(text); });
}

void Console::LoadAlternatePositions() {
    std::string problem;
    const auto positions = ReadWholeFile("posi1.asc", "posi1.asc not found!\n", &problem);
    if (!positions) {
        Print(problem);
        return;
    }
    // The file is parsed as the alternate kind of position file.
    const auto parsed = ParsePositionFile(AsText(*positions), PositionFileKind::Alternate);
    if (!parsed.value) {
        Print("posi1.asc: " + parsed.error + "!\n");
        return;
    }
    StorePositions(*parsed.value, word_buf_);
    char bar[64];
    // Prints the four words at kBarIndex after StorePositions has filled word_buf_.
    std::snprintf(bar, sizeof bar, "%d %d %d %d ", word_buf_[kBarIndex], word_buf_[kBarIndex + 1],
                  word_buf_[kBarIndex + 2], word_buf_[kBarIndex + 3]);
    Print(bar);
    // Sends the first kPositionWords words of word_buf_ to the DSP.
    WritePositionBlock(dev_, dsp_, word_buf_, kPositionWords);
    Print("posi1.asc set ok !\n");
}

void Console::ScanSheet() {
    PageCapture& capture = Capture();
    // The handler is installed before the scan starts so that the page cannot arrive without it.
    Zerik_SetPageRcvHandler(dev_, HandlePage, nullptr, AllocatePage, nullptr);
    // Cleared before the start, so a signal left from an earlier scan does not count as this page.
    capture.PageEvent().Reset();
    int32_t scans_ended = 0;
    // The count of ended scans before starting, compared below to see this scan end.
    Zerik_GetRxPages(dev_, &scans_ended);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageWaitMs);
    Zerik_StartScan(dev_);
    if (capture.PageEvent().Wait(kPageWaitMs)) {
        Print("Scan Finished! Print File located in:" + capture.LastFileName() + "\n");
        // The device takes the next g only after its end of scan, which
        // follows the page; wait for it within the same time.
        int32_t now_ended = scans_ended;
        // Polls until the count changes, the call fails or the shared deadline passes.
        while (Zerik_GetRxPages(dev_, &now_ended) == 0 && now_ended == scans_ended &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kEndOfScanPoll);
        }
    } else {
        Print("Wait TimeOUT! Get Print File Failed!\n");
    }
    std::fflush(out_);
    // Runs on both the success and the time-out path.
    RunShellCommand("b " + capture.LastFileName());
}

}  // namespace dspmon
