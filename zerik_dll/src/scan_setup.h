// Scan set-up: layer mode, line length, LEDs, timing, DSP words, gamma
// tables and normalisation coefficients, written before a scan.
#pragma once

#ifndef ZERIK_DLL_INTERNAL
#error "zerik_dll internal header: include zerik_dll.h, or link zerik_dll_internal"
#endif

#include <array>
#include <cstdint>

#include "context.h"

namespace zerik {

constexpr uint16_t kGammaWords = 768;  // three 256-entry tables

// The 16-bit light-length register of the lowest LED bit set in mask
// (bits 0 to 7); 0 when none is set.
uint16_t LedLengthRegister(uint32_t led_mask);

// What the set-up writes for one combination of device type, dpi and layer.
struct ScanGeometry {
    uint16_t line_length;  // per layer
    uint8_t motor_rate;
    uint16_t timing_word;
};
ScanGeometry GeometryFor(int32_t dev_type, int32_t dpi, int32_t layer);

// Flash page of the normalisation coefficients of DSP dsp, layer index
// layer_index, for a set-up with layer layers and LED mask led.
uint32_t NormPage(int32_t layer, int32_t led, int dsp, int layer_index);

// The gamma table the set-up writes itself for a single-layer scan under
// LED 0x08 with normalisation on.
extern const std::array<uint8_t, 256> kBuiltInGamma;

// Copies one layer's coefficients (1728 words) from flash into a DSP.
int32_t LoadNormCoff(DeviceContext* dev, uint32_t flash_address, uint16_t dsp_address, uint8_t dsp);

}  // namespace zerik
