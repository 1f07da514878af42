/*
 * Turns a host representation and an optional ambiance into a Scene, and keeps that scene current
 * in incremental passes. The constructor takes a reference on both, creates the scene and runs the
 * first pass; update() runs translate() again, which compares ids and revisions to find what can
 * be reused. Changed objects are replaced, not edited, so clones sharing the old ones are
 * unaffected. Meshes are translated once per host mesh in use and counted by their users. A
 * translator without a State ignores update() and returns static empty results.
 */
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
  // Mesh positions are converted to metres on their own, so only the translation is scaled here;
  // scaling the other elements too would shrink the geometry twice. For example, 2500 in t[3]
  // lands in m[12] and becomes 2.5.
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
  // The count is of single floats, not of points. Normals and indices are copied as they are,
  // since neither is a length.
  for (size_t i = 0, n = source.positions.size(); i < n; ++i) out[i] = in[i] * kMetresPerMillimetre;
  mesh->normals = source.normals;
  mesh->indices = source.indices;
  return mesh;
}

Environment translateEnvironment(const VELVisAmbiance* ambiance) {
  Environment env;
  // No ambiance gives the default Environment, which still takes part in the comparison made by
  // translate().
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
  // What the last pass saw of one host object, and the scene object built from it. The next pass
  // compares id and revision with the host's.
  struct Entry {
    uint64_t id = 0;
    uint64_t revision = 0;
    const VEL3DMesh* hostMesh = nullptr;  // kept alive by `meshes`
    std::shared_ptr<const SceneObject> object;
  };
  // A translated mesh and the number of entries using it. Holding the host mesh keeps its
  // address from being reused while it is a key.
  struct MeshUse {
    std::shared_ptr<const VEL3DMesh> host;
    std::shared_ptr<const Mesh> translated;
    size_t users = 0;
  };

  VEL3DRep* representation = nullptr;  // one reference held
  VELVisAmbiance* ambiance = nullptr;  // one reference held
  Scene scene;
  std::vector<Entry> entries;                     // in the representation's order
  // Rebuilt only when the layout changes; a pass over the same ids in the same order leaves the
  // indices valid.
  std::unordered_map<uint64_t, size_t> positions;  // host object id -> index in entries
  std::unordered_map<const VEL3DMesh*, MeshUse> meshes;
  uint64_t changeCount = 0;
  Statistics statistics;

  ~State() {
    if (ambiance) ambiance->Release();
    if (representation) representation->Release();
  }

  // Adds one user and returns the translation, making it on first use. `host` must not be null.
  // Each call has to be balanced by one releaseMesh() with the same address.
  std::shared_ptr<const Mesh> acquireMesh(const std::shared_ptr<const VEL3DMesh>& host) {
    auto found = meshes.find(host.get());
    if (found != meshes.end()) {
      ++found->second.users;
      return found->second.translated;
    }
    MeshUse use{host, translateMesh(*host), 1};
    ++statistics.translatedMeshes;
    // Taken before `use` is moved into the map, which would leave its pointer empty.
    auto translated = use.translated;
    meshes.emplace(host.get(), std::move(use));
    return translated;
  }

  void releaseMesh(const VEL3DMesh* host) {
    auto found = meshes.find(host);
    // Erasing drops the map's hold on both meshes. Scene objects in a clone may still share the
    // translated one and keep it alive.
    if (found != meshes.end() && --found->second.users == 0) meshes.erase(found);
  }

  // Makes `entry` match `host`. The new mesh is taken before the old one is let go, so a mesh
  // that stays is not translated again.
  void refresh(Entry& entry, const VEL3DRepObject& host, bool known) {
    // The address is enough because the entry's host mesh is still held by `meshes`. It also means
    // that a new shape must arrive as a new mesh object: the vertices are not compared.
    const bool sameMesh = known && entry.hostMesh == host.mesh.get();
    // A fresh object is built even for a moved transform, because clones may point to the old one.
    auto object = std::make_shared<SceneObject>();
    object->sourceId = host.id;
    object->name = host.name;
    object->transformation = toRendererTransform(host.transform);
    object->color = SRGB(host.color.r, host.color.g, host.color.b);
    if (sameMesh) {
      object->mesh = entry.object->mesh;
      ++statistics.retransformedObjects;
    } else {
      // The counter shows whether acquireMesh() had to translate. If two objects switch to the
      // same new mesh, the first raises translatedMeshes and the second counts as retransformed.
      const size_t translatedBefore = statistics.translatedMeshes;
      object->mesh = acquireMesh(host.mesh);
      if (known) releaseMesh(entry.hostMesh);
      if (statistics.translatedMeshes == translatedBefore) ++statistics.retransformedObjects;
    }
    entry.id = host.id;
    entry.revision = host.revision;
    entry.hostMesh = host.mesh.get();
    entry.object = std::move(object);
  }

  void translate(bool first) {
    detail::SceneData& data = *detail::SceneAccess::data(scene);
    // Read on each pass, before the early return, because the representation's change count is not
    // relied on to cover the ambiance.
    Environment environment = translateEnvironment(ambiance);
    const bool environmentChanged = environment != data.environment;
    // The statistics describe one pass and do not add up over several.
    statistics = Statistics();
    const std::vector<VEL3DRepObject>& hostObjects = representation->GetObjects();
    if (!first && !environmentChanged && representation->GetChangeCount() == changeCount) {
      statistics.objects = statistics.reusedObjects = entries.size();
      return;
    }

    bool changed = first || environmentChanged;
    bool sameLayout = hostObjects.size() == entries.size();
    // Stops at the first differing id. A pure reordering therefore takes the rebuilding branch,
    // although its objects can still be reused.
    for (size_t i = 0; sameLayout && i < entries.size(); ++i) sameLayout = entries[i].id == hostObjects[i].id;

    if (sameLayout) {
      // The usual case: the same objects in the same order, a few of them changed. Work in
      // place, in time proportional to the number of objects and the size of what changed.
      for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        const VEL3DRepObject& host = hostObjects[i];
        if (entry.revision == host.revision) {
          ++statistics.reusedObjects;
          continue;
        }
        // Must be read before refresh() replaces the object. A total of 1000 with an object going
        // from 200 to 350 triangles becomes 1000 - 200 + 350 = 1150.
        const size_t oldTriangles = entry.object->mesh->triangleCount();
        refresh(entry, host, true);
        data.triangleCount = data.triangleCount - oldTriangles + entry.object->mesh->triangleCount();
        data.objects[i] = entry.object;  // clones hold their own list
        changed = true;
      }
    } else {
      std::vector<Entry> next(hostObjects.size());
      // Marks old entries that live on. With old ids 1, 2, 3 and host ids 3, 1, 4, entries 3 and 1
      // are moved over, 4 is built new, and 2 stays unmarked and is removed.
      std::vector<bool> kept(entries.size(), false);
      for (size_t i = 0; i < hostObjects.size(); ++i) {
        const VEL3DRepObject& host = hostObjects[i];
        auto old = positions.find(host.id);
        if (old != positions.end()) {
          kept[old->second] = true;
          // An old entry can be moved out only once, so an id must not occur twice in the host's
          // list.
          next[i] = std::move(entries[old->second]);
          if (next[i].revision == host.revision) {
            ++statistics.reusedObjects;
            continue;
          }
          refresh(next[i], host, true);
        } else {
          refresh(next[i], host, false);
        }
      }
      // Releasing waits until all host objects are handled, so a mesh passing from a removed
      // object to a new one is found and not translated again. Kept entries are skipped because
      // their use of the mesh continues.
      for (size_t i = 0; i < entries.size(); ++i) {
        if (kept[i]) continue;
        releaseMesh(entries[i].hostMesh);
        ++statistics.removedObjects;
      }
      entries = std::move(next);
      positions.clear();
      positions.reserve(entries.size());
      data.objects.clear();
      data.objects.reserve(entries.size());
      data.triangleCount = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        positions.emplace(entries[i].id, i);
        data.objects.push_back(entries[i].object);
        data.triangleCount += entries[i].object->mesh->triangleCount();
      }
      changed = true;
    }

    changeCount = representation->GetChangeCount();
    statistics.objects = entries.size();
    // If the host's count advanced but no object revision, layout or environment differs, the
    // scene keeps its revision, and users comparing revisions see no change.
    if (changed) {
      data.environment = std::move(environment);
      data.revision = detail::nextRevision();
    }
  }
};

SceneTranslator::SceneTranslator() noexcept = default;

SceneTranslator::SceneTranslator(VEL3DRep* representation, VELVisAmbiance* ambiance, const MaterialApplication*) {
  if (!representation) return;
  // The State owns each reference once it is stored, so an exception in the first pass releases
  // both through its destructor. state_ is set last, after that pass has succeeded.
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
  // The method returns a reference, so the empty case needs an object that outlives the call.
  static const Scene kNone;
  return state_ ? state_->scene : kNone;
}

const SceneTranslator::Statistics& SceneTranslator::lastStatistics() const noexcept {
  static const Statistics kNone;
  return state_ ? state_->statistics : kNone;
}

}  // namespace lmnx
