/*
 * Checks the test kit that draws synthetic scans: Code 128 modules rendered as darkness samples,
 * and a TestSheet that lays out paper, timing marks, answer marks and barcodes and turns them into
 * raw lines, column values, a parameter file and a raw page file. The last test closes the loop by
 * sampling a rendered barcode the way line preparation does and passing it to the decoder, so a
 * change in the renderer or the sampling area shows up as a decode failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "recognition/barcode.h"
#include "recognition/code128.h"
#include "recognition/testkit/bar_rendering.h"
#include "recognition/testkit/test_sheet.h"

namespace recognition {
namespace {

TEST(BarRendering, SamplesOfEncodedModules) {
    const auto symbols = Code128Symbols("1234", CodeSet::C);
    const auto modules = Code128Modules(symbols);
    // Set C packs "1234" as the start symbol, 12, 34, a check symbol and the stop; four symbols of
    // six widths plus a stop of seven widths give 31 widths.
    ASSERT_EQ(modules.size(), 6u * 5 + 1);
    int total = 0;
    for (int m : modules) total += m;
    // The four six-width symbols span 11 modules each, and the stop spans 13, for 57 modules in
    // all.
    EXPECT_EQ(total, 11 * 5 + 2);

    testkit::BarRendering r;
    r.samples_per_module = 4;
    r.quiet_samples = 10;
    const auto samples = testkit::RenderBarSamples(modules, r);
    // Ten quiet samples on each side plus four samples per module.
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(20 + 4 * total));
    EXPECT_EQ(samples[9], r.space_darkness);
    // Samples 10 to 17 are the eight samples of the start symbol's first bar, two modules wide,
    // and sample 18 begins the space after it.
    EXPECT_EQ(samples[10], r.bar_darkness) << "start symbol begins with a 2-module bar";
    EXPECT_EQ(samples[17], r.bar_darkness);
    EXPECT_EQ(samples[18], r.space_darkness);
    r.reversed = true;
    const auto reversed = testkit::RenderBarSamples(modules, r);
    // The reversed rendering must be the forward rendering read back to front.
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), reversed.rbegin()));
}

TEST(TestSheet, ColumnValuesShowPaperMarksTimingAndEnd) {
    testkit::SheetLayout layout;
    layout.rows = 3;
    layout.skew = 10;  // 10 lines per 1000 pixels: column 1 at x 200 is 1 line lower
    testkit::TestSheet sheet(layout);
    sheet.AddMark(2, 1, 40);
    sheet.AddMark(3, 6, 63);
    const auto values = sheet.ColumnValues();
    // ColumnValues returns one row per sheet line plus a closing row of 64, the same end marker a
    // barcode event produces.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(sheet.LineCount()) + 1);
    EXPECT_EQ(values.back()[0], 64);
    EXPECT_GE(values[0][0], 60) << "backing before the paper reads dark";
    EXPECT_EQ(values[sheet.PaperStart()][1], 6) << "blank paper";
    EXPECT_EQ(values[static_cast<std::size_t>(sheet.RowLine(1))][0], 63) << "timing mark";
    EXPECT_EQ(values[static_cast<std::size_t>(sheet.MarkCentre(2, 1))][1], 40);
    EXPECT_EQ(values[static_cast<std::size_t>(sheet.MarkCentre(3, 6))][6], 63);
    // Column 1 lies one line lower than the row line because of the skew; the test expects the
    // mark centre 6 lines below that.
    EXPECT_EQ(sheet.MarkCentre(2, 1), sheet.RowLine(2) + 1 + 6);

    const auto lines = sheet.RawLines();
    EXPECT_EQ(lines[5][6], 1);
    EXPECT_EQ(lines[6][6], 0);
    const ParameterFile p = sheet.Parameters();
    // Seven columns: the timing column at timing_x and six columns for marks.
    EXPECT_EQ(p.ColumnCount(), 7);
    EXPECT_EQ(p.positions[0], layout.timing_x);
    EXPECT_EQ(sheet.RawPageFile().size(), lines.size() * kRawLineBytes);
}

TEST(TestSheet, BarcodeAreaIsCentredAndSampledFromTheImage) {
    testkit::TestSheet sheet(testkit::SheetLayout{});
    const auto modules = Code128Modules(Code128Symbols("42", CodeSet::C));
    sheet.AddHorizontalBarcode(300, 800, modules, 2.0, 20, 300);
    const BarSampling bar = sheet.Parameters().bar;
    EXPECT_EQ(bar.type, 1);
    EXPECT_EQ(bar.length, 300);
    // "42" in set C is start, one digit pair, check and stop, 46 modules; at scale 2 that is 92
    // pixels wide, and the 300-sample area has to be centred on it.
    EXPECT_EQ(bar.x + bar.length / 2, 800 + 2 * 46 / 2);
    const auto lines = sheet.RawLines();
    const RawLine& sampled = lines.at(static_cast<std::size_t>(sheet.PaperStart() + bar.y));
    EXPECT_EQ(sheet.PaperStart() + bar.y, 310);
    EXPECT_EQ(sampled[800], 0) << "first bar";
    EXPECT_EQ(sampled[799], sheet.Layout().paper);
}

// The barcode sampling of the line preparation (63 - pixel / 4) reads the sheet's barcodes.
TEST(TestSheet, RenderedBarcodesDecodeFromTheirSamplingArea) {
    struct Case {
        bool vertical;
        double scale;
        const char* text;
    };
    for (const Case& c : {Case{false, 2.0, "Sheet-7"}, Case{false, 3.0, "123456"},
                          Case{true, 3.0, "42"}, Case{true, 4.0, "AB"}}) {
        testkit::SheetLayout layout;
        layout.rows = 12;
        testkit::TestSheet sheet(layout);
        const auto modules = Code128Modules(Code128Symbols(c.text, CodeSet::B));
        if (c.vertical) {
            sheet.AddVerticalBarcode(150, 900, modules, c.scale, 30, 400);
        } else {
            sheet.AddHorizontalBarcode(300, 800, modules, c.scale, 20, 500);
        }
        const BarSampling bar = sheet.Parameters().bar;
        const auto lines = sheet.RawLines();
        std::vector<std::int32_t> samples;
        for (int i = 0; i < bar.length; ++i) {
            // Vertical barcodes are sampled down one column from bar.y, and horizontal ones along
            // one line from bar.x.
            const int y = sheet.PaperStart() + bar.y + (c.vertical ? i : 0);
            const int x = bar.x + (c.vertical ? 0 : i);
            samples.push_back(
                63 - lines.at(static_cast<std::size_t>(y))[static_cast<std::size_t>(x)] / 4);
        }
        const BarcodeReading result = DecodeCode128(samples, {});
        EXPECT_EQ(result.status, BarcodeStatus::Decoded) << c.text;
        EXPECT_EQ(result.text, c.text);
    }
}

}  // namespace
}  // namespace recognition
