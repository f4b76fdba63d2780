// sheetsim: runs the scanner's recognition of one sheet on a saved raw page file.
#include "sheetsim.h"
#include "zerik/program_info.h"

namespace {

constexpr char kHelp[] =
    "Usage: sheetsim RAW_PAGE [!]\n"
    "Runs the scanner's recognition of one sheet on a raw page (lines of 1728 bytes): shading,\n"
    "paper detection, column sampling, mark cut and barcode. Reads c5502.par and red.tbl from\n"
    "the current folder and writes the result lines to the page's name with 'j' for its first\n"
    "letter (01.prt gives j1.prt); a second argument paints the sampling markers. Without\n"
    "arguments it prints its usage screen. See sheetsim(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (zerik::AnswerInfoOption(argc, argv, "sheetsim", kHelp)) return 0;
    return zerik::tools::SheetsimMain(argc, argv);
}
