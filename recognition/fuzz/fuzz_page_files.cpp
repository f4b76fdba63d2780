// Every file reader on arbitrary bytes; a readable parameter file must survive a rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "recognition/map_file.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "recognition/result_line.h"

using namespace recognition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // A parameter file that parses must be formatted and parsed again, and keep the same column
    // positions.
    const auto parse =
        ParseParameterFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parse.parameters) {
        const auto again = ParseParameterFile(FormatParameterFile(*parse.parameters));
        if (!again.parameters || again.parameters->positions != parse.parameters->positions) {
            std::abort();
        }
    }

    const ShadingTable shading = ParseShadingTable(bytes);
    // The shading is applied to every whole line, only to check that it does not crash.
    for (RawLine& line : SplitRawLines(bytes)) ApplyShading(shading, line);

    for (const ResultRecord& record : SplitResultRecords(bytes)) {
        const ResultLine line = DecodeResultLine(record);
        const ResultRecord rewritten = EncodeResultLine(line);
        // Encoding keeps the image and the header whatever the event.
        if (!std::equal(record.begin(), record.begin() + 864, rewritten.begin())) std::abort();
        // The result is discarded and the call is made only to run the code.
        ColumnValueRowOf(record);
    }
    for (const ShortResultRecord& record : SplitShortResultRecords(bytes)) {
        EncodeShortResultLine(DecodeShortResultLine(record));
    }
    ColumnValueTable(bytes);

    const MapFile map = ParseMapFile(bytes);
    if (map.barcodes) {
        std::vector<std::uint8_t> out;
        // The output buffer is discarded, and only the append is run.
        AppendMapBarcode(out, *map.barcodes);
    }
    return 0;
}
