/*
 * Renders module widths as darkness samples. Each bar (an even-indexed module) adds its coverage
 * of every sample interval. The coverage is optionally blurred with a normalised Gaussian, mapped
 * linearly from space to bar darkness, given seeded Gaussian noise, rounded, clamped to 0..63 and
 * optionally reversed.
 */
#include "recognition/testkit/bar_rendering.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace recognition::testkit {

std::vector<std::int32_t> RenderBarSamples(std::span<const int> modules, const BarRendering& r) {
    int total_modules = 0;
    for (int m : modules) total_modules += m;
    const double code_samples = total_modules * r.samples_per_module;
    // With 35 modules at 3.3 samples per module, 70 quiet samples and no phase: 140 + 115.5 =
    // 255.5, so 256 samples.
    const auto count =
        static_cast<std::size_t>(std::ceil(2 * r.quiet_samples + r.phase + code_samples));

    // Bar intervals in sample coordinates.
    std::vector<std::pair<double, double>> bars;
    double at = r.quiet_samples + r.phase;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const double end = at + modules[i] * r.samples_per_module;
        if (i % 2 == 0) bars.emplace_back(at, end);
        at = end;
    }

    std::vector<double> cover(count, 0.0);
    for (const auto& [from, to] : bars) {
        // A bar edge inside a sample adds only the covered fraction: a bar from 70.0 to 79.9 fully
        // covers samples 70..78 and gives sample 79 a cover of 0.9.
        for (auto i = static_cast<std::size_t>(std::floor(from));
             i < count && static_cast<double>(i) < to; ++i) {
            const double lo = std::max(from, static_cast<double>(i));
            const double hi = std::min(to, static_cast<double>(i + 1));
            if (hi > lo) cover[i] += hi - lo;
        }
    }

    if (r.blur > 0) {
        const int reach = static_cast<int>(std::ceil(3 * r.blur));
        std::vector<double> kernel;
        double weight = 0;
        for (int k = -reach; k <= reach; ++k) {
            // The kernel reaches three sigma each way; dividing by the full weight at the ends
            // gives samples near them less cover.
            kernel.push_back(std::exp(-0.5 * k * k / (r.blur * r.blur)));
            weight += kernel.back();
        }
        std::vector<double> blurred(count, 0.0);
        for (std::size_t i = 0; i < count; ++i) {
            for (int k = -reach; k <= reach; ++k) {
                const auto j = static_cast<std::ptrdiff_t>(i) + k;
                if (j >= 0 && j < static_cast<std::ptrdiff_t>(count)) {
                    blurred[i] += kernel[static_cast<std::size_t>(k + reach)] *
                                  cover[static_cast<std::size_t>(j)];
                }
            }
            blurred[i] /= weight;
        }
        cover = std::move(blurred);
    }

    std::mt19937 random(r.seed);
    // The distribution needs a positive sigma; when noise is 0 it is never drawn from.
    std::normal_distribution<double> noise(0.0, r.noise > 0 ? r.noise : 1.0);
    std::vector<std::int32_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        double v = r.space_darkness + (r.bar_darkness - r.space_darkness) * cover[i];
        if (r.noise > 0) v += noise(random);
        samples[i] = std::clamp(static_cast<std::int32_t>(std::lround(v)), 0, 63);
    }
    if (r.reversed) std::reverse(samples.begin(), samples.end());
    return samples;
}

}  // namespace recognition::testkit
