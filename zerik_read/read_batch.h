// A batch of saved pages read on a pool of workers, written in page order.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zerik/reader/outputs.h"
#include "zerik/reader/reader.h"

namespace zerik::read {

struct BatchOptions {
    unsigned workers = 1;
    bool overlays = true;
    // Called in page order after each sheet is written.
    std::function<void(const reader::SheetResult&, const reader::Summary&)> progress;
};

// Reads every page, admits the results in page order to a batch and writes them to sink.
// False with *error when the sink refuses a write (the batch stops there); *summary holds
// what was written.
bool ReadBatch(const reader::ReadSetup& setup, const std::vector<std::filesystem::path>& pages,
               reader::ResultSink& sink, const BatchOptions& options, reader::Summary* summary,
               std::string* error);

}  // namespace zerik::read
