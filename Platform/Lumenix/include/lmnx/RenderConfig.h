// Render configuration: the render options and sampling values of a render step.
//
// A scene makes a render configuration for one of its cameras (lmnx::Scene::createRenderConfig).
// It is a pair of task handles: the image task (options, clamping, reconstruction, ray
// termination, glossy threshold, light sampling, brightness) and the bake task (the photon map
// and the caustic photons). Every setter and getter below takes both handles first. Each handle
// holds one reference on its task.
//
// The setters check their values inline; a value outside the range fails the check named in
// lmnx/Checks.h (file "lmnx/RenderConfig.h", empty message) and nothing is written.
#pragma once

#include <cstdint>
#include <utility>

#include "lmnx/Api.h"
#include "lmnx/Assertion.h"
#include "lmnx/Camera.h"
#include "lmnx/Checks.h"
#include "lmnx/Flags.h"

namespace lmnx {

// Render option bits. The value of each is fixed.
enum class RenderOption : uint32_t {
  Progressive = 0x1,
  AdaptiveSampling = 0x2,
  Caustics = 0x4,
  Volumetrics = 0x8,
  PhotonMap = 0x10,
  Subsurface = 0x20,
  Dispersion = 0x40,
  VisualizePhotonMap = 0x80,
  CausticPhotonMap = 0x100,
  LightTracing = 0x200,
  VisualizeCausticMap = 0x800,
  MotionBlur = 0x1000,
  FireflyFilter = 0x2000,
  NoAccumulation = 0x80000,
  ReconstructionFilter = 0x200000,
  InteractivePreview = 0x400000,
};
LMNX_DECLARE_FLAGS(RenderOption)

// The options a new render configuration starts with (unless lmnx::testing changes them).
constexpr uint32_t kDefaultRenderOptions = 0x1 | 0x2 | 0x4 | 0x400000;

enum class ClampingMethod : int32_t {
  Luminance = 0,
  PerChannel = 1,
};

namespace detail {
// Shared handle logic of the two task kinds.
class TaskHandle {
 public:
  TaskHandle() noexcept = default;
  TaskHandle(const TaskHandle& other) noexcept : handle_(other.handle_) { acquireRef(handle_); }
  TaskHandle(TaskHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  TaskHandle& operator=(const TaskHandle& other) noexcept {
    acquireRef(other.handle_);
    releaseRef(std::exchange(handle_, other.handle_));
    return *this;
  }
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) releaseRef(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
    return *this;
  }
  ~TaskHandle() { releaseRef(handle_); }

  Object* handle() const noexcept { return handle_; }
  bool isNull() const noexcept { return handle_ == nullptr; }

 protected:
  Object* handle_ = nullptr;
};
}  // namespace detail

class ImageTask : public detail::TaskHandle {
 public:
  // A handle that takes over one reference the caller holds.
  static ImageTask adopt(detail::Object* handle) noexcept {
    ImageTask task;
    task.handle_ = handle;
    return task;
  }
};

class BakeTask : public detail::TaskHandle {
 public:
  static BakeTask adopt(detail::Object* handle) noexcept {
    BakeTask task;
    task.handle_ = handle;
    return task;
  }
};

struct RenderConfigInterface {
  ImageTask image;
  BakeTask bake;
  bool isNull() const noexcept { return image.isNull() || bake.isNull(); }
};

struct Clamping {
  float value;
  ClampingMethod method;
};
struct Reconstruction {
  float radius;
  float alpha;
};
struct RayTermination {
  int32_t startDepth;
  int32_t maxBounces;
};
struct PhotonSettings {
  int32_t photonPaths;
  int32_t maxBounces;
  float radius;  // metres
};
struct LightSampling {
  bool enabled;
  float meshlightRatio;
};

namespace detail {

inline void checkTasks(const ImageTask& image, const BakeTask& bake) {
  LMNX_CHECK_IN(!image.isNull() && !bake.isNull(), checks::kRenderConfigHeader, checks::kRenderConfigHandleLine,
                "");
}

LMNX_API Flags<RenderOption> loadFlags(const ImageTask& image, const BakeTask& bake);
LMNX_API void storeFlags(const ImageTask& image, const BakeTask& bake, Flags<RenderOption> flags);
LMNX_API void storeClamping(const ImageTask& image, const BakeTask& bake, const Clamping& clamping);
LMNX_API void storeReconstruction(const ImageTask& image, const BakeTask& bake, const Reconstruction& value);
LMNX_API void storeRayTermination(const ImageTask& image, const BakeTask& bake, const RayTermination& value);
LMNX_API void storeGlossyThreshold(const ImageTask& image, const BakeTask& bake, float threshold);
LMNX_API void storePhotons(const ImageTask& image, const BakeTask& bake, bool caustic, const PhotonSettings& value);
LMNX_API void storeLightSampling(const ImageTask& image, const BakeTask& bake, const LightSampling& value);
LMNX_API void storeBrightness(const ImageTask& image, const BakeTask& bake, float value);

LMNX_API Clamping loadClamping(const ImageTask& image, const BakeTask& bake);
LMNX_API Reconstruction loadReconstruction(const ImageTask& image, const BakeTask& bake);
LMNX_API RayTermination loadRayTermination(const ImageTask& image, const BakeTask& bake);
LMNX_API float loadGlossyThreshold(const ImageTask& image, const BakeTask& bake);
LMNX_API PhotonSettings loadPhotons(const ImageTask& image, const BakeTask& bake, bool caustic);
LMNX_API LightSampling loadLightSampling(const ImageTask& image, const BakeTask& bake);
LMNX_API float loadBrightness(const ImageTask& image, const BakeTask& bake);
LMNX_API Camera loadCamera(const ImageTask& image, const BakeTask& bake);

// The render options.
inline Flags<RenderOption> getFlags(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadFlags(image, bake);
}
// Replaces the render options. NoAccumulation and ReconstructionFilter must not be set
// together, nor VisualizePhotonMap and VisualizeCausticMap.
inline void setFlags(const ImageTask& image, const BakeTask& bake, Flags<RenderOption> flags) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(!flags.all(RenderOption::NoAccumulation | RenderOption::ReconstructionFilter),
                checks::kRenderConfigHeader, checks::kAccumulationFilterLine, "");
  LMNX_CHECK_IN(!flags.all(RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap),
                checks::kRenderConfigHeader, checks::kPhotonCausticMapLine, "");
  storeFlags(image, bake, flags);
}

// Sample values above `value` are clamped (+infinity: no clamping).
inline void setClamping(const ImageTask& image, const BakeTask& bake, float value, ClampingMethod method) {
  checkTasks(image, bake);
  storeClamping(image, bake, Clamping{value, method});
}

// Brightness factor of the image; must be greater than 0.
inline void setBrightness(const ImageTask& image, const BakeTask& bake, float value) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(value > 0, checks::kRenderConfigHeader, checks::kBrightnessLine, "");
  storeBrightness(image, bake, value);
}

// Paths start to be ended by chance after `startDepth` bounces and end at `maxBounces`.
inline void setRayTermination(const ImageTask& image, const BakeTask& bake, int32_t startDepth, int32_t maxBounces) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(startDepth >= 0 && maxBounces > 0, checks::kRenderConfigHeader, checks::kRayTerminationLine, "");
  storeRayTermination(image, bake, RayTermination{startDepth, maxBounces});
}

// Roughness below which glossy reflections are treated as specular, 0 to 1.
inline void setGlossyThreshold(const ImageTask& image, const BakeTask& bake, float threshold) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(threshold >= 0 && threshold <= 1, checks::kRenderConfigHeader, checks::kGlossyThresholdLine, "");
  storeGlossyThreshold(image, bake, threshold);
}

// Reconstruction filter radius (pixels, above 0.5 up to 3) and its falloff alpha (above 0.1 up
// to 3). The radius is checked first.
inline void setReconstruction(const ImageTask& image, const BakeTask& bake, float radius, float alpha) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(radius > 0.5f && radius <= 3.0f, checks::kRenderConfigHeader, checks::kReconstructionRadiusLine,
                "");
  LMNX_CHECK_IN(alpha > 0.1f && alpha <= 3.0f, checks::kRenderConfigHeader, checks::kReconstructionAlphaLine, "");
  storeReconstruction(image, bake, Reconstruction{radius, alpha});
}

// The photon map (caustic false) or the caustic photons (caustic true): number of paths,
// maximum bounces and gathering radius in metres, each greater than 0.
inline void setPhotons(const ImageTask& image, const BakeTask& bake, bool caustic, int32_t photonPaths,
                       int32_t maxBounces, float radius) {
  checkTasks(image, bake);
  if (!caustic) {
    LMNX_CHECK_IN(photonPaths > 0 && maxBounces > 0 && radius > 0, checks::kRenderConfigHeader,
                  checks::kPhotonMapLine, "");
  } else {
    LMNX_CHECK_IN(photonPaths > 0 && maxBounces > 0 && radius > 0, checks::kRenderConfigHeader,
                  checks::kCausticPhotonsLine, "");
  }
  storePhotons(image, bake, caustic, PhotonSettings{photonPaths, maxBounces, radius});
}

// Light sampling on or off, and the share of samples spent on mesh lights (at least 0).
inline void setLightSampling(const ImageTask& image, const BakeTask& bake, bool enabled, float meshlightRatio) {
  checkTasks(image, bake);
  LMNX_CHECK_IN(meshlightRatio >= 0, checks::kRenderConfigHeader, checks::kLightSamplingLine, "");
  storeLightSampling(image, bake, LightSampling{enabled, meshlightRatio});
}

inline Clamping getClamping(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadClamping(image, bake);
}
inline Reconstruction getReconstruction(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadReconstruction(image, bake);
}
inline RayTermination getRayTermination(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadRayTermination(image, bake);
}
inline float getGlossyThreshold(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadGlossyThreshold(image, bake);
}
inline PhotonSettings getPhotons(const ImageTask& image, const BakeTask& bake, bool caustic) {
  checkTasks(image, bake);
  return loadPhotons(image, bake, caustic);
}
inline LightSampling getLightSampling(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadLightSampling(image, bake);
}
inline float getBrightness(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadBrightness(image, bake);
}
// The camera the configuration renders through.
inline Camera getCamera(const ImageTask& image, const BakeTask& bake) {
  checkTasks(image, bake);
  return loadCamera(image, bake);
}

}  // namespace detail
}  // namespace lmnx
