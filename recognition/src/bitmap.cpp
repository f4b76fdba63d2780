/*
 * Builds the header of an 8-bit greyscale BMP image and derives the bitmap's file name from an
 * input name. The header holds the 14-byte file header, the 40-byte info header and a 256-entry
 * palette. The pixel bytes are counted in the sizes but are not part of the returned vector. A
 * page picture uses the caller's height; a column chart uses fixed dimensions.
 */
#include "recognition/bitmap.h"

#include <algorithm>

#include "zerik/protocol/byte_order.h"

namespace recognition {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kPagePixelsPerMetre = 30000;

}  // namespace

std::vector<std::uint8_t> BitmapHeader(BitmapKind kind, std::int32_t page_height) {
    const bool page = kind == BitmapKind::PagePicture;
    const std::int32_t width = page ? kPagePictureWidth : kColumnChartWidth;
    // A negative page height is taken as 0, which gives an image with no pixel rows.
    const std::int32_t height = page ? std::max(page_height, 0) : kColumnChartHeight;
    const std::uint32_t pixel_bytes =
        static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);

    std::vector<std::uint8_t> header(kBitmapHeaderBytes, 0);
    header[0] = 'B';
    header[1] = 'M';
    // Pixel data starts right after the header at one byte per pixel, so the file size is the
    // header plus width × height.
    zerik::StoreLe32(header, 2, static_cast<std::uint32_t>(kBitmapHeaderBytes) + pixel_bytes);
    zerik::StoreLe32(header, 10, static_cast<std::uint32_t>(kBitmapHeaderBytes));

    const std::size_t info = kFileHeaderBytes;
    zerik::StoreLe32(header, info + 0, kInfoHeaderBytes);
    zerik::StoreLe32(header, info + 4, static_cast<std::uint32_t>(width));
    zerik::StoreLe32(header, info + 8, static_cast<std::uint32_t>(height));
    zerik::StoreLe16(header, info + 12, 1);  // planes
    zerik::StoreLe16(header, info + 14, 8);  // bits per pixel
    zerik::StoreLe32(header, info + 16, 0);  // no compression
    // Image size, resolution and palette counts are filled in only for the page picture; the chart
    // leaves them 0.
    zerik::StoreLe32(header, info + 20, page ? pixel_bytes : 0);
    zerik::StoreLe32(header, info + 24, page ? kPagePixelsPerMetre : 0);
    zerik::StoreLe32(header, info + 28, page ? kPagePixelsPerMetre : 0);
    zerik::StoreLe32(header, info + 32, page ? 256 : 0);
    zerik::StoreLe32(header, info + 36, page ? 256 : 0);

    const std::size_t colours = kFileHeaderBytes + kInfoHeaderBytes;
    // Palette entries are blue, green, red, reserved, and entries 0..254 are grey at their own
    // index. The reserved byte stays 0 from the initial fill.
    for (std::size_t i = 0; i < 255; ++i) {
        const auto grey = static_cast<std::uint8_t>(i);
        header[colours + 4 * i] = grey;
        header[colours + 4 * i + 1] = grey;
        header[colours + 4 * i + 2] = grey;
    }
    // Entry 255 shows unaveraged markers (page) or the end of the mark data (chart).
    const std::size_t last = colours + 4 * 255;
    // The page entry is red (blue 0, red 255); the chart entry is magenta (blue 255, red 255).
    header[last] = page ? 0 : 255;
    header[last + 1] = 0;
    header[last + 2] = 255;
    return header;
}

// Replaces the three characters after the first dot with bmp and keeps any that follow them, so
// scan.raw gives scan.bmp and a.rawx gives a.bmpx. A name without a dot gets .bmp appended.
std::string BitmapFileName(std::string_view input_name) {
    const std::size_t dot = input_name.find('.');
    if (dot == std::string_view::npos) return std::string(input_name) + ".bmp";
    std::string name(input_name.substr(0, dot + 1));
    name += "bmp";
    if (input_name.size() > dot + 4) name += input_name.substr(dot + 4);
    return name;
}

}  // namespace recognition
