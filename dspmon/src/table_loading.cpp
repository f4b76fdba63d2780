/*
 * Loads the shading tables and the position and stop files of one folder into a DSP. Whole files
 * are read into memory by ReadWholeFile, decoded through the dsp_files functions into the caller's
 * word buffer, and sent with Zerik_WriteDspBuffer. The tables go out first as the whole buffer;
 * part of the buffer is then reused for the positions and stop values.
 */
#include "table_loading.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>

namespace dspmon {
namespace {

constexpr std::size_t kTableBlockWords = 512;

std::string_view AsText(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                  std::string_view not_found,
                                                  std::string* problem) {
    const std::string name = path.filename().string();
    std::error_code error;
    // is_directory with an error_code does not throw; a path it cannot examine counts as no
    // directory and falls through to the open below.
    if (std::filesystem::is_directory(path, error)) {
        *problem = name + " is a directory!\n";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *problem = not_found;
        return std::nullopt;
    }
    // A failed read is thrown by the stream buffer itself.
    try {
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        *problem = name + " cannot be read!\n";
        return std::nullopt;
    }
}

bool LoadTablesAndPositions(DeviceContext* dev, int32_t dsp, const std::filesystem::path& folder,
                            WordBuf& buf, const std::function<void(const std::string&)>& print) {
    std::string problem;
    const auto red = ReadWholeFile(folder / "red.tbl", "red.tbl not found!\n", &problem);
    if (!red) {
        print(problem);
        return false;
    }
    ReadTableWords(*red, std::span(buf).first(kTableWords));
    const auto blue = ReadWholeFile(folder / "blue.tbl", "blue.tbl not found\n", &problem);
    if (!blue) {
        print(problem);
        return false;
    }
    ReadTableWords(*blue, std::span(buf).subspan(kTableWords, kTableWords));

    // The whole buffer goes out in blocks of up to 512 words, each to kTableAddress plus its word
    // offset: a 1300-word buffer would go as 512, 512 and 276 words at offsets 0, 512 and 1024.
    for (std::size_t first = 0; first < buf.size(); first += kTableBlockWords) {
        const std::size_t count = std::min(kTableBlockWords, buf.size() - first);
        const std::vector<uint8_t> bytes = SwappedWordBytes(std::span(buf).subspan(first, count));
        Zerik_WriteDspBuffer(dev, dsp, kTableAddress + static_cast<int32_t>(first),
                             static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    print("Normal.tbl para set ok !\n");

    // Words in this range that the position and stop data below do not rewrite are sent as zero.
    std::fill_n(buf.begin(), kClearedWords, 0);
    const auto positions = ReadWholeFile(folder / "posi.asc", "posi.asc not found!\n", &problem);
    if (!positions) {
        print(problem);
        return false;
    }
    const auto parsed = ParsePositionFile(AsText(*positions), PositionFileKind::Main);
    if (!parsed.value) {
        print("posi.asc: " + parsed.error + "!\n");
        return false;
    }
    StorePositions(*parsed.value, buf);

    const auto stops = ReadWholeFile(folder / "stop.asc", "stop.asc not found!\n", &problem);
    if (!stops) {
        print(problem);
        return false;
    }
    const auto stop_values = ParseStopFile(AsText(*stops));
    if (!stop_values.value) {
        print("stop.asc: " + stop_values.error + "!\n");
        return false;
    }
    std::copy(stop_values.value->begin(), stop_values.value->end(), buf.begin() + kStopIndex);
    // The block sent is kStopIndex words plus one per stop value; buf beyond that is not sent.
    WritePositionBlock(dev, dsp, buf, kStopIndex + stop_values.value->size());
    print("posi.asc,stop.asc set ok !\n");
    return true;
}

void WritePositionBlock(DeviceContext* dev, int32_t dsp, const WordBuf& buf, std::size_t words) {
    const std::vector<uint8_t> bytes = SwappedWordBytes(std::span(buf).first(words));
    Zerik_WriteDspBuffer(dev, dsp, kPositionAddress, static_cast<uint32_t>(bytes.size()),
                         bytes.data());
}

}  // namespace dspmon
