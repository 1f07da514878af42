/*
 * Creates scenes and fills them with cameras and render configurations. A Scene is a handle on
 * shared SceneData: copying it gives another handle to the same data, while clone() builds new
 * data that shares only the immutable objects. Cameras and tasks are allocated as raw detail
 * objects, wrapped by adopt and listed in the SceneData, whose lists the accessors return by
 * reference. A default-constructed Scene has no data, so the methods that need it begin with
 * LMNX_CHECK_SCENE.
 */
#include "lmnx/Scene.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "Internal.h"

namespace lmnx {
namespace detail {

// The first call gives 1, and concurrent calls get different numbers. Scenes draw from this one
// counter, so two scenes changed separately do not end up with the same revision.
uint64_t nextRevision() noexcept {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

namespace {

uint64_t nextSceneId() noexcept {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

template <typename Record>
CameraObject* newCamera(CameraType type) {
  auto* object = new CameraObject();
  object->type = type;
  // A const object without an initializer compiles only when Record supplies its own values, so
  // the parameters start from the record's defaults and not from indeterminate bytes.
  const Record defaults;
  static_assert(sizeof(Record) <= sizeof(object->params), "record fits");
  // Record is stored as plain bytes, so it must be a type that may be copied with memcpy.
  // paramSize remembers how much of params is in use.
  std::memcpy(object->params.data(), &defaults, sizeof defaults);
  object->paramSize = sizeof defaults;
  return object;
}

}  // namespace
}  // namespace detail

using detail::SceneData;

Scene::Scene() noexcept = default;
Scene::Scene(std::shared_ptr<SceneData> data) noexcept : data_(std::move(data)) {}
Scene::Scene(const Scene&) noexcept = default;
Scene& Scene::operator=(const Scene&) noexcept = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;
Scene::~Scene() = default;

Scene Scene::create() {
  auto data = std::make_shared<SceneData>();
  data->id = detail::nextSceneId();
  data->revision = detail::nextRevision();
  return Scene(std::move(data));
}

Scene Scene::clone() const {
  LMNX_CHECK_SCENE();
  auto copy = std::make_shared<SceneData>();
  copy->id = detail::nextSceneId();
  // The content is equal at this point, so the revision is kept and only the id tells the two
  // scenes apart.
  copy->revision = data_->revision;
  copy->objects = data_->objects;  // shared, never copied
  copy->triangleCount = data_->triangleCount;
  copy->environment = data_->environment;

  // Maps each source camera handle to its copy, so that the configurations below can be pointed at
  // the cameras of the new scene.
  std::unordered_map<const detail::Object*, Camera> cameras;
  copy->cameras.reserve(data_->cameras.size());
  for (const Camera& camera : data_->cameras) {
    const detail::CameraObject* source = detail::cameraObject(camera);
    auto* object = new detail::CameraObject();
    object->type = source->type;
    object->params = source->params;
    object->paramSize = source->paramSize;
    object->transformation = source->transformation;
    Camera made = Camera::adopt(object);
    cameras.emplace(camera.handle(), made);
    copy->cameras.push_back(made);
  }
  copy->configs.reserve(data_->configs.size());
  for (const RenderConfigInterface& config : data_->configs) {
    const detail::ImageTaskObject* image = detail::imageObject(config.image);
    const detail::BakeTaskObject* bake = detail::bakeObject(config.bake);
    auto* bakeCopy = new detail::BakeTaskObject();
    bakeCopy->photonMap = bake->photonMap;
    bakeCopy->causticPhotons = bake->causticPhotons;
    auto* imageCopy = new detail::ImageTaskObject();
    imageCopy->flags = image->flags;
    imageCopy->clamping = image->clamping;
    imageCopy->reconstruction = image->reconstruction;
    imageCopy->rayTermination = image->rayTermination;
    imageCopy->glossyThreshold = image->glossyThreshold;
    imageCopy->lightSampling = image->lightSampling;
    imageCopy->brightness = image->brightness;
    auto found = cameras.find(image->camera.handle());
    // Without this lookup the cloned task would share a camera with the source scene. A camera
    // that is not in the source scene's list has no copy, and the task keeps its default camera.
    if (found != cameras.end()) imageCopy->camera = found->second;
    imageCopy->scene = copy;
    RenderConfigInterface made{ImageTask::adopt(imageCopy), BakeTask::adopt(bakeCopy)};
    // The bake handle exists only after adopt, so this link is made last. The raw pointer is still
    // usable because `made` holds the image task.
    imageCopy->bake = made.bake;
    copy->configs.push_back(std::move(made));
  }
  return Scene(std::move(copy));
}

ThinLensCamera Scene::createThinLensCamera() {
  LMNX_CHECK_SCENE();
  Camera camera = Camera::adopt(detail::newCamera<ThinLensCameraParam>(CameraType::ThinLens));
  // The scene keeps its own handle, so the camera stays listed when the caller drops the returned
  // one.
  data_->cameras.push_back(camera);
  return ThinLensCamera(camera);
}

TelecentricCamera Scene::createTelecentricCamera() {
  LMNX_CHECK_SCENE();
  Camera camera = Camera::adopt(detail::newCamera<TelecentricCameraParam>(CameraType::Telecentric));
  data_->cameras.push_back(camera);
  return TelecentricCamera(camera);
}

LatlongCamera Scene::createLatlongCamera() {
  LMNX_CHECK_SCENE();
  Camera camera = Camera::adopt(detail::newCamera<LatlongCameraParam>(CameraType::Latlong));
  data_->cameras.push_back(camera);
  return LatlongCamera(camera);
}

// Compares handles, not parameters: a clone's camera with identical settings is not owned by this
// scene. Without data the answer is false.
bool Scene::owns(const Camera& camera) const noexcept {
  if (!data_ || camera.isNull()) return false;
  return std::any_of(data_->cameras.begin(), data_->cameras.end(),
                     [&](const Camera& c) { return c.handle() == camera.handle(); });
}

RenderConfigInterface Scene::makeRenderConfig(const Camera& camera) {
  LMNX_CHECK_SCENE();
  uint32_t options;
  {
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    options = c.initialOptions;
  }
  auto* bake = new detail::BakeTaskObject();
  auto* image = new detail::ImageTaskObject();
  image->flags = Flags<RenderOption>::fromBits(options);
  image->camera = camera;
  image->scene = data_;
  RenderConfigInterface config{ImageTask::adopt(image), BakeTask::adopt(bake)};
  image->bake = config.bake;
  data_->configs.push_back(config);
  return config;
}

uint64_t Scene::id() const {
  LMNX_CHECK_SCENE();
  return data_->id;
}

uint64_t Scene::revision() const {
  LMNX_CHECK_SCENE();
  return data_->revision;
}

// This is the live list, not a snapshot: a later translation pass changes what the reference
// shows. A clone keeps its own list.
const std::vector<std::shared_ptr<const SceneObject>>& Scene::objects() const {
  LMNX_CHECK_SCENE();
  return data_->objects;
}

size_t Scene::triangleCount() const {
  LMNX_CHECK_SCENE();
  return data_->triangleCount;
}

const Environment& Scene::environment() const {
  LMNX_CHECK_SCENE();
  return data_->environment;
}

size_t Scene::cameraCount() const {
  LMNX_CHECK_SCENE();
  return data_->cameras.size();
}

size_t Scene::renderConfigCount() const {
  LMNX_CHECK_SCENE();
  return data_->configs.size();
}

// Creating another camera can reallocate this vector, so iterators and element references must not
// be kept across such a call.
const std::vector<Camera>& Scene::cameras() const {
  LMNX_CHECK_SCENE();
  return data_->cameras;
}

const std::vector<RenderConfigInterface>& Scene::renderConfigs() const {
  LMNX_CHECK_SCENE();
  return data_->configs;
}

}  // namespace lmnx
