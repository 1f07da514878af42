// Renderer scenes.
//
// A scene holds translated objects (geometry with a transformation and a colour), the
// environment, and the cameras and render configurations made on it. Scene is a handle: copies
// share one scene. clone() makes an independent scene that shares the (immutable) geometry with
// the original and copies the cameras and configurations, so cloning costs one pointer per
// object and nothing per triangle.
//
// Scenes are filled by lmnx::SceneTranslator. Every change of the objects or the environment
// gives the scene a new revision; a clone keeps the revision of its original, so equal
// revisions mean equal content (the batch recorder writes a scene's content once per revision).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmnx/Api.h"
#include "lmnx/Assertion.h"
#include "lmnx/Camera.h"
#include "lmnx/Checks.h"
#include "lmnx/Math.h"
#include "lmnx/RenderConfig.h"

namespace lmnx {

namespace detail {
struct SceneData;
struct SceneAccess;
}  // namespace detail

// Translated geometry: an indexed triangle mesh in the object's own space. Never changed once
// made; scenes share it.
struct Mesh {
  std::vector<float> positions;   // x, y, z per vertex, metres
  std::vector<float> normals;     // empty, or x, y, z per vertex (unit length)
  std::vector<uint32_t> indices;  // three vertex indices per triangle, each below the vertex count
  size_t vertexCount() const noexcept { return positions.size() / 3; }
  size_t triangleCount() const noexcept { return indices.size() / 3; }
};

struct SceneObject {
  uint64_t sourceId = 0;   // identifies the host object it was translated from
  std::string name;
  Matrix transformation;   // object to world, column by column, translation in metres
  SRGB color;              // base colour, linear 0..1
  std::shared_ptr<const Mesh> mesh;
};

struct Sun {
  bool enabled = false;
  float direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun
  SRGB color{1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  bool operator==(const Sun& o) const {
    return enabled == o.enabled && direction[0] == o.direction[0] && direction[1] == o.direction[1] &&
           direction[2] == o.direction[2] && color == o.color && intensity == o.intensity;
  }
  bool operator!=(const Sun& o) const { return !(*this == o); }
};

// Light from the surroundings.
struct Environment {
  int32_t kind = 0;        // 0: none, 1: uniform light of `color`, 2: image (name is its path)
  std::string name;
  SRGB color{1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  float rotation = 0.0f;   // radians about the vertical axis
  Sun sun;
  SRGB background{0.0f, 0.0f, 0.0f};  // seen where no object is
  float ambientIntensity = 0.0f;
  bool operator==(const Environment& o) const {
    return kind == o.kind && name == o.name && color == o.color && intensity == o.intensity &&
           rotation == o.rotation && sun == o.sun && background == o.background &&
           ambientIntensity == o.ambientIntensity;
  }
  bool operator!=(const Environment& o) const { return !(*this == o); }
};

class LMNX_API Scene {
 public:
  Scene() noexcept;  // a null scene
  static Scene create();  // a new empty scene
  Scene(const Scene&) noexcept;
  Scene& operator=(const Scene&) noexcept;
  Scene(Scene&&) noexcept;
  Scene& operator=(Scene&&) noexcept;
  ~Scene();

  bool isNull() const noexcept { return !data_; }
  explicit operator bool() const noexcept { return !isNull(); }

  // Every operation below needs a scene that is not null (check "!isNull()", lmnx/Scene.h).

  // An independent scene with the same objects (geometry shared), environment and revision,
  // and copies of the cameras and render configurations.
  Scene clone() const;

  // A new camera of the scene with default parameters and an identity transformation.
  ThinLensCamera createThinLensCamera();
  TelecentricCamera createTelecentricCamera();
  LatlongCamera createLatlongCamera();
  // True when the camera was made by this scene (or copied into it by clone()).
  bool owns(const Camera& camera) const noexcept;

  // A new render configuration for one of the scene's cameras, with the default options.
  RenderConfigInterface createRenderConfig(const Camera& camera) {
    LMNX_CHECK_IN(owns(camera), checks::kSceneHeader, checks::kRenderConfigCameraLine, "");
    return makeRenderConfig(camera);
  }

  uint64_t id() const;        // distinct for every scene made or cloned
  uint64_t revision() const;  // see above
  const std::vector<std::shared_ptr<const SceneObject>>& objects() const;
  size_t triangleCount() const;
  const Environment& environment() const;
  size_t cameraCount() const;
  size_t renderConfigCount() const;
  // The cameras and configurations made on the scene, in the order they were made.
  const std::vector<Camera>& cameras() const;
  const std::vector<RenderConfigInterface>& renderConfigs() const;

 private:
  friend struct detail::SceneAccess;
  explicit Scene(std::shared_ptr<detail::SceneData> data) noexcept;
  RenderConfigInterface makeRenderConfig(const Camera& camera);
  std::shared_ptr<detail::SceneData> data_;
};

}  // namespace lmnx
