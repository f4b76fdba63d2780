/*
 * Builds byte pages of short result lines for replay-tool tests. Single lines are encoded and
 * appended to a page buffer. A marked test sheet can be turned into a page padded with copies of
 * its final line. RowLines picks the numbered row listings out of a tool's printed output.
 */
#include "short_pages.h"

#include <cctype>
#include <sstream>

namespace zerik::tools::testing {

std::vector<std::uint8_t> ShortRecord(const recognition::ShortResultLine& line) {
    const auto record = recognition::EncodeShortResultLine(line);
    // The encoded record is copied into a byte vector so that Append can splice it onto a page.
    return {record.begin(), record.end()};
}

recognition::ShortResultLine ColumnLine(int n, std::uint8_t darkness) {
    recognition::ShortResultLine line;
    line.column_count = static_cast<std::int8_t>(n);
    line.darkness.fill(darkness);
    return line;
}

recognition::ShortResultLine BarLine(const std::vector<std::uint8_t>& samples) {
    // A bar line starts as a 7-column line of darkness 6 and is then flagged as carrying bar
    // samples.
    recognition::ShortResultLine line = ColumnLine(7, 6);
    line.bar_sample_line = true;
    line.bar_samples = samples;
    return line;
}

void Append(std::vector<std::uint8_t>& page, const std::vector<std::uint8_t>& record) {
    page.insert(page.end(), record.begin(), record.end());
}

recognition::testkit::TestSheet MarkedSheet(recognition::testkit::SheetLayout layout) {
    recognition::testkit::TestSheet sheet(std::move(layout));
    for (int row = 1; row <= sheet.Layout().rows; ++row) {
        // Columns run from 1 to ColumnCount() - 1. For example, row 1 marks column 2 (1 + 2 = 3),
        // and row 5 is marked at every column.
        for (int column = 1; column < sheet.ColumnCount(); ++column) {
            if ((row + column) % 3 == 0 || row == 5) sheet.AddMark(row, column);
        }
    }
    return sheet;
}

std::vector<std::uint8_t> MarkPage(const recognition::testkit::TestSheet& sheet) {
    std::vector<std::uint8_t> page = sheet.ShortResultPage();
    // The last kShortResultLineBytes bytes of the sheet's page, so the page must hold at least one
    // line.
    const std::vector<std::uint8_t> end_row(page.end() - recognition::kShortResultLineBytes,
                                            page.end());
    // Thirty copies of that last line are added after the page.
    for (int i = 0; i < 30; ++i) Append(page, end_row);
    return page;
}

std::vector<std::string> RowLines(const std::string& output) {
    std::vector<std::string> rows;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that begin with two digits and then ": " are kept: "07: x" passes, while "7:
        // x" and "07:x" do not.
        if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            std::isdigit(static_cast<unsigned char>(line[1])) && line.compare(2, 2, ": ") == 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

}  // namespace zerik::tools::testing
