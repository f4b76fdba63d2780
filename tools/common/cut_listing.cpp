#include "cut_listing.h"

#include <cstdio>

namespace zerik::tools {

void PrintCutRow(const recognition::CutRow& row) {
    std::printf("%02d: ", row.row);
    for (const int grade : row.grades) {
        if (grade == 0) {
            std::printf("   ");
        } else {
            std::printf("%02x ", grade);
        }
    }
    std::printf("\n");
}

}  // namespace zerik::tools
