// marksim: runs the mark cut over the column darkness values of a short result-line page.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cut_listing.h"
#include "recognition/mark_cut.h"
#include "recognition/parameter_file.h"
#include "recognition/result_line.h"
#include "tool_support.h"
#include "zerik/program_info.h"

namespace {

// The text handed to AnswerInfoOption as this tool's help screen.
constexpr char kHelp[] =
    "Usage: marksim PAGE\n"
    "Runs the mark cut over the column darkness values of a short result-line page (records\n"
    "of 948 bytes) and prints the marks of each row. Writes no file. Without arguments it\n"
    "prints its usage screen. See marksim(1).\n";

}  // namespace

namespace {

// Prints each row through PrintCutRow, followed by a separator line when the row's all_marked flag
// is set; an end event prints the error, the shift and the line count it reached.
void ListEvents(const std::vector<recognition::CutEvent>& events) {
    for (const recognition::CutEvent& event : events) {
        if (const auto* row = std::get_if<recognition::CutRow>(&event)) {
            zerik::tools::PrintCutRow(*row);
            if (row->all_marked) std::printf("=================\n");
        } else if (const auto* end = std::get_if<recognition::CutEnd>(&event)) {
            std::printf("* err: %d shift: %d fch: %d\n", end->error, end->shift, end->reached);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (zerik::AnswerInfoOption(argc, argv, "marksim", kHelp)) return 0;
    if (argc < 2) {
        zerik::tools::PrintEach(
            {"\n\t*** Simulating tallon of cut ****\n", "\n\tUsage: marksim 001.prt\n"});
        return 0;
    }
    const std::string page_name = argv[1];
    zerik::tools::FilePtr page = zerik::tools::OpenInput(page_name);
    // OpenInput is relied on to report the failure; the tool's exit status is 0 on every path.
    if (!page) return 0;
    // A ring fed line by line whose lines carry their own column count; calibration waits
    // for light columns.
    recognition::CutOptions options;
    options.wait_for_light_background = true;
    // The ring is sized for kMaxColumns, so any line that passes the check below fits; the real
    // count is set again for each line.
    recognition::MarkCut cut(options, recognition::kMaxColumns);
    recognition::ShortResultRecord record{};
    int fch = 0;
    // A trailing part of a record shorter than record.size() ends the loop and is dropped.
    while (std::fread(record.data(), 1, record.size(), page.get()) == record.size()) {
        // The count byte is read as a signed 8-bit value, so bytes 128..255 turn negative and are
        // clamped to 0 below. For example, byte 200 gives -56 and then 0 columns. Counts above
        // kMaxColumns stop the run.
        const auto n = static_cast<std::int8_t>(record[recognition::result_offset::kColumnCount]);
        if (n > recognition::kMaxColumns) {
            std::printf("%s: line %d has %d columns, at most %d!\n", page_name.c_str(), fch, n,
                        recognition::kMaxColumns);
            return 0;
        }
        const int columns = std::max<int>(n, 0);
        // Columns the line does not carry keep what the ring slot held.
        cut.StoreLine(fch, std::span(record).subspan(recognition::result_offset::kDarkness,
                                                     static_cast<std::size_t>(columns)));
        cut.SetColumnCount(columns);
        // fch is the number of lines stored so far, and it is what Run receives: after the first
        // record the cut runs with 1 line available.
        ++fch;
        // Once the cut reports a nonzero error it is not run again; later lines are still stored
        // but nothing more is listed.
        if (cut.State().error == 0) ListEvents(cut.Run(fch).events);
    }
    // Zero here means the very first read already fell short of a whole record.
    if (fch == 0) {
        std::printf("%s holds no whole line of %zu bytes!\n", page_name.c_str(), record.size());
    }
    return 0;
}
