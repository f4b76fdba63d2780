/*
 * Writes the three input files sheetsim reads from a TestSheet into a scratch directory: the raw
 * page, "c5502.par" and "red.tbl". It also builds Code 128 module widths for barcodes drawn on
 * test sheets.
 */
#include "sheet_files.h"

#include "recognition/code128.h"
#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"

namespace zerik::tools::testing {

void WriteSheetFiles(const ScratchDir& dir, const recognition::testkit::TestSheet& sheet,
                     const std::string& page_name) {
    dir.Write(page_name, sheet.RawPageFile());
    dir.WriteText("c5502.par", recognition::FormatParameterFile(sheet.Parameters()));
    dir.Write("red.tbl", recognition::SerializeShadingTable(sheet.Shading()));
}

std::vector<int> BarcodeModules(const std::string& text) {
    // The text is first turned into code set B symbols, then into bar and space module widths.
    return recognition::Code128Modules(recognition::Code128Symbols(text, recognition::CodeSet::B));
}

}  // namespace zerik::tools::testing
