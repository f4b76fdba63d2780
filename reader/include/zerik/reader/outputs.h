// The reader's outputs in a folder: results.csv (RFC 4180), results.jsonl, an overlay
// picture per sheet (overlays/NNNN.png) and summary.txt. Each sheet is appended and flushed
// as it is written, so that a crash loses at most the sheet in flight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "zerik/reader/reader.h"
#include "zerik/reader/sheet_result.h"

namespace zerik::reader {

// The header row: sheet,file,id,status,flags,q1..qN and score when keyed.
std::string CsvHeader(const forms::Form& form);
// One row (no line end); fields quoted as RFC 4180 asks.
std::string CsvRow(const forms::Form& form, const SheetResult& result);
// One JSON object (no line end) with every flag and grade.
std::string JsonLine(const SheetResult& result);

// A receiver of read sheets, admitted to their batch (Batch::Admit) first.
class ResultSink {
  public:
    virtual ~ResultSink() = default;
    // overlay_png: the sheet's overlay picture (OverlayPng), empty for none.
    virtual bool Write(const SheetResult& result, std::span<const std::uint8_t> overlay_png,
                       std::string* error) = 0;
    virtual bool Finish(const Summary& summary, std::string* error) = 0;
};

// Opens the folder (created when missing) and starts results.csv and results.jsonl afresh;
// overlays go to overlays/NNNN.png by sheet number, the summary to summary.txt. Null with
// *error when a file cannot be created. Safe to call from several threads; rows appear in
// the order written.
std::unique_ptr<ResultSink> OpenOutputFolder(const std::filesystem::path& dir,
                                             const forms::Form& form, std::string* error);

// The name of a sheet's overlay in the output folder: overlays/0007.png.
std::filesystem::path OverlayName(int sheet);

// The overlay picture of a sheet, PNG bytes: the page in grey, each mark read framed in the
// colour of its class (filled green, uncertain orange) where
// the reader sampled it, and the sheet number and identity written above the paper. Call
// it from the worker that read the sheet: encoding costs about as much as reading. Empty
// for a page without whole lines of the reader's width.
std::vector<std::uint8_t> OverlayPng(const forms::Form& form, const SheetResult& result,
                                     std::span<const std::uint8_t> page);

// Draws overlay pictures as OverlayPng does, keeping the picture's memory from one sheet to
// the next: a worker that draws a batch then neither allocates nor faults in a page-sized
// picture per sheet, which on two threads cost more than the drawing. One per thread.
class OverlayPainter {
  public:
    std::vector<std::uint8_t> Png(const forms::Form& form, const SheetResult& result,
                                  std::span<const std::uint8_t> page);

  private:
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint8_t*> rows_;
};

}  // namespace zerik::reader
