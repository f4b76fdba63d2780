// zerik_read: reads saved answer-sheet pages with a form and writes the results table, one
// JSON object per sheet, an overlay picture per sheet and a summary.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "read_batch.h"
#include "zerik/program_info.h"

namespace {

namespace fs = std::filesystem;
using zerik::reader::Summary;

// kIoError also covers page files that could not be read, even after every output was written.
constexpr int kUsageError = 2;
constexpr int kIoError = 1;

constexpr const char* kHelp =
    "usage: zerik_read --form FORM [--key KEY] [--out DIR] [options] PAGE|FOLDER...\n"
    "\n"
    "Reads saved answer-sheet pages (.prt files as a scan saves them, or folders of them)\n"
    "with the form FORM and the job's c5502.par and red.tbl, and writes into DIR:\n"
    "  results.csv     one row per sheet: sheet,file,id,status,flags,q1,...,qN[,score]\n"
    "  results.jsonl   one object per sheet with every flag and grade\n"
    "  overlays/NNNN.png  each sheet with its read marks boxed\n"
    "  summary.txt     sheets, flagged, unreadable, duplicate ids, scores\n"
    "\n"
    "  --form FORM     the form description (questions, identity field, optional key)\n"
    "  --key KEY       an answer key file (key and keys lines); replaces the form's key\n"
    "  --out DIR       where the outputs go (default: the current folder)\n"
    "  --job DIR       where c5502.par and red.tbl are (default: the current folder)\n"
    "  --jobs N        pages read at once (default: one per core)\n"
    "  --no-overlays   write no pictures\n"
    "  --help          this text\n"
    "  --version       the program's version (as the sole argument)\n"
    "\n"
    "Exit status: 0 when every page was read (unreadable sheets are reported in the\n"
    "results), 1 for a file that cannot be read or written, 2 for a usage error.\n";

// jobs 0 stands for "one worker per core", resolved in main.
struct Arguments {
    fs::path form;
    fs::path key;
    fs::path out = ".";
    fs::path job = ".";
    unsigned jobs = 0;
    bool overlays = true;
    std::vector<fs::path> inputs;
};

// False with *error for a usage error; *help when --help was asked.
bool ParseArguments(int argc, char** argv, Arguments* args, bool* help, std::string* error) {
    // Options and page names may come in any order. Arguments are checked left to right, so an
    // error before --help wins: "--jobs x --help" is a usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument is always taken as the value, even when it starts with '-': "--out
        // --help" sets the output folder to "--help".
        auto value = [&](fs::path* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return true;
        } else if (arg == "--form") {
            if (!value(&args->form)) return false;
        } else if (arg == "--key") {
            if (!value(&args->key)) return false;
        } else if (arg == "--out") {
            if (!value(&args->out)) return false;
        } else if (arg == "--job") {
            if (!value(&args->job)) return false;
        } else if (arg == "--jobs") {
            fs::path count;
            if (!value(&count)) return false;
            const std::string text = count.string();
            // At most four digits keeps stoi in range. "0" and "0000" pass the digit check but
            // fail the test for at least 1.
            if (text.empty() || text.size() > 4 ||
                !std::all_of(text.begin(), text.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoi(text) < 1) {
                *error = "--jobs takes a number from 1";
                return false;
            }
            args->jobs = static_cast<unsigned>(std::stoi(text));
        } else if (arg == "--no-overlays") {
            args->overlays = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return false;
        } else {
            args->inputs.emplace_back(arg);
        }
    }
    // Skipped when --help returned early, so "--help" alone needs no --form.
    if (args->form.empty()) {
        *error = "--form is required";
        return false;
    }
    if (args->inputs.empty()) {
        *error = "no pages given";
        return false;
    }
    return true;
}

// Files as named, folders as their .prt files by name. False with *error for a name that
// is neither.
bool CollectPages(const std::vector<fs::path>& inputs, std::vector<fs::path>* pages,
                  std::string* error) {
    for (const fs::path& input : inputs) {
        std::error_code ec;
        // The error_code overloads report failures through ec instead of throwing.
        if (fs::is_directory(input, ec)) {
            std::vector<fs::path> found;
            for (const fs::directory_entry& entry : fs::directory_iterator(input, ec)) {
                // Only the folder's own entries are looked at, with no descent into subfolders. A
                // subfolder whose name ends in .prt is left out.
                if (entry.path().extension() == ".prt" && !entry.is_directory()) {
                    found.push_back(entry.path());
                }
            }
            if (ec) {
                *error = input.string() + ": " + ec.message();
                return false;
            }
            // Sorting is per folder; the inputs keep their command-line order, and a page named
            // twice is read twice.
            std::sort(found.begin(), found.end());
            pages->insert(pages->end(), found.begin(), found.end());
        } else if (fs::exists(input, ec)) {
            pages->push_back(input);
        } else {
            *error = input.string() + ": no such file or folder";
            return false;
        }
    }
    return true;
}

// "\r37/200 sheets  41.2/s  5 flagged" on a terminal, rewritten as sheets are done.
class ProgressLine {
  public:
    // shown is false when stderr is not a terminal, and then Update and End write nothing.
    ProgressLine(std::size_t total, bool shown)
        : total_(total), shown_(shown), start_(std::chrono::steady_clock::now()) {}

    void Update(const Summary& summary) {
        if (!shown_) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // The leading \r returns to the start of the line so each update overwrites the last. The
        // rate guard avoids dividing by zero on the first instant.
        std::fprintf(stderr, "\r%d/%zu sheets  %.1f/s  %d flagged  %d unreadable", summary.sheets,
                     total_, seconds > 0 ? summary.sheets / seconds : 0.0, summary.review,
                     summary.unreadable);
        std::fflush(stderr);
    }

    void End() {
        // Ends the rewritten line so that later output starts on a fresh one.
        if (shown_) std::fputc('\n', stderr);
    }

  private:
    std::size_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    // --version is honoured only as the sole argument; mixed with others, the parser rejects it as
    // an unknown option.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        zerik::PrintVersion("zerik_read");
        return 0;
    }
    Arguments args;
    bool help = false;
    std::string error;
    if (!ParseArguments(argc, argv, &args, &help, &error)) {
        // On a usage error the help text goes to stderr, after the message.
        std::cerr << "zerik_read: " << error << "\n" << kHelp;
        return kUsageError;
    }
    if (help) {
        std::cout << kHelp;
        return 0;
    }
    std::vector<fs::path> pages;
    if (!CollectPages(args.inputs, &pages, &error)) {
        std::cerr << "zerik_read: " << error << "\n";
        return kIoError;
    }
    zerik::reader::ReadSetup setup;
    if (!zerik::reader::LoadReadSetup(args.form, args.key, args.job, &setup, &error)) {
        std::cerr << "zerik_read: " << error << "\n";
        return kIoError;
    }
    const auto sink = zerik::reader::OpenOutputFolder(args.out, setup.form, &error);
    if (!sink) {
        std::cerr << "zerik_read: " << error << "\n";
        return kIoError;
    }

    zerik::read::BatchOptions options;
    // hardware_concurrency may return 0, hence the floor of 1.
    options.workers =
        args.jobs != 0 ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
    options.overlays = args.overlays;
    ProgressLine progress(pages.size(), isatty(STDERR_FILENO) == 1);
    int read_errors = 0;
    options.progress = [&](const zerik::reader::SheetResult& result, const Summary& summary) {
        if (result.Has(zerik::reader::SheetFlag::ReadError)) ++read_errors;
        progress.Update(summary);
    };
    Summary summary;
    const bool written = zerik::read::ReadBatch(setup, pages, *sink, options, &summary, &error);
    progress.End();
    // Finish runs only when the batch succeeded, because || stops at the first true.
    if (!written || !sink->Finish(summary, &error)) {
        std::cerr << "zerik_read: " << error << "\n";
        return kIoError;
    }
    // The summary is printed even when read errors below make the exit status 1.
    std::cout << zerik::reader::FormatSummary(summary);
    if (read_errors > 0) {
        std::cerr << "zerik_read: " << read_errors
                  << " page file(s) could not be read (read-error in results.csv)\n";
        return kIoError;
    }
    return 0;
}
