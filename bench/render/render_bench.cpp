// rdg-bench-render: the renderer SDK's path tracer against Blender's Cycles.
//
//   rdg-bench-render prepare DIR THREADS   make the scenes, render ours, measure Embree's own
//                                          throughput and the scaling; write DIR/<scene>/...
//   rdg-bench-render compare DIR           read Cycles' renders (made by cycles.py) and print
//                                          the figures of both
//
// Two scenes: "demo", the example scene as the demo records it (its close-up step, as the
// recording holds it: the client's own capture of the viewer), and "million", 256 balls of
// 4000 triangles on a floor (about 1 M triangles). Both are rendered by each renderer at the same
// resolution, samples and bounces, with the sun and the same environment light (the studio image
// plus the ambient term), diffuse colours and no depth of field, filter, clamping, adaptive
// sampling or denoising. Each renderer's error is its RMSE against a converged render of its
// own (REFERENCE samples), so the comparison is of the time each takes to the same error.
#include <embree3/rtcore.h>

#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRecordingImpl.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELVisSceneFile.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Renderer.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The recording, the exported description, the Embree test and the preview headers all use this
// size, so prepare and compare must be built with the same values for the files in DIR to fit.
constexpr int kWidth = 320, kHeight = 180;
constexpr int kMaxBounces = 8;
// Each render is seeded with its own sample count, so the reference shares no seed with the
// shorter renders as long as this value is not also in kSamples.
constexpr uint32_t kReference = 2048;
// Each count is four times the one before, which should about halve the error. Order matters:
// Compare takes the third entry, 64, as the error both renderers are timed to.
const std::vector<uint32_t> kSamples = {4, 16, 64, 256};

// The clock is monotonic with an arbitrary start, so only the difference of two calls has a
// meaning.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The step every renderer renders: one light path, the beauty, nothing after it.
void Simplify(json& step, const json& camera) {
  step["camera"] = camera;
  // A zero aperture makes a pinhole camera. EmbreeRaysPerSecond relies on the same model, as it
  // starts every camera ray at the camera's position.
  step["camera"]["params"]["apertureRadius"] = 0.0f;
  step["camera"]["params"]["stereoShift"] = 0.0f;
  step["bindings"] = {{"width", kWidth}, {"height", kHeight}, {"outputs", json::array()}, {"inputs", json::array()}};
  // The clamping limit is the string "inf" because JSON has no literal for infinity.
  step["config"] = {{"options", 0x1},
                    {"clamping", {{"value", "inf"}, {"method", 0}}},
                    {"reconstruction", {{"radius", 0.5f}, {"alpha", 2.0f}}},
                    {"rayTermination", {{"startDepth", 3}, {"maxBounces", kMaxBounces}}},
                    {"brightness", 1.0f}};
  // Step 0 renders and step 1 stores its result, named by the 0 in its inputs. This sink is the
  // only one in the graph, and RenderOurs reads its pixels as sink 0.
  step["graph"]["steps"] = json::array(
      {{{"index", 0}, {"typeId", 0}, {"type", "render"}, {"output", "rgba32f"}, {"inputs", json::array()},
        {"params", {{"source", "light_path"}, {"technique", 0}, {"lightPath", {{"common", 0}}}}}},
       {{"index", 1}, {"typeId", 2}, {"type", "buffer_sink"}, {"output", "rgba32f"}, {"inputs", {0}},
        {"params", {{"banding", 0}, {"accumulation", false}}}}});
  step["preview"] = {{"step", -1}, {"interval", 0.0f}, {"quality", 90}};
}

// The example scene recorded by the client, as the demo records it.
lmnx::BatchContents DemoContents(const std::string& source) {
  ::setenv("VELSettingsPath", (source + "/Examples/settings").c_str(), 1);
  std::string error;
  VELRefPtr<VELSupport> viewer =
      VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(source + "/Examples/scenes/default.json", error));
  if (!viewer) throw std::runtime_error("the example scene: " + error);
  lre::VELRdgBatchRecording recording(*viewer);
  lre::VELRdgBatchOverload overload("RenderingBatchSettings");
  overload.viewpoint = viewer->GetViewpoint(0);
  overload.stereoViews = 0;
  overload.width = kWidth;
  overload.height = kHeight;
  // The calls must run in this order, and the first failure skips the rest. The file is read only
  // once Stop has succeeded.
  if (recording.Start() != S_OK || recording.Capture(overload) != S_OK || recording.Stop() != S_OK) {
    throw std::runtime_error("the example scene could not be recorded");
  }
  lmnx::Result<lmnx::BatchContents> read =
      lmnx::readBatchFile(lre::VELRdgBatchRecordingAccess::State(recording).recordingFile.str());
  if (read.failed()) throw std::runtime_error("the recording: " + read.errorText());
  lmnx::BatchContents contents = std::move(read).value();
  // The export, the Embree test and MillionContents all read step 0, so nothing after it is
  // needed.
  contents.steps.resize(1);
  // This has to be a copy, since Simplify writes into the same step that the camera is taken from.
  const json camera = contents.steps[0]["camera"];
  Simplify(contents.steps[0], camera);
  return contents;
}

// 16 × 16 balls of 4000 triangles on a floor, under the example scene's light.
lmnx::BatchContents MillionContents(const lmnx::BatchContents& demo) {
  lmnx::BatchContents c;
  c.header = demo.header;
  // Starting from the demo's scene keeps its environment and other settings, so the two benchmarks
  // differ in their objects and camera but not in their light.
  json scene = demo.scenes[0];
  scene["objects"] = json::array();
  // Stores a mesh as base64 of its raw 4-byte values and returns its id, which equals its index in
  // c.meshes. Objects refer to the id, so all 256 balls share one stored mesh.
  auto addMesh = [&](const std::vector<float>& p, const std::vector<float>& n, const std::vector<uint32_t>& i) {
    const size_t id = c.meshes.size();
    c.meshes.push_back({{"type", "mesh"}, {"id", id}, {"vertexCount", p.size() / 3}, {"triangleCount", i.size() / 3},
                        {"positions", lmnx::batch::encodeBase64(p.data(), p.size() * 4)},
                        {"normals", lmnx::batch::encodeBase64(n.data(), n.size() * 4)},
                        {"indices", lmnx::batch::encodeBase64(i.data(), i.size() * 4)}});
    return id;
  };
  std::vector<float> p, n;
  std::vector<uint32_t> idx;
  // 40 rings of 50 quads at two triangles each give the 4000 triangles. The loops below run to
  // rings and segments inclusive, making 41 × 51 = 2091 vertices, with the seam and the poles
  // repeated.
  const int rings = 40, segments = 50;
  for (int r = 0; r <= rings; ++r) {
    for (int s = 0; s <= segments; ++s) {
      const float theta = 3.14159265f * r / rings, phi = 6.2831853f * s / segments;
      // A point on the unit sphere is also its own normal, so it is stored unscaled as the normal
      // and times 0.2, the ball's radius, as the position.
      const float v[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      for (float x : v) {
        n.push_back(x);
        p.push_back(0.2f * x);
      }
    }
  }
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      // b is the vertex one ring below a. For r = 0 and s = 0, a is 0 and b is 51, giving
      // triangles 0, 51, 1 and 1, 51, 52, both wound to face outwards.
      const uint32_t a = static_cast<uint32_t>(r * (segments + 1) + s), b = a + segments + 1;
      idx.insert(idx.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  const size_t ball = addMesh(p, n, idx);
  // A 16 by 16 square at height 0. It has no normals, which ExportForCycles turns into faces
  // without normal indices and a false "smooth".
  const size_t floor = addMesh({-8, -8, 0, 8, -8, 0, 8, 8, 0, -8, 8, 0}, {}, {0, 1, 2, 0, 2, 3});
  size_t triangles = 2;
  scene["objects"].push_back({{"sourceId", 1}, {"name", "floor"}, {"color", {0.72, 0.7, 0.66}}, {"mesh", floor},
                              {"transformation", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}});
  // The balls stand 0.5 apart, centred on the origin: k = 0 lies at (-3.75, -3.75) and k = 255 at
  // (3.75, 3.75). With a radius of 0.2 neighbours stay 0.1 apart, and the height of 0.2 rests them
  // on the floor.
  for (int k = 0; k < 256; ++k) {
    // k / 16 must stay an integer division, as it picks the row while k % 16 picks the column.
    const float x = (k % 16 - 7.5f) * 0.5f, y = (k / 16 - 7.5f) * 0.5f;
    const float hue = k / 256.0f;
    // Source ids start at 2 because the floor has 1.
    scene["objects"].push_back({{"sourceId", k + 2},
                                {"name", "ball" + std::to_string(k)},
                                {"color", {0.2 + 0.7 * hue, 0.8 - 0.6 * hue, 0.3 + 0.4 * std::fabs(hue - 0.5)}},
                                {"mesh", ball},
                                {"transformation", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, 0.2f, 1}}});
    triangles += idx.size() / 3;
  }
  // The total is 2 + 256 × 4000 = 1,024,002, counting the shared mesh once per ball.
  scene["triangleCount"] = triangles;
  c.scenes.push_back(scene);
  json step = demo.steps[0];
  // Looking down on the grid from the front, 30 degrees high.
  const float back[3] = {0.0f, -0.866f, 0.5f}, up[3] = {0.0f, 0.5f, 0.866f};
  json camera = step["camera"];
  // Four columns one after another: right, up, back and position. The camera looks along minus
  // back, so placing it 7 units along back, at about (0, -6.06, 3.5), points it at the origin.
  camera["transformation"] = {1, 0, 0, 0, up[0], up[1], up[2], 0, back[0], back[1], back[2], 0,
                              0, back[1] * 7.0f, back[2] * 7.0f, 1};
  camera["params"]["focalLength"] = 0.035f;
  Simplify(step, camera);
  c.steps.push_back(step);
  c.complete = true;
  return c;
}

// The world-space triangles of the scene, as both renderers get them.
struct World {
  // Three floats per vertex, while the indices below count vertices, not floats.
  std::vector<float> positions;
  std::vector<uint32_t> indices;
};

// Expands every object into its own transformed copy, so a mesh shared by 256 balls appears 256
// times. Embree is then measured on plain triangles without instancing.
World Flatten(const lmnx::BatchContents& c) {
  World w;
  const json scene = c.resolvedScene(0);
  for (const json& o : scene["objects"]) {
    std::vector<float> p;
    std::vector<uint32_t> i;
    lmnx::batch::decodeFloats(o["positions"].get<std::string>(), p);
    lmnx::batch::decodeUInt32s(o["indices"].get<std::string>(), i);
    float m[16];
    for (int k = 0; k < 16; ++k) lmnx::batch::readFloat(o["transformation"][k], m[k]);
    // Taken before this object's vertices are added, so it is the number of those already present
    // and shifts the object's own indices to the right place.
    const uint32_t base = static_cast<uint32_t>(w.positions.size() / 3);
    for (size_t v = 0; v < p.size(); v += 3) {
      // The matrix is stored by columns, so row r reads m[r], m[4 + r] and m[8 + r], and the move
      // is in m[12] to m[14].
      for (int r = 0; r < 3; ++r) w.positions.push_back(m[r] * p[v] + m[4 + r] * p[v + 1] + m[8 + r] * p[v + 2] + m[12 + r]);
    }
    for (uint32_t k : i) w.indices.push_back(base + k);
  }
  return w;
}

// The scene for Blender: an OBJ of every object in world space and what else it needs.
void ExportForCycles(const lmnx::BatchContents& c, const fs::path& dir, const std::string& source) {
  const json scene = c.resolvedScene(0);
  std::ofstream obj(dir / "scene.obj");
  json objects = json::array();
  // OBJ indices start at 1 and run on through the whole file instead of restarting per object.
  // Normals need a count of their own, since an object may have none.
  size_t base = 1, normalBase = 1;
  for (const json& o : scene["objects"]) {
    std::vector<float> p, n;
    std::vector<uint32_t> i;
    lmnx::batch::decodeFloats(o["positions"].get<std::string>(), p);
    lmnx::batch::decodeFloats(o["normals"].get<std::string>(), n);
    lmnx::batch::decodeUInt32s(o["indices"].get<std::string>(), i);
    float m[16];
    for (int k = 0; k < 16; ++k) lmnx::batch::readFloat(o["transformation"][k], m[k]);
    // The same name goes into the OBJ and into scene.json, which ties each object's colour and
    // smoothness to its geometry.
    const std::string name = "o" + std::to_string(objects.size());
    obj << "o " << name << "\n";
    for (size_t v = 0; v < p.size(); v += 3) {
      obj << "v";
      for (int r = 0; r < 3; ++r) obj << " " << (m[r] * p[v] + m[4 + r] * p[v + 1] + m[8 + r] * p[v + 2] + m[12 + r]);
      obj << "\n";
    }
    for (size_t v = 0; v < n.size(); v += 3) {  // the transformations are rotations and moves here
      obj << "vn";
      // The move in m[12] to m[14] is left out, because a normal is a direction.
      for (int r = 0; r < 3; ++r) obj << " " << (m[r] * n[v] + m[4 + r] * n[v + 1] + m[8 + r] * n[v + 2]);
      obj << "\n";
    }
    for (size_t t = 0; t < i.size(); t += 3) {
      obj << "f";
      for (int k = 0; k < 3; ++k) {
        // With the floor written first, vertices continue at 5 but normals at 1, so the first
        // ball's triangle 0, 51, 1 becomes "f 5//1 56//52 6//2".
        obj << " " << base + i[t + k];
        if (!n.empty()) obj << "//" << normalBase + i[t + k];
      }
      obj << "\n";
    }
    base += p.size() / 3;
    normalBase += n.size() / 3;
    objects.push_back({{"name", name}, {"color", o["color"]}, {"smooth", !n.empty()}});
  }
  const json& step = c.steps[0];
  const json description = {{"objects", objects},
                            {"environment", scene["environment"]},
                            {"environmentImage", fs::absolute(source).string()},
                            {"camera", step["camera"]},
                            {"width", kWidth},
                            {"height", kHeight},
                            {"maxBounces", kMaxBounces},
                            {"samples", kSamples},
                            {"reference", kReference}};
  std::ofstream(dir / "scene.json") << description.dump(2) << "\n";
}

// Averages over the red, green and blue values of all pixels and skips alpha, every fourth float.
// The loop runs over a, so b must hold at least as many values.
double Rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += (a[i] - b[i]) * (a[i] - b[i]);
    ++n;
  }
  return std::sqrt(sum / n);
}

struct OurRender {
  std::vector<float> pixels;
  double seconds = 0.0;        // load (the Embree scene) and render
  double renderSeconds = 0.0;  // the samples alone
  // Divided by the render time alone, without the load, to match EmbreeRaysPerSecond, which starts
  // its clock after the scene is built.
  double raysPerSecond = 0.0;
};

OurRender RenderOurs(const lmnx::BatchContents& c, uint32_t samples, uint32_t threads, const std::string& assets) {
  lmnx::RenderSettings settings;
  settings.samples = samples;
  settings.threads = threads;
  // Renders with equal sample counts get equal seeds, so the one-thread and all-thread runs of the
  // scaling test start from the same settings apart from the thread count.
  settings.seed = samples;
  settings.searchPaths = {assets};
  const double begin = Now();
  lmnx::Renderer renderer;
  lmnx::Result<void> loaded = renderer.load(c, 0, settings);
  if (loaded.failed()) throw std::runtime_error("load: " + loaded.errorText());
  lmnx::Result<lmnx::RenderResult> r = renderer.render();
  if (r.failed()) throw std::runtime_error("render: " + r.errorText());
  OurRender out;
  // Read before the pixels are copied, so the copy does not count as render time.
  out.seconds = Now() - begin;
  out.pixels = r.value().sinks.at(0).pixels;
  out.renderSeconds = r.value().seconds;
  out.raysPerSecond = r.value().raysTraced / r.value().seconds;
  return out;
}

// Embree alone on the same triangles and threads: a camera ray per pixel sample, and from its
// hit a ray in a cosine-distributed direction, as the renderer's first bounce; plain
// rtcIntersect1 with nothing done between rays.
double EmbreeRaysPerSecond(const World& w, const json& camera, unsigned threads) {
  RTCDevice device = rtcNewDevice(("threads=" + std::to_string(threads)).c_str());
  RTCScene scene = rtcNewScene(device);
  rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  // Embree allocates and owns both buffers. The 12 is the stride in bytes of three floats, or of
  // three indices below.
  float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, w.positions.size() / 3));
  uint32_t* ib = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, w.indices.size() / 3));
  std::copy(w.positions.begin(), w.positions.end(), vb);
  std::copy(w.indices.begin(), w.indices.end(), ib);
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  // The scene holds its own reference once the geometry is attached, so this gives up only the
  // local one.
  rtcReleaseGeometry(g);
  // The build must be finished before any ray is traced, and it lies outside the timed part.
  rtcCommitScene(scene);
  float m[16];
  for (int k = 0; k < 16; ++k) lmnx::batch::readFloat(camera["transformation"][k], m[k]);
  float f, sh;
  lmnx::batch::readFloat(camera["params"]["focalLength"], f);
  lmnx::batch::readFloat(camera["params"]["sensorHeight"], sh);
  // The sensor's width follows from its height and the image's shape, which keeps pixels square.
  const float sw = sh * kWidth / kHeight;
  // 16 passes over 320 × 180 pixels make 921,600 camera rays and at most twice as many rays in
  // all.
  constexpr int kPasses = 16;
  // Threads claim rows from this counter until it runs out, so a thread with cheap rows simply
  // takes more. It runs through all passes: row 365 is image row 5 of the third pass.
  std::atomic<int> nextRow{0};
  std::atomic<uint64_t> rays{0};
  auto work = [&] {
    std::mt19937 rng(static_cast<unsigned>(nextRow.load() * 7919 + 1));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Counted per thread and added to the shared total once at the end, so the threads do not
    // contend for it on each ray.
    uint64_t local = 0;
    for (;;) {
      const int row = nextRow.fetch_add(1);
      if (row >= kHeight * kPasses) break;
      const int y = row % kHeight;
      for (int x = 0; x < kWidth; ++x) {
        // A random point within the pixel, on a plane at distance 1 from the camera. The y term is
        // reversed because row 0 is the top of the image.
        const float cx = ((x + u(rng)) / kWidth - 0.5f) * sw / f, cy = (0.5f - (y + u(rng)) / kHeight) * sh / f;
        float d[3];
        // The third column points backwards, hence the minus. The direction is not normalised, so
        // hit distances are in multiples of its length.
        for (int r = 0; r < 3; ++r) d[r] = m[r] * cx + m[4 + r] * cy - m[8 + r];
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray = {m[12], m[13], m[14], 0.0f, d[0], d[1], d[2], 0.0f, INFINITY, 0xFFFFFFFFu, 0, 0};
        // Embree leaves this field alone on a miss, so it must be set beforehand for the test
        // below to tell a miss from a hit.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &rh);
        ++local;
        // A camera ray that leaves the scene has no bounce and counts as one ray, not two.
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) continue;
        float n[3] = {rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Embree's normal follows the triangle's winding and is not of unit length. It is turned
        // to the side the ray came from, so the bounce starts on the visible side.
        if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0) for (float& c : n) c = -c;
        float dir[3];
        // A direction about the normal, not exactly cosine-distributed: enough for throughput.
        for (int r = 0; r < 3; ++r) dir[r] = n[r] / len + (u(rng) * 2 - 1);
        const float t = rh.ray.tfar;
        RTCRayHit second;
        // The start is moved 1e-4 along the unit normal, so that rounding does not make the ray
        // hit the triangle it leaves.
        second.ray = {m[12] + d[0] * t + n[0] / len * 1e-4f, m[13] + d[1] * t + n[1] / len * 1e-4f, m[14] + d[2] * t + n[2] / len * 1e-4f,
                      0.0f, dir[0], dir[1], dir[2], 0.0f, INFINITY, 0xFFFFFFFFu, 0, 0};
        second.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &second);
        ++local;
      }
    }
    rays.fetch_add(local);
  };
  const double begin = Now();
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does a share itself: 8 threads means 7 started here.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers use the scene and the counters by reference, so all must end before the total is
  // read and the scene released.
  for (std::thread& t : pool) t.join();
  const double seconds = Now() - begin;
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  return rays.load() / seconds;
}

// Raw floats in the machine's byte order with no header; ReadFloats gets the count from the file's
// size. A 320 × 180 RGBA image takes 921,600 bytes.
void WriteFloats(const fs::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

std::vector<float> ReadFloats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v(fs::file_size(path) / 4);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

// Cycles' OpenEXR output as RGBA floats, top row first.
std::vector<float> ReadExr(const fs::path& path) {
  Imf::RgbaInputFile file(path.string().c_str());
  const Imath::Box2i dw = file.dataWindow();
  // The data window includes both of its corners, hence the + 1.
  const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  Imf::Array2D<Imf::Rgba> px(h, w);
  // OpenEXR addresses a pixel as base + x + y × w in file coordinates. Moving the base back by the
  // window's corner puts that corner at px[0][0], even when the window does not start at 0, 0.
  file.setFrameBuffer(&px[0][0] - dw.min.x - static_cast<ptrdiff_t>(dw.min.y) * w, 1, static_cast<size_t>(w));
  file.readPixels(dw.min.y, dw.max.y);
  std::vector<float> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out.insert(out.end(), {px[y][x].r, px[y][x].g, px[y][x].b, px[y][x].a});
  }
  return out;
}

// The time to reach `error` from measured (seconds, error) pairs: error falls as 1/√samples,
// so the time grows as 1/error²; taken from the measurement whose error is nearest.
double TimeTo(double error, const std::vector<std::pair<double, double>>& curve) {
  // The curve must hold at least one measurement.
  const auto* best = &curve[0];
  for (const auto& point : curve) {
    // The logarithm compares ratios, so an error twice the target is as far away as one half of
    // it.
    if (std::fabs(std::log(point.second / error)) < std::fabs(std::log(best->second / error))) best = &point;
  }
  // If the nearest measurement is 2 s at error 0.02 and the target is 0.01, the result is 2 × 2 ×
  // 2 = 8 s. A measurement exactly at the target gives back its own time.
  return best->first * (best->second / error) * (best->second / error);
}

int Prepare(const fs::path& dir, unsigned threads, const std::string& source, const std::string& assets) {
  const lmnx::BatchContents demo = DemoContents(source);
  // Needs the demo first, from which it takes the header, the light and the recorded step.
  const lmnx::BatchContents million = MillionContents(demo);
  for (const auto& [name, contents] : {std::pair<std::string, const lmnx::BatchContents&>{"demo", demo},
                                       std::pair<std::string, const lmnx::BatchContents&>{"million", million}}) {
    const fs::path sceneDir = dir / name;
    // Creates the scene's directory and "ours" in one go; the file streams used later do not
    // create directories.
    fs::create_directories(sceneDir / "ours");
    ExportForCycles(contents, sceneDir, assets + "/environments/studio.hdr");
    json figures;
    std::printf("%s: %zu triangles, reference of %u samples ...\n", name.c_str(), Flatten(contents).indices.size() / 3, kReference);
    // Flushed so that the message is seen before the long reference render begins.
    std::fflush(stdout);
    const OurRender reference = RenderOurs(contents, kReference, threads, assets);
    WriteFloats(sceneDir / "ours" / "reference.f32", reference.pixels);
    for (uint32_t samples : kSamples) {
      const OurRender r = RenderOurs(contents, samples, threads, assets);
      figures["renders"].push_back({{"samples", samples}, {"seconds", r.seconds}, {"rmse", Rmse(r.pixels, reference.pixels)},
                                    {"raysPerSecond", r.raysPerSecond}});
    }
    // Scaling: the samples of the same render on one thread and on all.
    const OurRender one = RenderOurs(contents, 64, 1, assets);
    const OurRender all = RenderOurs(contents, 64, threads, assets);
    // ofLinear is the speed-up divided by the thread count: 8 s on one thread and 1.25 s on 8 give
    // 6.4 / 8 = 0.8.
    figures["scaling"] = {{"threads", threads}, {"oneThread", one.renderSeconds}, {"allThreads", all.renderSeconds},
                          {"ofLinear", one.renderSeconds / all.renderSeconds / threads}};
    figures["embreeRaysPerSecond"] = EmbreeRaysPerSecond(Flatten(contents), contents.steps[0]["camera"], threads);
    // From the 64-sample render on all threads, so it is set against Embree at the same thread
    // count.
    figures["oursRaysPerSecond"] = all.raysPerSecond;
    std::ofstream(sceneDir / "ours.json") << figures.dump(2) << "\n";
  }
  return 0;
}

// A picture of a render to look at: clamped, gamma 2.2.
void WritePreview(const fs::path& path, const std::vector<float>& rgba) {
  std::ofstream out(path, std::ios::binary);
  out << "P6 " << kWidth << " " << kHeight << " 255\n";
  for (size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    // Clamping comes before the power, which has no real result for negative values. A value of
    // 0.5 becomes 186. The casts make the stream write one raw byte, where an integer would be
    // printed as digits.
    out << static_cast<char>(static_cast<unsigned char>(std::lround(255.0 * std::pow(std::min(1.0f, std::max(0.0f, rgba[i])), 1 / 2.2))));
  }
}

// Needs the results of prepare and the Cycles renders in DIR. A missing JSON file reads as empty
// input, whose parse error ends the run through main's handler.
int Compare(const fs::path& dir) {
  for (const std::string name : {"demo", "million"}) {
    const json ours = json::parse(std::ifstream(dir / name / "ours.json"));
    const json cycles = json::parse(std::ifstream(dir / name / "cycles" / "times.json"));
    // Cycles is measured against its own reference, as ours was in Prepare, so a constant
    // difference in look between the renderers does not count as error.
    const std::vector<float> reference = ReadExr(dir / name / "cycles" / "reference.exr");
    WritePreview(dir / name / "cycles.ppm", reference);
    WritePreview(dir / name / "ours.ppm", ReadFloats(dir / name / "ours" / "reference.f32"));
    std::vector<std::pair<double, double>> ourCurve, cyclesCurve;
    std::printf("\n%s\n| Samples | Ours: time, RMSE | Cycles: time, RMSE |\n|---|---|---|\n", name.c_str());
    for (size_t k = 0; k < ours["renders"].size(); ++k) {
      const json& o = ours["renders"][k];
      const uint32_t samples = o["samples"];
      // times.json is keyed by the sample count written as a string.
      const double cyclesSeconds = cycles["renders"][std::to_string(samples)];
      const double cyclesRmse = Rmse(ReadExr(dir / name / "cycles" / (std::to_string(samples) + ".exr")), reference);
      ourCurve.emplace_back(o["seconds"].get<double>(), o["rmse"].get<double>());
      cyclesCurve.emplace_back(cyclesSeconds, cyclesRmse);
      std::printf("| %u | %.3f s, %.4f | %.3f s, %.4f |\n", samples, o["seconds"].get<double>(), o["rmse"].get<double>(),
                  cyclesSeconds, cyclesRmse);
    }
    // The error Cycles reaches at 64 samples, and the time each renderer takes to it.
    const double target = cyclesCurve[2].second;
    const double ourTime = TimeTo(target, ourCurve), cyclesTime = TimeTo(target, cyclesCurve);
    std::printf("time to RMSE %.4f: ours %.3f s, Cycles %.3f s: ours / Cycles = %.2f (target <= 1.0)\n", target, ourTime,
                cyclesTime, ourTime / cyclesTime);
    std::printf("rays per second: ours %.1f M, Embree alone %.1f M: %.2f (target >= 0.5)\n",
                ours["oursRaysPerSecond"].get<double>() * 1e-6, ours["embreeRaysPerSecond"].get<double>() * 1e-6,
                ours["oursRaysPerSecond"].get<double>() / ours["embreeRaysPerSecond"].get<double>());
    std::printf("scaling 1 -> %d threads: %.2f of linear (target >= 0.85)\n", ours["scaling"]["threads"].get<int>(),
                ours["scaling"]["ofLinear"].get<double>());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A THREADS that is not a number makes stoul throw, which ends with status 1 like other
    // failures. A wrong mode or argument count falls through to the usage text and status 2.
    if (argc == 6 && std::string(argv[1]) == "prepare") return Prepare(argv[2], static_cast<unsigned>(std::stoul(argv[3])), argv[4], argv[5]);
    if (argc == 3 && std::string(argv[1]) == "compare") return Compare(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rdg-bench-render: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: rdg-bench-render prepare DIR THREADS SOURCE_DIR ASSETS_DIR | compare DIR\n");
  return 2;
}
