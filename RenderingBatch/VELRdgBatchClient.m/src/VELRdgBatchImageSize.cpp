// Image sizes of a capture: production sizes in settings units turned into pixels.
#include "VELRdgBatchImageSize.h"

#include <limits>

#include "VELRdgBatchUtilities.h"

namespace lre {
namespace utilities {
namespace client {

// Turns a capture's stored width and height into whole pixel counts. A stored 0 gives way to the
// caller's current size, lengths in mm, cm or in are scaled by the DPI, and other units pass
// unscaled.
void ConvertToPixels(const VELString& units, int dpi, float& width, float& height) {
  const float dotsPerInch = static_cast<float>(dpi);
  float factor;
  if (units == "mm") {
    factor = dotsPerInch / 25.4f;
  } else if (units == "cm") {
    factor = dotsPerInch / 2.54f;
  } else if (units == "in") {
    factor = dotsPerInch;
  } else {
    return;
  }
  if (factor != 1.0f) {
    width *= factor;
    height *= factor;
  }
}

uint32_t PixelCount(float size) {
  // Written as a negation so that NaN also gives 0.
  if (!(size >= 1.0f)) return 0;
  // Converting a float of 2^32 or more to uint32_t is undefined, so it is capped first.
  if (size >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(size);
}

PixelSize ReadProductionSize(const SettingsReader& settings, float currentWidth, float currentHeight) {
  float width = 0.0f;
  float height = 0.0f;
  VELString units = "pixels";
  int dpi = 150;
  settings.Read("ProductionWidth", width);
  settings.Read("ProductionHeight", height);
  if (width == 0.0f) width = currentWidth;
  if (height == 0.0f) height = currentHeight;
  settings.Read("Units", units);
  settings.Read("DPI", dpi);
  // For example, 10 in at 150 DPI becomes 1500 pixels.
  ConvertToPixels(units, dpi, width, height);
  return {PixelCount(width), PixelCount(height)};
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
