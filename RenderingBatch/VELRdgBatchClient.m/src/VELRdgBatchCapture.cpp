// The capture pipeline: a capture of the viewer becomes recorded render steps (render graph with
// one branch per layer and the post-effect chain, camera and stereo views, render configuration,
// image metadata), with the thumbnail and the frame entries of the overloads document.
#include "VELRdgBatchCapture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "VELRdgBatchImageSize.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRecordingImpl.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchWorkingFiles.h"
#include "Visualization/VEL3DRep.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELViewpoint.h"
#include "Visualization/VELVisAmbiance.h"
#include "Visualization/VELVisMath.h"
#include "Visualization/VELVisPostEffects.h"
#include "Visualization/VELVisRenderingQualityManager.h"
#include "Visualization/VisImageShooter.h"
#include "Visualization/VisQualityServices.h"
#include "lmnx/Buffers.h"

namespace lre {
namespace capture {

namespace {

using utilities::client::LogError;
using utilities::client::LogInfo;

// focal length = film height / (2 × tan(field angle)), in double precision, rounded to a float.
float FocalLength(double filmHeight, float fieldAngleDegrees) {
  return static_cast<float>(filmHeight / (2.0 * std::tan(fieldAngleDegrees * VELDegreeToRadian)));
}

// The channel count and renderer buffer format of the lookup-table buffer made for a texture
// pixel format; false for a format the table cannot be made from.
bool LutBufferLayout(int32_t textureFormat, int32_t& channels, lmnx::BufferFormat& format) {
  switch (textureFormat) {
    case 0: case 1: channels = 1; format = lmnx::BufferFormat::UInt8; return true;
    case 2: channels = 2; format = lmnx::BufferFormat::UInt8; return true;
    case 3: channels = 3; format = lmnx::BufferFormat::UInt8; return true;
    case 4: case 8: channels = 4; format = lmnx::BufferFormat::UInt8; return true;
    case 12: channels = 1; format = lmnx::BufferFormat::Float16; return true;
    case 13: channels = 4; format = lmnx::BufferFormat::Float16; return true;
    case 18: channels = 1; format = lmnx::BufferFormat::Float32; return true;
    case 19: channels = 3; format = lmnx::BufferFormat::Float32; return true;
    case 20: channels = 4; format = lmnx::BufferFormat::Float32; return true;
    default: return false;
  }
}

// Writes the record only when it differs from the camera's current one.
template <typename Record>
void SetParameterRecord(const lmnx::Camera& camera, const Record& record) {
  Record current;
  current.fromValue(lmnx::detail::getParam(camera));
  if (record != current) lmnx::detail::setParam(camera, record.toValue());
}

// The camera's transformation: the viewpoint's matrix with its position (elements 12 to 14)
// converted to metres.
void SetTransformation(const lmnx::Camera& camera, float matrix[16], const float position[3]) {
  for (int i = 0; i < 3; ++i) matrix[12 + i] = position[i] * 0.001f;
  lmnx::detail::modifyTransformation(camera) = lmnx::Matrix(static_cast<const float*>(matrix));
}

void SetPlacement(const lmnx::Camera& camera, const VELViewpoint& viewpoint) {
  float matrix[16];
  viewpoint.GetMatrix().GetMatrixInFloat(matrix);
  const float position[3] = {matrix[12], matrix[13], matrix[14]};
  SetTransformation(camera, matrix, position);
}

// position − extent × sight direction, per component in single precision.
void MoveBack(float position[3], const VELViewpoint& viewpoint, float sceneExtent) {
  const std::array<float, 3> sight = viewpoint.GetSightDirection();
  for (int i = 0; i < 3; ++i) position[i] = position[i] - sceneExtent * sight[i];
}

std::string FormatDescriptionValue(const char* key, float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return std::string(key) + text + " ";
}

}  // namespace

// ---- Render graph and layers ----

lmnx::LightPath LightPathForLayer(const std::string& layerName) {
  static const std::pair<const char*, lmnx::CommonLightPath> kPaths[] = {
      {"beauty", lmnx::CommonLightPath::All},          {"diffuse", lmnx::CommonLightPath::Diffuse},
      {"specular", lmnx::CommonLightPath::Specular},   {"glossy", lmnx::CommonLightPath::Glossy},
      {"emission", lmnx::CommonLightPath::Emission},   {"reflection", lmnx::CommonLightPath::Reflection},
      {"refraction", lmnx::CommonLightPath::Refraction}, {"indirect", lmnx::CommonLightPath::Indirect},
      {"direct", lmnx::CommonLightPath::Direct},       {"albedo", lmnx::CommonLightPath::Albedo},
  };
  for (const auto& entry : kPaths) {
    if (layerName == entry.first) return lmnx::LightPath(entry.second);
  }
  if (layerName == "lpexpr" && lmnx::LightPath::validate(layerName)) return lmnx::LightPath(layerName, true);
  return lmnx::LightPath(lmnx::CommonLightPath::All);
}

bool BindStepToFile(const lmnx::Step& step, lmnx::FileBindings& bindings, const std::string& fileName) {
  if (step.type() != lmnx::StepType::BufferSink) return false;
  const lmnx::BufferSink sink(step);
  if (sink.isAccumulationOutput()) return false;
  LogInfo("Binding step %d to %s", static_cast<int>(step.index()), fileName.c_str());
  const lmnx::BufferType output = step.outputType();
  bindings.output(sink, lmnx::FileDesc(fileName, lmnx::FileFormat::OpenExr, lmnx::bufferFormat(output),
                                       lmnx::channelCount(output)));
  return true;
}

lmnx::Step AddLayerSteps(lmnx::RenderGraph& graph, lmnx::FileBindings& bindings, const std::string& layerName,
                         bool denoise, bool& alphaPending, const VELVisPostEffects& postEffects,
                         const VELViewpoint& viewpoint) {
  using lmnx::CommonLightPath;
  using lmnx::LightPath;
  using lmnx::RenderTechnique;
  LogInfo("Creating render graph steps for layer %s", layerName.c_str());

  const bool beauty = layerName == "beauty";
  lmnx::Step step;
  if (beauty) {
    step = graph.render(RenderTechnique::PathTracing, LightPath(CommonLightPath::All));
    // The alpha output comes from the raw beauty render, before quality, denoiser and post chain.
    if (alphaPending) {
      const lmnx::Step alpha = graph.swizzle(step, lmnx::SwizzleMask("aaa0"));
      BindStepToFile(graph.bufferSink(alpha, lmnx::BandingReduction::None), bindings, "alpha");
      alphaPending = false;
    }
  } else if (layerName == "alpha") {
    if (!alphaPending) return lmnx::Step();  // bound already by the beauty layer
    step = graph.swizzle(graph.render(RenderTechnique::PathTracing, LightPath(CommonLightPath::All)),
                         lmnx::SwizzleMask("aaa0"));
    alphaPending = false;
  } else if (layerName == "depth") {
    step = graph.render(lmnx::DistanceMode::Depth, RenderTechnique::PathTracing, false);
  } else if (layerName == "distance") {
    step = graph.render(lmnx::DistanceMode::Distance, RenderTechnique::PathTracing, false);
  } else if (layerName == "normal") {
    step = graph.render(lmnx::FragmentProperty::Normal, RenderTechnique::PathTracing, 0);
  } else if (layerName == "material_id") {
    step = graph.render(lmnx::FragmentProperty::MaterialId, RenderTechnique::PathTracing, 0);
  } else if (layerName == "ambient_occlusion") {
    step = graph.render(RenderTechnique::AmbientOcclusion, LightPath(CommonLightPath::All));
  } else if (layerName == "irradiance") {
    step = graph.render(RenderTechnique::Irradiance, LightPath(CommonLightPath::All));
  } else if (!layerName.empty()) {
    step = graph.render(RenderTechnique::PathTracing, LightPathForLayer(layerName));
  }

  if (step.isNull()) {
    LogError("No render step was created for layer %s", layerName.c_str());
    return lmnx::Step();
  }

  if (beauty) {
    const lmnx::Step quality = graph.gammaCorrection(graph.simpleTonemapping(step), 2.2f);
    BindStepToFile(graph.bufferSink(quality, lmnx::BandingReduction::None), bindings, "quality");
    if (denoise) step = AddDenoiserSteps(graph, step);
    step = AddPostEffectSteps(graph, step, bindings, postEffects, viewpoint);
  }

  const lmnx::BufferSink sink = graph.bufferSink(step, lmnx::BandingReduction::None);
  BindStepToFile(sink, bindings, layerName);
  return sink;
}

// ---- Post-effect chain ----

lmnx::Step AddDenoiserSteps(lmnx::RenderGraph& graph, const lmnx::Step& beauty) {
  constexpr lmnx::DenoiserMode kMode = lmnx::DenoiserMode::Guided;
  if (!lmnx::RenderGraph::supportsDenoising(kMode)) {
    LogError("Denoising mode (%d) not supported by current system", static_cast<int>(kMode));
    return beauty;
  }
  LogInfo("Adding denoiser steps");
  const lmnx::Step albedo = graph.render(lmnx::RenderTechnique::PathTracing, LightPathForLayer("albedo"));
  const lmnx::Step normal = graph.render(lmnx::FragmentProperty::ShadingNormal, lmnx::RenderTechnique::PathTracing, 0);
  return graph.denoising(beauty, albedo, normal, kMode, {1, 1});
}

lmnx::Step AddPostEffectSteps(lmnx::RenderGraph& graph, const lmnx::Step& input, lmnx::FileBindings& bindings,
                              const VELVisPostEffects& postEffects, const VELViewpoint& viewpoint) {
  lmnx::Step step = input;

  VELVisPostEffects::Bloom::Basic bloom;
  if (postEffects.GetBloomType() == VELVisPostEffects::Bloom::kBasic && postEffects.GetBloom(bloom) >= 0) {
    LogInfo("Adding bloom steps");
    step = graph.bloom(step, bloom.amount);
  }

  // Vignetting, tone mapping, gamma and the lookup table belong to photographic tone mapping.
  if (postEffects.GetToneMappingType() != VELVisPostEffects::ToneMapping::kPhotographic) return step;
  LogInfo("Adding tone mapping steps");
  VELVisPostEffects::ToneMapping::Photographic toneMapping;
  postEffects.GetToneMapping(toneMapping);

  const float fieldAngle = viewpoint.GetFieldAngle();
  if (toneMapping.vignetting != 0.0f && fieldAngle != 0.0f) {
    double filmWidth = 0.0;
    double filmHeight = 0.0;
    viewpoint.GetFilmSize(1.0f, filmWidth, filmHeight);
    const float height = static_cast<float>(filmHeight * 0.001);
    const float focalLength = FocalLength(height, fieldAngle);
    step = graph.vignetting(step, toneMapping.vignetting, focalLength, height);
  }

  float white[3];
  for (int i = 0; i < 3; ++i) {
    const float component = toneMapping.whitePoint[static_cast<size_t>(i)];
    white[i] = component == 0.0f ? std::numeric_limits<float>::max() : 1.0f / component;
  }
  step = graph.photographicTonemapping(step, lmnx::SRGB(white[0], white[1], white[2]), toneMapping.saturation,
                                       toneMapping.burnHighlights, toneMapping.crushBlacks);
  step = graph.gammaCorrection(step, toneMapping.gamma);

  VELVisPostEffects::ColorGrading::LUT lut;
  if (postEffects.GetColorGradingType() == VELVisPostEffects::ColorGrading::kLUT && postEffects.GetColorGrading(lut) >= 0) {
    step = AddLutSteps(graph, step, bindings, lut.texture, lut.size);
  }
  return step;
}

lmnx::Step AddLutSteps(lmnx::RenderGraph& graph, const lmnx::Step& step, lmnx::FileBindings& bindings,
                       const IVisTexturePtr& texture, int32_t size) {
  if (!texture) return step;
  LogInfo("Adding LUT steps");

  int32_t width = 0;
  int32_t height = 0;
  texture->GetSize(width, height);
  int32_t channels = 0;
  lmnx::BufferFormat format = lmnx::BufferFormat::UInt8;
  // In 64 bits, so that a huge table size cannot wrap around to a texture's width.
  const int64_t expectedWidth = static_cast<int64_t>(size) * size;
  if (!LutBufferLayout(texture->GetFormat(), channels, format) || width != expectedWidth || height != size) {
    LogError("Bad texture size: %dx%d.", static_cast<int>(width), static_cast<int>(height));
    return step;
  }

  // An error is thrown as lmnx::Exception; a success without a buffer fails "hasValue()".
  lmnx::SharedBuffer buffer = lmnx::SharedBuffer::create(0, width, height, channels, format, false).value();
  if (!buffer.isValid()) {
    LogError("Could not create buffer for LUT texture");
    return step;
  }

  const lmnx::BufferSource source = graph.bufferSource(lmnx::BufferType::Dynamic);
  const lmnx::Step lookup = graph.colorLUT(step, source);
  bindings.input(source, buffer);

  {
    const lmnx::BufferWriteLock lock(buffer);
    void* pixels = texture->CopyData();
    if (pixels != nullptr && lock.memory() != nullptr) {
      // For every accepted format the texture holds exactly the buffer's bytes; the bound is a
      // guard against a texture that does not.
      const size_t bytes = std::min(texture->GetDataSize(), lock.size());
      std::memcpy(lock.memory(), pixels, bytes);
    }
    IVisTexture::FreeData(pixels);
  }
  return lookup;
}

// ---- Cameras and stereo views ----

void SetThinLensParameters(const lmnx::ThinLensCamera& camera, const VELViewpoint& viewpoint, float aspectRatio) {
  double filmWidth = 0.0;
  double filmHeight = 0.0;
  viewpoint.GetFilmSize(aspectRatio, filmWidth, filmHeight);
  lmnx::ThinLensCameraParam record;  // the anamorphic ratio keeps the renderer's default
  record.focalLength = FocalLength(filmHeight * 0.001, viewpoint.GetFieldAngle());
  record.focusDistance = viewpoint.GetSubjectDistance() * 0.001f;
  const float fNumber = viewpoint.GetFNumber();
  record.apertureRadius = fNumber > 0.0f ? record.focalLength * 0.5f / fNumber : 0.0f;
  record.apertureBlades = viewpoint.GetCameraIntegerValue();
  record.apertureRotation = static_cast<float>(viewpoint.GetCameraAngle() * VELDegreeToRadian);
  record.sensorWidth = static_cast<float>(filmWidth * 0.001);
  record.sensorHeight = static_cast<float>(filmHeight * 0.001);
  SetParameterRecord(camera, record);
  SetPlacement(camera, viewpoint);
}

void SetTelecentricParameters(const lmnx::TelecentricCamera& camera, const VELViewpoint& viewpoint,
                              float aspectRatio, float sceneExtent) {
  double filmWidth = 0.0;
  double filmHeight = 0.0;
  viewpoint.GetFilmSize(aspectRatio, filmWidth, filmHeight);
  lmnx::TelecentricCameraParam record;  // aperture radius and anamorphic ratio keep the defaults
  record.size = viewpoint.GetParallelScale() * (static_cast<float>(filmHeight) * 0.5f);
  record.focusDistance = viewpoint.GetSubjectDistance() * 0.001f;
  record.apertureBlades = viewpoint.GetCameraIntegerValue();
  record.apertureRotation = static_cast<float>(viewpoint.GetCameraAngle() * VELDegreeToRadian);
  record.sensorWidth = static_cast<float>(filmWidth * 0.001);
  record.sensorHeight = static_cast<float>(filmHeight * 0.001);
  SetParameterRecord(camera, record);

  float matrix[16];
  viewpoint.GetMatrix().GetMatrixInFloat(matrix);
  float position[3] = {matrix[12], matrix[13], matrix[14]};
  MoveBack(position, viewpoint, sceneExtent);
  SetTransformation(camera, matrix, position);
}

lmnx::Camera MakeCamera(lmnx::Scene& scene, const VELViewpoint& viewpoint, float aspectRatio, float sceneExtent,
                        bool spherical) {
  if (spherical) {
    lmnx::LatlongCamera camera = scene.createLatlongCamera();
    lmnx::LatlongCameraParam record;
    record.horizontalOffset = 0.0f;
    SetParameterRecord(camera, record);
    SetPlacement(camera, viewpoint);
    return camera;
  }
  if (viewpoint.perspective != 0) {
    lmnx::ThinLensCamera camera = scene.createThinLensCamera();
    SetThinLensParameters(camera, viewpoint, aspectRatio);
    return camera;
  }
  lmnx::TelecentricCamera camera = scene.createTelecentricCamera();
  SetTelecentricParameters(camera, viewpoint, aspectRatio, sceneExtent);
  return camera;
}

void PlaceView(const lmnx::Camera& camera, const VELViewpoint& viewpoint, uint32_t width, uint32_t height,
               float sceneExtent, const VELRdgBatchOverload& overload, int32_t view) {
  float matrix[16];
  viewpoint.GetMatrix().GetMatrixInFloat(matrix);
  float position[3] = {matrix[12], matrix[13], matrix[14]};  // millimetres until the end
  const int32_t n = overload.stereoViews;

  if (viewpoint.perspective == 0) {
    MoveBack(position, viewpoint, sceneExtent);
  } else if (n != 0 && !overload.spherical) {
    LogInfo("Adding %d stereo views", static_cast<int>(n));
    const float aspectRatio = static_cast<float>(width) / static_cast<float>(height);
    double filmWidth = 0.0;
    double filmHeight = 0.0;
    viewpoint.GetFilmSize(aspectRatio, filmWidth, filmHeight);
    const float focalLength = FocalLength(filmHeight, viewpoint.GetFieldAngle());  // millimetres
    const double subjectDistance = viewpoint.GetSubjectDistance();
    // Sixty views spread over 18 degrees seen from the subject, whatever the overload says.
    const double interocular = n == 60 ? std::tan(9 * VELDegreeToRadian) * 2 * subjectDistance / 60
                                       : static_cast<double>(overload.interocularDistance);
    const double half = interocular * 0.5;
    // h × (n − 1 − 2v): view 0 farthest against the horizontal axis, view n − 1 farthest along it.
    const double lateral = (2.0 * (n - view - 1)) * half + (1.0 - n) * half;
    const double scale = overload.stereoDistance / subjectDistance;
    const float offset = static_cast<float>(lateral / scale);
    const std::array<float, 3> axis = viewpoint.GetHorizontalAxis();
    for (int i = 0; i < 3; ++i) position[i] = position[i] - offset * axis[static_cast<size_t>(i)];

    const float shift = static_cast<float>(lateral * (focalLength / overload.stereoDistance)) * 0.001f;
    const float screenHeight = overload.screenViewHeight * 0.001f;
    const lmnx::ThinLensCamera thinLens(camera);
    lmnx::detail::writeParam(thinLens, 32, std::array<float, 2>{{shift, screenHeight}});
  }
  SetTransformation(camera, matrix, position);
}

// ---- Render configuration ----

void SetRenderOption(const lmnx::RenderConfigInterface& config, lmnx::Flags<lmnx::RenderOption> bits, bool on) {
  lmnx::Flags<lmnx::RenderOption> options = lmnx::detail::getFlags(config.image, config.bake);
  options.set(bits, on);
  // Refuses NoAccumulation with ReconstructionFilter, and the two map visualisations together.
  lmnx::detail::setFlags(config.image, config.bake, options);
}

void ConfigureRendering(const lmnx::RenderConfigInterface& config, const VisQualityRecord& q) {
  using lmnx::RenderOption;
  const lmnx::ImageTask& image = config.image;
  const lmnx::BakeTask& bake = config.bake;

  SetRenderOption(config, RenderOption::InteractivePreview, false);
  SetRenderOption(config, RenderOption::ReconstructionFilter, q.reconstructionFilter != 0);
  lmnx::detail::setClamping(image, bake, q.clampingValue, lmnx::ClampingMethod::Luminance);
  lmnx::detail::setReconstruction(image, bake, q.reconstructionRadius, q.reconstructionAlpha);
  lmnx::detail::setRayTermination(image, bake, q.startDepth, q.maxBounces);
  lmnx::detail::setGlossyThreshold(image, bake, q.glossyThreshold);
  SetRenderOption(config, RenderOption::AdaptiveSampling, q.flag0x2 == 0);
  SetRenderOption(config, RenderOption::PhotonMap, q.photonMap != 0);
  // The photon values are always checked and written, also with the photon map off.
  lmnx::detail::setPhotons(image, bake, false, q.photonPaths, q.photonBounces, q.photonRadius * 0.001f);
  SetRenderOption(config, RenderOption::Subsurface, q.flag0x20 != 0);
  SetRenderOption(config, RenderOption::Dispersion, q.flag0x40 != 0);
  if (q.causticMode == 2) {
    SetRenderOption(config, RenderOption::CausticPhotonMap, true);
    SetRenderOption(config, RenderOption::Caustics, true);
  } else if (q.causticMode == 1) {
    SetRenderOption(config, RenderOption::CausticPhotonMap, false);
    SetRenderOption(config, RenderOption::Caustics, false);
  } else {
    SetRenderOption(config, RenderOption::CausticPhotonMap, false);
    SetRenderOption(config, RenderOption::Caustics, true);
  }
  SetRenderOption(config, RenderOption::LightTracing, q.flag0x200 != 0);
  lmnx::detail::setPhotons(image, bake, true, q.causticPaths, q.causticBounces, q.causticRadius * 0.001f);
  SetRenderOption(config, RenderOption::Volumetrics, q.flag0x8 != 0);
  lmnx::detail::setLightSampling(image, bake, q.lightSampling != 0, q.meshLightRatio);
  SetRenderOption(config, RenderOption::MotionBlur, q.flag0x1000 != 0);
  SetRenderOption(config, RenderOption::FireflyFilter, q.flag0x2000 == 0);
  if (q.photonMap != 0 && q.mapVisualization == 1) {
    SetRenderOption(config, RenderOption::VisualizePhotonMap, true);
  } else if (q.causticMode == 2 && q.mapVisualization == 2) {
    SetRenderOption(config, RenderOption::VisualizeCausticMap, true);
  }
}

// ---- Image metadata ----

nlohmann::json MakeImageMetadata(const VELViewpoint& viewpoint, float aspectRatio, const VELVisAmbiance& ambiance,
                                 const VELVisPostEffects& postEffects) {
  const float fNumber = viewpoint.GetFNumber();
  double filmWidth = 0.0;
  double filmHeight = 0.0;
  viewpoint.GetFilmSize(aspectRatio, filmWidth, filmHeight);
  const float fieldAngle = viewpoint.GetFieldAngle();
  const float subjectDistance = viewpoint.GetSubjectDistance();

  nlohmann::json metadata;
  metadata["FNumber"] = static_cast<double>(fNumber);
  // A field angle of 0 gives an infinite focal length, which the JSON library writes as null.
  metadata["FocalLength"] = static_cast<double>(FocalLength(filmHeight * 0.001, fieldAngle));
  metadata["SubjectDistance"] = static_cast<double>(subjectDistance);

  if (postEffects.GetToneMappingType() == VELVisPostEffects::ToneMapping::kPhotographic) {
    VELVisPostEffects::ToneMapping::Photographic toneMapping;
    postEffects.GetToneMapping(toneMapping);
    const std::string description = FormatDescriptionValue("Vignetting=", toneMapping.vignetting) +
                                    FormatDescriptionValue("CrushBlacks=", toneMapping.crushBlacks) +
                                    FormatDescriptionValue("BurnHighlights=", toneMapping.burnHighlights) +
                                    FormatDescriptionValue("Saturation=", toneMapping.saturation);
    metadata["DeviceSettingDescription"] = description;
    metadata["Gamma"] = static_cast<double>(toneMapping.gamma);
    metadata["Exposure"] = static_cast<double>(toneMapping.exposure);
  }

  VELVisAmbiance::EnvironmentLight light;
  ambiance.GetEnvironmentLight(light);
  if (light.kind == VELVisAmbiance::kEnvironmentImage) {
    std::string name = light.name.CastToCharPtr();
    const size_t separator = name.find_last_of("/\\");
    if (separator != std::string::npos) name.erase(0, separator + 1);
    metadata["MakerNote"] = "Ambiance: " + name;
  }
  return metadata;
}

// ---- Thumbnail ----

VELUnicodeString MakeThumbnail(const VELSupport& support, const VELViewpoint& viewpoint,
                               const VELVisPostEffects* postEffects, const VELVisAmbiance* ambiance, uint32_t width,
                               uint32_t height, bool spherical) {
  if (width == 0 || height == 0) return VELUnicodeString();
  const VELRefPtr<VELSupport> copy = VELRefPtr<VELSupport>::Adopt(support.Clone());
  if (!copy) return VELUnicodeString();
  VELVisRenderingQualityManager::SetAmbiance(copy.get(), ambiance, postEffects);

  // The copy shows only the capture's view.
  const std::vector<VELViewpoint*> shown = copy->GetViewpoints();
  for (VELViewpoint* entry : shown) {
    if (entry == nullptr) break;
    copy->RemoveViewpoint(entry);
  }
  const VELRefPtr<VELViewpoint> view = VELRefPtr<VELViewpoint>::Adopt(viewpoint.CreateViewpointForSameView());
  if (!view) return VELUnicodeString();
  view->currentView = 1;
  copy->AddViewpoint(view.get(), 1);

  // The name is reserved by its empty file, which the shooter writes over.
  const VELUnicodeString path = utilities::client::MakeUniquePath("jpg");
  if (path.IsEmpty()) {
    copy->RemoveViewpoint(view.get());
    LogError("Failed to create thumbnail");
    return VELUnicodeString();
  }
  VisImageShooter::Parameters parameters;
  parameters.width = width;
  parameters.height = height;
  parameters.support = copy.get();
  parameters.fileName = path;
  parameters.spherical = spherical;
  VisImageShooter* shooter = new (std::nothrow) VisImageShooter(parameters);
  if (shooter != nullptr) {
    shooter->ShootImage();  // judged by the file it leaves
    delete shooter;
  }
  copy->RemoveViewpoint(view.get());

  // The new viewpoint and the copy are released on the way out. A shot that failed removed its
  // file, one never taken left it empty: either way the reserved name is given up.
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(path.str()), error);
  if (!error && size > 0) return path;
  utilities::os::RemoveFile(path.CastToCharPtr());
  LogError("Failed to create thumbnail");
  return VELUnicodeString();
}

}  // namespace capture

// ---- Capture ----

namespace {

using utilities::client::LogDebug;
using utilities::client::LogError;
using utilities::client::LogInfo;
using RecordingState = VELRdgBatchRecording::Impl;

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The viewer's current 3D viewpoint: the first listed one with the current-view flag set.
VELViewpoint* CurrentViewpoint(const VELSupport& support) {
  for (VELViewpoint* viewpoint : support.GetViewpoints()) {
    if (viewpoint != nullptr && viewpoint->Is3DViewpoint() && viewpoint->currentView != 0) return viewpoint;
  }
  return nullptr;
}

bool RequestsLayer(const VELRdgBatchOverload& overload, const char* name) {
  for (const VELRdgBatchOverload::Layer& layer : overload.layers) {
    if (layer.first == name) return true;
  }
  return false;
}

// What one capture shows, and its size.
struct CaptureView {
  VELViewpoint* current = nullptr;          // the viewer's current viewpoint
  VEL3DRep* representation = nullptr;       // the scene to translate, and its extent: the current viewpoint's
  const VELViewpoint* viewpoint = nullptr;  // the view rendered: the overload's, else the current one
  uint32_t width = 0;                       // pixels, neither of them 0
  uint32_t height = 0;

  float AspectRatio() const { return static_cast<float>(width) / static_cast<float>(height); }
};

// Fills `view` from the viewer and the overload (a size of 0 in the overload takes the
// support's current size); false, with an error logged, when the viewer has no current
// viewpoint, that viewpoint no scene, the size a side of 0 or the overload a negative stereo
// view count.
bool FindCaptureView(const VELSupport& support, const VELRdgBatchOverload& overload, CaptureView& view) {
  view.current = CurrentViewpoint(support);
  if (view.current == nullptr) {
    LogError("No current viewpoint");
    return false;
  }
  view.representation = view.current->GetSceneRepresentation();
  if (view.representation == nullptr) {
    LogError("No scene in the current viewpoint");
    return false;
  }
  view.viewpoint = overload.viewpoint != nullptr ? overload.viewpoint : view.current;

  using utilities::client::PixelCount;
  view.width = overload.width != 0 ? overload.width : PixelCount(support.GetCurrentWidth());
  view.height = overload.height != 0 ? overload.height : PixelCount(support.GetCurrentHeight());
  if (view.width == 0 || view.height == 0) {
    LogError("Invalid resolution (%dx%d)", static_cast<int>(view.width), static_cast<int>(view.height));
    return false;
  }
  // A negative count would record no view at all and still report success.
  if (overload.stereoViews < 0) {
    LogError("Invalid stereo view count (%d)", static_cast<int>(overload.stereoViews));
    return false;
  }
  return true;
}

// Makes the recording's own object when it has none yet (with `create`), then gives it the value
// of `chosen`, else of a fresh object that `readViewer` fills from the viewer. False, with
// "Failed to create <noun>" or "Failed to get <noun>" logged, when the own object cannot be made
// or the viewer's cannot be read (a negative result).
template <typename Object, typename Create, typename ReadViewer>
bool SettleViewerObject(VELRefPtr<Object>& settled, const Object* chosen, const char* noun, Create create,
                        ReadViewer readViewer) {
  if (!settled) settled = VELRefPtr<Object>::Adopt(create());
  if (!settled) {
    LogError("Failed to create %s", noun);
    return false;
  }
  if (chosen != nullptr) {
    *settled = *chosen;
    return true;
  }
  const VELRefPtr<Object> viewer = VELRefPtr<Object>::Adopt(create());
  if (readViewer(viewer.get()) < 0) {
    LogError("Failed to get %s", noun);
    return false;
  }
  *settled = *viewer;
  return true;
}

// Settles the recording's ambiance, then its post effects, for the whole capture: the overload's,
// else the viewer's (its ambiance with the fallback to the default one). False, with an error
// logged, at the first that cannot be made or read.
bool SettleViewerObjects(RecordingState& state, const VELRdgBatchOverload& overload) {
  const VELSupport* const support = state.support;
  return SettleViewerObject(
             state.ambiance, overload.ambiance, "ambiance", [] { return VELVisAmbiance::Create(nullptr); },
             [support](VELVisAmbiance* viewer) {
               return VELVisRenderingQualityManager::GetAmbiance(support, viewer,
                                                                 VELVisRenderingQualityManager::FallbackAmbiance);
             }) &&
         SettleViewerObject(
             state.postEffects, overload.postEffects, "effects", [] { return VELVisPostEffects::Create(); },
             [support](VELVisPostEffects* viewer) {
               return VELVisRenderingQualityManager::GetPostEffects(support, viewer);
             });
}

// Shoots the recording's thumbnail when it has none; a failed shot leaves the path empty, so
// the next capture tries again.
void ShootThumbnailOnce(RecordingState& state, const CaptureView& view, bool spherical) {
  if (!state.thumbnailFile.IsEmpty()) return;
  VELUnicodeString thumbnail = capture::MakeThumbnail(*state.support, *view.viewpoint, state.postEffects.get(),
                                                      state.ambiance.get(), view.width, view.height, spherical);
  std::swap(state.thumbnailFile, thumbnail);
}

// Translates the scene, with the settled ambiance, at the recording's first capture, and only
// brings the translation up to date at the later ones.
void TranslateScene(RecordingState& state, VEL3DRep& representation) {
  if (state.translator) {
    state.translator.update();
  } else {
    state.translator = lmnx::SceneTranslator(&representation, state.ambiance.get(), nullptr);
  }
}

// The renderer objects of one recorded render step. Declared so that they are released in the
// order camera, render configuration, scene, quality data, render graph, file bindings, on
// every path out.
struct RenderObjects {
  RenderObjects(uint32_t width, uint32_t height) : bindings(width, height), graph(lmnx::UniqueId::generate()) {}

  lmnx::FileBindings bindings;
  lmnx::RenderGraph graph;
  VisQualityData quality;
  lmnx::Scene scene;
  lmnx::RenderConfigInterface config;
  lmnx::Camera camera;
  float sceneExtent = 0.0f;  // millimetres
};

// Adds the branch of every requested layer to the graph, in the overload's order (the alpha
// output bound once, see capture::AddLayerSteps), then logs the graph's steps.
void BuildRenderGraph(RenderObjects& objects, const VELRdgBatchOverload& overload,
                      const VELVisPostEffects& postEffects, const VELViewpoint& viewpoint) {
  bool alphaPending = RequestsLayer(overload, "alpha");
  for (const VELRdgBatchOverload::Layer& layer : overload.layers) {
    capture::AddLayerSteps(objects.graph, objects.bindings, layer.first, overload.denoiser, alphaPending,
                           postEffects, viewpoint);
  }
  for (const lmnx::Step step : objects.graph.steps()) {
    LogDebug("step %d type=%s", static_cast<int>(step.index()), step.name());
  }
}

// Reads the scene's extent and clones the translator's scene (cameras and configurations never
// go into the translator's own), then makes on the clone the camera where the rendered view
// stands and the render configuration of that camera.
void MakeSceneAndCamera(RenderObjects& objects, const lmnx::SceneTranslator& translator, const CaptureView& view,
                        bool spherical) {
  objects.sceneExtent = view.representation->GetExtent();
  objects.scene = translator.scene().clone();
  objects.camera =
      capture::MakeCamera(objects.scene, *view.viewpoint, view.AspectRatio(), objects.sceneExtent, spherical);
  objects.config = objects.scene.createRenderConfig(objects.camera);
}

// Copies the viewer's path-traced quality into the configuration, then sets its brightness: 1,
// without clamping, when an irradiance layer is requested; else 2 to the power of the
// photographic exposure of the post effects, whatever their tone-mapping type.
void ConfigureRenderStep(RenderObjects& objects, const VELViewpoint& current, const VELRdgBatchOverload& overload,
                         const VELVisPostEffects& postEffects) {
  VisQualityServices::GetCurrentQuality(current.GetVizViewer(), VisQuality::PathTraced, objects.quality);
  const lmnx::RenderConfigInterface& config = objects.config;
  capture::ConfigureRendering(config, objects.quality.record);

  if (RequestsLayer(overload, "irradiance")) {
    lmnx::detail::setBrightness(config.image, config.bake, 1.0f);
    lmnx::detail::setClamping(config.image, config.bake, std::numeric_limits<float>::infinity(),
                              lmnx::ClampingMethod::Luminance);
  } else {
    VELVisPostEffects::ToneMapping::Photographic toneMapping;
    postEffects.GetToneMapping(toneMapping);
    // 2 to the power of the exposure, in single precision.
    lmnx::detail::setBrightness(config.image, config.bake, std::exp(std::log(2.0f) * toneMapping.exposure));
  }
}

// The capture's entry in the overloads document, without the "stereo" and "view" of each frame:
// resolution, termination, output (with the image metadata) and the output name of every layer.
nlohmann::json MakeFrameEntry(const VELRdgBatchOverload& overload, const CaptureView& view,
                              const VELVisAmbiance& ambiance, const VELVisPostEffects& postEffects) {
  nlohmann::json entry;
  entry["resolution"] = {view.width, view.height};
  entry["termination"]["iterations"] = overload.iterations;
  entry["termination"]["time"] = overload.time;
  entry["termination"]["quality"] = overload.quality;
  entry["output"]["format"] = overload.format;
  entry["output"]["name"] = utilities::client::CodeUnitArray(overload.name);
  entry["output"]["profile"] = utilities::client::CodeUnitArray(overload.profile);
  for (const VELRdgBatchOverload::Layer& layer : overload.layers) {
    entry["layers"][layer.first] = utilities::client::CodeUnitArray(layer.second);
  }
  entry["output"]["exif"] = capture::MakeImageMetadata(*view.viewpoint, view.AspectRatio(), ambiance, postEffects);
  return entry;
}

// Records the render step once per view (one for a spherical capture or one without stereo,
// else the overload's stereo view count), each followed by its frame in the overloads
// document. False, with an error logged, at the first view the recorder refuses; the views
// before it stay recorded.
bool RecordViews(RecordingState& state, const RenderObjects& objects, const CaptureView& view,
                 const VELRdgBatchOverload& overload, nlohmann::json entry) {
  const int32_t viewCount = overload.stereoViews == 0 || overload.spherical ? 1 : overload.stereoViews;
  for (int32_t index = 0; index < viewCount; ++index) {
    capture::PlaceView(objects.camera, *view.viewpoint, view.width, view.height, objects.sceneExtent, overload,
                       index);
    const lmnx::Result<void> recorded =
        state.recorder.record(objects.config, objects.graph, objects.bindings, lmnx::BufferSink(), 0.0f, 100);
    if (recorded.failed()) {
      LogError("Failed to record render step: %s", recorded.errorText().c_str());
      return false;
    }
    entry["stereo"] = overload.stereoViews;
    entry["view"] = index;
    if (state.overloads.is_null()) state.overloads["frames"] = nlohmann::json::array();
    state.overloads["frames"].push_back(entry);
  }
  return true;
}

}  // namespace

long VELRdgBatchRecording::Capture(const VELRdgBatchOverload& overload) const {
  RecordingState& state = *impl_;
  if (!state.recorder.valid()) {
    LogError("Recorder was not started");
    return E_FAIL;
  }
  const int64_t started = MonotonicNanoseconds();
  LogInfo("Recording render step...");

  CaptureView view;
  if (!FindCaptureView(*state.support, overload, view) || !SettleViewerObjects(state, overload)) return E_FAIL;
  ShootThumbnailOnce(state, view, overload.spherical);
  TranslateScene(state, *view.representation);

  RenderObjects objects(view.width, view.height);
  BuildRenderGraph(objects, overload, *state.postEffects, *view.viewpoint);
  MakeSceneAndCamera(objects, state.translator, view, overload.spherical);
  ConfigureRenderStep(objects, *view.current, overload, *state.postEffects);
  nlohmann::json entry = MakeFrameEntry(overload, view, *state.ambiance, *state.postEffects);
  if (!RecordViews(state, objects, view, overload, std::move(entry))) return E_FAIL;

  LogInfo("Render step recorded (elapsed: %.2fs)", static_cast<double>(MonotonicNanoseconds() - started) / 1e9);
  return S_OK;
}

long VELRdgBatchRecording::Capture(const char* repository) const {
  VELRdgBatchOverload overload(repository != nullptr ? repository : "RenderingBatchSettings");
  const utilities::client::SettingsReader settings(repository);
  if (repository != nullptr && settings.IsOpen()) {
    const VELSupport& support = *impl_->support;
    const utilities::client::PixelSize size =
        utilities::client::ReadProductionSize(settings, support.GetCurrentWidth(), support.GetCurrentHeight());
    overload.width = size.width;
    overload.height = size.height;
  }
  return Capture(overload);
}

}  // namespace lre
