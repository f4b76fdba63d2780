// The sheet reader: a saved raw page, the job's parameter files and a form in, a sheet
// result out. Reading never throws and never stops a batch: a page that cannot be read
// gives a result whose status is unreadable, with its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "recognition/parameter_file.h"
#include "recognition/raw_page.h"
#include "zerik/base/mutex.h"
#include "zerik/forms/form.h"
#include "zerik/reader/sheet_result.h"

namespace zerik::reader {

// Everything a batch reads with: the form (with its answer key, if any), the column
// positions and barcode area ("c5502.par") and the shading table ("red.tbl").
struct ReadSetup {
    forms::Form form;
    recognition::ParameterFile parameters;
    recognition::ShadingTable shading;
};

// Loads the form from form_path, the answer key from key_path when not empty (it replaces
// a key the form carries), and c5502.par and red.tbl from job_dir. Checks that the
// parameter file has a column for the timing track and each of the form's mark columns.
// On failure returns false with *error naming the file and the reason.
bool LoadReadSetup(const std::filesystem::path& form_path, const std::filesystem::path& key_path,
                   const std::filesystem::path& job_dir, ReadSetup* setup, std::string* error);

// Reads one page (raw lines as a scan saves them). sheet and file label the result.
SheetResult ReadSheet(const ReadSetup& setup, std::span<const std::uint8_t> page, int sheet,
                      const std::string& file);

// Reads the page file; a file that cannot be read gives an unreadable result. When page is
// given, the file is read into it, reusing its memory (a worker keeps one for all its pages),
// and its bytes stay there for the overlay picture; it is left empty when the file cannot be
// read.
SheetResult ReadSheetFile(const ReadSetup& setup, const std::filesystem::path& path, int sheet,
                          std::vector<std::uint8_t>* page = nullptr);

// What a batch came to.
struct Summary {
    int sheets = 0;
    int ok = 0;
    int review = 0;
    int unreadable = 0;
    int duplicates = 0;
    bool keyed = false;
    std::map<int, int> scores;  // score -> sheets, for readable keyed sheets
};

std::string FormatSummary(const Summary& summary);

// The batch's memory across sheets: flags an identity seen before (duplicate-id, on the
// later sheet) and counts the summary. Admit results in sheet order for a repeatable
// outcome. Safe to call from several threads.
class Batch {
  public:
    explicit Batch(bool keyed);

    // Flags a repeated identity, settles the status and counts the sheet.
    void Admit(SheetResult& result);
    Summary Totals() const;

  private:
    mutable Mutex mutex_;
    std::set<std::string> ids_ ZERIK_GUARDED_BY(mutex_);
    Summary summary_ ZERIK_GUARDED_BY(mutex_);
};

}  // namespace zerik::reader
