// A stack of answer sheets for the hopper: one form filled in by many candidates. Each sheet
// gets its own candidate number (bubbled and in the barcode), its answers and its placement,
// all drawn from one seed, so a run can be repeated and its results checked sheet by sheet
// against what was drawn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zerik/forms/form.h"

namespace zerik::sim {

using forms::Form;

// What was drawn on one sheet, in the terms a reader reports it.
struct SheetTruth {
    int number = 0;         // place in the stack, from 1
    std::string candidate;  // the bubbled candidate number
    std::string barcode;    // the barcode's text
    bool barcode_damaged = false;
    double skew_degrees = 0;
    // Per question: the letters of the filled choices in order, an uncertain (half-filled)
    // choice as its lower-case letter, empty when nothing counts as marked. Erased marks
    // count as nothing.
    std::vector<std::string> answers;
    int score = 0;  // against the stack's answer key
};

struct StackSheet {
    Form form;
    SheetTruth truth;
};

constexpr int kMostStackSheets = 9999;

struct StackOptions {
    int count = 20;
    std::uint32_t seed = 1;
    // The tilt of the few sheets put in crooked: as far as the mark cut still follows the
    // rows of this form (its columns drift by sin(skew) x the grid's height).
    double rotated_degrees = 0.45;
};

// The form every sheet of the stack is drawn on, without a candidate's marks: its
// questions, the bubbled candidate number and the barcode are what a reader reads.
std::string_view StackFormText();

// The answer key of a stack drawn from `seed`, as an answer key file (keys lines).
std::string StackKeyText(std::uint32_t seed);

// Draws the stack. Sheets differ in candidate number, barcode, answers (each candidate
// knows a share of the key), paper noise and skew; some questions are left blank,
// answered twice, pencilled lightly or changed with an eraser; a few sheets (when the
// stack has five or more) are tilted by options.rotated_degrees and one (when it has three
// or more) has its barcode inked over.
std::vector<StackSheet> DrawStack(const StackOptions& options);

// The flags a reader should raise for a sheet, in the words of results.csv, and the
// status they give: review for a sheet flag, a double or an uncertain answer; a blank
// question alone leaves the sheet ok.
std::vector<std::string> ExpectedFlags(const SheetTruth& truth);
std::string ExpectedStatus(const SheetTruth& truth);

// Writes what every sheet should read as, in the columns of results.csv read with the
// stack's key (sheet, file, id, status, flags, q1 ..., score), the sheets in stack order;
// false with *error when it cannot.
bool WriteStackTruth(const std::vector<StackSheet>& stack, const std::string& path,
                     std::string* error);

// Renders a stack sheet as the device's raw page (lines of 1728 bytes).
bool RenderStackSheet(const StackSheet& sheet, std::vector<std::uint8_t>* page, std::string* error);

}  // namespace zerik::sim
