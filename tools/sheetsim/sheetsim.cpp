#include "sheetsim.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cut_listing.h"
#include "recognition/barcode.h"
#include "recognition/file_io.h"
#include "recognition/mark_cut.h"
#include "recognition/paper_detection.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "recognition/result_line.h"
#include "tool_support.h"

namespace zerik::tools {
namespace {

using recognition::RawLine;

constexpr std::uint8_t kMarker = 255;
// Pages are read and result lines written this many at a time, straight between the files
// and these buffers: fewer system calls and no copy through a stream buffer.
constexpr std::size_t kLinesPerRead = 64;
constexpr std::size_t kRecordsPerWrite = 64;

// The sheet simulator's mark cut: a ring fed line by line, column count from the parameter
// file.
recognition::CutOptions SheetCutOptions() {
    return recognition::CutOptions{};
}

// The threshold may lie as little as the half range below the weakest bar.
constexpr recognition::DecoderOptions kSheetDecoder{};

// Everything one run over a raw page keeps from line to line.
class SheetSimulator {
  public:
    SheetSimulator(const recognition::ParameterFile& parameters,
                   const recognition::ShadingTable& shading, bool markers)
        : parameters_(parameters),
          bar_(parameters.bar),
          shading_(shading),
          markers_(markers),
          cut_(SheetCutOptions(), parameters.ColumnCount()) {}

    // Prepares line y, writes its result record and runs the cut and the barcode report.
    void ProcessLine(RawLine& line, int y,
                     std::span<std::uint8_t, recognition::kResultLineBytes> record) {
        PrepareLine(line, y, record);
        const int avail = y + 1;
        if (cut_.State().error == 0) ListCutEvents(cut_.Run(avail).events);
        if (bar_.type != 0 && cut_.Ended()) ReportBarcode();
    }

  private:
    void SampleColumns(const RawLine& line, int y, recognition::ResultLine& result) {
        const int n = parameters_.ColumnCount();
        result.column_count = static_cast<std::uint8_t>(n);
        for (int k = 0; k < n; ++k) {
            const std::size_t p = static_cast<std::size_t>(parameters_.positions[k]);
            const int sum = line[p - 1] + line[p] + line[p + 1];
            const auto v = static_cast<std::uint8_t>(63 - ((sum * 10) >> 7));
            result.darkness[k] = v;
        }
        cut_.StoreLine(y, std::span(result.darkness).first(static_cast<std::size_t>(n)));
    }

    // Lists the cut's rows and end; the last row becomes the event of the next result line.
    void ListCutEvents(const std::vector<recognition::CutEvent>& events) {
        for (const recognition::CutEvent& event : events) {
            if (const auto* row = std::get_if<recognition::CutRow>(&event)) {
                PrintCutRow(*row);
                recognition::RowEvent pending;
                pending.row = static_cast<std::uint8_t>(row->row);
                for (const int grade : row->grades) {
                    pending.codes.push_back(static_cast<std::uint8_t>(grade));
                }
                pending_event_ = std::move(pending);
            } else if (const auto* end = std::get_if<recognition::CutEnd>(&event)) {
                std::printf("* err: %d shift: %d fch: %d\n", end->error, end->shift, end->reached);
            }
        }
    }

    // The event left for this line; taking it clears it.
    void TakeEvent(recognition::ResultLine& result) {
        if (auto* barcode = std::get_if<recognition::BarcodeEvent>(&pending_event_)) {
            // The cut's state as it is when the line carrying the event is written.
            barcode->err = static_cast<std::uint8_t>(cut_.State().error);
            barcode->shift = static_cast<std::uint8_t>(cut_.State().shift);
        }
        result.event = std::move(pending_event_);
        pending_event_ = std::monostate{};
    }

    void SampleBarcode(RawLine& line, int y) {
        if (paper_.start() == 0 || bar_.type == 0 || bar_count_ >= bar_.length) return;
        const int first = paper_.start() + bar_.y;
        if (bar_.type == 1 && y == first) {
            for (int x = bar_.x; x < bar_.x + bar_.length; ++x) {
                bar_samples_[bar_count_++] = 63 - line[x] / 4;
                if (markers_) line[x] = kMarker;
            }
        } else if (bar_.type == 2 && y >= first) {
            bar_samples_[bar_count_++] = 63 - line[bar_.x] / 4;
            if (markers_) line[bar_.x] = kMarker;
        }
    }

    void PrepareLine(RawLine& line, int y,
                     std::span<std::uint8_t, recognition::kResultLineBytes> record) {
        shading_.Apply(line);
        if (paper_.Feed(line, y)) {
            // The next line the cut examines reads as the end of the mark data.
            cut_.EndAtNextLine();
            markers_ = false;
        }
        SampleColumns(line, y, result_);
        TakeEvent(result_);
        SampleBarcode(line, y);
        if (markers_ && paper_.start() != 0) {
            for (std::int16_t p : parameters_.positions) line[p] = kMarker;
        }
        std::copy_n(line.begin(), result_.header.size(), result_.header.begin());
        recognition::PackHalfImage(line, y % 2, result_.image);
        recognition::EncodeResultLine(result_, record);
    }

    void ReportBarcode() {
        // Samples never collected read as 0.
        const recognition::BarcodeReading decoded = recognition::DecodeCode128(
            std::span<const std::int32_t>(bar_samples_.data(), bar_.length), kSheetDecoder);
        recognition::BarcodeEvent event;
        event.result = static_cast<std::uint8_t>(recognition::ResultCode(decoded.status));
        event.text = decoded.text.substr(0, recognition::kMaxEventText);
        std::printf("& %d %d_%d: ", recognition::ResultCode(decoded.status), bar_.x, bar_.y);
        for (char c : event.text) std::printf("%c", c);
        std::printf("\n");
        // The barcode reading ends the sheet's events, in place of a row not yet taken.
        pending_event_ = std::move(event);
        bar_.type = 0;
    }

    const recognition::ParameterFile& parameters_;
    recognition::BarSampling bar_;
    const recognition::LineShading shading_;
    bool markers_;
    recognition::MarkCut cut_;
    recognition::PaperDetector paper_;
    // Kept from line to line: every field is set again for each line.
    recognition::ResultLine result_;
    std::array<std::int32_t, recognition::kMaxBarSamples> bar_samples_{};
    int bar_count_ = 0;
    recognition::LineEvent pending_event_;
};

void PrintUsage() {
    PrintEach({"\n\t*** Simulating tallon scanning a sheet ****\n",
               "\n\tUsage: sheetsim 01.prt [!]\n", "\n\tneed c5502.par support",
               "\n\tinclude:", "\n\tn41 p1 p2 ....", "\n\tbarT barX barY barL\n",
               "\n\t! make marker at outfile j*.prt\n", "\n\tafter run prtview\n\n"});
}

std::optional<recognition::ParameterFile> LoadParameters() {
    const auto text = recognition::ReadBinaryFile("c5502.par");
    if (!text) {
        std::printf("\n\tc5502.par not found!\n");
        return std::nullopt;
    }
    recognition::ParameterParse parse = recognition::ParseParameterFile(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!parse.parameters) {
        std::printf("\n\tc5502.par refused: %s\n", parse.error.c_str());
        return std::nullopt;
    }
    const recognition::ParameterFile& parameters = *parse.parameters;
    std::printf("c5502.par\n%d ", parameters.ColumnCount());
    for (std::int16_t p : parameters.positions) std::printf("%d ", p);
    std::printf("\n%d %d %d %d\n", parameters.bar.type, parameters.bar.x, parameters.bar.y,
                parameters.bar.length);
    return parse.parameters;
}

}  // namespace

int SheetsimMain(int argc, const char* const* argv) {
    if (argc < 2) {
        PrintUsage();
        return 0;
    }
    const std::optional<recognition::ParameterFile> parameters = LoadParameters();
    if (!parameters) return 0;
    const auto shading_file = recognition::ReadBinaryFile("red.tbl");
    if (!shading_file) {
        ReportNotFound("red.tbl");
        return 0;
    }
    const recognition::ShadingTable shading = recognition::ParseShadingTable(*shading_file);

    const std::string input_name = argv[1];
    FilePtr in = OpenInput(input_name);
    if (!in) return 0;
    struct stat input_stat {};
    if (fstat(fileno(in.get()), &input_stat) == 0 && S_ISREG(input_stat.st_mode) &&
        static_cast<std::size_t>(input_stat.st_size) < RawLine{}.size()) {
        std::printf("%s holds no whole line of %zu bytes!\n", input_name.c_str(), RawLine{}.size());
        return 0;
    }
    const std::string output_name = ResultFileName(input_name);
    if (output_name == input_name || SameFile(output_name, input_name)) {
        // Creating the result file would wipe out the page before it is read.
        ReportOverwritesInput(output_name);
        return 0;
    }
    FilePtr out = OpenFile(output_name, "wb");
    if (!out) {
        ReportNotCreated(output_name);
        return 0;
    }
    // Whole-buffer reads and writes go straight to the files without a stream buffer.
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    std::setvbuf(out.get(), nullptr, _IONBF, 0);

    SheetSimulator simulator(*parameters, shading, argc > 2);
    std::vector<RawLine> lines(kLinesPerRead);
    std::vector<recognition::ResultRecord> records(kRecordsPerWrite);
    std::size_t pending = 0;
    int y = 0;
    for (;;) {
        // A short read is the end of the file; a trailing part of a line is dropped.
        const std::size_t got = std::fread(lines.data(), sizeof(RawLine), lines.size(), in.get());
        for (std::size_t i = 0; i < got; ++i, ++y) {
            simulator.ProcessLine(lines[i], y, records[pending]);
            if (++pending == records.size()) {
                std::fwrite(records.data(), sizeof(recognition::ResultRecord), pending, out.get());
                pending = 0;
            }
        }
        if (got < lines.size()) break;
    }
    std::fwrite(records.data(), sizeof(recognition::ResultRecord), pending, out.get());
    in.reset();
    if (!CloseOutput(std::move(out))) {
        ReportNotWritten(output_name);
        return 0;
    }
    std::printf("%s produced!\n", output_name.c_str());
    return 0;
}

}  // namespace zerik::tools
