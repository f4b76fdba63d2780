// The w command's work, for the console and for any application that prepares the DSPs
// the same way: the two shading tables, then the column positions and the stop values,
// from the files of one folder into DSP memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp_files.h"
#include "zerik_dll.h"

namespace dspmon {

// The whole content of a file, or nothing with the one message to print in `problem`:
// `not_found` when it is missing, another when the name is a directory or cannot be read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                  std::string_view not_found, std::string* problem);

// Loads red.tbl and blue.tbl, then posi.asc and stop.asc, from `folder` into DSP `dsp`
// through `buf`, printing the console's messages through `print`. Stops at the first file
// that is missing or refused, with what was sent before left in place; true when all four
// were loaded. The writes' own results are not examined, as the console does not.
bool LoadTablesAndPositions(DeviceContext* dev, int32_t dsp, const std::filesystem::path& folder,
                            WordBuf& buf, const std::function<void(const std::string&)>& print);

// Sends the first `words` words of `buf` to the position block.
void WritePositionBlock(DeviceContext* dev, int32_t dsp, const WordBuf& buf, std::size_t words);

}  // namespace dspmon
