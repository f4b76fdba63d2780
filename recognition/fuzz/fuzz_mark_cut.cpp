// The mark cut on arbitrary column tables. Byte 0 picks the options (a ring as the sheet
// simulator runs it, a ring fed lines of their own column count, a table pass; its top bits
// turn single options over) and the table form, byte 1 the column count. The table is either the
// raw bytes (41 per line) or built from (value, run length) pairs for the timing column, which
// reaches timing marks, merged marks and pitch corrections far more often.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recognition/barcode.h"
#include "recognition/mark_cut.h"
#include "recognition/result_line.h"

using namespace recognition;

namespace {

std::vector<std::uint8_t> BuildTable(const std::uint8_t* data, std::size_t size, bool runs) {
    std::vector<std::uint8_t> table;
    if (!runs) return {data, data + size};
    std::size_t mark_byte = 0;
    for (std::size_t i = 0; i + 1 < size && table.size() < kTableLines * kMaxColumns; i += 2) {
        const std::uint8_t value = data[i] % 72;
        const int length = 1 + data[i + 1] % 48;
        for (int k = 0; k < length; ++k) {
            table.push_back(value);
            for (int c = 1; c < kMaxColumns; ++c) {
                table.push_back(static_cast<std::uint8_t>(data[mark_byte++ % size] % 64));
            }
        }
    }
    return table;
}

CutOptions OptionsFor(std::uint8_t byte) {
    CutOptions options;
    if (byte % 3 == 1) options.wait_for_light_background = true;
    if (byte % 3 == 2) options = WholeTablePass();
    if ((byte & 0x20) != 0) options.grade_first_row_at_once = !options.grade_first_row_at_once;
    if ((byte & 0x40) != 0) options.list_to_last_mark = !options.list_to_last_mark;
    if ((byte & 0x80) != 0) options.keep_mark_map = !options.keep_mark_map;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const CutOptions options = OptionsFor(data[0]);
    const bool runs = (data[0] & 0x10) != 0;
    const int n = data[1] % 45;
    const std::vector<std::uint8_t> table = BuildTable(data + 2, size - 2, runs);

    MarkCut cut(options, n);
    if (options.store == LineStore::Table) {
        cut.LoadTable(table);
        cut.StartPass();
        for (int chunk = 0; chunk <= 98 && !cut.Ended(); ++chunk) cut.RunPass(chunk);
        const int rows = cut.State().row;
        for (int r = 1; r + 1 < rows && r + 1 < kMapRows; ++r) {
            const int s = cut.RowCentre(r);
            const int e = cut.RowCentre(r + 1);
            if (e - s > 0 && e - s < 1000) {
                DecodeCode128(cut.ColumnSamples(1 + r % 40, s - 30, e + 29),
                              {.min_threshold_depth = 7, .weakest_bar_tail_skipped = 10});
            }
        }
        return 0;
    }
    const std::size_t lines = table.size() / kMaxColumns;
    for (std::size_t y = 0; y < lines && cut.State().error == 0; ++y) {
        const std::span<const std::uint8_t> line(table.data() + y * kMaxColumns, kMaxColumns);
        if (options.wait_for_light_background) {
            cut.SetColumnCount(static_cast<std::int8_t>(line[40]));
        }
        cut.StoreLine(static_cast<int>(y), line);
        cut.Run(static_cast<int>(y) + 1);
    }
    return 0;
}
