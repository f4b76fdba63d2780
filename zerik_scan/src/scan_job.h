// One run of the operator's program: the job's files loaded, the scanner prepared, sheets
// fed in batches until the hopper is empty (or the count is reached, a fault strikes, the
// scanner goes away or the operator stops it), every page saved and read on a pool of
// workers while the feed goes on, and each sheet, in feed order, written to the outputs,
// sorted to the accept or the review bin, imprinted with its number and counted on the LCD.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "zerik/reader/reader.h"

namespace zerik::scan {

struct ScanOptions {
    std::filesystem::path form;
    std::filesystem::path key;        // empty: the form's own key, if any
    std::filesystem::path job = ".";  // c5502.par, red.tbl, blue.tbl, posi.asc, stop.asc
    std::filesystem::path out = ".";
    int count = 0;         // sheets to scan; 0: until the hopper is empty
    unsigned workers = 0;  // 0: one per core
    bool overlays = true;
};

// How a run ended, and its exit status.
enum class ScanOutcome {
    Done = 0,       // the hopper ran empty, or the count was reached
    FileError = 1,  // a job file cannot be read or an output cannot be written
    UsageError = 2,
    DeviceFault = 3,    // no scanner, a paper fault, an unplug, or a scanner gone silent
    EmptyHopper = 4,    // no sheet was in the hopper at the start
    Interrupted = 130,  // the operator stopped it
};

struct ScanReport {
    ScanOutcome outcome = ScanOutcome::Done;
    std::string message;  // plain words: how the run ended
    reader::Summary summary;
    int pages_saved = 0;
    int pages_missing = 0;   // scan ends the device reported whose page never came
    int pages_too_late = 0;  // pages that came after the run stopped taking them
    std::chrono::milliseconds longest_wait{0};  // a page's longest wait for a reader
    std::chrono::milliseconds longest_read{0};
    std::chrono::milliseconds mean_read{0};
};

// Called after each sheet is written, in feed order.
using ScanProgress = std::function<void(const reader::SheetResult&, const reader::Summary&)>;

// Runs the job against the first scanner the library finds. `stop` ends the feed when set
// (Ctrl-C); the sheets in hand are still read and written.
ScanReport RunScan(const ScanOptions& options, const std::atomic<bool>& stop,
                   const ScanProgress& progress);

}  // namespace zerik::scan
