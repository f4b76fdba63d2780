/*
 * Turns an answer-sheet form into a raw scanner page, plus the reader parameters that locate its
 * mark columns and barcode, and keeps the options that choose that form. RenderAnswerSheet first
 * checks that the barcode fits the reader. It then draws the form onto a PaperImage and maps every
 * page pixel back through the skew Placement, sampling either the paper or the backing. Finally it
 * finds the paper start the way the reader does and derives the sampling positions from the
 * placement. WriteDemoFiles writes the results into a folder. AnswerSheetOptions works under its
 * mutex, caches the rendered sheet in rendered_ and drops the cache whenever the form text
 * changes.
 */
#include "zerik_sim/answer_sheet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "recognition/code128.h"
#include "recognition/file_io.h"
#include "recognition/raw_page.h"
#include "zerik/forms/label_font.h"
#include "zerik/protocol/byte_order.h"

namespace zerik::sim {
namespace {

using recognition::kFirstPixel;
using recognition::kRawLineBytes;

// The raw line length as an int: it bounds the pixel loop and is stored in each line's header.
constexpr int kLineWidth = static_cast<int>(kRawLineBytes);
constexpr int kBarSamples = 500;           // the reader's sample store
constexpr int kBarQuietMin = 12;           // light samples at least on each side of the bars
// Lower values are darker, because Ink keeps the smaller of the paper and ink values.
constexpr std::uint8_t kPrintInk = 18;     // timing marks, barcode, calibration row
constexpr std::uint8_t kLabelInk = 40;     // printed labels
constexpr std::uint8_t kDropOutInk = 216;  // mark box outlines, nearly invisible to the reader

// Paper start as the reader finds it: from line 10 on, the first line with fewer than 9 of
// the pixels 764..963 below 200.
constexpr int kProbeFrom = 764;
// Inclusive bound: the probe loop uses <=, so it counts 200 pixels.
constexpr int kProbeTo = 963;

// Deterministic mix of a seed and two coordinates, so one seed always renders the same sheet; all
// arithmetic wraps modulo 2^32.
std::uint32_t Hash(std::uint32_t seed, std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = seed * 0x9E3779B1u ^ (a + 0x7F4A7C15u) * 0x85EBCA77u ^ b * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// Uniform noise in -spread..spread.
int Noise(std::uint32_t seed, int x, int y, int spread) {
    // A spread of 0 or less gives no noise, and this check also keeps 2 * spread + 1 positive
    // before the unsigned cast.
    if (spread <= 0) return 0;
    const auto h = Hash(seed, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    // For example, spread 3 gives h % 7 in 0..6, minus 3, which is -3..3.
    return static_cast<int>(h % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
}

// The highest pixel value whose three-pixel column darkness (63 - (3p * 10 >> 7)) reaches
// the darkness.
int PixelForDarkness(int darkness) {
    // Darkness grows as p falls, so scanning down from 254 returns the lightest qualifying pixel.
    // For example, darkness 40 gives 102, since 3060 >> 7 is 23 and 63 - 23 = 40, while 103 only
    // reaches 39. A darkness of 4 or less gives 254; above 63 it falls through to 0.
    for (int p = 254; p >= 0; --p) {
        if (63 - ((3 * p * 10) >> 7) >= darkness) return p;
    }
    return 0;
}

constexpr int kGlyphScale = 2;
// Each glyph pixel is drawn as a 2x2 block, with one blank column between glyphs.
constexpr int kGlyphAdvance = (forms::kGlyphWidth + 1) * kGlyphScale;

// The paper, upright, one byte per pixel.
class PaperImage {
  public:
    // Every pixel starts as paper_shade plus noise, clamped to 0..254, so 255 never occurs.
    PaperImage(const Form& form)
        : width_(form.paper_width), height_(form.paper_height), seed_(form.seed) {
        pixels_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                At(x, y) = static_cast<std::uint8_t>(
                    std::clamp(form.paper_shade + Noise(seed_, x, y, form.noise), 0, 254));
            }
        }
    }

    int Width() const { return width_; }
    int Height() const { return height_; }

    // Darkens the pixel to value (ink never lightens the paper).
    void Ink(int x, int y, int value) {
        // Out-of-range points are skipped, so shapes may reach past the paper's edges.
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        auto& pixel = At(x, y);
        // Paper 230 under ink 40 becomes 40, while ink 240 leaves it at 230. Because min is
        // order-free, the drawing order never changes the result.
        pixel = static_cast<std::uint8_t>(std::min<int>(pixel, std::clamp(value, 0, 254)));
    }

    // Each pixel's ink is jittered by texture using seed + 1, a noise field apart from the paper's
    // own.
    void Rect(int x0, int y0, int width, int height, int value, int texture) {
        for (int y = y0; y < y0 + height; ++y) {
            for (int x = x0; x < x0 + width; ++x)
                Ink(x, y, value + Noise(seed_ + 1, x, y, texture));
        }
    }

    // A pencilled oval centred on (cx, cy) that fills the box height along its middle; the
    // pencil's grain only ever darkens the value.
    void Oval(double cx, double cy, double rx, double ry, int value, int texture) {
        // Walks the bounding box, with floor and ceil so that fractional centres are covered, and
        // inks only the points inside the ellipse.
        for (int y = static_cast<int>(std::floor(cy - ry));
             y <= static_cast<int>(std::ceil(cy + ry)); ++y) {
            for (int x = static_cast<int>(std::floor(cx - rx));
                 x <= static_cast<int>(std::ceil(cx + rx)); ++x) {
                const double dx = (x - cx) / rx;
                const double dy = (y - cy) / ry;
                if (dx * dx + dy * dy <= 1.0)
                    Ink(x, y, value - std::abs(Noise(seed_ + 2, x, y, texture)));
            }
        }
    }

    // A character without a glyph draws nothing but still advances the pen, leaving a gap.
    void Label(int x0, int y0, const std::string& text) {
        int x = x0;
        for (char c : text) {
            if (const forms::GlyphRows* glyph = forms::Glyph(c)) {
                for (int row = 0; row < forms::kGlyphHeight; ++row) {
                    for (int col = 0; col < forms::kGlyphWidth; ++col) {
                        if (!forms::GlyphPixel(*glyph, col, row)) continue;
                        Rect(x + col * kGlyphScale, y0 + row * kGlyphScale, kGlyphScale,
                             kGlyphScale, kLabelInk, 4);
                    }
                }
            }
            x += kGlyphAdvance;
        }
    }

    // Bilinear sample at a point on the paper (inside 0..width-1, 0..height-1).
    double Sample(double u, double v) const {
        // Clamping to width - 2 and height - 2 keeps x + 1 and y + 1 inside, so the paper must be
        // at least 2 by 2. At u = width - 1, x is width - 2 and fx is 1, which reads the last
        // column.
        const int x = std::clamp(static_cast<int>(std::floor(u)), 0, width_ - 2);
        const int y = std::clamp(static_cast<int>(std::floor(v)), 0, height_ - 2);
        const double fx = std::clamp(u - x, 0.0, 1.0);
        const double fy = std::clamp(v - y, 0.0, 1.0);
        const double top = At(x, y) * (1 - fx) + At(x + 1, y) * fx;
        const double bottom = At(x, y + 1) * (1 - fx) + At(x + 1, y + 1) * fx;
        return top * (1 - fy) + bottom * fy;
    }

  private:
    // Row-major with no bounds check, so callers keep x and y inside the paper.
    std::uint8_t& At(int x, int y) {
        return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                       static_cast<std::size_t>(x)];
    }
    std::uint8_t At(int x, int y) const {
        return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                       static_cast<std::size_t>(x)];
    }

    int width_;
    int height_;
    std::uint32_t seed_;
    std::vector<std::uint8_t> pixels_;
};

int RowTop(const Form& form, int row) {
    return form.first_row + (row - 1) * form.pitch;
}

// Encodes the text in code set B, then expands the symbols into module widths. Either call may
// throw, and RenderAnswerSheet turns that into an error.
std::vector<int> BarcodeModules(const FormBarcode& barcode) {
    using recognition::CodeSet;
    const std::vector<int> symbols = recognition::Code128Symbols(barcode.text, CodeSet::B);
    return recognition::Code128Modules(symbols);
}

// The barcode's width in modules, which is multiplied by the module size to give pixels.
int ModuleCount(const std::vector<int>& modules) {
    int total = 0;
    for (int m : modules) total += m;
    return total;
}

// Draws labels, each row's timing mark and box brackets, then the pencilled marks, then the
// barcode bars.
void DrawForm(const Form& form, const std::vector<int>& bar_modules, PaperImage& paper) {
    for (const FormText& t : form.texts) paper.Label(t.x, t.y, t.text);

    const int half_box = form.box_width / 2;
    for (int row = 1; row <= form.rows; ++row) {
        const int top = RowTop(form, row);
        // The timing mark is centred on timing_x and is as tall as a mark box.
        paper.Rect(form.timing_x - form.timing_width / 2, top, form.timing_width, form.mark_height,
                   kPrintInk, 3);
        for (int x : form.columns) {
            // Brackets in drop-out ink: the sides and short corner ticks, away from the
            // middle of the box where the reader samples.
            const int left = x - half_box;
            // The box spans left..right inclusive. For x 500 and box_width 20 that is 490..509,
            // with side bars at 488..489 and 510..511, running from top - 2 for mark_height + 4
            // lines.
            const int right = x + half_box - 1;
            paper.Rect(left - 2, top - 2, 2, form.mark_height + 4, kDropOutInk, 2);
            paper.Rect(right + 1, top - 2, 2, form.mark_height + 4, kDropOutInk, 2);
            paper.Rect(left, top - 2, 5, 1, kDropOutInk, 2);
            paper.Rect(right - 4, top - 2, 5, 1, kDropOutInk, 2);
            paper.Rect(left, top + form.mark_height + 1, 5, 1, kDropOutInk, 2);
            paper.Rect(right - 4, top + form.mark_height + 1, 5, 1, kDropOutInk, 2);
            // A calibration row fills every box of row 1 solid, slightly lighter than print ink.
            if (row == 1 && form.calibration_row) {
                paper.Rect(left, top, form.box_width, form.mark_height, kPrintInk + 4, 3);
            }
        }
    }

    for (const FormMark& m : form.marks) {
        // Columns are numbered from 1. The -0.5 centres the oval between the two middle pixels, so
        // box 490..509 is centred at 499.5.
        const double cx = form.columns[static_cast<std::size_t>(m.column - 1)] - 0.5;
        const double cy = RowTop(form, m.row) + (form.mark_height - 1) / 2.0;
        const int value = PixelForDarkness(m.darkness);
        switch (m.kind) {
            case MarkKind::Fill:
            case MarkKind::Half:
                // Fill and Half differ only in darkness. Their radii leave 2 pixels to the
                // brackets sideways and cover the full box height.
                paper.Oval(cx, cy, half_box - 2, form.mark_height / 2.0 + 0.5, value, 2);
                break;
            case MarkKind::Smudge:
                // Graphite rubbed out: a faint patch larger than the mark was.
                paper.Oval(cx + 1, cy, half_box, form.mark_height / 2.0 + 2, value, 3);
                break;
        }
    }

    // Even entries are bars and odd ones spaces, as Code 128 module lists start with a bar; each
    // module is form.barcode.module pixels wide.
    if (!form.barcode.text.empty()) {
        int x = form.barcode.x;
        for (std::size_t i = 0; i < bar_modules.size(); ++i) {
            const int width = bar_modules[i] * form.barcode.module;
            if (i % 2 == 0) paper.Rect(x, form.barcode.y, width, form.barcode.height, kPrintInk, 2);
            x += width;
        }
    }
}

// Where the paper lies on the page: a point (u, v) of the paper goes to
// (x0 + u cos - v sin, y0 + u sin + v cos).
struct Placement {
    double cos;
    double sin;
    double x0;
    double y0;
    int lines;

    double PageX(double u, double v) const { return x0 + u * cos - v * sin; }
    double PageY(double u, double v) const { return y0 + u * sin + v * cos; }
};

// The four values in ys are the page y of the paper's corners. The smallest one is shifted to
// lead_lines. With no skew, ys is {0, 0, h, h}, y0 is lead_lines, and lines is lead + h + trail.
Placement Place(const Form& form) {
    const double angle = form.skew_degrees * std::numbers::pi / 180;
    Placement p{std::cos(angle), std::sin(angle), static_cast<double>(form.paper_x), 0, 0};
    const double w = form.paper_width;
    const double h = form.paper_height;
    const double ys[] = {0, w * p.sin, h * p.cos, w * p.sin + h * p.cos};
    const double top = *std::min_element(std::begin(ys), std::end(ys));
    const double bottom = *std::max_element(std::begin(ys), std::end(ys));
    p.y0 = form.lead_lines - top;
    p.lines = form.lead_lines + static_cast<int>(std::ceil(bottom - top)) + form.trail_lines;
    return p;
}

}  // namespace

bool RenderAnswerSheet(const Form& form, RenderedSheet* sheet, std::string* error) {
    std::vector<int> bar_modules;
    if (form.barcode.present) {
        if (form.barcode.text.empty()) {
            *error = "barcode: no text to draw";
            return false;
        }
        try {
            bar_modules = BarcodeModules(form.barcode);
        } catch (const std::exception& e) {
            *error = std::string("barcode: ") + e.what();
            return false;
        }
        const int width = ModuleCount(bar_modules) * form.barcode.module;
        // With 500 samples and 12 light ones on each side, the bars may take at most 476 pixels:
        // 150 modules of 3 pass, 150 of 4 fail.
        if (width + 2 * kBarQuietMin > kBarSamples) {
            *error = "barcode: " + std::to_string(width) +
                     " pixels wide, the reader takes at most " +
                     std::to_string(kBarSamples - 2 * kBarQuietMin);
            return false;
        }
        if (form.barcode.x + width > form.paper_width) {
            *error = "barcode: reaches past the paper's right edge";
            return false;
        }
    }

    // Validation is done first, so a bad barcode never costs a render.
    PaperImage paper(form);
    DrawForm(form, bar_modules, paper);
    const Placement place = Place(form);

    RenderedSheet out;
    out.lines = place.lines;
    out.page.assign(static_cast<std::size_t>(out.lines) * kRawLineBytes, 0);
    const std::span<std::uint8_t> page(out.page);
    for (int y = 0; y < out.lines; ++y) {
        const std::span<std::uint8_t> line =
            page.subspan(static_cast<std::size_t>(y) * kRawLineBytes, kRawLineBytes);
        // Line header: bytes 0..1 hold the line number and 2..3 the width, both little-endian, and
        // byte 6 holds the line's parity. The other header bytes and the pixels below kFirstPixel
        // stay 0.
        zerik::StoreLe16(line, 0, static_cast<std::uint16_t>(y));
        zerik::StoreLe16(line, 2, static_cast<std::uint16_t>(kLineWidth));
        line[6] = static_cast<std::uint8_t>(y & 1);
        for (int x = static_cast<int>(kFirstPixel); x < kLineWidth; ++x) {
            const double dx = x - place.x0;
            const double dy = y - place.y0;
            // Rotates (dx, dy) by minus the skew, the inverse of Placement's forward map, to find
            // which paper point shows at this page pixel.
            const double u = dx * place.cos + dy * place.sin;
            const double v = -dx * place.sin + dy * place.cos;
            int value;
            if (u >= 0 && v >= 0 && u <= paper.Width() - 1 && v <= paper.Height() - 1) {
                value = static_cast<int>(std::lround(paper.Sample(u, v)));
            } else {
                // Page pixels off the paper show the backing, with its own noise field at seed +
                // 3.
                value = form.backing_shade + Noise(form.seed + 3, x, y, form.noise);
            }
            line[static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>(std::clamp(value, 0, 254));
        }
    }

    out.paper_start = 0;
    for (int y = 10; y < out.lines && out.paper_start == 0; ++y) {
        const std::uint8_t* line = out.page.data() + static_cast<std::size_t>(y) * kRawLineBytes;
        int dark = 0;
        for (int x = kProbeFrom; x <= kProbeTo; ++x) dark += line[x] < 200 ? 1 : 0;
        if (dark < 9) out.paper_start = y;
    }
    if (out.paper_start == 0) {
        *error = "the rendered page shows no paper";
        return false;
    }

    // Sampling points in the middle of the grid's height; the skew moves them by a few
    // pixels over the grid, well inside the boxes.
    const double grid_middle =
        RowTop(form, 1) + ((form.rows - 1) * form.pitch + form.mark_height) / 2.0;
    // The first position is the timing column and the mark columns follow in form order, each
    // mapped to the page x at the grid's middle.
    out.parameters.positions.push_back(
        static_cast<std::int16_t>(std::lround(place.PageX(form.timing_x - 0.5, grid_middle))));
    for (int x : form.columns) {
        out.parameters.positions.push_back(
            static_cast<std::int16_t>(std::lround(place.PageX(x - 0.5, grid_middle))));
    }
    if (form.barcode.present) {
        const int width = ModuleCount(bar_modules) * form.barcode.module;
        // Centres the bars in the 500 samples: a width of 450 leaves quiet 25, so sampling starts
        // 25 pixels left of the first bar.
        const int quiet = (kBarSamples - width) / 2;
        const double middle = form.barcode.y + form.barcode.height / 2.0;
        const double start = form.barcode.x - quiet;
        out.parameters.bar.type =
            static_cast<std::int16_t>(recognition::BarSamplingType::Horizontal);
        out.parameters.bar.x = static_cast<std::int16_t>(std::lround(place.PageX(start, middle)));
        // Taken at the barcode's horizontal middle and stored relative to the paper start, as the
        // reader counts lines from there.
        out.parameters.bar.y = static_cast<std::int16_t>(
            std::lround(place.PageY(form.barcode.x + width / 2.0, middle)) - out.paper_start);
        out.parameters.bar.length = kBarSamples;
    }
    *sheet = std::move(out);
    return true;
}

// Rows are numbered from 1 and padded to two digits, as in "01: ...". A barcode text adds a final
// line starting with "& ".
std::string ExpectedListing(const Form& form) {
    std::ostringstream out;
    const std::vector<std::string> rows = ExpectedRows(form);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out << (r + 1 < 10 ? "0" : "") << r + 1 << ": " << rows[r] << "\n";
    }
    if (!form.barcode.text.empty()) out << "& " << form.barcode.text << "\n";
    return out.str();
}

// The && chain stops at the first failed write, leaving the files already written in place.
bool WriteDemoFiles(const Form& form, std::string_view form_text, const RenderedSheet& sheet,
                    const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const auto path = [&dir](const char* name) {
        return (std::filesystem::path(dir) / name).string();
    };
    auto write_text = [&](const char* name, std::string_view text) {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the stream, so the check below also sees write errors raised at flush.
        out.close();
        if (!out) *error = "cannot write " + path(name);
        return static_cast<bool>(out);
    };
    auto write_bytes = [&](const char* name, std::span<const std::uint8_t> bytes) {
        if (recognition::WriteBinaryFile(path(name), bytes)) return true;
        *error = "cannot write " + path(name);
        return false;
    };

    // Every entry is ShadingEntry(0, 16), and the same bytes go to both red.tbl and blue.tbl.
    recognition::ShadingTable neutral;
    neutral.entries.fill(recognition::ShadingEntry(0, 16));
    const std::vector<std::uint8_t> shading = recognition::SerializeShadingTable(neutral);

    const recognition::ParameterFile& p = sheet.parameters;
    std::ostringstream posi;
    posi << "# columns: count, then the pixel of the timing column and of each mark column\n"
         << p.positions.size() << "\n";
    for (std::int16_t x : p.positions) posi << x << "\n";
    posi << "# barcode: barT barX barY barL\n"
         << p.bar.type << " " << p.bar.x << " " << p.bar.y << " " << p.bar.length << "\n"
         << "0 0\n";

    // Stop values: the number of rows and the lines from the paper start to the end of the
    // last row.
    const double last_row_end = form.first_row + (form.rows - 1) * form.pitch + form.mark_height;
    std::ostringstream stop;
    // The second value is the page line at the end of the last row, under the timing column, minus
    // the paper start.
    stop << form.rows << "\n"
         << static_cast<int>(std::lround(Place(form).PageY(form.timing_x, last_row_end))) -
                sheet.paper_start
         << "\n";

    return write_text("c5502.par", recognition::FormatParameterFile(p)) &&
           write_bytes("red.tbl", shading) && write_bytes("blue.tbl", shading) &&
           write_text("posi.asc", posi.str()) && write_text("stop.asc", stop.str()) &&
           write_text("form.txt", form_text) && write_bytes("sheet.raw", sheet.page) &&
           write_text("expected.txt", ExpectedListing(form));
}

AnswerSheetOptions::AnswerSheetOptions() : form_text_(forms::DefaultFormText()) {}

// Returns 0 for an option that is not one of these four, -1 with *error, or 2 when the option and
// its value are used. The lock is taken only once a value is present.
int AnswerSheetOptions::TakeOption(std::span<const std::string> args, std::string* error) {
    if (args.empty()) return 0;
    const std::string& option = args[0];
    if (option != "--form" && option != "--write-demo-files" && option != "--stack" &&
        option != "--stack-seed") {
        return 0;
    }
    if (args.size() < 2) {
        *error = option + " needs a value";
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (option == "--stack" || option == "--stack-seed") {
        long long value = -1;
        try {
            std::size_t used = 0;
            // Trailing characters are refused through used: "12x" stops at 2 of 3 characters and
            // becomes -1. Parse errors and overflow also become -1, which the range check then
            // rejects.
            value = std::stoll(args[1], &used, 10);
            if (used != args[1].size()) value = -1;
        } catch (const std::exception&) {
            value = -1;
        }
        const long long most = option == "--stack" ? kMostStackSheets : 0xFFFFFFFFll;
        if (value < (option == "--stack" ? 1 : 0) || value > most) {
            *error =
                option + " takes " + (option == "--stack" ? "1.." : "0..") + std::to_string(most);
            return -1;
        }
        // The first stack option creates default stack options, so after --stack-seed alone
        // Stack() draws with the default count.
        if (!stack_) stack_ = StackOptions{};
        if (option == "--stack") {
            stack_->count = static_cast<int>(value);
        } else {
            stack_->seed = static_cast<std::uint32_t>(value);
        }
        // The stack has its own form: the demo files describe it.
        form_text_ = StackFormText();
        rendered_.reset();
    } else if (option == "--form") {
        std::ifstream in(args[1], std::ios::binary);
        if (!in) {
            *error = "cannot read form file " + args[1];
            return -1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        Form form;
        forms::FormError form_error;
        if (!forms::ParseForm(text.str(), args[1], &form, &form_error)) {
            *error = form_error.Message();
            return -1;
        }
        // On a failed render the old text comes back. rendered_ stays empty, so the next render
        // redraws from it.
        const std::string previous = form_text_;
        form_text_ = text.str();
        rendered_.reset();
        // A form that parses may still not fit the reader (a barcode too wide): say so now.
        if (!RenderLocked(error)) {
            *error = args[1] + ": " + *error;
            form_text_ = previous;
            return -1;
        }
    } else {
        demo_dir_ = args[1];
    }
    // Once a demo folder is known, each later option rewrites the files, so they describe the
    // final settings.
    if (!demo_dir_.empty() && !WriteDemoFilesLocked(error)) return -1;
    return 2;
}

// Needs the mutex held. key.txt and truth.csv are written only when stack options exist.
bool AnswerSheetOptions::WriteDemoFilesLocked(std::string* error) {
    if (!RenderLocked(error) || !WriteDemoFiles(form_, form_text_, *rendered_, demo_dir_, error)) {
        return false;
    }
    if (!stack_) return true;
    const std::filesystem::path dir(demo_dir_);
    std::ofstream key(dir / "key.txt", std::ios::binary | std::ios::trunc);
    key << StackKeyText(stack_->seed);
    key.close();
    if (!key) {
        *error = "cannot write " + (dir / "key.txt").string();
        return false;
    }
    return WriteStackTruth(DrawStack(*stack_), (dir / "truth.csv").string(), error);
}

// Draws the stack anew on each call, under the lock; it is empty without stack options.
std::vector<StackSheet> AnswerSheetOptions::Stack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stack_ ? DrawStack(*stack_) : std::vector<StackSheet>{};
}

std::string AnswerSheetOptions::Help() {
    return "  --form FILE           the answer sheet fed when no --sheet is given, from a form\n"
           "                        description (see --write-demo-files' form.txt); without\n"
           "                        it a built-in 100-question sheet\n"
           "  --write-demo-files DIR  write the answer sheet's c5502.par, red.tbl, blue.tbl,\n"
           "                        posi.asc, stop.asc, form.txt, sheet.raw and expected.txt\n"
           "                        into DIR; with --stack also key.txt, the stack's answer\n"
           "                        key, and truth.csv, what each sheet should read as with it\n"
           "  --stack N             fill the hopper with a stack of N answer sheets (1.." +
           std::to_string(kMostStackSheets) +
           ")\n"
           "                        drawn on the stack's own form: candidate numbers and\n"
           "                        barcodes, answers with blank, double, lightly pencilled\n"
           "                        and erased marks, a few sheets tilted, one barcode inked\n"
           "                        over; sheets are fed as the paper count asks\n"
           "  --stack-seed S        seed the stack is drawn from (default 1)\n";
}

// A render failure gives an empty page and its message is dropped; otherwise the cached page is
// copied out.
std::vector<std::uint8_t> AnswerSheetOptions::Page() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    if (!RenderLocked(&error)) return {};
    return rendered_->page;
}

// Parses form_text_ under the name "form". form_ and rendered_ change only together on success, so
// the cached sheet always matches form_.
bool AnswerSheetOptions::RenderLocked(std::string* error) {
    if (rendered_) return true;
    Form form;
    RenderedSheet sheet;
    forms::FormError form_error;
    if (!forms::ParseForm(form_text_, "form", &form, &form_error)) {
        *error = form_error.Message();
        return false;
    }
    if (!RenderAnswerSheet(form, &sheet, error)) return false;
    form_ = std::move(form);
    rendered_ = std::move(sheet);
    return true;
}

}  // namespace zerik::sim
