// The parameters of one capture of a recording: image size, what takes the place of the
// viewer's viewpoint, ambiance and post effects, the render layers, when the renderer stops
// refining, stereo views and the output naming.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"

class VELViewpoint;
class VELVisPostEffects;
class VELVisAmbiance;

namespace lre {

struct VELRDG_API VELRdgBatchOverload {
  // A render layer and the name its image is saved under (empty: none given).
  using Layer = std::pair<std::string, VELUnicodeString>;

  // Every field at its default, then, when `repository` is not null and the settings
  // repository of that name opens, the fields read from it:
  //   size     "ProductionWidth", "ProductionHeight" in "Units" ("pixels", or "mm", "cm" and
  //            "in" converted at "DPI"; any other unit text means pixels);
  //   layers   "RenderPassCount" names of "CanvasArray" ("result" is the layer "beauty" saved
  //            as "result"); a count of 0 or less keeps the default layer;
  //   limits   "SaveLimit" 0 to 6 selects frame ("SaveFrameLimit"), time ("SaveTimeLimit" in
  //            "SaveTimeUnit" 0 seconds, 1 minutes, 2 hours) and quality
  //            ("SaveErrorThreshold" 0 to 1) limits; any other value means no limit;
  //   output   "SaveType", "Denoiser", "Distortion" ("spherical"), and the name pattern
  //            "$job\$layer";
  //   stereo   read only when "StereoMode" is not 0: "StereoViewNumber" (2, 5, 8 or 60, any
  //            other value means no stereo), "StereoInterocularDist" (cm),
  //            "StereoDist" and "StereoScreenViewHeight" (m), "StereoDepthScaleFactor".
  // Settings outside these ranges are not rejected and nothing is logged.
  VELRdgBatchOverload(const char* repository = "RenderingBatchSettings");
  VELRdgBatchOverload(const VELRdgBatchOverload& other);
  VELRdgBatchOverload& operator=(const VELRdgBatchOverload& other);
  virtual ~VELRdgBatchOverload();

  uint32_t width = 0;   // pixels; 0: the viewer's current width
  uint32_t height = 0;  // pixels; 0: the viewer's current height
  // Borrowed: the overload neither owns nor counts references on these; whoever sets them
  // keeps the objects alive until the capture returns. Null: the viewer's own.
  VELViewpoint* viewpoint = nullptr;
  VELVisPostEffects* postEffects = nullptr;
  VELVisAmbiance* ambiance = nullptr;
  std::vector<Layer> layers{Layer("beauty", "result")};
  uint32_t iterations = 100;  // frame limit; 0: none
  uint32_t time = 0;          // time limit in seconds; 0: none
  float quality = 0.0f;       // quality target in percent; 0: none
  bool denoiser = false;
  bool spherical = false;     // a spherical camera, and no stereo views
  int32_t stereoViews = 0;    // 0 (no stereo), 2, 5, 8 or 60
  float interocularDistance = 65.0f;  // mm between neighbouring stereo views
  float stereoDistance = 2800.0f;     // mm
  float depthScaleFactor = 1.0f;      // carried, not read by the capture
  float screenViewHeight = 0.0f;      // mm
  int32_t format = 11;                // output image format code, passed on unchanged
  // Output file name pattern; "$job" and "$layer" are filled in by the render queue.
  VELUnicodeString name = "$job\\$layer.png";
  VELUnicodeString profile;           // output profile name, passed on unchanged
};

}  // namespace lre
