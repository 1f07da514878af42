// The parameters of one capture, with their defaults and their reading from settings.
#include "VELRdgBatchOverload.h"

#include <initializer_list>

#include "VELRdgBatchImageSize.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {

using utilities::client::SettingsReader;

// More layers than any render graph has kinds of; a larger "RenderPassCount" is a broken
// setting, and honouring it would allocate that many texts before reading a single one.
constexpr int kMaxLayerCount = 1024;

// A size of 0 is kept: the capture then takes the support's current size.
void ReadSize(const SettingsReader& settings, VELRdgBatchOverload& overload) {
  const utilities::client::PixelSize size = utilities::client::ReadProductionSize(settings, 0.0f, 0.0f);
  overload.width = size.width;
  overload.height = size.height;
}

void ReadLayers(const SettingsReader& settings, VELRdgBatchOverload& overload) {
  int count = 1;
  settings.Read("RenderPassCount", count);
  if (count <= 0) return;
  if (count > kMaxLayerCount) count = kMaxLayerCount;
  overload.layers.clear();
  std::vector<VELUnicodeString> names(static_cast<size_t>(count));
  const int read = settings.ReadArray("CanvasArray", names.data(), count);
  if (read <= 0) return;
  // Only the texts the array held: a count beyond its end names no layer.
  names.resize(static_cast<size_t>(read < count ? read : count));
  for (const VELUnicodeString& name : names) {
    if (name == "result") {
      overload.layers.emplace_back("beauty", "result");
    } else {
      overload.layers.emplace_back(name.str(), VELUnicodeString());
    }
  }
}

bool IsOneOf(int value, std::initializer_list<int> values) {
  for (const int v : values) {
    if (value == v) return true;
  }
  return false;
}

void ReadLimits(const SettingsReader& settings, VELRdgBatchOverload& overload) {
  int limit = 0;
  settings.Read("SaveLimit", limit);

  overload.iterations = 0;
  if (IsOneOf(limit, {0, 3, 4, 6})) {
    int frames = 100;
    settings.Read("SaveFrameLimit", frames);
    overload.iterations = static_cast<uint32_t>(frames);
  }

  overload.time = 0;
  if (IsOneOf(limit, {1, 3, 5, 6})) {
    int timeLimit = 60;
    int unit = 0;
    settings.Read("SaveTimeLimit", timeLimit);
    settings.Read("SaveTimeUnit", unit);
    const uint32_t seconds = unit == 1 ? 60u : unit == 2 ? 3600u : 1u;
    // Unsigned, so that a limit beyond the field wraps instead of overflowing.
    overload.time = static_cast<uint32_t>(timeLimit) * seconds;
  }

  overload.quality = 0.0f;
  if (IsOneOf(limit, {2, 4, 5, 6})) {
    float threshold = 0.5f;
    settings.Read("SaveErrorThreshold", threshold);
    overload.quality = (1.0f - threshold) * 100.0f;
  }
}

void ReadOutput(const SettingsReader& settings, VELRdgBatchOverload& overload) {
  int type = 11;
  int denoiser = 0;
  VELString distortion;
  settings.Read("SaveType", type);
  overload.format = type;
  overload.name = "$job\\$layer";
  settings.Read("Denoiser", denoiser);
  overload.denoiser = denoiser != 0;
  settings.Read("Distortion", distortion);
  overload.spherical = distortion == "spherical";
}

void ReadStereo(const SettingsReader& settings, VELRdgBatchOverload& overload) {
  int mode = 0;
  settings.Read("StereoMode", mode);
  if (mode == 0) return;
  int views = 2;
  float interocular = 6.5f;
  float distance = 2.8f;
  float depthScale = 1.0f;
  float screenHeight = 0.0f;
  settings.Read("StereoViewNumber", views);
  settings.Read("StereoInterocularDist", interocular);
  settings.Read("StereoDist", distance);
  settings.Read("StereoDepthScaleFactor", depthScale);
  settings.Read("StereoScreenViewHeight", screenHeight);
  overload.stereoViews = IsOneOf(views, {2, 5, 8, 60}) ? views : 0;
  overload.interocularDistance = interocular * 10.0f;  // cm to mm
  overload.stereoDistance = distance * 1000.0f;        // m to mm
  overload.depthScaleFactor = depthScale;
  overload.screenViewHeight = screenHeight * 1000.0f;  // m to mm
}

}  // namespace

VELRdgBatchOverload::VELRdgBatchOverload(const char* repository) {
  const SettingsReader settings(repository);
  if (!settings.IsOpen()) return;
  ReadSize(settings, *this);
  ReadLayers(settings, *this);
  ReadLimits(settings, *this);
  ReadOutput(settings, *this);
  ReadStereo(settings, *this);
}

VELRdgBatchOverload::VELRdgBatchOverload(const VELRdgBatchOverload& other) = default;

// Assigning an overload to itself leaves every field as it is.
VELRdgBatchOverload& VELRdgBatchOverload::operator=(const VELRdgBatchOverload& other) = default;

VELRdgBatchOverload::~VELRdgBatchOverload() = default;

}  // namespace lre
