/*
 * Renders one step of a batch file on the CPU: Embree finds what rays hit, and a graph of image
 * operations turns the accumulated samples into sink images. Loading copies camera, options,
 * environment, geometry and graph from JSON into a State; the first bad value throws, and the
 * public load turns that into an Error. Rendering then runs pass after pass, each adding one
 * sample per active pixel to a flat float array in which every render node owns a range of slots.
 * Afterwards each sink is evaluated by walking back through its inputs. A load must succeed before
 * a render, and a stop request is read between passes.
 */
#include "lmnx/Renderer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <embree3/rtcore.h>

#include "Environment.h"
#include "ImageOps.h"
#include "RenderMath.h"

namespace lmnx {
namespace render {
namespace {

using json = nlohmann::json;

// Bounds the rendered image and bound buffers alike. At the limit an image of four channels has
// 16384 * 16384 * 4 = 2^30 values, which still fits a 32-bit int.
constexpr int kMaxSide = 16384;
// Allows previews between passes; without it a preview sink is delivered once, at the end.
constexpr uint32_t kOptionProgressive = 0x1;
// Lets pixels whose noise is low enough drop out of later passes.
constexpr uint32_t kOptionAdaptive = 0x2;
constexpr uint32_t kOptionFirefly = 0x2000;
// Clears sums and counts before each pass, so light images show the latest pass alone. It also
// switches adaptive sampling off, which needs statistics over many passes.
constexpr uint32_t kOptionNoAccumulation = 0x80000;
constexpr uint32_t kOptionFilter = 0x200000;

// Carries an error out of the nested loading code. It does not derive from std::exception, so the
// handler around the scene's resolution cannot swallow it and Renderer::load needs its own catch
// for it.
struct Failure {
  ErrorCode code;
  std::string message;
};
// Being noreturn, it lets the checks below read as guards: whatever follows one runs only with
// values that passed.
[[noreturn]] void fail(ErrorCode code, std::string message) { throw Failure{code, std::move(message)}; }

// Returns a reference into `object`, so the object must outlive the result. `what` goes into the
// message alone, to tell the user which part of the file is damaged.
const json& member(const json& object, const char* key, const char* what) {
  if (!object.is_object() || !object.contains(key)) fail(ErrorCode::ParseFailed, std::string(what) + " has no \"" + key + "\"");
  return object.at(key);
}
// Checks that the value reads as a number, not that it is finite or in range; callers test that
// themselves, as CameraModel::load does.
float floatOf(const json& object, const char* key, const char* what) {
  float v = 0.0f;
  if (!batch::readFloat(member(object, key, what), v)) fail(ErrorCode::ParseFailed, std::string(what) + ": \"" + key + "\" is not a number");
  return v;
}
// A member that is present but unreadable counts as absent. The fallback is returned by name and
// not through v, so whatever a failed read left in v has no effect.
float floatOr(const json& object, const char* key, float fallback) {
  float v = fallback;
  if (object.is_object() && object.contains(key) && batch::readFloat(object.at(key), v)) return v;
  return fallback;
}
// A number written with a fraction, such as 3.0, is a floating value in the JSON library and is
// refused here rather than rounded.
int64_t intOf(const json& object, const char* key, const char* what) {
  const json& v = member(object, key, what);
  if (!v.is_number_integer()) fail(ErrorCode::ParseFailed, std::string(what) + ": \"" + key + "\" is not an integer");
  return v.get<int64_t>();
}
int64_t intOr(const json& object, const char* key, int64_t fallback) {
  if (object.is_object() && object.contains(key) && object.at(key).is_number_integer()) return object.at(key).get<int64_t>();
  return fallback;
}
bool boolOr(const json& object, const char* key, bool fallback) {
  if (object.is_object() && object.contains(key) && object.at(key).is_boolean()) return object.at(key).get<bool>();
  return fallback;
}
// Fills m in file order. The users of the matrix read it column by column: elements 0 to 2, 4 to 6
// and 8 to 10 are the axes and 12 to 14 the translation. On failure m may be partly written, which
// does no harm because the exception abandons the load.
void matrixOf(const json& value, float m[16], const char* what) {
  if (!value.is_array() || value.size() != 16) fail(ErrorCode::ParseFailed, std::string(what) + ": a transformation is not 16 numbers");
  for (size_t i = 0; i < 16; ++i) {
    if (!batch::readFloat(value[i], m[i]) || !std::isfinite(m[i])) fail(ErrorCode::ParseFailed, std::string(what) + ": a transformation holds a value that is not finite");
  }
}

// ---------------------------------------------------------------------------------------------
// Cameras

struct CameraModel {
  // The values are those of the file's "type" member, which load casts straight to this enum;
  // renumbering them would change how files are read.
  enum Kind { ThinLens = 0, Telecentric = 1, Latlong = 2 } kind = ThinLens;
  // The camera's axes in world space. A ray built in camera space looks along (0, 0, -1) and
  // toWorld turns it with these.
  Vec3 right{1, 0, 0}, up{0, 1, 0}, back{0, 0, 1}, position;
  int width = 1, height = 1;
  // Thin lens and telecentric.
  float focalLength = 0.05f, focusDistance = 1.0f, apertureRadius = 0.0f, apertureRotation = 0.0f;
  // Fewer than 3 means a round aperture.
  int blades = 0;
  float anamorphic = 1.0f, sensorWidth = 0.036f, sensorHeight = 0.024f, stereoShift = 0.0f;
  float halfHeight = 1.0f, halfWidth = 1.0f;  // telecentric, metres
  // Latlong.
  float horizontalOffset = 0.5f, horizontalAngle = 2.0f * kPi, verticalAngle = kPi;
  // Size of one pixel: radians for the perspective kinds, metres for telecentric.
  float pixelSpread = 0.0f;

  // The image size must be positive, since the pixel size and the default sensor width divide by
  // h; loadStep checks the size before it calls this.
  void load(const json& camera, int w, int h) {
    width = w;
    height = h;
    const json& kindValue = member(camera, "type", "the step's camera");
    // Checked before the cast, so that `kind` holds one of the three named values and the branches
    // below cover them all.
    if (!kindValue.is_number_integer() || kindValue.get<int>() < 0 || kindValue.get<int>() > 2) {
      fail(ErrorCode::ParseFailed, "the step's camera has an unknown kind");
    }
    kind = static_cast<Kind>(kindValue.get<int>());
    float m[16];
    matrixOf(member(camera, "transformation", "the step's camera"), m, "the step's camera");
    // Columns: sideways, up, backwards (the camera looks along −back), position.
    Vec3 b{m[8], m[9], m[10]}, u{m[4], m[5], m[6]};
    // Length and direction are separated because the matrix may be scaled; a zero column cannot be
    // normalised and falls back to the z axis.
    back = length(b) > 0.0f ? normalize(b) : Vec3{0, 0, 1};
    // Only the direction of `up` matters, not its length or an exact right angle. With back (0, 0,
    // 1) and u (0, 2, 0) the cross product is (2, 0, 0), right becomes (1, 0, 0) and up is rebuilt
    // as (0, 1, 0).
    right = cross(u, back);
    // The cross product vanishes when up is parallel to back or zero; the matrix's own sideways
    // column is used then. Writing the test as !(x > 0) also sends NaN down this branch.
    if (!(length(right) > 0.0f)) right = Vec3{m[0], m[1], m[2]};
    right = length(right) > 0.0f ? normalize(right) : Vec3{1, 0, 0};
    up = cross(back, right);
    position = {m[12], m[13], m[14]};
    const json& p = member(camera, "params", "the step's camera");
    const char* what = "the step's camera parameters";
    if (kind == ThinLens || kind == Telecentric) {
      focusDistance = floatOf(p, "focusDistance", what);
      apertureRadius = std::max(0.0f, floatOf(p, "apertureRadius", what));
      blades = static_cast<int>(intOf(p, "apertureBlades", what));
      apertureRotation = floatOf(p, "apertureRotation", what);
      anamorphic = floatOf(p, "anamorphicRatio", what);
      sensorWidth = floatOf(p, "sensorWidth", what);
      sensorHeight = floatOf(p, "sensorHeight", what);
      if (!(anamorphic > 0.0f) || !std::isfinite(anamorphic)) anamorphic = 1.0f;
      if (!(sensorHeight > 0.0f) || !std::isfinite(sensorHeight)) fail(ErrorCode::InvalidArguments, "the camera's sensor height is not positive");
      // A missing width follows from the image's proportions so that pixels are square: 0.024 at
      // 1920 x 1080 gives 0.0427.
      if (!(sensorWidth > 0.0f) || !std::isfinite(sensorWidth)) sensorWidth = sensorHeight * w / h;
      // Without a usable focus distance there is no plane to aim lens points at, so the aperture
      // is closed and the camera acts as a pinhole; ray() then does not use focusDistance.
      if (!(focusDistance > 0.0f) || !std::isfinite(focusDistance)) apertureRadius = 0.0f;
    }
    if (kind == ThinLens) {
      focalLength = floatOf(p, "focalLength", what);
      if (!(focalLength > 0.0f) || !std::isfinite(focalLength)) fail(ErrorCode::InvalidArguments, "the camera's focal length is not positive");
      stereoShift = floatOr(p, "stereoShift", 0.0f);
      if (!std::isfinite(stereoShift)) stereoShift = 0.0f;
      // The angle of one pixel near the image's centre, for small angles: 0.024 / 0.05 / 1080 is
      // about 0.00044 radians. The wireframe technique multiplies it by the hit distance to get a
      // line width.
      pixelSpread = sensorHeight / focalLength / h;
    } else if (kind == Telecentric) {
      // The half height is recorded in millimetres (as the viewer's parallel scale gives it).
      halfHeight = floatOf(p, "size", what) * 0.001f;
      if (!(halfHeight > 0.0f) || !std::isfinite(halfHeight)) fail(ErrorCode::InvalidArguments, "the telecentric camera's size is not positive");
      // Keeps the sensor's proportions: the width follows the half height, then the anamorphic
      // stretch.
      halfWidth = halfHeight * sensorWidth / sensorHeight * anamorphic;
      // The image spans twice the half height. A recorded size of 100 is 0.1 m, so 1000 rows give
      // pixels of 0.0002 m at any distance.
      pixelSpread = 2.0f * halfHeight / h;
    } else {
      horizontalOffset = floatOf(p, "horizontalOffset", what);
      horizontalAngle = floatOf(p, "horizontalAngle", what);
      verticalAngle = floatOf(p, "verticalAngle", what);
      pixelSpread = verticalAngle / h;
    }
  }

  // Rotates only. Callers add `position` themselves for points and leave it out for directions.
  Vec3 toWorld(Vec3 v) const { return right * v.x + up * v.y + back * v.z; }

  // A point of the aperture from two uniform numbers: the disc, or the regular polygon of
  // `blades` corners (3 or more) turned by the rotation, both of radius apertureRadius.
  void aperturePoint(float u1, float u2, float& x, float& y) const {
    if (blades >= 3) {
      // One random number serves twice: its whole part picks the polygon's sector and its fraction
      // is used again inside that sector. With 6 blades and u1 = 0.4, sector is 2.4, so k = 2 and
      // the new u1 is 0.4.
      const float sector = u1 * blades;
      // The caller narrows a double just below 1 to float, which can round to exactly 1 and would
      // give k = blades; the min keeps it in the last sector.
      const int k = std::min(blades - 1, static_cast<int>(sector));
      u1 = sector - static_cast<float>(k);
      float a = u1, b = u2;
      // (a, b) covers a parallelogram of which the sector's triangle is half. Points of the far
      // half are folded back, so 0.7 and 0.6 become 0.3 and 0.4, and the triangle is covered
      // evenly without rejecting samples.
      if (a + b > 1.0f) {
        a = 1.0f - a;
        b = 1.0f - b;
      }
      const float angle0 = apertureRotation + 2.0f * kPi * k / blades;
      const float angle1 = apertureRotation + 2.0f * kPi * (k + 1) / blades;
      x = apertureRadius * (a * std::cos(angle0) + b * std::cos(angle1));
      y = apertureRadius * (a * std::sin(angle0) + b * std::sin(angle1));
    } else {
      // The square root makes the density even over the area: a quarter of the samples (u1 up to
      // 0.25) fall within half the radius, which holds a quarter of the disc.
      const float r = apertureRadius * std::sqrt(u1);
      const float phi = 2.0f * kPi * u2;
      x = r * std::cos(phi);
      y = r * std::sin(phi);
    }
  }

  // The ray through film position (px, py) in pixels (0, 0 the top left corner), through the
  // lens point chosen by (lu, lv); lens false takes the lens's centre. False where the film
  // position shows nothing (outside a latlong camera's angles).
  bool ray(float px, float py, float lu, float lv, bool lens, Vec3& origin, Vec3& direction, float& axial) const {
    const float ndcX = 2.0f * px / width - 1.0f;
    // Rows count downwards while the camera's up axis points upwards, hence the reversed sign: py
    // = 0 gives +1.
    const float ndcY = 1.0f - 2.0f * py / height;
    if (kind == Latlong) {
      // horizontalOffset is the fraction of the width that looks straight ahead. With 0.5 and a
      // full turn, the left edge is at -pi and the middle column at 0.
      const float phi = (px / width - horizontalOffset) * horizontalAngle;
      const float elevation = (0.5f - py / height) * verticalAngle;
      const Vec3 d{std::sin(phi) * std::cos(elevation), std::sin(elevation), -std::cos(phi) * std::cos(elevation)};
      origin = position;
      direction = normalize(toWorld(d));
      // A latlong image has no single viewing axis, so depth along the axis is defined as the
      // plain distance.
      axial = 1.0f;
      return true;
    }
    float lx = 0.0f, ly = 0.0f;
    if (lens && apertureRadius > 0.0f) aperturePoint(lu, lv, lx, ly);
    if (kind == ThinLens) {
      // The film point, seen from the lens's centre, at unit distance along the axis; the
      // stereo shift moves the film sideways.
      const Vec3 pin{(ndcX * 0.5f * sensorWidth * anamorphic + stereoShift) / focalLength,
                     ndcY * 0.5f * sensorHeight / focalLength, -1.0f};
      // The pinhole ray is the default; the lens offset below replaces it only when the lens point
      // is off the centre.
      Vec3 o{0, 0, 0}, d = pin;
      if (lx != 0.0f || ly != 0.0f) {
        // pin has z = -1, so scaling it by focusDistance lands on the plane at that depth,
        // parallel to the film. All lens points of one film position aim at this same point, which
        // is why objects on that plane stay sharp.
        const Vec3 focus = pin * focusDistance;
        o = {lx, ly, 0.0f};
        d = focus - o;
      }
      d = normalize(d);
      origin = position + toWorld(o);
      direction = toWorld(d);
      // The cosine between the ray and the viewing axis, taken in camera space before the rotation
      // matters. Multiplying a hit distance by it gives depth along the axis, as the distance pass
      // does in mode 1.
      axial = -d.z;
      return true;
    }
    // Telecentric: parallel rays along the axis.
    Vec3 o{ndcX * halfWidth, ndcY * halfHeight, 0.0f}, d{0, 0, -1};
    if (lx != 0.0f || ly != 0.0f) {
      // Each film position has its own focus point straight ahead, so the rays of one pixel meet
      // at focusDistance and the pixel's size does not change with depth.
      const Vec3 focus = o + d * focusDistance;
      o = o + Vec3{lx, ly, 0.0f};
      d = normalize(focus - o);
    }
    origin = position + toWorld(o);
    direction = toWorld(d);
    axial = -d.z;
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Graph

enum class Source { LightPath, Distance, Property };

// A render step of the graph in decoded form, so that the loops over samples need not touch JSON.
// `channels` and `slot` together say which floats of a pixel belong to it.
struct RenderNode {
  int step = -1;
  Source source = Source::LightPath;
  // Numbers 1 and 2 are replaced by 0 while loading, so rendering meets only 0 and 3 to 6 here.
  int technique = 0;
  int path = 0;       // common light path
  // 1 gives depth along the camera's axis; other values give distance along the ray.
  int mode = 0;       // distance mode
  // Divides by the largest distance in the image, which is known only once all pixels are done;
  // evaluate therefore applies it, not the pixel code.
  bool normalize = false;
  int property = 0;
  int channels = 4;
  size_t slot = 0;    // first value of the node in a pixel's accumulator
};

// One step of the image graph. Its inputs are indices of earlier steps, so the graph has no cycles
// and the recursion in evaluate ends.
struct GraphNode {
  int type = -1;
  BufferType output = BufferType::Dynamic;
  std::vector<int> inputs;
  json params;
  // Stays -1 for other step types and must not be used as an index for them.
  int renderNode = -1;  // index into the render nodes for a render step
};

BufferType bufferTypeOf(const json& step) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::string, BufferType> kTypes = {
      {"dynamic", BufferType::Dynamic}, {"rgba32f", BufferType::Rgba32F}, {"rgb32f", BufferType::Rgb32F},
      {"r32f", BufferType::R32F},       {"rgba16f", BufferType::Rgba16F}, {"rgba8", BufferType::Rgba8},
      {"rgb8", BufferType::Rgb8},       {"r8", BufferType::R8},           {"r32u", BufferType::R32U}};
  const json& out = member(step, "output", "a graph step");
  if (!out.is_string() || !kTypes.count(out.get<std::string>())) fail(ErrorCode::ParseFailed, "a graph step has an unknown output type");
  return kTypes.at(out.get<std::string>());
}

// Such outputs are limited to 0 to 1 in evaluate and brought to 8-bit steps in sinkImage, although
// the pixels stay floats throughout.
bool isEightBit(BufferType t) { return t == BufferType::Rgba8 || t == BufferType::Rgb8 || t == BufferType::R8; }

// What one sample of a technique gives.
struct Sample {
  // For a path, `all` is direct plus indirect light, or the emission when the camera ray hits
  // nothing. `albedo` belongs to the first surface.
  Vec3 all, direct, indirect, emission, albedo;
  float alpha = 0.0f;
};

// When `hit` is false the other members keep their defaults and mean nothing. `object` indexes
// State::meshes; u and v are the weights of the triangle's second and third corners, the first
// having 1 - u - v.
struct Hit {
  bool hit = false;
  float t = 0.0f;
  unsigned object = 0, primitive = 0;
  float u = 0.0f, v = 0.0f;
  Vec3 point, geometricNormal, shadingNormal;  // normals face the ray's origin
};

// Kept beside Embree's own copy because shading needs the normals and the wireframe needs the
// corners. An object's place in State::meshes is also its Embree geometry number.
struct MeshData {
  std::vector<float> positions;  // world space
  std::vector<float> normals;    // world space, or empty
  std::vector<uint32_t> indices;
  Vec3 color;
};

// Threads that run one pass of work together with the caller: started once per render, so that
// a pass of a small image does not pay for starting threads.
class PassPool {
 public:
  // Zero helpers is valid: run then does all the work on the caller. The threads start in the
  // body, when the mutex and the conditions they use have been constructed.
  explicit PassPool(unsigned helpers) {
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~PassPool() {
    {
      // Set under the lock, so a helper that has just found nothing to do cannot miss the wake-up
      // between its test and its sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    // A std::thread that is destroyed while still joinable ends the program, so each one is joined
    // before the vector goes.
    for (std::thread& t : threads_) t.join();
  }
  PassPool(const PassPool&) = delete;
  PassPool& operator=(const PassPool&) = delete;

  // Runs `work` on every helper and on the calling thread; returns when all have finished.
  void run(const std::function<void()>& work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the address is kept. That is enough because this call does not return before the last
      // helper has finished with it.
      work_ = &work;
      pending_ = threads_.size();
      // The new number is what tells helpers that there is work; the pointer alone would not do,
      // since two passes may use the same address.
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting on the count and not just on the signal covers helpers that finish before the caller
    // gets here.
    done_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  void loop() {
    // The last generation this helper has run. It makes each helper take each pass exactly once;
    // without it a fast helper could run the same work again and bring pending_ down too early. A
    // helper that starts late still sees a number other than 0 and joins in.
    uint64_t seen = 0;
    for (;;) {
      const std::function<void()>* work = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        work = work_;
      }
      (*work)();
      std::lock_guard<std::mutex> lock(mutex_);
      // The helper that brings the count to zero wakes the caller; run is the sole waiter, so one
      // notification is enough.
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void()>* work_ = nullptr;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
  bool quit_ = false;
};

}  // namespace
}  // namespace render

using namespace render;

// Everything belonging to one loaded step. Loading writes it; during a pass the worker threads
// share it and go through const methods that report through their arguments.
struct Renderer::State {
  RenderSettings settings;
  // Atomic because requestStop may store it on one thread while render reads it on another.
  std::atomic<bool> stop{false};
  bool loaded = false;

  // Both are references counted by Embree and owned here; release gives them back.
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  // Filled by the error callback, as Embree reports most failures there and not through return
  // values. loadGeometry looks at it after building the scene.
  std::string embreeError;
  std::vector<MeshData> meshes;
  float sceneScale = 1.0f;  // bounding box diagonal, metres
  // How far a new ray's origin is lifted off a surface; loadGeometry scales it to the size of the
  // scene.
  float epsilon = 1e-4f;

  EnvironmentLight environment;
  CameraModel camera;
  int width = 0, height = 0;
  uint32_t options = 0;
  // Infinity means no clamping; renderPixel tests for it with isfinite.
  float clampValue = INFINITY;
  // 1 limits each channel on its own; other values scale the whole colour by its luminance.
  int clampMethod = 0;
  float filterRadius = 0.0f, filterAlpha = 2.0f;
  int startDepth = 3, maxBounces = 16;
  float brightness = 1.0f;
  // Graph index of the sink that previews show, or -1 for none.
  int previewStep = -1;
  float previewInterval = 0.0f;

  std::vector<GraphNode> graph;
  std::vector<RenderNode> renderNodes;
  std::vector<Image> inputs;  // buffer sources by graph index (empty images elsewhere)
  // The stride of the accumulator: pixel p starts at p * slots, and a node's values start at its
  // own slot after that.
  size_t slots = 0;           // accumulated floats per pixel
  // Several render nodes may share a technique; the flag makes a sample evaluate it once for all
  // of them.
  bool techniques[7] = {};    // which techniques a sample evaluates
  bool needsProperties = false;

  ~State() { release(); }
  void release() {
    // Clearing the pointers afterwards makes a second call harmless. Null pointers are skipped, as
    // when loading failed before Embree was reached.
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
    scene = nullptr;
    device = nullptr;
  }

  void warn(const std::string& line) const {
    if (settings.onWarning) {
      settings.onWarning(line);
    } else {
      std::fprintf(stderr, "lmnx: warning: %s\n", line.c_str());
    }
  }

  void loadStep(const BatchContents& contents, size_t stepIndex);
  void loadGeometry(const json& scene);
  void loadGraph(const json& step);

  // Rays.
  Hit intersect(Vec3 o, Vec3 d, uint64_t& rays) const;
  bool occluded(Vec3 o, Vec3 d, float tfar, uint64_t& rays) const;
  Vec3 offset(const Hit& h, Vec3 towards) const {
    // Picks the side of the surface that the new ray leaves on, so a ray starting there does not
    // hit the same triangle again.
    const Vec3 n = dot(h.geometricNormal, towards) >= 0.0f ? h.geometricNormal : -h.geometricNormal;
    // The lift grows with the hit distance because the error of a computed hit point does too: at
    // t = 1000 it is twice epsilon.
    return h.point + n * (epsilon * (1.0f + std::fabs(h.t) * 1e-3f));
  }

  // Techniques.
  Sample tracePath(Vec3 o, Vec3 d, Random& rng, int bounceLimit, bool whiteFirst, uint64_t& rays) const;
  Sample ambientOcclusion(Vec3 o, Vec3 d, Random& rng, uint64_t& rays) const;
  Sample wireframe(Vec3 o, Vec3 d, uint64_t& rays) const;

  // Rendering.
  void renderPixel(int x, int y, uint32_t sampleIndex, float* accumulator, uint64_t& rays) const;
  void propertyPixel(int x, int y, float* accumulator, uint64_t& rays) const;
  Image evaluate(int index, const std::vector<float>& sums, const std::vector<uint32_t>& counts, std::map<int, Image>& memo) const;
  SinkImage sinkImage(int index, const std::vector<float>& sums, const std::vector<uint32_t>& counts, std::map<int, Image>& memo) const;
  RenderResult render();
};

// The order of the steps matters: the image size comes before the camera, which divides by it.
// Failures leave through exceptions, and Renderer::load then throws away the half-filled State.
void Renderer::State::loadStep(const BatchContents& contents, size_t stepIndex) {
  if (stepIndex >= contents.steps.size()) {
    fail(ErrorCode::InvalidArguments, "the batch file has no step " + std::to_string(stepIndex) + " (it has " +
                                          std::to_string(contents.steps.size()) + ")");
  }
  if (settings.samples == 0) fail(ErrorCode::InvalidArguments, "the sample count is 0");
  const json& step = contents.steps[stepIndex];
  const json& bindings = member(step, "bindings", "the step");
  width = static_cast<int>(intOf(bindings, "width", "the step's bindings"));
  height = static_cast<int>(intOf(bindings, "height", "the step's bindings"));
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    fail(ErrorCode::InvalidArguments, "the step's image size " + std::to_string(width) + " x " + std::to_string(height) +
                                          " is out of range (1 to 16384)");
  }
  const int64_t revision = intOf(step, "scene", "the step");
  // The number of scenes serves as the mark for "not found", being one past the last valid index.
  size_t sceneIndex = contents.scenes.size();
  for (size_t i = 0; i < contents.scenes.size(); ++i) {
    // The loop goes on after a match, so the last scene wins when a revision occurs twice.
    if (contents.scenes[i].is_object() && contents.scenes[i].value("revision", int64_t(-1)) == revision) sceneIndex = i;
  }
  if (sceneIndex == contents.scenes.size()) fail(ErrorCode::ParseFailed, "the step's scene revision is not in the file");
  json scene;
  try {
    // Any standard exception from resolving the scene becomes a ParseFailed that names the scene,
    // before the more general handlers in Renderer::load see it.
    scene = contents.resolvedScene(sceneIndex);
  } catch (const std::exception& e) {
    fail(ErrorCode::ParseFailed, std::string("the step's scene cannot be resolved: ") + e.what());
  }
  camera.load(member(step, "camera", "the step"), width, height);

  const json& config = member(step, "config", "the step");
  options = static_cast<uint32_t>(intOr(config, "options", 0));
  const json clamping = config.value("clamping", json::object());
  clampValue = floatOr(clamping, "value", INFINITY);
  // NaN, zero and negative limits all mean "no limit"; a limit of zero would otherwise turn every
  // light image black.
  if (std::isnan(clampValue) || clampValue <= 0.0f) clampValue = INFINITY;
  clampMethod = static_cast<int>(intOr(clamping, "method", 0));
  const json reconstruction = config.value("reconstruction", json::object());
  filterRadius = floatOr(reconstruction, "radius", 0.0f);
  filterAlpha = floatOr(reconstruction, "alpha", 2.0f);
  if (!std::isfinite(filterRadius) || filterRadius < 0.0f) filterRadius = 0.0f;
  if (!std::isfinite(filterAlpha) || filterAlpha < 0.0f) filterAlpha = 0.0f;
  const json termination = config.value("rayTermination", json::object());
  startDepth = static_cast<int>(std::max<int64_t>(0, intOr(termination, "startDepth", 3)));
  // Limited to 0 to 1024, compared as 64-bit values so that a huge number from the file cannot
  // wrap in the conversion to int.
  maxBounces = static_cast<int>(std::min<int64_t>(1024, std::max<int64_t>(0, intOr(termination, "maxBounces", 16))));
  brightness = floatOr(config, "brightness", 1.0f);
  if (!(brightness > 0.0f) || !std::isfinite(brightness)) brightness = 1.0f;
  if (options & (0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100)) {
    // Caustics, volumes, photon maps, subsurface light and dispersion need materials that a
    // diffuse scene does not have: they change nothing here.
  }
  const json preview = step.value("preview", json::object());
  // Only read here. Whether it names a sink is checked at the end of loadGraph, when the step
  // types are known.
  previewStep = static_cast<int>(intOr(preview, "step", -1));
  previewInterval = floatOr(preview, "interval", 0.0f);

  environment.load(scene.value("environment", json::object()), settings.searchPaths,
                   [this](const std::string& line) { warn(line); });
  loadGeometry(scene);
  loadGraph(step);
}

// The parameter hides the member of the same name, hence this->scene for Embree's scene
// throughout.
void Renderer::State::loadGeometry(const json& scene) {
  // The temporary string lives until the end of the full expression, so the pointer is valid
  // during the call. With 0 threads Embree gets no setting and uses its own default.
  device = rtcNewDevice(settings.threads ? ("threads=" + std::to_string(settings.threads)).c_str() : nullptr);
  // A failed creation leaves no device to ask, which is why the error is read with a null device.
  if (!device) fail(ErrorCode::InternalError, "Embree could not make a device (error " + std::to_string(rtcGetDeviceError(nullptr)) + ")");
  rtcSetDeviceErrorFunction(
      device, [](void* user, RTCError, const char* text) { static_cast<State*>(user)->embreeError = text ? text : "unknown"; },
      this);
  this->scene = rtcNewScene(device);
  // Asks Embree for the intersection tests that avoid rays slipping through the shared edges of
  // neighbouring triangles.
  rtcSetSceneFlags(this->scene, RTC_SCENE_FLAG_ROBUST);
  // Spends more time on building the tree to make rays faster; the scene is built once and traced
  // for many samples.
  rtcSetSceneBuildQuality(this->scene, RTC_BUILD_QUALITY_HIGH);
  const json& objects = member(scene, "objects", "the scene");
  if (!objects.is_array()) fail(ErrorCode::ParseFailed, "the scene's objects are not an array");
  // Starts inside out, so the first vertex sets both corners; if no vertex comes, hi stays below
  // lo and the size test at the end notices.
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  // Sized once before the loop, so the reference to each element stays valid and the element's
  // number is the object's number.
  meshes.resize(objects.size());
  for (size_t k = 0; k < objects.size(); ++k) {
    const json& object = objects[k];
    const std::string what = "scene object " + std::to_string(k);
    MeshData& mesh = meshes[k];
    std::vector<float> positions, normals;
    const json& p = member(object, "positions", what.c_str());
    const json& n = member(object, "normals", what.c_str());
    const json& i = member(object, "indices", what.c_str());
    // The type tests come first because get<std::string> throws on other kinds; || stops at the
    // first failure, and the message then names the object.
    if (!p.is_string() || !n.is_string() || !i.is_string() || !batch::decodeFloats(p.get<std::string>(), positions) ||
        !batch::decodeFloats(n.get<std::string>(), normals) || !batch::decodeUInt32s(i.get<std::string>(), mesh.indices)) {
      fail(ErrorCode::ParseFailed, what + " has geometry that is not base64");
    }
    const size_t vertices = positions.size() / 3;
    if (positions.size() % 3 || mesh.indices.size() % 3 || (!normals.empty() && normals.size() != positions.size())) {
      fail(ErrorCode::ParseFailed, what + " has arrays of the wrong sizes");
    }
    // Checked once here because intersect, wireframe and Embree use these indices to address
    // vertices without testing them again.
    for (uint32_t index : mesh.indices) {
      if (index >= vertices) fail(ErrorCode::ParseFailed, what + " names a vertex it does not have");
    }
    float m[16];
    matrixOf(member(object, "transformation", what.c_str()), m, what.c_str());
    const json& color = member(object, "color", what.c_str());
    float c[3] = {0.8f, 0.8f, 0.8f};
    if (!color.is_array() || color.size() != 3) fail(ErrorCode::ParseFailed, what + " has a colour that is not three numbers");
    for (int j = 0; j < 3; ++j) {
      if (!batch::readFloat(color[static_cast<size_t>(j)], c[j]) || !std::isfinite(c[j])) fail(ErrorCode::ParseFailed, what + " has a colour that is not finite");
      // A diffuse surface reflects at most what arrives.
      c[j] = std::min(1.0f, std::max(0.0f, c[j]));
    }
    // Each channel is now within 0 to 1, so the weight of a path in tracePath cannot grow from
    // bounce to bounce.
    mesh.color = {c[0], c[1], c[2]};
    mesh.positions.resize(positions.size());
    for (size_t v = 0; v < vertices; ++v) {
      const float x = positions[v * 3], y = positions[v * 3 + 1], z = positions[v * 3 + 2];
      const Vec3 w{m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                   m[2] * x + m[6] * y + m[10] * z + m[14]};
      // Finite coordinates and a finite matrix can still overflow when multiplied, so the result
      // is tested and not just the inputs.
      if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.z)) fail(ErrorCode::ParseFailed, what + " has a vertex that is not finite");
      mesh.positions[v * 3] = w.x;
      mesh.positions[v * 3 + 1] = w.y;
      mesh.positions[v * 3 + 2] = w.z;
      lo = {std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)};
      hi = {std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)};
    }
    if (!normals.empty()) {
      // Normals go through the inverse transpose of the matrix (its cofactors, up to scale).
      const Vec3 a{m[0], m[1], m[2]}, b{m[4], m[5], m[6]}, cc{m[8], m[9], m[10]};
      // The cofactors keep normals perpendicular under uneven scaling. Stretching x by 2 gives ca
      // = (1, 0, 0), cb = (0, 2, 0) and cc2 = (0, 0, 2), so a normal (1, 1, 0) becomes (1, 2, 0)
      // before normalising. A mirroring matrix reverses the sign, which intersect evens out by
      // turning normals towards the ray.
      const Vec3 ca = cross(b, cc), cb = cross(cc, a), cc2 = cross(a, b);
      mesh.normals.resize(normals.size());
      for (size_t v = 0; v < vertices; ++v) {
        const Vec3 nn = normalize(ca * normals[v * 3] + cb * normals[v * 3 + 1] + cc2 * normals[v * 3 + 2]);
        mesh.normals[v * 3] = nn.x;
        mesh.normals[v * 3 + 1] = nn.y;
        mesh.normals[v * 3 + 2] = nn.z;
      }
    }
    // An object without triangles gets no Embree geometry but keeps its entry in `meshes`, so the
    // numbers of later objects do not shift.
    if (mesh.indices.empty()) continue;
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                            3 * sizeof(float), vertices));
    uint32_t* ib = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                  3 * sizeof(uint32_t), mesh.indices.size() / 3));
    if (!vb || !ib) {
      // Not attached to the scene yet, so release() would not reach it; it has to be given back
      // before the exception leaves.
      rtcReleaseGeometry(geometry);
      fail(ErrorCode::AllocationFailure, "Embree could not hold the geometry of " + what + ": " + embreeError);
    }
    std::memcpy(vb, mesh.positions.data(), mesh.positions.size() * sizeof(float));
    std::memcpy(ib, mesh.indices.data(), mesh.indices.size() * sizeof(uint32_t));
    rtcCommitGeometry(geometry);
    // The explicit number k makes the geomID of a hit the index into `meshes`.
    rtcAttachGeometryByID(this->scene, geometry, static_cast<unsigned>(k));
    // The scene holds its own reference after attaching, so the local one can go and the geometry
    // lives as long as the scene.
    rtcReleaseGeometry(geometry);
  }
  // Builds the search tree; rays may be traced only after this. Errors of the calls above and of
  // the build are in embreeError by now.
  rtcCommitScene(this->scene);
  if (!embreeError.empty()) fail(ErrorCode::InternalError, "Embree refused the scene: " + embreeError);
  // A scene without vertices counts as 1 m, and one that is a single point as 1 mm, so that
  // epsilon and the occlusion range stay above zero.
  sceneScale = hi.x >= lo.x ? std::max(1e-3f, length(hi - lo)) : 1.0f;
  // The fixed part keeps the lift from vanishing in tiny scenes: a 10 m diagonal gives 2e-5 + 1e-6
  // = 2.1e-5 m.
  epsilon = sceneScale * 2e-6f + 1e-6f;
}

// Decodes the steps in file order, which is also the order of dependence. Step types are the
// file's numbers: 0 renders, 1 reads a bound buffer, 2 is a sink and 3 to 10 are the image
// operations that evaluate dispatches.
void Renderer::State::loadGraph(const json& step) {
  const json& steps = member(member(step, "graph", "the step"), "steps", "the step's graph");
  if (!steps.is_array()) fail(ErrorCode::ParseFailed, "the step's graph steps are not an array");
  // Both arrays get their full size first, so that references stay valid and `inputs` can be
  // addressed by graph index.
  graph.resize(steps.size());
  inputs.resize(steps.size());
  // Indexed by technique number. It collects replacements so that each warning is given once and
  // not per step.
  bool fellBack[3] = {};
  for (size_t k = 0; k < steps.size(); ++k) {
    const json& s = steps[k];
    GraphNode& node = graph[k];
    node.type = static_cast<int>(intOf(s, "typeId", "a graph step"));
    node.output = bufferTypeOf(s);
    node.params = s.value("params", json::object());
    const json& in = member(s, "inputs", "a graph step");
    if (!in.is_array()) fail(ErrorCode::ParseFailed, "a graph step's inputs are not an array");
    for (const json& i : in) {
      // Accepting earlier steps only rules out cycles and self-reference, and means the input's
      // own entry has already been decoded.
      if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() >= static_cast<int64_t>(k)) {
        fail(ErrorCode::ParseFailed, "graph step " + std::to_string(k) + " has an input that is not an earlier step");
      }
      node.inputs.push_back(i.get<int>());
    }
    // Inputs required by each step type: type 7 takes image, albedo and normals, and type 10 an
    // image and its table. The type is range-checked before it is used as an index here, and
    // evaluate relies on these counts.
    static const size_t kInputs[11] = {0, 0, 1, 1, 1, 1, 1, 3, 1, 1, 2};
    if (node.type < 0 || node.type > 10) fail(ErrorCode::NotSupported, "graph step " + std::to_string(k) + " has an unknown type");
    if (node.inputs.size() != kInputs[node.type]) fail(ErrorCode::ParseFailed, "graph step " + std::to_string(k) + " has the wrong number of inputs");
    for (int i : node.inputs) {
      // A sink ends a branch of the graph; nothing may read from one.
      if (graph[static_cast<size_t>(i)].type == 2) fail(ErrorCode::ParseFailed, "graph step " + std::to_string(k) + " takes a sink as input");
    }
    if (node.type == 0) {
      RenderNode r;
      r.step = static_cast<int>(k);
      const std::string source = node.params.value("source", std::string());
      r.technique = static_cast<int>(intOr(node.params, "technique", 0));
      if (r.technique < 0 || r.technique > 6) fail(ErrorCode::NotSupported, "graph step " + std::to_string(k) + " has an unknown technique");
      if (source == "light_path") {
        r.source = Source::LightPath;
        const json path = node.params.value("lightPath", json::object());
        if (path.contains("expression")) {
          warn("graph step " + std::to_string(k) + ": light path expressions are not evaluated; the step renders all light paths");
          r.path = 0;
        } else {
          r.path = static_cast<int>(intOr(path, "common", 0));
          if (r.path < 0 || r.path > 9) fail(ErrorCode::NotSupported, "graph step " + std::to_string(k) + " has an unknown light path");
        }
        // Path 9 is the albedo, which has no alpha channel.
        r.channels = r.path == 9 ? 3 : 4;
        // Replaced here, before the flag in `techniques` is set, so renderPixel never has to
        // handle numbers 1 and 2.
        if (r.technique == 1 || r.technique == 2) {
          fellBack[r.technique] = true;
          r.technique = 0;
        }
      } else if (source == "distance") {
        r.source = Source::Distance;
        r.mode = static_cast<int>(intOr(node.params, "mode", 0));
        r.normalize = boolOr(node.params, "normalize", false);
        r.channels = 1;
      } else if (source == "property") {
        r.source = Source::Property;
        r.property = static_cast<int>(intOr(node.params, "property", 0));
        if (r.property < 0 || r.property > 5) fail(ErrorCode::NotSupported, "graph step " + std::to_string(k) + " has an unknown property");
        // Properties 0 and 1 are ids with a single value; the rest are positions, normals or
        // coordinates of three.
        r.channels = (r.property <= 1) ? 1 : 3;
      } else {
        fail(ErrorCode::NotSupported, "graph step " + std::to_string(k) + " has an unknown render source");
      }
      if (r.source == Source::LightPath) {
        techniques[r.technique] = true;
      } else {
        needsProperties = true;
      }
      // Slots are handed out as a running total: an RGBA image, a distance and a normal get slots
      // 0, 4 and 5, and a pixel then takes 8 floats.
      r.slot = slots;
      slots += static_cast<size_t>(r.channels);
      node.renderNode = static_cast<int>(renderNodes.size());
      renderNodes.push_back(r);
    } else if (node.type == 1) {
      // A buffer source: its buffer is the bindings' input of that step.
      const json& bindingInputs = member(member(step, "bindings", "the step"), "inputs", "the step's bindings");
      // All bindings are looked at, so the last one for a step wins; none at all is an error.
      bool found = false;
      for (const json& input : bindingInputs) {
        if (intOr(input, "step", -1) != static_cast<int64_t>(k)) continue;
        const json& buffer = member(input, "buffer", "a bound input");
        const int w = static_cast<int>(intOf(buffer, "width", "a bound buffer"));
        const int h = static_cast<int>(intOf(buffer, "height", "a bound buffer"));
        const int c = static_cast<int>(intOf(buffer, "channels", "a bound buffer"));
        const int format = static_cast<int>(intOf(buffer, "format", "a bound buffer"));
        std::vector<uint8_t> bytes;
        const json& data = member(buffer, "data", "a bound buffer");
        // The sizes are checked before the product below is formed, and the string test stands
        // before get<std::string> for the same reason as with the geometry.
        if (w <= 0 || h <= 0 || c < 1 || c > 4 || w > kMaxSide || h > kMaxSide || !data.is_string() ||
            !batch::decodeBase64(data.get<std::string>(), bytes)) {
          fail(ErrorCode::ParseFailed, "the buffer bound to graph step " + std::to_string(k) + " is damaged");
        }
        const size_t values = static_cast<size_t>(w) * h * c;
        const size_t size = bytesPerChannel(static_cast<BufferFormat>(format));
        // A size of 0 stands for a format that cannot be read. The exact match of the byte count
        // is what keeps the loop below inside `bytes`.
        if (size == 0 || bytes.size() != values * size) fail(ErrorCode::ParseFailed, "the buffer bound to graph step " + std::to_string(k) + " does not have its size");
        Image image(w, h, c);
        for (size_t v = 0; v < values; ++v) {
          const uint8_t* b = &bytes[v * size];
          float value = 0.0f;
          switch (static_cast<BufferFormat>(format)) {
            case BufferFormat::UInt8: value = b[0] / 255.0f; break;
            // Built from single bytes, low byte first, so the result does not depend on the
            // machine's byte order.
            case BufferFormat::UInt16: value = static_cast<float>(b[0] | (b[1] << 8)) / 65535.0f; break;
            case BufferFormat::Float16: {
              const uint16_t hbits = static_cast<uint16_t>(b[0] | (b[1] << 8));
              const int e = (hbits >> 10) & 31, mant = hbits & 1023;
              // Exponent 0 is zero or a subnormal in steps of 2^-24; 31 is infinity or NaN;
              // otherwise the hidden bit is added. For 0x3C00, e is 15 and mant 0, so ldexp(1024,
              // -10) gives 1.
              value = e == 0 ? std::ldexp(static_cast<float>(mant), -24)
                      : e == 31 ? (mant ? NAN : INFINITY)
                                : std::ldexp(static_cast<float>(mant | 1024), e - 25);
              if (hbits & 0x8000) value = -value;
              break;
            }
            // Copied bytewise because the address need not be aligned for a float.
            case BufferFormat::Float32: std::memcpy(&value, b, 4); break;
            case BufferFormat::UInt32: {
              uint32_t u32;
              std::memcpy(&u32, b, 4);
              // A float holds whole numbers exactly up to 2^24; larger ones are rounded.
              value = static_cast<float>(u32);
              break;
            }
          }
          image.data[v] = value;
        }
        inputs[k] = std::move(image);
        found = true;
      }
      if (!found) fail(ErrorCode::MissingBufferBinding, "graph step " + std::to_string(k) + " is a buffer source with no bound buffer");
    }
  }
  if (fellBack[1]) warn("bidirectional path tracing is rendered by path tracing");
  if (fellBack[2]) warn("light tracing is rendered by path tracing");
  if (options & 0x200) {
    // Light tracing as an option bit is the same fallback.
    if (!fellBack[2]) warn("light tracing is rendered by path tracing");
  }
  // Needs the decoded step types, so it runs after the loop. A wrong preview step costs only the
  // previews, not the render.
  if (previewStep >= 0 && (previewStep >= static_cast<int>(graph.size()) || graph[static_cast<size_t>(previewStep)].type != 2)) {
    warn("the preview step " + std::to_string(previewStep) + " is not a buffer sink; no preview is given");
    previewStep = -1;
  }
}

// Whether Embree takes a ray from `o` along `d` up to `tfar`: every coordinate finite and within
// the range it traces (it refuses others, by an assertion in builds that keep them), `tfar` not
// below 0. A scene or camera of damaged numbers makes such rays; they find nothing.
static bool TraceableRay(Vec3 o, Vec3 d, float tfar) {
  constexpr float kLargest = 1.0e18f;  // below Embree's own bound of 1.8e19
  // Comparisons with NaN are false, so one test covers NaN, infinity and excessive values.
  const auto within = [](float v) { return std::fabs(v) <= kLargest; };  // false for NaN
  return within(o.x) && within(o.y) && within(o.z) && within(d.x) && within(d.y) && within(d.z) &&
         tfar >= 0.0f;
}

// Finds the nearest surface and prepares it for shading. `rays` grows only when Embree is actually
// asked, and belongs to the calling thread, so no locking is needed.
Hit Renderer::State::intersect(Vec3 o, Vec3 d, uint64_t& rays) const {
  if (!TraceableRay(o, d, INFINITY)) return Hit();
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRayHit rh;
  rh.ray.org_x = o.x;
  rh.ray.org_y = o.y;
  rh.ray.org_z = o.z;
  rh.ray.dir_x = d.x;
  rh.ray.dir_y = d.y;
  rh.ray.dir_z = d.z;
  // Zero is enough because continuing rays start from points already lifted off the surface by
  // offset().
  rh.ray.tnear = 0.0f;
  rh.ray.tfar = INFINITY;
  rh.ray.time = 0.0f;
  rh.ray.mask = 0xFFFFFFFFu;
  rh.ray.id = 0;
  rh.ray.flags = 0;
  // Has to be set before the call: Embree leaves it alone when nothing is hit, and that is how a
  // miss is recognised.
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(scene, &context, &rh);
  ++rays;
  Hit h;
  if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return h;
  h.hit = true;
  // Embree shortens tfar to the distance of the nearest hit.
  h.t = rh.ray.tfar;
  h.object = rh.hit.geomID;
  h.primitive = rh.hit.primID;
  h.u = rh.hit.u;
  h.v = rh.hit.v;
  h.point = o + d * h.t;
  // Embree's normal is not of unit length and points to either side depending on the order of the
  // corners.
  Vec3 ng = normalize(Vec3{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z});
  // Turned towards the ray's origin, so surfaces are shaded from both sides.
  if (dot(ng, d) > 0.0f) ng = -ng;
  h.geometricNormal = ng;
  h.shadingNormal = ng;
  const MeshData& mesh = meshes[h.object];
  if (!mesh.normals.empty()) {
    const uint32_t* idx = &mesh.indices[static_cast<size_t>(h.primitive) * 3];
    // Embree's u and v weight the second and third corners, and the first gets the remainder. With
    // u = 0.2 and v = 0.3 the corners count 0.5, 0.2 and 0.3.
    const float w0 = 1.0f - h.u - h.v;
    Vec3 n;
    for (int k = 0; k < 3; ++k) {
      const float* nk = &mesh.normals[static_cast<size_t>(idx[k]) * 3];
      const float w = k == 0 ? w0 : k == 1 ? h.u : h.v;
      n += Vec3{nk[0], nk[1], nk[2]} * w;
    }
    // Opposed corner normals can cancel out to zero; the triangle's own normal stays in use then.
    if (length(n) > 0.0f) {
      n = normalize(n);
      // Keeps both normals on the same side, which the sampling and offset() count on.
      if (dot(n, ng) < 0.0f) n = -n;
      h.shadingNormal = n;
    }
  }
  return h;
}

// Cheaper than intersect, since any hit before tfar will do and no surface data is needed. `tfar`
// may be infinite for light from outside the scene.
bool Renderer::State::occluded(Vec3 o, Vec3 d, float tfar, uint64_t& rays) const {
  // A shadow ray that cannot be traced lets no light through.
  if (!TraceableRay(o, d, tfar)) return true;
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRay ray;
  ray.org_x = o.x;
  ray.org_y = o.y;
  ray.org_z = o.z;
  ray.dir_x = d.x;
  ray.dir_y = d.y;
  ray.dir_z = d.z;
  ray.tnear = 0.0f;
  ray.tfar = tfar;
  ray.time = 0.0f;
  ray.mask = 0xFFFFFFFFu;
  ray.id = 0;
  ray.flags = 0;
  rtcOccluded1(scene, &context, &ray);
  ++rays;
  // Embree marks an occluded ray by setting tfar to minus infinity and leaves it unchanged
  // otherwise.
  return ray.tfar < 0.0f;
}

// Squares favour the strategy that suits a direction better: densities 0.3 and 0.1 give 0.09 /
// 0.10 = 0.9. The two weights for the same direction add up to 1, so light found by both
// strategies is counted once. Two zero densities give 0 and not a division by zero.
float powerHeuristic(float a, float b) {
  const float a2 = a * a, b2 = b * b;
  return a2 + b2 > 0.0f ? a2 / (a2 + b2) : 0.0f;
}

// Path tracing of diffuse surfaces. At every surface the sun and the environment are sampled
// (next-event estimation) and a cosine-distributed direction continues the path; light found
// by both strategies is weighted by the power heuristic. Paths end after `bounceLimit`
// surfaces, and from `startDepth` on by Russian roulette.
Sample Renderer::State::tracePath(Vec3 o, Vec3 d, Random& rng, int bounceLimit, bool whiteFirst, uint64_t& rays) const {
  Sample s;
  // The share of light that still reaches the camera along the path, as the product of the albedos
  // passed, corrected by Russian roulette.
  Vec3 beta{1.0f, 1.0f, 1.0f};
  // Density with which the current ray's direction was drawn. It has no meaning for the camera
  // ray, whose miss is handled separately below.
  float bsdfPdf = 0.0f;
  Vec3 previousNormal;  // of the surface the ray left
  for (int bounce = 0;; ++bounce) {
    const Hit h = intersect(o, d, rays);
    if (!h.hit) {
      // The camera sees the backdrop directly. No other strategy finds that light, so it has no
      // weight, and alpha stays 0 for compositing.
      if (bounce == 0) {
        s.emission = environment.background();
        s.all = s.emission;
        return s;
      }
      // Found by the cosine-distributed direction: weighted against next-event estimation.
      float lightPdf = 0.0f;
      // Takes the normal of the surface the ray left, as sample() did there, so that both
      // densities describe the same choice.
      Vec3 le = environment.radianceAndPdf(d, previousNormal, lightPdf);
      le = le * powerHeuristic(bsdfPdf, lightPdf);
      if (environment.sunOn()) le += environment.sunRadiance(d) * powerHeuristic(bsdfPdf, environment.sunPdf());
      // A ray that escapes at bounce 1 left the first surface, so its light is direct; anything
      // later is indirect.
      const Vec3 c = beta * le;
      (bounce == 1 ? s.direct : s.indirect) += c;
      break;
    }
    const MeshData& mesh = meshes[h.object];
    Vec3 albedo = mesh.color;
    if (bounce == 0) {
      s.alpha = 1.0f;
      // Stored before the whitening below, so the albedo image keeps the real colour.
      s.albedo = albedo;
      if (whiteFirst) albedo = {1.0f, 1.0f, 1.0f};
    }
    // Stands after alpha and albedo are set: with a limit of 0 the path still reports what was
    // hit, but gathers no light.
    if (bounce >= bounceLimit) break;
    const Vec3 n = h.shadingNormal;
    // The shading normal is on the same side as the geometric one, so shadow rays start in front
    // of the surface.
    const Vec3 p = offset(h, n);
    Vec3& target = bounce == 0 ? s.direct : s.indirect;
    // A diffuse surface spreads its albedo evenly over the hemisphere, which makes the reflectance
    // albedo / pi.
    const Vec3 f = albedo * (1.0f / kPi);
    // The light is weighted against the continuing direction only when the path continues;
    // at its last surface next-event estimation alone finds it.
    const bool continues = bounce + 1 < bounceLimit;
    // With a limit of 1 the first surface does not continue, and the light sample counts fully;
    // using the heuristic there would lose the part that the missing ray should have found.
    auto weight = [continues](float lightPdf, float bsdfPdfOf) { return continues ? powerHeuristic(lightPdf, bsdfPdfOf) : 1.0f; };
    // The sun.
    if (environment.sunOn()) {
      Vec3 l;
      float pdf;
      // Drawn before any test, so the number of values used does not depend on whether the sun is
      // visible.
      const float u1 = rng.uniform(), u2 = rng.uniform();
      const Vec3 le = environment.sampleSun(u1, u2, l, pdf);
      const float cosine = dot(n, l);
      // Both normals must face the light: the interpolated one alone could accept light from
      // behind the actual triangle. The shadow ray is last because it is the costly test.
      if (cosine > 0.0f && dot(h.geometricNormal, l) > 0.0f && !occluded(p, l, INFINITY, rays)) {
        // The usual estimate of reflectance times light times cosine over density. cosine / pi is
        // the density with which the continuing ray would have picked this same direction, hence
        // the second argument of the weight.
        target += beta * f * le * (cosine / pdf * weight(pdf, cosine / kPi));
      }
    }
    // The environment.
    if (environment.emits()) {
      Vec3 l;
      float pdf;
      const float u1 = rng.uniform(), u2 = rng.uniform();
      const Vec3 le = environment.sample(u1, u2, n, l, pdf);
      const float cosine = dot(n, l);
      // A density of 0 means that no usable direction was drawn; testing it first also prevents
      // the division.
      if (pdf > 0.0f && cosine > 0.0f && dot(h.geometricNormal, l) > 0.0f && !occluded(p, l, INFINITY, rays)) {
        target += beta * f * le * (cosine / pdf * weight(pdf, cosine / kPi));
      }
    }
    if (!continues) break;
    // Cosine-distributed continuation: the diffuse reflectance over its pdf is the albedo.
    Vec3 t, b;
    frame(n, t, b);
    const float r1 = rng.uniform(), r2 = rng.uniform();
    // Points spread evenly on the unit disc and lifted onto the hemisphere follow the cosine. With
    // r1 = 0.36, r is 0.6 and z is 0.8, and the density is 0.8 / pi.
    const float r = std::sqrt(r1), phi = 2.0f * kPi * r2;
    const float z = std::sqrt(std::max(0.0f, 1.0f - r1));
    const Vec3 next = normalize(t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * z);
    // A tilted shading normal can send the direction below the real surface; such a path ends
    // instead of entering the object.
    if (dot(next, h.geometricNormal) <= 0.0f) break;
    beta *= albedo;
    bsdfPdf = z / kPi;
    previousNormal = n;
    // The first test comes at surface number startDepth: with 3 that is bounce 2.
    if (bounce + 1 >= startDepth) {
      const float q = std::min(1.0f, maxComponent(beta));
      if (rng.uniform() >= q) break;
      // Survivors carry the share of those that ended, so the average stays the same: with q =
      // 0.25 one path in four goes on and counts four times.
      beta = beta / q;
    }
    // Nothing further can be added once the weight is zero, for example after a black surface; the
    // negated form also stops on NaN.
    if (!(maxComponent(beta) > 0.0f)) break;
    o = offset(h, next);
    d = next;
  }
  s.all = s.direct + s.indirect;
  return s;
}

// Gives 1 for open and 0 for blocked in a single direction; the mean over the samples is the
// openness of the point. Where the camera ray hits nothing the result is white with alpha 0.
Sample Renderer::State::ambientOcclusion(Vec3 o, Vec3 d, Random& rng, uint64_t& rays) const {
  Sample s;
  const Hit h = intersect(o, d, rays);
  if (!h.hit) {
    s.all = {1.0f, 1.0f, 1.0f};
    return s;
  }
  s.alpha = 1.0f;
  s.albedo = meshes[h.object].color;
  Vec3 t, b;
  frame(h.shadingNormal, t, b);
  const float r1 = rng.uniform(), r2 = rng.uniform();
  const float r = std::sqrt(r1), phi = 2.0f * kPi * r2;
  // Directions follow the cosine, so each counts the same and the plain average needs no further
  // weighting.
  const Vec3 dir = normalize(t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + h.shadingNormal * std::sqrt(std::max(0.0f, 1.0f - r1)));
  // Occluders nearer than a tenth of the scene's size darken.
  const bool blocked = dot(dir, h.geometricNormal) <= 0.0f || occluded(offset(h, dir), dir, 0.1f * sceneScale, rays);
  const float v = blocked ? 0.0f : 1.0f;
  s.all = {v, v, v};
  return s;
}

// White where the hit lies near an edge of its triangle, black elsewhere. No random numbers are
// used; smooth lines come from the varying film positions of the samples.
Sample Renderer::State::wireframe(Vec3 o, Vec3 d, uint64_t& rays) const {
  Sample s;
  const Hit h = intersect(o, d, rays);
  if (!h.hit) return s;
  s.alpha = 1.0f;
  const MeshData& mesh = meshes[h.object];
  s.albedo = mesh.color;
  const uint32_t* idx = &mesh.indices[static_cast<size_t>(h.primitive) * 3];
  Vec3 v[3];
  for (int k = 0; k < 3; ++k) {
    const float* p = &mesh.positions[static_cast<size_t>(idx[k]) * 3];
    v[k] = {p[0], p[1], p[2]};
  }
  // Distance of the hit to each edge: its barycentric coordinate times the height of the
  // triangle over that edge. Lines are about one pixel wide.
  const float twiceArea = length(cross(v[1] - v[0], v[2] - v[0]));
  const float bary[3] = {1.0f - h.u - h.v, h.u, h.v};
  float nearest = INFINITY;
  for (int k = 0; k < 3; ++k) {
    // Edge k lies opposite corner k, so the weight of corner k falls to 0 on it. For k = 0 this is
    // the edge from corner 1 to corner 2.
    const float edge = length(v[(k + 2) % 3] - v[(k + 1) % 3]);
    // Twice the area over the edge is the height. With legs 3 and 4 the long side is 5 and the
    // height 12 / 5 = 2.4, so a weight of 0.25 is a distance of 0.6. Edges of zero length are
    // skipped to avoid the division.
    if (edge > 0.0f) nearest = std::min(nearest, bary[k] * twiceArea / edge);
  }
  // pixelSpread is already a length for parallel rays; for the other cameras it is an angle and
  // grows with distance.
  const float footprint = camera.kind == CameraModel::Telecentric ? camera.pixelSpread : camera.pixelSpread * h.t;
  const float value = nearest <= footprint ? 1.0f : 0.0f;
  s.all = {value, value, value};
  return s;
}

// Takes one sample of one pixel and adds it to `acc`, which holds `slots` floats. The caller
// passes a cleared buffer so that it can look at the sample before adding it to the sums.
void Renderer::State::renderPixel(int x, int y, uint32_t sampleIndex, float* acc, uint64_t& rays) const {
  const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x);
  // The stream depends on seed, sample and pixel alone, so the image does not depend on the number
  // of threads or on which thread takes which row.
  Random rng(mix64(settings.seed * 0x9E3779B97F4A7C15ULL + sampleIndex), pixel);
  // The film position: a box filter over the pixel, or the Gaussian of the reconstruction
  // filter (option 0x200000) sampled by rejection inside its radius, so that every sample
  // counts with weight 1 and stays in its own pixel's sum.
  float fx = rng.uniform(), fy = rng.uniform();
  if ((options & kOptionFilter) && filterRadius > 0.0f) {
    // `floor` is the Gaussian at the radius. Subtracting it lets the weight fall to 0 at the edge
    // instead of ending in a step.
    const float r = filterRadius, floor = std::exp(-filterAlpha * r * r);
    // After 32 refusals the last pair drawn is used as it is, a point within the pixel; the limit
    // bounds the time per sample.
    for (int attempt = 0; attempt < 32; ++attempt) {
      const float ox = (2.0f * fx - 1.0f) * r, oy = (2.0f * fy - 1.0f) * r;
      const float w = std::max(0.0f, std::exp(-filterAlpha * ox * ox) - floor) * std::max(0.0f, std::exp(-filterAlpha * oy * oy) - floor);
      const float wmax = (1.0f - floor) * (1.0f - floor);
      // Accepts with probability w / wmax, wmax being the weight at the centre. With an alpha of 0
      // both are 0, the first try is accepted, and the filter is an even square of side 2r.
      if (rng.uniform() * wmax <= w) {
        // The offset counts from the pixel's centre and may lie outside the pixel: radius 1.5 and
        // fx = 0.75 give ox = 0.75 and a film position of 1.25.
        fx = 0.5f + ox;
        fy = 0.5f + oy;
        break;
      }
      fx = rng.uniform();
      fy = rng.uniform();
    }
  }
  // The lens point: the pixel's samples follow the R2 low-discrepancy sequence (Roberts),
  // shifted by a random offset per pixel, so that the aperture is covered evenly and a blurred
  // outline is sharp after few samples.
  Random lensRng(mix64(settings.seed ^ 0x5851F42D4C957F2DULL), pixel);
  // lensRng is seeded without the sample index, so the offset is the same for all samples of a
  // pixel and only the sequence term moves. Double precision keeps the fraction accurate for high
  // indices.
  const double lensU = lensRng.uniform() + 0.7548776662466927 * sampleIndex;
  const double lensV = lensRng.uniform() + 0.5698402909980532 * sampleIndex;
  const float lu = static_cast<float>(lensU - std::floor(lensU)), lv = static_cast<float>(lensV - std::floor(lensV));
  Vec3 o, d;
  float axial;
  // Returning here leaves `acc` as it came, so the sample counts as black and transparent.
  if (!camera.ray(static_cast<float>(x) + fx, static_cast<float>(y) + fy, lu, lv, true, o, d, axial)) return;
  Sample samples[7];
  // Each technique draws from its own stream so that adding a pass to the graph does not change
  // the others.
  for (int t = 0; t < 7; ++t) {
    if (!techniques[t]) continue;
    // The technique's number is mixed into the seed; the + 1 gives technique 0 a nonzero value to
    // mix as well.
    Random trng(mix64(settings.seed * 0x9E3779B97F4A7C15ULL + sampleIndex) ^ mix64(static_cast<uint64_t>(t) + 1), pixel);
    switch (t) {
      case 0: samples[t] = tracePath(o, d, trng, maxBounces, false, rays); break;
      // Direct light only: one surface at most, and none if the step allows no bounces.
      case 3: samples[t] = tracePath(o, d, trng, std::min(maxBounces, 1), false, rays); break;
      case 4: samples[t] = ambientOcclusion(o, d, trng, rays); break;
      case 5: samples[t] = wireframe(o, d, rays); break;
      case 6: {
        samples[t] = tracePath(o, d, trng, maxBounces, true, rays);
        // With the first surface taken as white, its reflectance is 1 / pi; multiplying by pi
        // leaves the light that arrives there. The backdrop is subtracted, so pixels without a
        // surface become 0.
        samples[t].all = (samples[t].all - samples[t].emission) * kPi;
        samples[t].emission = {};
        break;
      }
      default: break;
    }
  }
  for (const RenderNode& r : renderNodes) {
    if (r.source != Source::LightPath) continue;
    const Sample& s = samples[r.technique];
    float* out = acc + r.slot;
    // Albedo is a surface property: neither brightness nor clamping applies, and there is no
    // fourth value to write.
    if (r.path == 9) {
      out[0] += s.albedo.x;
      out[1] += s.albedo.y;
      out[2] += s.albedo.z;
      continue;
    }
    Vec3 c;
    const bool shaded = r.technique == 0 || r.technique == 3;
    // Techniques 4 to 6 have no separate light paths, so the node's path is ignored, and their
    // values are neither brightened nor clamped.
    if (!shaded) {
      c = s.all;
    } else {
      switch (r.path) {
        case 0: c = s.all; break;                       // all
        case 1: case 5: c = s.direct + s.indirect; break;  // diffuse, reflection
        case 4: c = s.emission; break;                  // emission
        case 7: c = s.indirect; break;                  // indirect
        case 8: c = s.direct; break;                    // direct
        default: break;                                 // specular, glossy, refraction: none here
      }
      // Brightness comes before the clamp, so the limit applies to values as they appear in the
      // image.
      c = c * brightness;
      if (std::isfinite(clampValue)) {
        if (clampMethod == 1) {
          // Limits each channel separately, which can shift the hue of bright colours.
          c = {std::min(c.x, clampValue), std::min(c.y, clampValue), std::min(c.z, clampValue)};
        } else {
          const float l = luminance(c);
          // Scales all channels alike and so keeps the hue: a luminance of 20 with a limit of 5
          // multiplies the colour by 0.25.
          if (l > clampValue) c = c * (clampValue / l);
        }
      }
    }
    // A single NaN or infinity would stay in the pixel's sum for good, so the sample's colour is
    // dropped; its alpha is still counted.
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z)) c = {};
    out[0] += c.x;
    out[1] += c.y;
    out[2] += c.z;
    out[3] += s.alpha;
  }
}

// Distance and property passes: one ray through the pixel's centre from the lens's centre,
// taken once (averaging ids or normals over a pixel would give values no surface has).
void Renderer::State::propertyPixel(int x, int y, float* acc, uint64_t& rays) const {
  Vec3 o, d;
  float axial = 1.0f;
  if (!camera.ray(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, 0.5f, 0.5f, false, o, d, axial)) return;
  const Hit h = intersect(o, d, rays);
  for (const RenderNode& r : renderNodes) {
    if (r.source == Source::LightPath) continue;
    float* out = acc + r.slot;
    // Assigns rather than adds, because these values are taken once and evaluate does not divide
    // them by the sample count.
    for (int c = 0; c < r.channels; ++c) out[c] = 0.0f;
    // A miss leaves zeros, which is why the ids below start at 1.
    if (!h.hit) continue;
    if (r.source == Source::Distance) {
      // axial is the cosine between ray and axis, so a hit at 10 with axial 0.8 has depth 8.
      out[0] = r.mode == 1 ? h.t * axial : h.t;
      continue;
    }
    switch (r.property) {
      case 0:  // every object has its own material
      case 1: out[0] = static_cast<float>(h.object + 1); break;
      case 2: out[0] = h.point.x; out[1] = h.point.y; out[2] = h.point.z; break;
      case 3: out[0] = h.geometricNormal.x; out[1] = h.geometricNormal.y; out[2] = h.geometricNormal.z; break;
      case 4: out[0] = h.u; out[1] = h.v; out[2] = 0.0f; break;
      case 5: out[0] = h.shadingNormal.x; out[1] = h.shadingNormal.y; out[2] = h.shadingNormal.z; break;
      default: break;
    }
  }
}

// Computes a step's image by first computing its inputs. `memo` holds finished images, so a step
// shared by several branches is worked out once; it is valid only while `sums` does not change.
Image Renderer::State::evaluate(int index, const std::vector<float>& sums, const std::vector<uint32_t>& counts,
                                std::map<int, Image>& memo) const {
  auto found = memo.find(index);
  if (found != memo.end()) return found->second;
  const GraphNode& node = graph[static_cast<size_t>(index)];
  Image out;
  auto input = [&](size_t i) { return evaluate(node.inputs[i], sums, counts, memo); };
  switch (node.type) {
    case 0: {
      const RenderNode& r = renderNodes[static_cast<size_t>(node.renderNode)];
      out = Image(width, height, r.channels);
      float maxValue = 0.0f;
      for (size_t p = 0; p < out.pixelCount(); ++p) {
        const float* a = &sums[p * slots + r.slot];
        // Counts can differ between pixels when adaptive sampling retires some early, so each
        // pixel is divided by its own. A count of 0 gives black, and distances and properties are
        // taken as stored.
        const float scale = r.source == Source::LightPath ? (counts[p] ? 1.0f / static_cast<float>(counts[p]) : 0.0f) : 1.0f;
        for (int c = 0; c < r.channels; ++c) out.data[p * static_cast<size_t>(r.channels) + static_cast<size_t>(c)] = a[c] * scale;
        if (r.source == Source::Distance) maxValue = std::max(maxValue, a[0]);
      }
      // Pixels that hit nothing hold 0 and stay 0. If the whole image is empty the division is
      // skipped.
      if (r.source == Source::Distance && r.normalize && maxValue > 0.0f) {
        for (float& v : out.data) v /= maxValue;
      }
      break;
    }
    case 1: out = inputs[static_cast<size_t>(index)]; break;
    case 2: out = input(0); break;
    case 3: out = swizzle(input(0), node.params.value("mask", std::string("rgba"))); break;
    case 4: out = simpleTonemap(input(0)); break;
    case 5: out = photographicTonemap(input(0), node.params); break;
    case 6: out = gammaCorrect(input(0), floatOr(node.params, "gamma", 2.2f)); break;
    case 7: {
      const Image albedo = input(1), normal = input(2);
      int pre[2] = {0, 0};
      if (node.params.contains("prefilter") && node.params.at("prefilter").is_array() && node.params.at("prefilter").size() == 2) {
        // Entries that are not integers count as 0, which leaves that prefilter off.
        for (size_t i = 0; i < 2; ++i) pre[i] = node.params.at("prefilter")[i].is_number_integer() ? node.params.at("prefilter")[i].get<int>() : 0;
      }
      out = denoise(input(0), &albedo, &normal, static_cast<int>(intOr(node.params, "mode", 4)), pre[0] != 0, pre[1] != 0);
      break;
    }
    case 8: out = bloom(input(0), floatOr(node.params, "amount", 0.0f)); break;
    case 9:
      out = vignette(input(0), floatOr(node.params, "amount", 0.0f), floatOr(node.params, "focalLength", 0.05f),
                     floatOr(node.params, "filmHeight", 0.024f));
      break;
    case 10: out = colorLookup(input(0), input(1)); break;
    default: break;
  }
  // The step's output type sets its channels; 8-bit outputs hold values of 0 to 1.
  if (node.type != 2 && node.type != 1 && node.output != BufferType::Dynamic) {
    // Sinks and buffer sources are exempt and keep the channels of what they pass on, as do steps
    // declared dynamic.
    out = withChannels(out, channelCount(node.output));
    if (isEightBit(node.output) && node.type != 0) {
      // The argument order matters for NaN: max(0, NaN) returns its first argument, so NaN becomes
      // 0.
      for (float& v : out.data) v = std::min(1.0f, std::max(0.0f, v));
    }
  }
  memo[index] = out;
  return out;
}

// Packs the image feeding a sink for the caller. The sink must be of type 2, which loadGraph has
// given exactly one input.
SinkImage Renderer::State::sinkImage(int index, const std::vector<float>& sums, const std::vector<uint32_t>& counts,
                                     std::map<int, Image>& memo) const {
  const GraphNode& node = graph[static_cast<size_t>(index)];
  SinkImage sink;
  sink.step = index;
  sink.accumulation = boolOr(node.params, "accumulation", false);
  const GraphNode& source = graph[static_cast<size_t>(node.inputs[0])];
  sink.type = source.output;
  Image image;
  // The sum is available only straight from a render step; once another operation lies between,
  // the averaged image is used instead. Whoever receives the sum has to divide by the sample
  // count.
  if (sink.accumulation && source.type == 0) {
    // The raw sum of the samples.
    const RenderNode& r = renderNodes[static_cast<size_t>(source.renderNode)];
    image = Image(width, height, r.channels);
    for (size_t p = 0; p < image.pixelCount(); ++p) {
      for (int c = 0; c < r.channels; ++c) image.data[p * static_cast<size_t>(r.channels) + static_cast<size_t>(c)] = sums[p * slots + r.slot + static_cast<size_t>(c)];
    }
  } else {
    image = evaluate(node.inputs[0], sums, counts, memo);
    // Done here, on a copy, so other steps that use the same source still see unrounded values.
    if (isEightBit(source.output)) quantize8(image, intOr(node.params, "banding", 0) == 1);
  }
  sink.width = image.width;
  sink.height = image.height;
  sink.channels = image.channels;
  // Moving is fine because `image` is local and the memo keeps its own copy; the sizes were read
  // before this.
  sink.pixels = std::move(image.data);
  return sink;
}

Renderer::Renderer() : state_(new State) {}
Renderer::~Renderer() = default;

// Takes effect after the running pass. The flag lives in the State, so each load begins with it
// cleared.
void Renderer::requestStop() noexcept { state_->stop.store(true); }

Result<void> Renderer::load(const BatchContents& contents, size_t stepIndex, const RenderSettings& settings) {
  // A fresh State means that nothing of an earlier step, such as slots, meshes or the stop flag,
  // carries over.
  state_.reset(new State);
  state_->settings = settings;
  try {
    state_->loadStep(contents, stepIndex);
  } catch (const Failure& f) {
    // Replacing the half-filled State also frees its Embree objects, and a later render finds
    // `loaded` false.
    state_.reset(new State);
    return Error(f.code, f.message);
  } catch (const std::bad_alloc&) {
    state_.reset(new State);
    return Error(ErrorCode::AllocationFailure, "out of memory");
  } catch (const nlohmann::json::exception& e) {
    // A member of an unexpected kind that the checks above did not look at.
    state_.reset(new State);
    return Error(ErrorCode::ParseFailed, std::string("the step is damaged: ") + e.what());
  }
  // Set last, so that only a complete load allows render.
  state_->loaded = true;
  return Result<void>::ok();
}

// Running out of memory is the one failure turned into an Error here; the file's contents were
// checked by load.
Result<RenderResult> Renderer::render() {
  if (!state_->loaded) return Error(ErrorCode::InvalidOperation, "no step is loaded");
  try {
    return state_->render();
  } catch (const std::bad_alloc&) {
    return Error(ErrorCode::AllocationFailure, "out of memory for the step's images");
  }
}

RenderResult Renderer::State::render() {
  State& s = *this;
  // Held until the function returns, since previews and sinks run image steps during and after the
  // passes.
  const ImageOpsThreads opsThreads(s.settings.threads);  // the previews' and the sinks' image steps too
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  const size_t pixels = static_cast<size_t>(s.width) * s.height;
  std::vector<float> sums(pixels * s.slots, 0.0f);
  std::vector<uint32_t> counts(pixels, 0);
  // Cleared for a pixel once adaptive sampling is satisfied with it, and not set again during this
  // render.
  std::vector<uint8_t> active(pixels, 1);
  // Adaptive sampling keeps each pixel's sum of squared luminance of the first image.
  const bool adaptive = (s.options & kOptionAdaptive) && !(s.options & kOptionNoAccumulation);
  const bool firefly = (s.options & kOptionFirefly) != 0;
  std::vector<float> squares(adaptive ? pixels : 0, 0.0f);
  const RenderNode* tracked = nullptr;
  for (const RenderNode& r : s.renderNodes) {
    // The first light image other than albedo stands for the sample as a whole: firefly and
    // adaptive decisions are made on it and applied to the pixel's other light images too.
    if (r.source == Source::LightPath && r.path != 9 && !tracked) tracked = &r;
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the max.
  unsigned threads = s.settings.threads ? s.settings.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, 256);
  RenderResult result;
  std::atomic<uint64_t> rays{0};
  double lastPreview = 0.0;
  const bool anyLight = std::any_of(s.renderNodes.begin(), s.renderNodes.end(), [](const RenderNode& r) { return r.source == Source::LightPath; });
  // Distances and properties are complete after one pass, so a graph without light images needs no
  // more.
  const uint32_t total = anyLight ? s.settings.samples : 1;

  // Rows are handed out a few at a time; more threads than such tasks would only wait.
  constexpr int kRowsPerTask = 4;
  // Rounded up: 10 rows make (10 + 3) / 4 = 3 tasks. The height is at least 1, so at least one
  // thread remains and threads - 1 cannot wrap.
  threads = std::min<unsigned>(threads, static_cast<unsigned>((s.height + kRowsPerTask - 1) / kRowsPerTask));
  PassPool pool(threads - 1);
  for (uint32_t pass = 0; pass < total; ++pass) {
    if (s.options & kOptionNoAccumulation) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0u);
    }
    // New for each pass, so that the rows are handed out from the top again.
    std::atomic<int> nextRow{0};
    const std::function<void()> work = [&] {
      uint64_t localRays = 0;
      // Each thread has its own sample buffer, made once per pass and not once per pixel.
      std::vector<float> sample(s.slots);
      for (;;) {
        // Each call receives a different block of rows, so no two threads write the same pixel and
        // the sums and counts need no lock.
        const int row0 = nextRow.fetch_add(kRowsPerTask);
        if (row0 >= s.height) break;
        for (int y = row0; y < std::min(s.height, row0 + kRowsPerTask); ++y) {
          for (int x = 0; x < s.width; ++x) {
            const size_t p = static_cast<size_t>(y) * s.width + x;
            float* acc = &sums[p * s.slots];
            // Written straight into the pixel's accumulator, in slots that the light loops below
            // leave alone.
            if (pass == 0 && s.needsProperties) s.propertyPixel(x, y, acc, localRays);
            if (!anyLight || !active[p]) continue;
            std::fill(sample.begin(), sample.end(), 0.0f);
            s.renderPixel(x, y, pass, sample.data(), localRays);
            // Waits for four samples, because a mean of fewer says little about what is unusual.
            if (firefly && tracked && counts[p] >= 4) {
              // A sample far brighter than the pixel's mean so far is a firefly: it is cut down
              // to ten times that mean (and every image of the sample with it).
              const float* mean = acc + tracked->slot;
              const float meanL = luminance({mean[0], mean[1], mean[2]}) / static_cast<float>(counts[p]);
              const float l = luminance({sample[tracked->slot], sample[tracked->slot + 1], sample[tracked->slot + 2]});
              // The constant keeps dark pixels from rejecting every bit of light. With a mean of
              // 0.2 the limit is 2.05, and a sample of 20.5 is scaled by 0.1.
              const float limit = 10.0f * meanL + 0.05f;
              if (l > limit) {
                for (const RenderNode& r : s.renderNodes) {
                  if (r.source != Source::LightPath || r.path == 9) continue;
                  // Only the three colour channels are scaled; alpha describes coverage and stays.
                  for (int c = 0; c < 3; ++c) sample[r.slot + static_cast<size_t>(c)] *= limit / l;
                }
              }
            }
            for (const RenderNode& r : s.renderNodes) {
              if (r.source != Source::LightPath) continue;
              for (int c = 0; c < r.channels; ++c) acc[r.slot + static_cast<size_t>(c)] += sample[r.slot + static_cast<size_t>(c)];
            }
            if (adaptive && tracked) {
              // Measured after the firefly cut, so the variance matches the values that were
              // really summed.
              const float l = luminance({sample[tracked->slot], sample[tracked->slot + 1], sample[tracked->slot + 2]});
              squares[p] += l * l;
            }
            ++counts[p];
          }
        }
      }
      // Added once per thread and pass, which avoids contention on the counter for every ray.
      rays.fetch_add(localRays);
    };
    // Returns only when all threads are done, so the code below may read and change the arrays
    // without locks.
    pool.run(work);
    result.samplesDone = pass + 1;
    // Adaptive sampling: from 16 samples on, every 8 passes, a pixel whose mean's standard error
    // is below the threshold (relative to its brightness, with a floor for dark pixels) is done.
    if (adaptive && tracked && pass + 1 >= 16 && (pass + 1) % 8 == 0) {
      for (size_t p = 0; p < pixels; ++p) {
        // The variance divides by n - 1 and so needs two samples.
        if (!active[p] || counts[p] < 2) continue;
        const float* a = &sums[p * s.slots + tracked->slot];
        const float n = static_cast<float>(counts[p]);
        const float mean = luminance({a[0], a[1], a[2]}) / n;
        // Mean of squares less square of the mean, with n / (n - 1) to correct for estimating the
        // mean from the same samples. Rounding can make the difference slightly negative, hence
        // the max before the root.
        const float variance = std::max(0.0f, squares[p] / n - mean * mean) * n / (n - 1.0f);
        const float error = std::sqrt(variance / n);
        // With a threshold of 0.02 and a mean of 0.5 the error must be at most 0.01; for dark
        // pixels the floor of 0.05 sets it to 0.001.
        if (error <= s.settings.adaptiveThreshold * std::max(mean, 0.05f)) active[p] = 0;
      }
    }
    if (s.settings.onProgress) {
      RenderProgress progress;
      progress.samplesDone = pass + 1;
      progress.samplesTotal = total;
      progress.seconds = elapsed();
      // Called on the thread that runs render, between passes, so a slow callback holds up the
      // next pass.
      s.settings.onProgress(progress);
    }
    // The last pass gives its image once, after the loop.
    const bool last = pass + 1 == total || s.stop.load();
    if (s.settings.onPreview && s.previewStep >= 0 && !last && (s.options & kOptionProgressive) && s.previewInterval > 0.0f &&
        elapsed() - lastPreview >= s.previewInterval) {
      // A new memo for each preview, because the sums have grown since the last one.
      std::map<int, Image> memo;
      s.settings.onPreview(s.sinkImage(s.previewStep, sums, counts, memo));
      lastPreview = elapsed();
    }
    if (s.stop.load()) {
      // A request that arrives during the final pass changes nothing, so the result does not count
      // as stopped. At least one pass is always complete at this point.
      result.stopped = pass + 1 < total;
      break;
    }
  }
  // Shared by all sinks, so steps that feed several of them are computed once.
  std::map<int, Image> memo;
  for (size_t k = 0; k < s.graph.size(); ++k) {
    if (s.graph[k].type == 2) result.sinks.push_back(s.sinkImage(static_cast<int>(k), sums, counts, memo));
  }
  if (s.settings.onPreview && s.previewStep >= 0) {
    // The finished sink is reused rather than evaluated again, and it is delivered even when no
    // progressive previews were asked for.
    if (const SinkImage* preview = result.sink(s.previewStep)) s.settings.onPreview(*preview);
  }
  result.raysTraced = rays.load();
  result.seconds = elapsed();
  return result;
}

namespace {
// Converts to a 16-bit half float, rounding to the nearest value. Magnitudes beyond the half range
// become infinity, and those below half its smallest step become zero; both keep their sign.
uint16_t toHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  // Moves the exponent from a bias of 127 to one of 15: for 1.0 it goes from 127 to 15, and the
  // result is 0x3C00.
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFFu;
  // Tested first, since the exponent of infinity and NaN has no numeric meaning. A NaN stays a NaN
  // because one mantissa bit is set.
  if (((bits >> 23) & 0xFF) == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    // Subnormal halves have no hidden bit, so it is written out and shifted into place. For 2^-24
    // the exponent is -9 and the shift 23, which leaves 1, the smallest half.
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1u) ++half;  // round half up
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  // 65520 has all ten kept mantissa bits set and rounds up; the carry turns 0x7BFF into 0x7C00,
  // which is infinity.
  if (mantissa & 0x1000u) ++half;  // round half up; may carry into the exponent, as it should
  return static_cast<uint16_t>(half);
}
}  // namespace

// Turns a sink's floats into bytes of the wanted format and channel count, low byte first for the
// 16-bit formats. On false, `out` is untouched. image.pixels must hold width * height * channels
// values.
bool encodeSinkImage(const SinkImage& image, BufferFormat format, int32_t channels, std::vector<uint8_t>& out) {
  const size_t size = bytesPerChannel(format);
  if (size == 0 || channels < 1 || channels > 4 || image.channels < 1) return false;
  Image in(image.width, image.height, image.channels);
  in.data = image.pixels;
  const Image src = withChannels(in, channels);
  out.resize(src.data.size() * size);
  for (size_t i = 0; i < src.data.size(); ++i) {
    const float v = src.data[i];
    uint8_t* o = &out[i * size];
    switch (format) {
      // Values are limited to 0 to 1 before scaling, and NaN ends up as 0. lround rounds halves
      // away from zero, so 0.5 becomes 127.5 and then 128.
      case BufferFormat::UInt8: o[0] = static_cast<uint8_t>(std::lround(std::min(1.0f, std::max(0.0f, v)) * 255.0f)); break;
      case BufferFormat::UInt16: {
        const auto u = static_cast<uint16_t>(std::lround(std::min(1.0f, std::max(0.0f, v)) * 65535.0f));
        o[0] = static_cast<uint8_t>(u & 0xFF);
        o[1] = static_cast<uint8_t>(u >> 8);
        break;
      }
      case BufferFormat::Float16: {
        const uint16_t h = toHalf(v);
        o[0] = static_cast<uint8_t>(h & 0xFF);
        o[1] = static_cast<uint8_t>(h >> 8);
        break;
      }
      // Stored bit for bit and without clamping, so values above 1, infinity and NaN are kept.
      case BufferFormat::Float32: std::memcpy(o, &v, 4); break;
      case BufferFormat::UInt32: {
        // Negative values and NaN fail v > 0 and give 0. 4294967040 is the largest float below
        // 2^32; from there on the result is pinned to the largest integer, since converting a
        // larger float would be undefined.
        const uint32_t u = v > 0.0f ? (v >= 4294967040.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(std::lround(v))) : 0u;
        std::memcpy(o, &u, 4);
        break;
      }
    }
  }
  return true;
}

}  // namespace lmnx
