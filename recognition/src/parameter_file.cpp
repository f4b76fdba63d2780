/*
 * Parses and writes a small text parameter file: a column count, one pixel position per column,
 * and an optional line of four barcode values. Lines are read in chunks of at most 79 bytes, and
 * integers are read like %d conversions. Each value is range-checked against the raw line width
 * and the table limits. The first fault sets an error naming its line and returns no parameters.
 * FormatParameterFile writes the same layout back.
 */
#include "recognition/parameter_file.h"

#include <array>
#include <cctype>
#include <span>

#include "recognition/raw_page.h"

namespace recognition {
namespace {

// The tools read the file with an 80-byte line buffer: a longer line is split.
constexpr std::size_t kLineLimit = 79;

class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    std::optional<std::string_view> Next() {
        if (pos_ >= text_.size()) return std::nullopt;
        std::size_t end = pos_;
        // A line ends after its newline, which it keeps, or after 79 bytes. A 100-byte text with
        // no newline reads as 79 and then 21 bytes.
        while (end < text_.size() && end - pos_ < kLineLimit) {
            if (text_[end++] == '\n') break;
        }
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Reads up to values.size() decimal integers the way "%d" conversions do; returns how many.
std::size_t ParseIntegers(std::string_view line, std::span<long> values) {
    std::size_t count = 0;
    std::size_t i = 0;
    // Reading stops at the first text that is not a number, and anything after the last wanted
    // value is ignored.
    while (count < values.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        bool negative = false;
        if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
        if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) break;
        long value = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
            // Digits past a value of a million are consumed but not added, so 12345678 reads as
            // 1234567 and the value cannot overflow.
            if (value < 1000000) value = value * 10 + (line[i] - '0');
            ++i;
        }
        values[count++] = negative ? -value : value;
    }
    return count;
}

bool FitsInt16(long value) {
    return value >= -32768 && value <= 32767;
}

std::string Numbered(const char* what, std::size_t line_number) {
    return std::string(what) + " (line " + std::to_string(line_number) + ")";
}

}  // namespace

ParameterParse ParseParameterFile(std::string_view text) {
    ParameterParse parse;
    LineReader reader(text);
    std::size_t line_number = 0;

    std::array<long, 4> values{};
    auto line = reader.Next();
    ++line_number;
    // Only the first number is read, so text after the count is ignored.
    if (!line || ParseIntegers(*line, std::span(values).first(1)) != 1) {
        parse.error = Numbered("no column count", line_number);
        return parse;
    }
    const long count = values[0];
    if (count < 1 || count > kMaxColumns) {
        parse.error = Numbered("column count outside 1..41", line_number);
        return parse;
    }

    ParameterFile parameters;
    for (long c = 0; c < count; ++c) {
        line = reader.Next();
        ++line_number;
        if (!line || ParseIntegers(*line, std::span(values).first(1)) != 1) {
            parse.error = Numbered("missing column position", line_number);
            return parse;
        }
        // The column's darkness is taken from the position and both its neighbours.
        if (values[0] < 1 || values[0] > static_cast<long>(kRawLineBytes) - 2) {
            parse.error = Numbered("column position outside 1..1726", line_number);
            return parse;
        }
        parameters.positions.push_back(static_cast<std::int16_t>(values[0]));
    }

    line = reader.Next();
    ++line_number;
    // The barcode line is optional; without it the bar values stay at ParameterFile's defaults.
    // Lines after it are never read.
    if (line) {
        if (ParseIntegers(*line, values) != 4) {
            parse.error = Numbered("barcode line needs barT barX barY barL", line_number);
            return parse;
        }
        for (long v : values) {
            if (!FitsInt16(v)) {
                parse.error = Numbered("barcode value outside 16 bits", line_number);
                return parse;
            }
        }
        const long type = values[0], x = values[1], length = values[3];
        if (type < 0 || type > 2) {
            parse.error = Numbered("barT outside 0..2", line_number);
            return parse;
        }
        if (type != 0) {
            // Type 0 leaves x and length unchecked; types 1 and 2 limit the length to
            // kMaxBarSamples.
            if (length < 0 || length > kMaxBarSamples) {
                parse.error = Numbered("barL outside 0..500", line_number);
                return parse;
            }
            // Type 1 spans length pixels from x, so x 100 with length 50 ends at 149. Type 2 uses
            // only pixel x.
            const long last_x = type == 1 ? x + length - 1 : x;
            if (x < 0 || last_x >= static_cast<long>(kRawLineBytes)) {
                parse.error = Numbered("barcode pixels outside the line", line_number);
                return parse;
            }
        }
        parameters.bar = {
            static_cast<std::int16_t>(values[0]), static_cast<std::int16_t>(values[1]),
            static_cast<std::int16_t>(values[2]), static_cast<std::int16_t>(values[3])};
    }
    // Parameters are set only after every check has passed, so an error never comes with partial
    // values.
    parse.parameters = std::move(parameters);
    return parse;
}

std::string FormatParameterFile(const ParameterFile& parameters) {
    std::string text = std::to_string(parameters.positions.size()) + "\n";
    for (std::int16_t p : parameters.positions) text += std::to_string(p) + "\n";
    // The barcode line is always written, so ParseParameterFile reads all four values back.
    text += std::to_string(parameters.bar.type) + " " + std::to_string(parameters.bar.x) + " " +
            std::to_string(parameters.bar.y) + " " + std::to_string(parameters.bar.length) + "\n";
    return text;
}

}  // namespace recognition
