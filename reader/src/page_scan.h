// One pass of the recognition core over a raw page, as the sheet simulator makes it:
// shading, paper start and end, column sampling into the mark cut, the barcode run on its
// line, decoded once the cut has ended. The only place the reader drives the core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"

namespace zerik::reader {

struct ScannedRow {
    int row = 0;                  // from 1
    int line = 0;                 // centre of its timing mark
    std::vector<int> codes;       // mark code of columns 1..n-1 (grade in bits 0..3)
    std::vector<int> code_lines;  // line each column was graded at
};

struct PageScan {
    int lines = 0;
    int paper_start = 0;       // 0: no paper found
    bool paper_ended = false;  // the cut saw the end of the paper
    std::vector<ScannedRow> rows;
    bool barcode_decoded = false;
    int barcode_result = -1;
    std::string barcode_text;
    bool skew_measured = false;
    double skew_degrees = 0;  // of the paper's top edge, clockwise
};

// page: whole raw lines (a trailing part line is ignored).
PageScan ScanPage(std::span<const std::uint8_t> page, const recognition::ParameterFile& parameters,
                  const recognition::ShadingTable& shading);

}  // namespace zerik::reader
