// Objects behind the SDK's handles. Not installed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lmnx/Bindings.h"
#include "lmnx/Buffers.h"
#include "lmnx/Camera.h"
#include "lmnx/Flags.h"
#include "lmnx/RenderConfig.h"
#include "lmnx/RenderGraph.h"
#include "lmnx/Scene.h"
#include "TestHooks.h"

namespace lmnx {
namespace detail {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  std::atomic<int> refs{1};
};

struct CameraObject : Object {
  CameraType type = CameraType::Invalid;
  std::array<uint8_t, 64> params{};
  size_t paramSize = 0;
  Matrix transformation;
};

struct BakeTaskObject : Object {
  PhotonSettings photonMap{100000, 8, 0.01f};
  PhotonSettings causticPhotons{100000, 8, 0.005f};
};

struct ImageTaskObject : Object {
  Flags<RenderOption> flags;
  Clamping clamping{10.0f, ClampingMethod::Luminance};
  Reconstruction reconstruction{1.5f, 2.0f};
  RayTermination rayTermination{3, 16};
  float glossyThreshold = 0.05f;
  LightSampling lightSampling{true, 0.5f};
  float brightness = 1.0f;
  Camera camera;
  BakeTask bake;  // the task made with this one
  std::weak_ptr<SceneData> scene;
};

CameraObject* cameraObject(const Camera& camera) noexcept;
ImageTaskObject* imageObject(const ImageTask& task) noexcept;
BakeTaskObject* bakeObject(const BakeTask& task) noexcept;

// A new scene revision, distinct from every other in the process.
uint64_t nextRevision() noexcept;

struct SceneData {
  uint64_t id = 0;
  uint64_t revision = 0;
  std::vector<std::shared_ptr<const SceneObject>> objects;
  size_t triangleCount = 0;
  Environment environment;
  std::vector<Camera> cameras;
  std::vector<RenderConfigInterface> configs;
};

struct SceneAccess {
  static const std::shared_ptr<SceneData>& data(const Scene& scene) { return scene.data_; }
  static Scene make(std::shared_ptr<SceneData> data) { return Scene(std::move(data)); }
};

struct StepNode {
  StepType type = StepType::Null;
  BufferType output = BufferType::Dynamic;
  std::vector<int32_t> inputs;
  nlohmann::json params = nlohmann::json::object();
  bool accumulation = false;
};

struct GraphData {
  UniqueId id;
  std::vector<StepNode> steps;
};

struct BufferData {
  int32_t device = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  BufferFormat format = BufferFormat::UInt8;
  bool deviceLocal = false;
  bool valid = false;
  std::vector<uint8_t> bytes;
};

// A float for a batch file line: a number, or "inf", "-inf", "nan".
nlohmann::json jsonFloat(float value);
nlohmann::json jsonMatrix(const Matrix& matrix);
// Appends the standard base64 text (with padding) of `size` bytes to `out`.
void appendBase64(std::string& out, const void* data, size_t size);

// The scene header's null-scene check, in a member function of Scene.
#define LMNX_CHECK_SCENE() \
  LMNX_CHECK_IN(!isNull(), ::lmnx::checks::kSceneHeader, ::lmnx::checks::kSceneHandleLine, "")

}  // namespace detail
}  // namespace lmnx
