// Render quality of the viewer: one record of rendering values per render mode.
#pragma once

#include <HostFramework/VELUnicodeString.h>

#include <cstdint>

namespace VisQuality {
enum RenderMode : std::int32_t {
  Wireframe = 0,
  Shaded = 1,
  Realistic = 2,
  RayTraced = 3,
  PathTraced = 4,  // the physically based mode whose values a batch render uses
};
constexpr int kRenderModeCount = 5;
}  // namespace VisQuality

// Values of one render quality, in record order. Flags are bytes, set when not 0. Where a
// value drives a render option of the renderer the option bit is named; "inverted" means the
// option is on when the flag is 0. Lengths are millimetres. The defaults are accepted by the
// renderer.
struct VisQualityRecord {
  float clampingValue = 100.0f;
  std::uint8_t reconstructionFilter = 1;  // option 0x200000
  float reconstructionRadius = 1.5f;      // pixels, in (0.5, 3]
  float reconstructionAlpha = 2.0f;       // in (0.1, 3]
  std::int32_t maxBounces = 8;            // at least 1
  float glossyThreshold = 0.5f;           // in [0, 1]
  std::uint8_t flag0x2 = 1;               // option 0x2, inverted
  std::uint8_t flag0x1000 = 0;            // option 0x1000
  std::uint8_t flag0x2000 = 1;            // option 0x2000, inverted
  std::uint8_t flag0x8 = 0;               // option 0x8
  std::int32_t lightSampling = 1;         // used as a flag
  float meshLightRatio = 0.5f;            // at least 0
  std::int32_t startDepth = 3;            // at least 0
  std::int32_t mapVisualization = 0;      // 1: photon map, 2: caustic map, other: none
  std::uint8_t photonMap = 0;             // option 0x10
  std::int32_t photonPaths = 100000;      // at least 1
  std::int32_t photonBounces = 8;         // at least 1
  float photonRadius = 10.0f;             // millimetres, greater than 0
  std::uint8_t flag0x20 = 0;              // option 0x20
  std::uint8_t flag0x40 = 0;              // option 0x40
  std::int32_t causticMode = 0;           // 2: options 0x100 and 0x4; 1: neither; other: 0x4
  std::int32_t causticPaths = 100000;     // at least 1
  std::int32_t causticBounces = 8;        // at least 1
  float causticRadius = 5.0f;             // millimetres, greater than 0
  std::uint8_t flag0x200 = 0;             // option 0x200
};

// What the quality service hands out: the render mode asked for, the preset it belongs to
// and the record of values.
class VisQualityData {
 public:
  VisQualityData() = default;

  VisQuality::RenderMode renderMode = VisQuality::PathTraced;
  std::int32_t preset = 0;  // index of the viewer's quality preset
  VELString presetName;
  VisQualityRecord record;
};
