// barsim: decodes the barcode carried by the bar-sample line of a short result-line page.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recognition/barcode.h"
#include "recognition/parameter_file.h"
#include "recognition/result_line.h"
#include "tool_support.h"
#include "zerik/program_info.h"
#include "zerik/protocol/byte_order.h"

namespace {

constexpr char kHelp[] =
    "Usage: barsim PAGE\n"
    "Decodes the Code 128 barcode on the first bar-sample line of a short result-line page\n"
    "(records of 948 bytes) and prints the line, the number of samples, the result code and\n"
    "the text. Writes no file. Without arguments it prints its usage screen. See barsim(1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Returns at once when AnswerInfoOption reports that it has answered an info option, such as
    // the help text in kHelp.
    if (zerik::AnswerInfoOption(argc, argv, "barsim", kHelp)) return 0;
    // With no page name, the tool prints its short usage lines and exits with 0, as it does on
    // every error below.
    if (argc < 2) {
        zerik::tools::PrintEach(
            {"\n\t*** Simulating tallon of bar ****\n", "\n\tUsage: barsim 002.prt\n"});
        return 0;
    }
    const std::string page_name = argv[1];
    zerik::tools::FilePtr page = zerik::tools::OpenInput(page_name);
    if (!page) return 0;
    recognition::ShortResultRecord record{};
    int line_number = 0;
    for (;;) {
        const std::size_t got = std::fread(record.data(), 1, record.size(), page.get());
        ++line_number;
        // A short read means the page ended, or held only part of a record, before any record
        // carried the marker.
        if (got < record.size()) {
            std::printf("no bar data!!\n");
            return 0;
        }
        if (record[recognition::result_offset::kEventBody] == recognition::kEventMarker) break;
    }
    page.reset();

    const recognition::ShortResultLine line = recognition::DecodeShortResultLine(record);
    // The sample count is read from the raw record and checked against kMaxBarSamples before any
    // samples reach the decoder.
    const unsigned declared = zerik::LoadLe16(record, recognition::result_offset::kBarSampleCount);
    std::printf("line: %d  length: %u  ", line_number, declared);
    if (declared > static_cast<unsigned>(recognition::kMaxBarSamples)) {
        // The decoder holds at most 500 samples.
        std::printf("more than %d samples!!\n", recognition::kMaxBarSamples);
        return 0;
    }
    std::vector<std::int32_t> samples(line.bar_samples.begin(), line.bar_samples.end());
    // A page's bar samples: the threshold stays at least 7 below the weakest bar.
    const recognition::BarcodeReading decoded =
        recognition::DecodeCode128(samples, {.min_threshold_depth = 7});
    // The status is printed as its numeric result code, followed by whatever text the decoder
    // returned.
    std::printf("& %d : ", recognition::ResultCode(decoded.status));
    for (char c : decoded.text) std::printf("%c", c);
    std::printf("\n");
    return 0;
}
