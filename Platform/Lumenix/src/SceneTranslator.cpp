#include "lmnx/SceneTranslator.h"

#include <Visualization/VEL3DRep.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisMath.h>

#include <unordered_map>

#include "Internal.h"

namespace lmnx {

namespace {

constexpr float kMetresPerMillimetre = 0.001f;

// Host transforms are stored row by row with the translation in elements 3, 7 and 11; the
// renderer's are stored column by column with the translation in elements 12, 13 and 14.
Matrix toRendererTransform(const VEL3DTransform& t) {
  Matrix m;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) m.m[column * 4 + row] = t[row * 4 + column];
  }
  m.m[12] *= kMetresPerMillimetre;
  m.m[13] *= kMetresPerMillimetre;
  m.m[14] *= kMetresPerMillimetre;
  return m;
}

std::shared_ptr<const Mesh> translateMesh(const VEL3DMesh& source) {
  auto mesh = std::make_shared<Mesh>();
  mesh->positions.resize(source.positions.size());
  const float* in = source.positions.data();
  float* out = mesh->positions.data();
  for (size_t i = 0, n = source.positions.size(); i < n; ++i) out[i] = in[i] * kMetresPerMillimetre;
  mesh->normals = source.normals;
  mesh->indices = source.indices;
  return mesh;
}

Environment translateEnvironment(const VELVisAmbiance* ambiance) {
  Environment env;
  if (!ambiance) return env;
  VELVisAmbiance::EnvironmentLight light;
  ambiance->GetEnvironmentLight(light);
  env.kind = light.kind;
  env.name = light.name.str();
  env.color = SRGB(light.color[0], light.color[1], light.color[2]);
  env.intensity = light.intensity;
  env.rotation = static_cast<float>(light.rotation * VELDegreeToRadian);
  const VELVisAmbiance::SunLight& sun = ambiance->GetSunLight();
  env.sun.enabled = sun.enabled;
  for (int i = 0; i < 3; ++i) env.sun.direction[i] = sun.direction[i];
  env.sun.color = SRGB(sun.color[0], sun.color[1], sun.color[2]);
  env.sun.intensity = sun.intensity;
  const auto& background = ambiance->GetBackgroundColor();
  env.background = SRGB(background[0], background[1], background[2]);
  env.ambientIntensity = ambiance->GetAmbientIntensity();
  return env;
}

}  // namespace

struct SceneTranslator::State {
  struct Entry {
    uint64_t revision = 0;
    std::shared_ptr<const VEL3DMesh> hostMesh;  // keeps the host mesh, and so its address, alive
    std::shared_ptr<const SceneObject> object;
  };

  VEL3DRep* representation = nullptr;  // one reference held
  VELVisAmbiance* ambiance = nullptr;  // one reference held
  Scene scene;
  std::unordered_map<uint64_t, Entry> entries;  // by host object id
  uint64_t changeCount = 0;
  Statistics statistics;

  ~State() {
    if (ambiance) ambiance->Release();
    if (representation) representation->Release();
  }

  void translate(bool first) {
    detail::SceneData& data = *detail::SceneAccess::data(scene);
    Environment environment = translateEnvironment(ambiance);
    const bool environmentChanged = environment != data.environment;
    statistics = Statistics();
    if (!first && !environmentChanged && representation->GetChangeCount() == changeCount) {
      statistics.objects = data.objects.size();
      statistics.reusedObjects = data.objects.size();
      return;
    }

    const std::vector<VEL3DRepObject>& hostObjects = representation->GetObjects();
    std::unordered_map<uint64_t, Entry> next;
    next.reserve(hostObjects.size());
    // Translated meshes of this pass and of the last one, by host mesh, so that objects sharing
    // a host mesh share the translation.
    std::unordered_map<const VEL3DMesh*, std::shared_ptr<const Mesh>> meshes;
    for (const auto& item : entries) meshes.emplace(item.second.hostMesh.get(), item.second.object->mesh);

    std::vector<std::shared_ptr<const SceneObject>> objects;
    objects.reserve(hostObjects.size());
    size_t triangles = 0;
    bool changed = environmentChanged || first;
    for (const VEL3DRepObject& host : hostObjects) {
      auto old = entries.find(host.id);
      Entry entry;
      if (old != entries.end() && old->second.revision == host.revision) {
        entry = old->second;
        ++statistics.reusedObjects;
      } else {
        changed = true;
        std::shared_ptr<const Mesh> mesh;
        auto known = meshes.find(host.mesh.get());
        if (known != meshes.end()) {
          mesh = known->second;
          ++statistics.retransformedObjects;
        } else {
          mesh = translateMesh(*host.mesh);
          meshes.emplace(host.mesh.get(), mesh);
          ++statistics.translatedMeshes;
        }
        auto object = std::make_shared<SceneObject>();
        object->sourceId = host.id;
        object->name = host.name;
        object->transformation = toRendererTransform(host.transform);
        object->color = SRGB(host.color.r, host.color.g, host.color.b);
        object->mesh = std::move(mesh);
        entry.revision = host.revision;
        entry.hostMesh = host.mesh;
        entry.object = std::move(object);
      }
      triangles += entry.object->mesh->triangleCount();
      objects.push_back(entry.object);
      next.emplace(host.id, std::move(entry));
    }
    for (const auto& item : entries) {
      if (next.find(item.first) == next.end()) ++statistics.removedObjects;
    }
    if (statistics.removedObjects) changed = true;

    entries = std::move(next);
    changeCount = representation->GetChangeCount();
    statistics.objects = objects.size();
    if (changed) {
      data.objects = std::move(objects);
      data.triangleCount = triangles;
      data.environment = std::move(environment);
      data.revision = detail::nextRevision();
    }
  }
};

SceneTranslator::SceneTranslator() noexcept = default;

SceneTranslator::SceneTranslator(VEL3DRep* representation, VELVisAmbiance* ambiance, const MaterialApplication*) {
  if (!representation) return;
  auto state = std::make_unique<State>();
  representation->AddRef();
  state->representation = representation;
  if (ambiance) {
    ambiance->AddRef();
    state->ambiance = ambiance;
  }
  state->scene = Scene::create();
  state->translate(true);
  state_ = std::move(state);
}

SceneTranslator::SceneTranslator(SceneTranslator&&) noexcept = default;
SceneTranslator& SceneTranslator::operator=(SceneTranslator&&) noexcept = default;
SceneTranslator::~SceneTranslator() = default;

SceneTranslator::operator bool() const noexcept { return state_ != nullptr; }

void SceneTranslator::update() {
  if (state_) state_->translate(false);
}

const Scene& SceneTranslator::scene() const noexcept {
  static const Scene kNone;
  return state_ ? state_->scene : kNone;
}

const SceneTranslator::Statistics& SceneTranslator::lastStatistics() const noexcept {
  static const Statistics kNone;
  return state_ ? state_->statistics : kNone;
}

}  // namespace lmnx
