/*
 * Turns sheet results into CSV rows and JSON lines and writes them, with each sheet's overlay
 * picture, into an output folder. OpenOutputFolder builds an OutputFolder and calls Open, which
 * creates overlays/, truncates results.csv and results.jsonl and writes the CSV header. Write then
 * appends one row and one JSON line per sheet and flushes both, and Finish writes summary.txt and
 * closes the streams. One mutex guards the streams, so each call from any thread lands whole, in
 * the order the lock is taken. CsvHeader and CsvRow must agree on the form's questions and on
 * whether a key exists, or the columns will not line up.
 */
#include "zerik/reader/outputs.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "recognition/file_io.h"

namespace zerik::reader {
namespace {

// RFC 4180: a field with a comma, quote or line break is quoted, quotes doubled.
std::string CsvField(const std::string& text) {
    // A field with none of these characters passes unchanged; a,b becomes "a,b" and x"y becomes
    // "x""y".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Six characters plus the terminator, which 8 bytes hold.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// The separator goes in only once something has been joined, so leading empty words leave no
// separator: {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& words, const char* separator) {
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined += separator;
        joined += word;
    }
    return joined;
}

// None breaks out of the switch, so any value outside the enumerators also gives "none".
const char* MarkWord(MarkClass mark) {
    switch (mark) {
        case MarkClass::Filled:
            return "filled";
        case MarkClass::Uncertain:
            return "uncertain";
        case MarkClass::None:
            break;
    }
    return "none";
}

// RFC 4180 asks for CRLF; results.jsonl ends its lines with '\n' instead.
constexpr const char* kCsvLineEnd = "\r\n";

class OutputFolder final : public ResultSink {
  public:
    OutputFolder(std::filesystem::path dir, const forms::Form& form)
        : dir_(std::move(dir)), form_(form) {}

    bool Open(std::string* error) {
        MutexLock lock(mutex_);
        std::error_code ec;
        std::filesystem::create_directories(dir_ / "overlays", ec);
        if (ec) {
            *error = (dir_ / "overlays").string() + ": " + ec.message();
            return false;
        }
        // Binary mode keeps "\r\n" from being translated on platforms that convert line ends;
        // trunc starts both files afresh.
        csv_.open(dir_ / "results.csv", std::ios::binary | std::ios::trunc);
        jsonl_.open(dir_ / "results.jsonl", std::ios::binary | std::ios::trunc);
        // The message names results.csv when that stream failed (including when both did), else
        // results.jsonl.
        if (!csv_ || !jsonl_) {
            *error = (csv_ ? dir_ / "results.jsonl" : dir_ / "results.csv").string() +
                     ": cannot create the file";
            return false;
        }
        csv_ << CsvHeader(form_) << kCsvLineEnd << std::flush;
        return Check(csv_, "results.csv", error);
    }

    // The overlay goes first, so a sheet whose picture cannot be written gets no row; the flushes
    // after each sheet mean a crash loses at most the sheet in flight.
    bool Write(const SheetResult& result, std::span<const std::uint8_t> overlay_png,
               std::string* error) override {
        MutexLock lock(mutex_);
        if (!overlay_png.empty()) {
            const std::filesystem::path path = dir_ / OverlayName(result.sheet);
            if (!recognition::WriteBinaryFile(path.string(), overlay_png)) {
                *error = path.string() + ": cannot write the file";
                return false;
            }
        }
        csv_ << CsvRow(form_, result) << kCsvLineEnd << std::flush;
        jsonl_ << JsonLine(result) << '\n' << std::flush;
        return Check(csv_, "results.csv", error) && Check(jsonl_, "results.jsonl", error);
    }

    // close flushes and sets failbit when that fails, which Check then reports; the first failing
    // file is the one named.
    bool Finish(const Summary& summary, std::string* error) override {
        MutexLock lock(mutex_);
        std::ofstream out(dir_ / "summary.txt", std::ios::binary | std::ios::trunc);
        out << FormatSummary(summary);
        out.close();
        csv_.close();
        jsonl_.close();
        return Check(out, "summary.txt", error) && Check(csv_, "results.csv", error) &&
               Check(jsonl_, "results.jsonl", error);
    }

  private:
    bool Check(const std::ios& stream, const char* name, std::string* error) const {
        if (stream) return true;
        *error = (dir_ / name).string() + ": cannot write the file";
        return false;
    }

    const std::filesystem::path dir_;
    // A copy, so the caller's form need not outlive the sink.
    const forms::Form form_;
    Mutex mutex_;
    std::ofstream csv_ ZERIK_GUARDED_BY(mutex_);
    std::ofstream jsonl_ ZERIK_GUARDED_BY(mutex_);
};

}  // namespace

// Questions 1..3 with a key give sheet,file,id,status,flags,q1,q2,q3,score.
std::string CsvHeader(const forms::Form& form) {
    std::string header = "sheet,file,id,status,flags";
    for (const forms::Question& q : form.questions) header += ",q" + std::to_string(q.number);
    if (!form.key.empty()) header += ",score";
    return header;
}

std::string CsvRow(const forms::Form& form, const SheetResult& result) {
    std::string row = std::to_string(result.sheet) + "," + CsvField(result.file) + "," +
                      CsvField(result.id) + "," + StatusWord(result.status) + "," +
                      CsvField(Join(FlagWords(result), ";"));
    // One cell per form question even when the result has fewer (an unreadable sheet), left empty
    // so the columns stay aligned; result questions beyond the form's are not written.
    for (std::size_t i = 0; i < form.questions.size(); ++i) {
        row += ",";
        if (i < result.questions.size()) row += CsvField(result.questions[i].Cell());
    }
    if (!form.key.empty()) {
        row += ",";
        if (result.score) row += std::to_string(*result.score);
    }
    return row;
}

// The optional fields reason and id_digits appear only when not empty, points and score only when
// set; question flags are fixed words, quoted without escaping.
std::string JsonLine(const SheetResult& result) {
    std::ostringstream out;
    std::vector<std::string> sheet_flags;
    for (SheetFlag flag : result.flags) sheet_flags.push_back(JsonString(FlagWord(flag)));
    char skew[32];
    // Two decimals: 0.4567 gives 0.46.
    std::snprintf(skew, sizeof skew, "%.2f", result.skew_degrees);
    out << "{\"sheet\":" << result.sheet << ",\"file\":" << JsonString(result.file)
        << ",\"id\":" << JsonString(result.id) << ",\"status\":\"" << StatusWord(result.status)
        << "\",\"flags\":[" << Join(sheet_flags, ",") << "]";
    if (!result.reason.empty()) out << ",\"reason\":" << JsonString(result.reason);
    out << ",\"barcode\":" << JsonString(result.barcode)
        << ",\"barcode_result\":" << result.barcode_result;
    if (!result.id_digits.empty()) out << ",\"id_digits\":" << JsonString(result.id_digits);
    out << ",\"skew_degrees\":" << skew << ",\"page_lines\":" << result.page_lines
        << ",\"paper_start\":" << result.paper_start << ",\"rows_found\":" << result.rows.size()
        << ",\"questions\":[";
    for (std::size_t i = 0; i < result.questions.size(); ++i) {
        const QuestionResult& q = result.questions[i];
        std::vector<std::string> flags;
        if (q.blank) flags.emplace_back("\"blank\"");
        if (q.multiple) flags.emplace_back("\"multiple\"");
        if (q.uncertain) flags.emplace_back("\"uncertain\"");
        std::vector<std::string> grades;
        std::vector<std::string> marks;
        for (const ChoiceResult& choice : q.choices) {
            grades.push_back(std::to_string(choice.grade));
            marks.push_back(std::string("\"") + MarkWord(choice.mark) + "\"");
        }
        out << (i ? "," : "") << "{\"q\":" << q.number << ",\"answer\":" << JsonString(q.Cell())
            << ",\"grades\":[" << Join(grades, ",") << "],\"marks\":[" << Join(marks, ",")
            << "],\"flags\":[" << Join(flags, ",") << "]";
        if (q.points) out << ",\"points\":" << *q.points;
        out << "}";
    }
    out << "]";
    if (result.score) out << ",\"score\":" << *result.score;
    out << "}";
    return out.str();
}

std::filesystem::path OverlayName(int sheet) {
    char name[32];
    // Sheet 7 gives 0007.png; %04d only pads, so sheet 12345 gives 12345.png.
    std::snprintf(name, sizeof name, "%04d.png", sheet);
    return std::filesystem::path("overlays") / name;
}

std::unique_ptr<ResultSink> OpenOutputFolder(const std::filesystem::path& dir,
                                             const forms::Form& form, std::string* error) {
    auto folder = std::make_unique<OutputFolder>(dir, form);
    // Open has already set *error.
    if (!folder->Open(error)) return nullptr;
    return folder;
}

}  // namespace zerik::reader
