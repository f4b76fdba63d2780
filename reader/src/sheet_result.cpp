/*
 * Turns grades into mark classes, flags into words and a sheet's flags and questions into its
 * status. StatusOf and Settle share one rule. Any flag that keeps the answers from being read
 * makes the sheet unreadable. A sheet is ok only with no flags at all and no multiple or uncertain
 * question, and anything else needs review. Settle is the one place a result's flags are put in
 * order and its status is set.
 */
#include "zerik/reader/sheet_result.h"

#include <algorithm>
#include <cctype>

namespace zerik::reader {

MarkClass ClassOfGrade(int grade) {
    // Checked from the highest threshold down, so a grade at or above kFilledFromGrade is never
    // called uncertain.
    if (grade >= kFilledFromGrade) return MarkClass::Filled;
    if (grade >= kUncertainFromGrade) return MarkClass::Uncertain;
    return MarkClass::None;
}

std::string QuestionResult::Cell() const {
    std::string cell;
    for (std::size_t k = 0; k < choices.size(); ++k) {
        const char letter = static_cast<char>('A' + k);
        // Filled choices show as capital letters and uncertain ones as small letters. A filled A
        // and an uncertain C give "Ac", and an empty cell means no mark at all.
        if (choices[k].mark == MarkClass::Filled) cell += letter;
        if (choices[k].mark == MarkClass::Uncertain) {
            cell += static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        }
    }
    return cell;
}

const char* FlagWord(SheetFlag flag) {
    switch (flag) {
        case SheetFlag::EmptyFile:
            return "empty-file";
        case SheetFlag::LineWidth:
            return "line-width";
        case SheetFlag::Truncated:
            return "truncated";
        case SheetFlag::NoPaper:
            return "no-paper";
        case SheetFlag::NoTimingTrack:
            return "no-timing-track";
        case SheetFlag::RowsDiffer:
            return "rows-differ";
        case SheetFlag::Skew:
            return "skew";
        case SheetFlag::BarcodeUnreadable:
            return "barcode-unreadable";
        case SheetFlag::BarcodeChecksum:
            return "barcode-checksum";
        case SheetFlag::IdDigits:
            return "id-digits";
        case SheetFlag::IdDiffers:
            return "id-differs";
        case SheetFlag::DuplicateId:
            return "duplicate-id";
        case SheetFlag::ReadError:
            return "read-error";
    }
    // Reached only for a value outside the listed flags.
    return "?";
}

const char* StatusWord(SheetStatus status) {
    switch (status) {
        case SheetStatus::Ok:
            return "ok";
        case SheetStatus::Review:
            return "review";
        case SheetStatus::Unreadable:
            return "unreadable";
    }
    return "?";
}

namespace {

bool KeepsAnswersFromBeingRead(SheetFlag flag) {
    switch (flag) {
        case SheetFlag::EmptyFile:
        case SheetFlag::LineWidth:
        case SheetFlag::Truncated:
        case SheetFlag::NoPaper:
        case SheetFlag::NoTimingTrack:
        case SheetFlag::RowsDiffer:
        case SheetFlag::ReadError:
            return true;
        default:
            return false;
    }
}

}  // namespace

SheetStatus StatusOf(const std::vector<SheetFlag>& sheet_flags,
                     const std::vector<QuestionResult>& questions) {
    // These are the flags that stop ReadSheet before any answer is read.
    if (std::any_of(sheet_flags.begin(), sheet_flags.end(), KeepsAnswersFromBeingRead)) {
        return SheetStatus::Unreadable;
    }
    const bool questioned =
        std::any_of(questions.begin(), questions.end(),
                    [](const QuestionResult& q) { return q.multiple || q.uncertain; });
    // Blank questions leave the status alone, while any flag, even skew, calls for review.
    return sheet_flags.empty() && !questioned ? SheetStatus::Ok : SheetStatus::Review;
}

bool SheetResult::Has(SheetFlag flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

void SheetResult::Settle() {
    // Sorting and removing duplicates leaves each flag once, in enum order, whichever path added
    // it.
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    status = StatusOf(flags, questions);
}

std::vector<std::string> FlagWords(const SheetResult& result) {
    std::vector<std::string> words;
    for (SheetFlag flag : result.flags) words.emplace_back(FlagWord(flag));
    for (const QuestionResult& q : result.questions) {
        const std::string number = std::to_string(q.number);
        // Words carry the question number, for example "blank:7".
        if (q.blank) words.push_back("blank:" + number);
        if (q.multiple) words.push_back("multiple:" + number);
        if (q.uncertain) words.push_back("uncertain:" + number);
    }
    return words;
}

}  // namespace zerik::reader
