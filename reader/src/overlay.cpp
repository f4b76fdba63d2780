/*
 * Draws each sheet's overlay picture and encodes it as a palette PNG in memory.
 * OverlayPainter::Png copies the raw page into a Picture at 16 grey levels and frames every mark
 * read as filled or uncertain. It then writes a label at the top, points rows_ at each picture row
 * and hands them to EncodePng, which appends libpng's output to a vector through AppendBytes.
 * Picture draws into the painter's pixels_ vector, so only a kept painter reuses memory between
 * sheets; OverlayPng makes a fresh one per call.
 */
#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <iterator>
#include <string>
#include <vector>

#include "recognition/raw_page.h"
#include "zerik/forms/label_font.h"
#include "zerik/reader/outputs.h"

namespace zerik::reader {
namespace {

// A palette picture: 16 grey levels, then the colours drawn over them. Few levels make
// long runs on the paper, which the encoder packs quickly.
constexpr int kGreyLevels = 16;
// A pixel of 0..255 shifted right by 4 gives its level 0..15, e.g. 200 gives 12.
constexpr int kGreyShift = 4;  // pixel value to grey level
// Inks take the palette indices after the greys (Filled 16, Uncertain 17, Text 18), matching
// kPalette's entries in order.
enum class Ink : std::uint8_t { Filled = kGreyLevels, Uncertain, Text };
constexpr png_color kPalette[] = {{40, 200, 60}, {255, 140, 0}, {255, 230, 40}};
constexpr int kFrame = 2;      // pixels of a box's frame
constexpr int kBoxMargin = 4;  // around the mark box the form gives
constexpr int kTextScale = 3;
constexpr int kTextTop = 6;
constexpr int kTextLeft = 8;

// Draws into memory its owner keeps; every pixel is written by the caller before it is read.
class Picture {
  public:
    // resize keeps the vector's capacity, so a later page of no larger size allocates nothing; old
    // contents stay, hence the rule that every pixel is written before use.
    Picture(int width, int height, std::vector<std::uint8_t>& pixels)
        : width_(width), height_(height), pixels_(pixels) {
        pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }

    std::uint8_t& At(int x, int y) {
        return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                       static_cast<std::size_t>(x)];
    }

    // Clips to the picture, so a box at an edge or with a negative origin is drawn in part.
    void Fill(int x0, int y0, int width, int height, Ink ink) {
        for (int y = std::max(y0, 0); y < std::min(y0 + height, height_); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x0 + width, width_); ++x) {
                At(x, y) = static_cast<std::uint8_t>(ink);
            }
        }
    }

    // Four strips kFrame thick inside the rectangle: a 20 by 20 frame leaves a 16 by 16 interior
    // of page untouched.
    void Frame(int x0, int y0, int width, int height, Ink ink) {
        Fill(x0, y0, width, kFrame, ink);
        Fill(x0, y0 + height - kFrame, width, kFrame, ink);
        Fill(x0, y0, kFrame, height, ink);
        Fill(x0 + width - kFrame, y0, kFrame, height, ink);
    }

    // Each glyph pixel becomes a kTextScale square; a character with no glyph leaves a blank cell
    // but still advances by one glyph width plus one column, times the scale.
    void Text(int x0, int y0, const std::string& text) {
        int x = x0;
        for (char c : text) {
            const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (const forms::GlyphRows* glyph = forms::Glyph(upper)) {
                for (int row = 0; row < forms::kGlyphHeight; ++row) {
                    for (int col = 0; col < forms::kGlyphWidth; ++col) {
                        if (forms::GlyphPixel(*glyph, col, row)) {
                            Fill(x + col * kTextScale, y0 + row * kTextScale, kTextScale,
                                 kTextScale, Ink::Text);
                        }
                    }
                }
            }
            x += (forms::kGlyphWidth + 1) * kTextScale;
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }
    // Valid until pixels_ is resized.
    std::uint8_t* Row(int y) { return &At(0, y); }

  private:
    int width_;
    int height_;
    std::vector<std::uint8_t>& pixels_;
};

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// libpng reports errors by longjmp: nothing between setjmp and the jump owns resources,
// and the caller's vectors outlive it.
bool EncodePng(int width, int height, png_bytepp rows, std::vector<std::uint8_t>* out) {
    // The palette holds 19 colours: the 16 greys, then kPalette.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns non-zero when libpng jumps back on an error; both structs are then destroyed.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_color palette[kGreyLevels + std::size(kPalette)];
    for (int i = 0; i < kGreyLevels; ++i) {
        // Each level is drawn at the middle of the range it stands for: level 15 gives 15*16+8 =
        // 248.
        const auto level = static_cast<png_byte>((i << kGreyShift) + (1 << kGreyShift) / 2);
        palette[i] = {level, level, level};
    }
    for (std::size_t i = 0; i < std::size(kPalette); ++i) palette[kGreyLevels + i] = kPalette[i];
    png_set_write_fn(png, out, AppendBytes, FlushNothing);
    // One 8-bit palette index per pixel, as Picture stores them.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, static_cast<int>(std::size(palette)));
    // Fast: the picture is for a look, written once per sheet.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> OverlayPng(const forms::Form& form, const SheetResult& result,
                                     std::span<const std::uint8_t> page) {
    return OverlayPainter().Png(form, result, page);
}

std::vector<std::uint8_t> OverlayPainter::Png(const forms::Form& form, const SheetResult& result,
                                              std::span<const std::uint8_t> page) {
    constexpr std::size_t kLine = recognition::kRawLineBytes;
    const int lines = static_cast<int>(page.size() / kLine);
    // A trailing partial line is dropped by the division; a page with no whole line, or lines of
    // another width, gives no picture.
    if (lines == 0 || result.Has(SheetFlag::LineWidth)) return {};
    // The bytes before kFirstPixel in each raw line are not drawn.
    const int width = static_cast<int>(kLine - recognition::kFirstPixel);
    Picture picture(width, lines, pixels_);
    for (int y = 0; y < lines; ++y) {
        const auto line = page.subspan(static_cast<std::size_t>(y) * kLine, kLine);
        std::uint8_t* row = picture.Row(y);
        for (int x = 0; x < width; ++x) {
            row[x] = static_cast<std::uint8_t>(
                line[recognition::kFirstPixel + static_cast<std::size_t>(x)] >> kGreyShift);
        }
    }
    // The form's box grows by kBoxMargin on every side, so 8 pixels wider and taller.
    const int box_width = form.box_width + 2 * kBoxMargin;
    const int box_height = form.mark_height + 2 * kBoxMargin;
    for (const RowResult& row : result.rows) {
        for (const ChoiceResult& column : row.columns) {
            if (column.mark == MarkClass::None) continue;
            // column.at.x counts from the raw line's start, so kFirstPixel is taken off; the frame
            // is centred on the sampled point.
            picture.Frame(column.at.x - static_cast<int>(recognition::kFirstPixel) - box_width / 2,
                          column.at.line - box_height / 2, box_width, box_height,
                          column.mark == MarkClass::Filled ? Ink::Filled : Ink::Uncertain);
        }
    }
    // Sheet 7 with no identity gives "7  NO ID"; Text draws letters in upper case.
    std::string label = std::to_string(result.sheet) + "  " +
                        (result.id.empty() ? std::string("NO ID") : result.id);
    if (!result.barcode.empty() && result.barcode != result.id) label += "  " + result.barcode;
    picture.Text(kTextLeft, kTextTop, label);

    // Rebuilt each call because resizing pixels_ can move it, leaving earlier row pointers stale.
    rows_.resize(static_cast<std::size_t>(lines));
    for (int y = 0; y < lines; ++y) rows_[static_cast<std::size_t>(y)] = picture.Row(y);
    std::vector<std::uint8_t> png;
    // A failed encoding gives an empty result, the same as no picture.
    if (!EncodePng(width, lines, rows_.data(), &png)) return {};
    return png;
}

}  // namespace zerik::reader
