// Image sizes of a capture: production sizes in settings units turned into pixels.
#pragma once

#include <cstdint>

#include "HostFramework/VELUnicodeString.h"

namespace lre {
namespace utilities {
namespace client {

class SettingsReader;

// Multiplies both sizes, in single precision, by the pixels per unit: DPI / 25.4 for "mm",
// DPI / 2.54 for "cm", DPI for "in"; any other unit text means pixels and changes nothing, as
// does a factor of exactly 1.
void ConvertToPixels(const VELString& units, int dpi, float& width, float& height);

// A size in pixels truncated toward zero. Below 1 (or not a number) is 0; beyond the field its
// largest value: both would otherwise be undefined conversions.
uint32_t PixelCount(float size);

struct PixelSize {
  uint32_t width;
  uint32_t height;
};

// The production size that `settings` gives, in pixels: "ProductionWidth" and
// "ProductionHeight" (0 when missing; a size of 0 takes the current size given, in the same
// units), in "Units" (default "pixels") at "DPI" (default 150), through ConvertToPixels and
// PixelCount.
PixelSize ReadProductionSize(const SettingsReader& settings, float currentWidth, float currentHeight);

}  // namespace client
}  // namespace utilities
}  // namespace lre
