// Test barcodes: module widths (from the Code 128 encoder) to darkness samples at a chosen
// scale with blur, noise and reversal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace recognition::testkit {

struct BarRendering {
    double samples_per_module = 3.3;
    double quiet_samples = 70;  // light samples before the first and after the last bar
    double phase = 0;           // extra offset of the first bar, in samples
    int bar_darkness = 58;
    int space_darkness = 5;
    double blur = 0;        // Gaussian sigma of the optics, in samples
    double noise = 0;       // Gaussian sigma added to each sample, in darkness steps
    bool reversed = false;  // sampled from the stop end
    std::uint32_t seed = 1;
};

// Darkness samples (0..63) across the bars: each sample averages the bar cover of its
// width, then blur and noise are applied.
std::vector<std::int32_t> RenderBarSamples(std::span<const int> modules,
                                           const BarRendering& rendering);

}  // namespace recognition::testkit
