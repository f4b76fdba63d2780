/*
 * Loads one read setup, reads sheets against it and tallies a batch. LoadReadSetup brings together
 * the form, an optional answer key, the parameter file and the shading table, and checks that the
 * column count matches the form. ReadSheet checks the page header, runs ScanPage and refuses the
 * sheet when the paper, its end or its timing rows do not fit the form. Otherwise it reads the
 * identity, every question and the score, and settles the status. Batch::Admit is called on each
 * finished result under one mutex. It can add a duplicate-id flag, and it counts the result into
 * the summary.
 */
#include "zerik/reader/reader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "page_scan.h"
#include "recognition/barcode.h"
#include "zerik/protocol/byte_order.h"

namespace zerik::reader {
namespace {

// The low four bits of a mark code hold its grade.
constexpr int kGradeBits = 0x0F;
// Each identity digit column has one box per digit, 0 to 9, in consecutive rows.
constexpr int kDigitRows = 10;

// The whole file in one read into bytes, whose memory is reused: pages run to megabytes.
// Empty after a failure, so that nothing of an earlier page is taken for this one.
bool ReadFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // Opening at the end lets tellg give the size, so the file is read in a single call.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;  // not a file one can read through (a directory)
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A short read counts as a failure, and the buffer is emptied.
    if (in.gcount() == size) return true;
    bytes.clear();
    return false;
}

void Refuse(SheetResult& result, SheetFlag flag, std::string reason) {
    result.flags.push_back(flag);
    // Every flag is kept, but only the first reason is, so the message names the earliest failure
    // found.
    if (result.reason.empty()) result.reason = std::move(reason);
}

std::vector<RowResult> RowsOf(const PageScan& scan, const recognition::ParameterFile& parameters) {
    std::vector<RowResult> rows;
    for (const ScannedRow& scanned : scan.rows) {
        RowResult row{scanned.row, scanned.line, {}};
        for (std::size_t c = 0; c < scanned.codes.size(); ++c) {
            ChoiceResult column;
            // The bits above the grade are dropped here.
            column.grade = scanned.codes[c] & kGradeBits;
            column.mark = ClassOfGrade(column.grade);
            // The code's column c is cut column c + 1, so positions skips the timing column in the
            // same way.
            column.at = {scanned.code_lines[c], parameters.positions[c + 1]};
            row.columns.push_back(column);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const ChoiceResult& Box(const std::vector<RowResult>& rows, int row, int column) {
    // Rows and columns count from 1. There is no bounds check, so callers reach this only after
    // the row count has matched the form.
    return rows[static_cast<std::size_t>(row - 1)].columns[static_cast<std::size_t>(column - 1)];
}

QuestionResult ReadQuestion(const forms::Form& form, const forms::Question& question,
                            const std::vector<RowResult>& rows) {
    QuestionResult q;
    q.number = question.number;
    q.multiple_allowed = question.answers == forms::Answers::Multiple;
    int filled = 0;
    for (int k = 0; k < question.choices; ++k) {
        const ChoiceResult& choice = Box(rows, question.row, question.column + k);
        q.choices.push_back(choice);
        // A uncertain choice is not counted as filled, but it marks the whole question uncertain.
        filled += choice.mark == MarkClass::Filled;
        q.uncertain = q.uncertain || choice.mark == MarkClass::Uncertain;
    }
    // A question is blank only when nothing is filled and nothing is uncertain. For a question
    // that allows multiple answers, several filled choices never set multiple.
    q.blank = filled == 0 && !q.uncertain;
    q.multiple = filled > 1 && !q.multiple_allowed;
    // Questions missing from the key keep points empty, and the score counts that as 0.
    if (const auto key = form.key.find(question.number); key != form.key.end()) {
        std::string letters;
        for (std::size_t k = 0; k < q.choices.size(); ++k) {
            // The filled letters are taken in choice order and must match the key exactly. With B
            // and D filled this gives "BD", so a key of "BD" earns its points and "B" earns 0.
            if (q.choices[k].mark == MarkClass::Filled) letters += static_cast<char>('A' + k);
        }
        q.points = letters == key->second.letters ? key->second.points : 0;
    }
    return q;
}

// The bubbled digits: the one filled row of each digit column, '?' where none or several.
std::string ReadDigits(const forms::IdentityDigits& digits, const std::vector<RowResult>& rows) {
    std::string text;
    for (int k = 0; k < digits.count; ++k) {
        int found = -1;
        int filled = 0;
        // Row digits.row + d stands for digit d. A column with only row + 3 filled reads '3'.
        for (int d = 0; d < kDigitRows; ++d) {
            if (Box(rows, digits.row + d, digits.column + k).mark == MarkClass::Filled) {
                found = d;
                ++filled;
            }
        }
        text += filled == 1 ? static_cast<char>('0' + found) : '?';
    }
    return text;
}

void ReadIdentity(const forms::Form& form, const recognition::ParameterFile& parameters,
                  const PageScan& scan, SheetResult& result) {
    if (parameters.bar.type != 0) {
        // Copied only when the form has a barcode. This is reached only once the cut has ended, so
        // the barcode has been decoded.
        result.barcode_result = scan.barcode_result;
        if (scan.barcode_result == recognition::ResultCode(recognition::BarcodeStatus::Decoded)) {
            result.barcode = scan.barcode_text;
        } else if (scan.barcode_result ==
                   recognition::ResultCode(recognition::BarcodeStatus::CheckMismatch)) {
            // With a checksum mismatch the text is not used for the id, even though the decoder
            // gives it.
            result.flags.push_back(SheetFlag::BarcodeChecksum);
        } else {
            result.flags.push_back(SheetFlag::BarcodeUnreadable);
        }
    }
    // Digits are read only when the form defines them.
    if (form.digits.count > 0 && !result.rows.empty()) {
        result.id_digits = ReadDigits(form.digits, result.rows);
        const bool complete = result.id_digits.find('?') == std::string::npos;
        if (!complete) result.flags.push_back(SheetFlag::IdDigits);
        if (complete && !result.barcode.empty() && result.barcode != result.id_digits) {
            result.flags.push_back(SheetFlag::IdDiffers);
        }
        // The digits become the id only when they are complete and there is no barcode text.
        if (complete && result.barcode.empty()) result.id = result.id_digits;
    }
    // Readable barcode text always wins over the digits.
    if (!result.barcode.empty()) result.id = result.barcode;
}

}  // namespace

bool LoadReadSetup(const std::filesystem::path& form_path, const std::filesystem::path& key_path,
                   const std::filesystem::path& job_dir, ReadSetup* setup, std::string* error) {
    // Everything is built in a local setup and moved into *setup only on success, so a failure
    // leaves *setup as it was.
    ReadSetup s;
    forms::FormError form_error;
    if (!forms::LoadForm(form_path, &s.form, &form_error)) {
        *error = form_error.Message();
        return false;
    }
    // An empty key path skips the key, which leaves form.key empty so no score is given.
    if (!key_path.empty() && !forms::LoadAnswerKey(key_path, s.form, &s.form.key, &form_error)) {
        *error = form_error.Message();
        return false;
    }
    const std::filesystem::path parameter_path = job_dir / "c5502.par";
    std::vector<std::uint8_t> parameter_text;
    if (!ReadFile(parameter_path, parameter_text)) {
        *error = parameter_path.string() + ": cannot read the file";
        return false;
    }
    const recognition::ParameterParse parse = recognition::ParseParameterFile(std::string_view(
        reinterpret_cast<const char*>(parameter_text.data()), parameter_text.size()));
    if (!parse.parameters) {
        *error = parameter_path.string() + ": " + parse.error;
        return false;
    }
    s.parameters = *parse.parameters;
    // The parameters must hold one column more than the form, for the timing column that ScanPage
    // samples as column 0.
    const int wanted = static_cast<int>(s.form.columns.size()) + 1;
    if (s.parameters.ColumnCount() != wanted) {
        *error = parameter_path.string() + ": " + std::to_string(s.parameters.ColumnCount()) +
                 " columns, the form needs " + std::to_string(wanted) +
                 " (the timing track and its mark columns)";
        return false;
    }
    const std::filesystem::path shading_path = job_dir / "red.tbl";
    std::vector<std::uint8_t> shading;
    if (!ReadFile(shading_path, shading)) {
        *error = shading_path.string() + ": cannot read the file";
        return false;
    }
    s.shading = recognition::ParseShadingTable(shading);
    *setup = std::move(s);
    return true;
}

SheetResult ReadSheet(const ReadSetup& setup, std::span<const std::uint8_t> page, int sheet,
                      const std::string& file) {
    SheetResult result;
    result.sheet = sheet;
    result.file = file;
    const forms::Form& form = setup.form;
    // Each refusal still goes through Settle, so status is set before the result is returned.
    if (page.empty()) {
        Refuse(result, SheetFlag::EmptyFile, "the file is empty");
        result.Settle();
        return result;
    }
    // Bytes 2 and 3, little-endian, give the line width. A width of 0 or kRawLineBytes is
    // accepted, and a page shorter than 4 bytes skips the check.
    if (page.size() >= 4) {
        const int width = zerik::LoadLe16(page, 2);
        if (width != 0 && width != static_cast<int>(recognition::kRawLineBytes)) {
            Refuse(result, SheetFlag::LineWidth,
                   "lines of " + std::to_string(width) + " bytes, the reader takes " +
                       std::to_string(recognition::kRawLineBytes));
            result.Settle();
            return result;
        }
    }

    const PageScan scan = ScanPage(page, setup.parameters, setup.shading);
    result.page_lines = scan.lines;
    result.paper_start = scan.paper_start;
    result.skew_degrees = scan.skew_degrees;
    result.rows = RowsOf(scan, setup.parameters);
    // Only the first failure in this order is reported, because each case needs the one before it
    // to pass.
    if (scan.paper_start == 0) {
        Refuse(result, SheetFlag::NoPaper, "no paper found on the page");
    } else if (!scan.paper_ended) {
        Refuse(
            result, SheetFlag::Truncated,
            "the page ends after " + std::to_string(scan.lines) + " lines, before the paper does");
    } else if (scan.rows.empty()) {
        Refuse(result, SheetFlag::NoTimingTrack, "no timing mark found");
    } else if (static_cast<int>(scan.rows.size()) != form.rows) {
        Refuse(result, SheetFlag::RowsDiffer,
               std::to_string(scan.rows.size()) + " timing marks found, the form has " +
                   std::to_string(form.rows) + " rows");
    }
    // Any refusal returns with no questions read, so StatusOf judges the sheet only by its flags.
    if (!result.flags.empty()) {
        result.Settle();
        return result;
    }
    // Skew is flagged only when it was measured, and it leaves the answers readable.
    if (scan.skew_measured && std::abs(scan.skew_degrees) > form.skew_limit_degrees) {
        result.flags.push_back(SheetFlag::Skew);
    }
    ReadIdentity(form, setup.parameters, scan, result);
    for (const forms::Question& question : form.questions) {
        // Each question reads boxes through Box, which is bounds-safe here only because the row
        // count matched form.rows above.
        result.questions.push_back(ReadQuestion(form, question, result.rows));
    }
    if (!form.key.empty()) {
        int score = 0;
        for (const QuestionResult& q : result.questions) score += q.points.value_or(0);
        result.score = score;
    }
    result.Settle();
    return result;
}

SheetResult ReadSheetFile(const ReadSetup& setup, const std::filesystem::path& path, int sheet,
                          std::vector<std::uint8_t>* page) {
    std::vector<std::uint8_t> own;
    // Using the caller's buffer keeps its memory from one page to the next.
    std::vector<std::uint8_t>& bytes = page != nullptr ? *page : own;
    if (!ReadFile(path, bytes)) {
        SheetResult result;
        result.sheet = sheet;
        result.file = path.string();
        Refuse(result, SheetFlag::ReadError, "cannot read the file");
        result.Settle();
        return result;
    }
    // Before Admit, a result has no duplicate-id flag.
    return ReadSheet(setup, bytes, sheet, path.string());
}

std::string FormatSummary(const Summary& summary) {
    std::ostringstream out;
    // The labels are padded to one width so the counts line up.
    out << "sheets       " << summary.sheets << "\n"
        << "ok           " << summary.ok << "\n"
        << "flagged      " << summary.review << "\n"
        << "unreadable   " << summary.unreadable << "\n"
        << "duplicate id " << summary.duplicates << "\n";
    if (summary.keyed) {
        out << "scores (points: sheets)\n";
        // The scores are printed in the order the summary's container iterates them.
        for (const auto& [score, sheets] : summary.scores) {
            out << "  " << score << ": " << sheets << "\n";
        }
    }
    return out.str();
}

Batch::Batch(bool keyed) {
    MutexLock lock(mutex_);
    summary_.keyed = keyed;
}

void Batch::Admit(SheetResult& result) {
    MutexLock lock(mutex_);
    // The first sheet to carry an id goes unflagged, and each later sheet with the same id is
    // flagged. Empty ids are never recorded.
    if (!result.id.empty() && !ids_.insert(result.id).second) {
        result.flags.push_back(SheetFlag::DuplicateId);
        ++summary_.duplicates;
    }
    // Settled again so the new flag is sorted in and counted in the status below.
    result.Settle();
    ++summary_.sheets;
    switch (result.status) {
        case SheetStatus::Ok:
            ++summary_.ok;
            break;
        case SheetStatus::Review:
            ++summary_.review;
            break;
        case SheetStatus::Unreadable:
            ++summary_.unreadable;
            break;
    }
    // Only sheets that have a score are counted, which means keyed and readable ones.
    if (result.score) ++summary_.scores[*result.score];
}

Summary Batch::Totals() const {
    MutexLock lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while other sheets are
    // admitted.
    return summary_;
}

}  // namespace zerik::reader
