// Reads a rendered page as the sheet simulator does, and turns the row lines the recognition
// prints ("%02d: " then one three-character field per
// mark column, blank or a hex mark code) into one character per mark column: 'X' for a
// mark of grade 10..15, 'h' for grade 3..9, '.' for none, '?' for anything else.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "recognition/barcode.h"
#include "recognition/mark_cut.h"
#include "recognition/parameter_file.h"
#include "zerik_sim/answer_sheet.h"

namespace zerik::sim {

inline char MarkClass(const std::string& field) {
    std::string hex;
    for (char c : field) {
        if (c != ' ') hex += c;
    }
    if (hex.empty()) return '.';
    if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        return '?';
    }
    const int code = std::stoi(hex, nullptr, 16);
    const int grade = code & 0x0F;
    if (code == 0) return '.';
    if (grade >= 10) return 'X';
    if (grade >= 3) return 'h';
    return '?';
}

// Rows by number (row r at index r - 1); rows that were not printed stay empty.
inline std::vector<std::string> MarkRowsFromListing(const std::string& listing,
                                                    std::size_t columns) {
    std::vector<std::string> rows;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t digits = 0;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
            ++digits;
        }
        if (digits < 2 || line.compare(digits, 2, ": ") != 0) continue;
        const auto row = static_cast<std::size_t>(std::stoi(line.substr(0, digits)));
        if (row == 0) continue;
        std::string marks;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t at = digits + 2 + 3 * c;
            marks += MarkClass(at < line.size() ? line.substr(at, 3) : std::string());
        }
        if (rows.size() < row) rows.resize(row);
        rows[row - 1] = marks;
    }
    return rows;
}

// The column darkness of a raw line at a position, after neutral shading (255 -> 254).
inline int ColumnDarkness(const std::uint8_t* line, int p) {
    auto px = [&](int x) { return std::min<int>(line[x], 254); };
    return 63 - (((px(p - 1) + px(p) + px(p + 1)) * 10) >> 7);
}

// Reads the page as the sheet simulator does: neutral shading, paper start and end, the
// column darkness of every line into the cut, the barcode run on its line.
struct Reading {
    std::string rows;  // the cut's printed rows
    int bar_code = -1;
    std::string bar_text;
};

// The parameters are the sheet's own, or those of another sheet of the same form.
inline Reading ReadPage(const RenderedSheet& sheet, const recognition::ParameterFile& p) {
    recognition::MarkCut cut(recognition::CutOptions{}, p.ColumnCount());
    std::ostringstream out;
    std::vector<std::int32_t> samples;
    int paper_start = 0;
    int end_count = 0;
    for (int y = 0; y < sheet.lines; ++y) {
        const std::uint8_t* line = sheet.page.data() + static_cast<std::size_t>(y) * 1728;
        if (y > 9 && paper_start == 0) {
            int dark = 0;
            for (int x = 764; x <= 963; ++x) dark += line[x] < 200;
            if (dark < 9) paper_start = y;
        }
        if (y >= 1000 && end_count < 9) {
            int light = 0;
            for (int x = 764; x <= 963; ++x) light += line[x] > 20;
            end_count = light < 9 ? end_count + 1 : 0;
            if (end_count == 9) cut.EndAtNextLine();
        }
        std::vector<std::uint8_t> darkness(static_cast<std::size_t>(p.ColumnCount()));
        for (int c = 0; c < p.ColumnCount(); ++c) {
            darkness[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
                ColumnDarkness(line, p.positions[static_cast<std::size_t>(c)]));
        }
        cut.StoreLine(y, darkness);
        if (paper_start != 0 && y == paper_start + p.bar.y) {
            for (int x = p.bar.x; x < p.bar.x + p.bar.length; ++x) {
                samples.push_back(63 - std::min<int>(line[x], 254) / 4);
            }
        }
        if (cut.Ended()) continue;
        for (const recognition::CutEvent& event : cut.Run(y + 1).events) {
            // The row lines as the sheet simulator prints them.
            if (const auto* row = std::get_if<recognition::CutRow>(&event)) {
                char field[8];
                std::snprintf(field, sizeof field, "%02d: ", row->row);
                out << field;
                for (const int grade : row->grades) {
                    std::snprintf(field, sizeof field, "%02x ", grade);
                    out << (grade == 0 ? "   " : field);
                }
                out << "\n";
            }
        }
    }
    Reading reading;
    reading.rows = out.str();
    if (cut.Ended()) {
        samples.resize(static_cast<std::size_t>(p.bar.length), 0);
        const auto bar = recognition::DecodeCode128(samples, recognition::DecoderOptions{});
        reading.bar_code = recognition::ResultCode(bar.status);
        reading.bar_text = bar.text;
    }
    return reading;
}

}  // namespace zerik::sim
