// Image sizes of a capture: production sizes in settings units turned into pixels.
#pragma once

#include <cstdint>

#include "HostFramework/VELUnicodeString.h"

namespace lre {
namespace utilities {
namespace client {

// Multiplies both sizes, in single precision, by the pixels per unit: DPI / 25.4 for "mm",
// DPI / 2.54 for "cm", DPI for "in"; any other unit text means pixels and changes nothing, as
// does a factor of exactly 1.
void ConvertToPixels(const VELString& units, int dpi, float& width, float& height);

// A size in pixels truncated toward zero. Below 1 (or not a number) is 0; beyond the field its
// largest value: both would otherwise be undefined conversions.
uint32_t PixelCount(float size);

}  // namespace client
}  // namespace utilities
}  // namespace lre
