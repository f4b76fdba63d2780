// zerik_scan: the operator's program. Scans a stack of answer sheets with the scanner and
// writes, as it goes, the results table, one JSON object per sheet, an overlay picture per
// sheet and a summary; sorts every sheet to the accept or the review bin and imprints its
// number.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "scan_job.h"
#include "zerik/program_info.h"

namespace {

namespace fs = std::filesystem;
using zerik::scan::ScanOutcome;

// Printed on stdout for --help, and after the error on stderr for a usage error; the exit statuses
// it lists are the ScanOutcome values main returns, so the two must change together.
constexpr const char* kHelp =
    "usage: zerik_scan --form FORM [--key KEY] [--out DIR] [--device N] [--count N] [options]\n"
    "\n"
    "Scans the sheets in the scanner's hopper and reads each one with the form FORM while\n"
    "the next is fed. Before the scan the scanner is set to 200 dpi and the job folder's\n"
    "shading tables and column positions are loaded into it (as dspmon's w does). Writes\n"
    "into DIR, each sheet as soon as it is read:\n"
    "  pages/NNNN.prt  the page as scanned\n"
    "  results.csv     one row per sheet: sheet,file,id,status,flags,q1,...,qN[,score]\n"
    "  results.jsonl   one object per sheet with every flag and grade\n"
    "  overlays/NNNN.png  each sheet with its read marks boxed\n"
    "  summary.txt     sheets, flagged, unreadable, duplicate ids, scores\n"
    "  device.log      the scanner library's log\n"
    "Each sheet goes to the accept bin when its status is ok and to the review bin\n"
    "otherwise, is imprinted with its number (0001, 0002, ...), and the LCD shows the\n"
    "running count.\n"
    "\n"
    "  --form FORM     the form description (questions, identity field, optional key)\n"
    "  --key KEY       an answer key file (key and keys lines); replaces the form's key\n"
    "  --out DIR       where the outputs go (default: the current folder); must not hold\n"
    "                  the results.csv of an earlier batch\n"
    "  --job DIR       where c5502.par, red.tbl, blue.tbl, posi.asc and stop.asc are\n"
    "                  (default: the current folder)\n"
    "  --device N      the scanner on device path N (0..99; default: the first one the\n"
    "                  library finds, or the one ZERIK_DEVICE_NUMBER names)\n"
    "  --count N       scan N sheets at most (default: until the hopper is empty)\n"
    "  --jobs N        pages read at once (default: one per core)\n"
    "  --no-overlays   write no pictures\n"
    "  --version       the program's version (as the sole argument)\n"
    "  --help          this text\n"
    "\n"
    "Device paths are looked for in ZERIK_DEVICE_DIR. Ctrl-C stops the feed; the sheets\n"
    "already scanned are read and written, and the summary too.\n"
    "\n"
    "Exit status: 0 when the hopper ran empty (or N sheets were scanned); 1 when a job\n"
    "file cannot be read or an output cannot be written; 2 for a usage error; 3 when no\n"
    "scanner answers, or a paper fault, an unplug or a silent scanner ended the scan\n"
    "early; 4 when the hopper was empty at the start; 130 when stopped with Ctrl-C.\n";

// Set from the signal handler and polled by RunScan through its stop argument, so the feed loop
// sees an interrupt without any lock.
std::atomic<bool> g_stop{false};

// Only raises the flag; all the stopping work happens on the main thread when RunScan next checks
// it.
void OnInterrupt(int /*signal*/) {
    g_stop.store(true);
}

// Accepts only a decimal number from low to 1000000 that fills the whole text. For example, "12"
// gives 12, while "12x" leaves used at 2 and fails. A number too large for long makes stol throw,
// and the throw is caught. The upper bound keeps the cast to int from overflowing.
bool ParseCount(const std::string& text, int low, int* value) {
    try {
        std::size_t used = 0;
        const long parsed = std::stol(text, &used, 10);
        if (used != text.size() || parsed < low || parsed > 1000000) return false;
        *value = static_cast<int>(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// False with *error for a usage error; *help when --help was asked.
bool ParseArguments(int argc, char** argv, zerik::scan::ScanOptions* options, bool* help,
                    std::string* error) {
    // Every argument other than --help and --no-overlays takes the next argument as its value, so
    // i advances by two for each of them.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --help wins as soon as it is reached, but an error in an earlier argument is reported
        // first.
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return true;
        }
        if (arg == "--no-overlays") {
            options->overlays = false;
            continue;
        }
        // A value-taking argument at the very end has no value, so "--form" last gives "--form
        // needs a value" and a bare word last gives "unexpected". A bare word earlier pairs with
        // the next argument and ends as "unknown option".
        if (i + 1 >= argc) {
            *error = arg.starts_with("--") ? arg + " needs a value" : "unexpected " + arg;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--form") {
            options->form = value;
        } else if (arg == "--key") {
            options->key = value;
        } else if (arg == "--out") {
            options->out = value;
        } else if (arg == "--job") {
            options->job = value;
        } else if (arg == "--device") {
            int number = -1;
            // ParseCount's lower bound of 0 and this check together give 0..99. The value is
            // exported as typed, so "07" passes and is set as "07".
            if (!ParseCount(value, 0, &number) || number > 99) {
                *error = "--device takes a device path number from 0 to 99";
                return false;
            }
            // The library opens the path this names (see the README's configuration).
            setenv("ZERIK_DEVICE_NUMBER", value.c_str(), 1);
        } else if (arg == "--count" || arg == "--jobs") {
            int number = 0;
            if (!ParseCount(value, 1, &number)) {
                *error = arg + " takes a whole number from 1";
                return false;
            }
            // --count and --jobs share the range check; only the field they set differs.
            if (arg == "--count") {
                options->count = number;
            } else {
                options->workers = static_cast<unsigned>(number);
            }
        } else {
            *error = "unknown option " + arg;
            return false;
        }
    }
    // Checked after the loop so that --form may come anywhere; when --help is present this check
    // is never reached.
    if (options->form.empty()) {
        *error = "--form is required";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // --version counts only as the sole argument; among other arguments it falls through to the
    // needs-a-value or unknown-option errors.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        zerik::PrintVersion("zerik_scan");
        return 0;
    }
    zerik::scan::ScanOptions options;
    bool help = false;
    std::string error;
    if (!ParseArguments(argc, argv, &options, &help, &error)) {
        std::cerr << "zerik_scan: " << error << "\n\n" << kHelp;
        // The usage error's outcome value is the exit status, 2 as the help text lists it.
        return static_cast<int>(ScanOutcome::UsageError);
    }
    if (help) {
        std::cout << kHelp;
        return 0;
    }

    // The first Ctrl-C stops the feed; a second one ends the program at once.
    struct sigaction action {};
    // SA_RESETHAND restores the default action once the handler has run, so a second delivery of
    // the same signal ends the process instead of raising the flag again.
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Progress lines redraw in place with a carriage return, so they are drawn only when stderr is
    // a terminal and never into a redirected log.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    const auto started = std::chrono::steady_clock::now();
    const zerik::scan::ScanReport report = zerik::scan::RunScan(
        options, g_stop,
        [&](const zerik::reader::SheetResult&, const zerik::reader::Summary& totals) {
            if (!terminal) return;
            // Rate since the start of the scan, including the time before the first sheet: 30
            // sheets after 12.0 s shows 2.5 sheets/s. The guard avoids a division by zero.
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The trailing spaces cover the tail of a longer earlier line; the review figure
            // counts unreadable sheets too.
            std::fprintf(stderr, "\rzerik_scan: %d sheets, %d for review, %.1f sheets/s   ",
                         totals.sheets, totals.review + totals.unreadable,
                         seconds > 0 ? totals.sheets / seconds : 0.0);
        });
    // Ends the progress line, which is drawn only once a sheet has been read, so the summary
    // starts on a new line.
    if (terminal && report.summary.sheets > 0) std::fputc('\n', stderr);

    // Sheets that were read are summed up even when the scan failed; a Done outcome with no sheet
    // still prints its summary.
    if (report.summary.sheets > 0 || report.outcome == ScanOutcome::Done) {
        std::cout << zerik::reader::FormatSummary(report.summary);
        // The timing figures come from the read pipeline in whole milliseconds; RunScan computes
        // the mean only when a page was read.
        std::cout << "pages saved: " << report.pages_saved << "; reading took "
                  << report.mean_read.count() << " ms a sheet (longest "
                  << report.longest_read.count() << " ms); a page waited at most "
                  << report.longest_wait.count() << " ms for a reader\n";
    }
    // How the run ended: on standard error when it did not end as asked.
    (report.outcome == ScanOutcome::Done ? std::cout : std::cerr)
        << "zerik_scan: " << report.message << std::endl;
    // Every path ends through the outcome's value, which is what kHelp's exit status list
    // describes.
    return static_cast<int>(report.outcome);
}
