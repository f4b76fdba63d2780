// Writes starting inputs for the fuzz targets: a marked sheet's column table for each cut
// choice, rendered barcodes for the decoder, and valid files for the readers.
#include <cstdio>
#include <filesystem>
#include <string>

#include "recognition/code128.h"
#include "recognition/file_io.h"
#include "recognition/result_line.h"
#include "recognition/testkit/bar_rendering.h"
#include "recognition/testkit/test_sheet.h"

using namespace recognition;

namespace {

void write(const std::filesystem::path& dir, const std::string& name,
           const std::vector<std::uint8_t>& bytes) {
    // Directories are created on each call, so a target's folder exists before its first seed.
    std::filesystem::create_directories(dir);
    // A write failure is reported but does not stop the other seeds.
    if (!WriteBinaryFile((dir / name).string(), bytes)) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
        return 1;
    }
    const std::filesystem::path root = argv[1];

    // A small sheet with skew and joined timing marks, so its table reaches more than plain rows.
    testkit::SheetLayout layout;
    layout.rows = 8;
    layout.edge_lines = 2;
    layout.skew = 8;
    testkit::TestSheet sheet(layout);
    sheet.JoinTimingMarks(5);
    // Six marks, each in a different column, spread down the rows.
    for (int c = 1; c <= 6; ++c) sheet.AddMark(1 + c % 8, c, 20 + 6 * c);
    std::vector<std::uint8_t> table;
    for (const auto& row : sheet.ColumnValues()) table.insert(table.end(), row.begin(), row.end());
    for (std::uint8_t choice = 0; choice < 3; ++choice) {
        // Byte 0 picks the cut options by its value mod 3, and byte 1 sets 7 columns. Bit 0x10 is
        // clear, so the table is taken as raw bytes.
        std::vector<std::uint8_t> seed{choice, 7};
        seed.insert(seed.end(), table.begin(), table.end());
        write(root / "fuzz_mark_cut", "sheet" + std::to_string(choice), seed);
    }

    const auto modules = Code128Modules(Code128Symbols("12AB", CodeSet::C));
    for (std::uint8_t choice = 0; choice < 3; ++choice) {
        testkit::BarRendering r;
        r.blur = 0.6;
        r.reversed = choice == 1;
        // Byte 0 selects decoder options; with its top bit clear, the samples are read one byte
        // each, and cutting each rendered sample to a byte matches that.
        std::vector<std::uint8_t> seed{choice};
        for (std::int32_t s : testkit::RenderBarSamples(modules, r)) {
            seed.push_back(static_cast<std::uint8_t>(s));
        }
        write(root / "fuzz_decoder", "bars" + std::to_string(choice), seed);
    }

    const std::string par = FormatParameterFile(sheet.Parameters());
    write(root / "fuzz_page_files", "par", {par.begin(), par.end()});
    ResultLine line;
    line.column_count = 7;
    // A row event is encoded so that the result-record reader starts from a well-formed record.
    line.event = RowEvent{3, {1, 2, 0x3F}};
    const auto record = EncodeResultLine(line);
    write(root / "fuzz_page_files", "result", {record.begin(), record.end()});
    return 0;
}
