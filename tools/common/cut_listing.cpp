#include "cut_listing.h"

#include <cstdio>
#include <string>

namespace zerik::tools {

void PrintCutRow(const recognition::CutRow& row) {
    // The row is put together first and written at once: a sheet lists dozens of rows of up
    // to 40 grades, and a formatted print per grade cost more than the cut itself.
    static constexpr char kHexDigits[] = "0123456789abcdef";
    char field[16];
    std::snprintf(field, sizeof field, "%02d: ", row.row);
    std::string text = field;
    text.reserve(text.size() + 3 * row.grades.size() + 1);
    for (const int grade : row.grades) {
        if (grade == 0) {
            text += "   ";
        } else if (grade > 0 && grade < 0x100) {
            text += kHexDigits[grade >> 4];
            text += kHexDigits[grade & 0xF];
            text += ' ';
        } else {
            std::snprintf(field, sizeof field, "%02x ", static_cast<unsigned>(grade));
            text += field;
        }
    }
    text += '\n';
    std::fputs(text.c_str(), stdout);
}

}  // namespace zerik::tools
