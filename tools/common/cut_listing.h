// The row listing of the tools that run the mark cut.
#pragma once

#include "recognition/mark_cut.h"

namespace zerik::tools {

// "RR: " and the grades of the row's columns in hex, blank where unmarked.
void PrintCutRow(const recognition::CutRow& row);

}  // namespace zerik::tools
