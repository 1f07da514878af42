// Batch contents made in memory for the renderer's tests: a mesh or two, an environment, one
// camera and a graph, as the batch file records them (docs/batch-format.md).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lmnx/BatchReader.h"
#include "lmnx/Renderer.h"

namespace rendertest {

using json = nlohmann::json;

// Builds small scenes in memory and renders them without a batch file on disk. Triangle arrays go
// through Builder::Add, which encodes them as mesh records with one object each, while the step
// methods append to a graph whose indices tie the steps together. Contents then packs meshes,
// scene and graph into one batch, and Render loads and runs its only step. Tests change the
// builder's public JSON fields before that point.
struct MeshArrays {
  // Three floats per vertex. Normals may stay empty, as Square leaves them; Add then encodes zero
  // bytes for them.
  std::vector<float> positions, normals;
  std::vector<uint32_t> indices;
};

// A UV sphere of `radius` round the origin with smooth normals.
inline MeshArrays Sphere(float radius, int rings = 24, int segments = 48) {
  MeshArrays m;
  const float pi = 3.14159265358979f;
  // Both loops run to their end value inclusive, so the seam and the poles hold repeated vertices:
  // the defaults give 25 × 49 = 1225.
  for (int r = 0; r <= rings; ++r) {
    const float theta = pi * r / rings;
    for (int s = 0; s <= segments; ++s) {
      const float phi = 2.0f * pi * s / segments;
      const float n[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      for (int k = 0; k < 3; ++k) {
        m.normals.push_back(n[k]);
        m.positions.push_back(n[k] * radius);
      }
    }
  }
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      // A row holds segments + 1 vertices, so b lies one ring below a. With 48 segments, r = 1 and
      // s = 0 give a = 49, b = 98 and the triangles 49, 98, 50 and 50, 98, 99, both
      // counter-clockwise seen from outside.
      const uint32_t a = static_cast<uint32_t>(r * (segments + 1) + s), b = a + static_cast<uint32_t>(segments + 1);
      m.indices.insert(m.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  return m;
}

// A square of side `size` in the plane z = 0, facing +z.
inline MeshArrays Square(float size) {
  const float h = size * 0.5f;
  return MeshArrays{{-h, -h, 0, h, -h, 0, h, h, 0, -h, h, 0}, {}, {0, 1, 2, 0, 2, 3}};
}

// Sixteen numbers column by column, so the translation fills entries 12 to 14.
inline json Identity(float x = 0, float y = 0, float z = 0) {
  return json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

// A camera at (x, y, z) looking along -y (up +z, so right is -x).
inline json LookAlongY(float x, float y, float z) {
  // Columns: right, up, back (the camera looks along -back), position.
  return json::array({-1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, x, y, z, 1});
}

// The sensor width is worked out here once; a test that later changes the height or the image's
// shape must set the width too. By default the half view is 0.012 / 0.05 = 0.24 per unit of
// distance, about ±1.2 at the origin 5 units away, so a unit sphere fits. The aperture radius 0
// keeps everything sharp.
inline json ThinLens(float focalLength = 0.05f, float sensorHeight = 0.024f, float aspect = 1.0f) {
  return {{"kind", "thin_lens"},
          {"type", 0},
          {"params",
           {{"focalLength", focalLength}, {"focusDistance", 1.0f}, {"apertureRadius", 0.0f}, {"apertureBlades", 0},
            {"apertureRotation", 0.0f}, {"anamorphicRatio", 1.0f}, {"sensorWidth", sensorHeight * aspect},
            {"sensorHeight", sensorHeight}, {"stereoShift", 0.0f}, {"screenHeight", 0.0f}}},
          {"transformation", LookAlongY(0, 5, 0)}};
}

// The clamping value is the string "inf" because JSON has no number for infinity.
inline json Config(uint32_t options = 0x1, int startDepth = 3, int maxBounces = 8) {
  return {{"options", options},
          {"clamping", {{"value", "inf"}, {"method", 0}}},
          {"reconstruction", {{"radius", 1.5f}, {"alpha", 2.0f}}},
          {"rayTermination", {{"startDepth", startDepth}, {"maxBounces", maxBounces}}},
          {"glossyThreshold", 0.0f},
          {"lightSampling", {{"enabled", true}, {"meshlightRatio", 0.5f}}},
          {"brightness", 1.0f}};
}

// The light is colour times intensity, so white makes `radiance` the value in every channel. The
// background colour is a separate field and stays black.
inline json UniformEnvironment(float radiance) {
  return {{"kind", 1},         {"name", ""},          {"color", {1, 1, 1}},
          {"intensity", radiance}, {"rotation", 0.0f},
          {"sun", {{"enabled", false}, {"direction", {0, 0, 1}}, {"color", {1, 1, 1}}, {"intensity", 1.0f}}},
          {"background", {0, 0, 0}}, {"ambientIntensity", 0.0f}};
}

struct Builder {
  std::vector<json> meshes;
  // Starts as an array, not null, so a builder without objects still records an empty list.
  json objects = json::array();
  json environment = UniformEnvironment(1.0f);
  json camera = ThinLens();
  json config = Config();
  json graphSteps = json::array();
  json preview = {{"step", -1}, {"interval", 0.0f}, {"quality", 90}};
  int width = 32, height = 32;
  size_t triangles = 0;

  void Add(const MeshArrays& m, json transformation, float r, float g, float b) {
    // The id is the mesh's position in the list and starts at 0, but sourceId starts at 1: the id
    // pass shows 1 for the first object added and 0 where nothing was hit.
    const size_t id = meshes.size();
    meshes.push_back({{"id", id},
                      {"type", "mesh"},
                      {"vertexCount", m.positions.size() / 3},
                      {"triangleCount", m.indices.size() / 3},
                      {"positions", lmnx::batch::encodeBase64(m.positions.data(), m.positions.size() * 4)},
                      {"normals", lmnx::batch::encodeBase64(m.normals.data(), m.normals.size() * 4)},
                      {"indices", lmnx::batch::encodeBase64(m.indices.data(), m.indices.size() * 4)}});
    objects.push_back({{"sourceId", id + 1},
                       {"name", "object " + std::to_string(id)},
                       {"transformation", std::move(transformation)},
                       {"color", {r, g, b}},
                       {"mesh", id}});
    triangles += m.indices.size() / 3;
  }

  // Graph steps; each returns its index.
  int Step(int typeId, const char* type, const char* output, json inputs, json params) {
    // Taken before the append, so the index equals the step's place in the array, which Sink
    // relies on. Inputs must name earlier steps.
    const int index = static_cast<int>(graphSteps.size());
    graphSteps.push_back({{"index", index}, {"typeId", typeId}, {"type", type}, {"output", output},
                          {"inputs", std::move(inputs)}, {"params", std::move(params)}});
    return index;
  }
  // Path 9 has three channels and the others four, so loops over pixels must use the image's own
  // channel count.
  int LightPath(int technique = 0, int path = 0) {
    return Step(0, "render", path == 9 ? "rgb32f" : "rgba32f", json::array(),
                {{"source", "light_path"}, {"technique", technique}, {"lightPath", {{"common", path}}}});
  }
  int Property(int property) {
    return Step(0, "render", property <= 1 ? "r32u" : "rgb32f", json::array(),
                {{"source", "property"}, {"property", property}, {"technique", 0}, {"set", 0}});
  }
  // Mode 0 measures along the ray and mode 1 along the camera's axis: for a plane 6 units ahead
  // both give 6 at the centre, but only mode 0 grows towards the corners.
  int Distance(int mode, bool normalize) {
    return Step(0, "render", "r32f", json::array(),
                {{"source", "distance"}, {"mode", mode}, {"technique", 0}, {"normalize", normalize}});
  }
  // Takes the output format of its input, which must already be in the graph. The index returned
  // is the sink's own, the one to look its image up by: a first LightPath is 0 and its sink 1.
  int Sink(int input, bool accumulation = false) {
    const std::string output = graphSteps[static_cast<size_t>(input)]["output"];
    return Step(2, "buffer_sink", output.c_str(), json::array({input}), {{"banding", 0}, {"accumulation", accumulation}});
  }

  // Copies everything, so a test can damage the result and the builder can be used again. The
  // step's scene number must match the scene's revision, here 1.
  lmnx::BatchContents Contents() const {
    lmnx::BatchContents c;
    c.header = {{"type", "header"}, {"format", "lmnx-batch"}, {"version", 2}};
    c.meshes = meshes;
    c.scenes.push_back({{"type", "scene"}, {"revision", 1}, {"triangleCount", triangles}, {"environment", environment},
                        {"objects", objects}});
    c.steps.push_back({{"type", "step"},
                       {"index", 0},
                       {"scene", 1},
                       {"graph", {{"id", "00000000-0000-4000-8000-000000000000"}, {"steps", graphSteps}}},
                       {"bindings", {{"width", width}, {"height", height}, {"outputs", json::array()}, {"inputs", json::array()}}},
                       {"config", config},
                       {"camera", camera},
                       {"preview", preview}});
    c.complete = true;
    return c;
  }
};

// Renders the one step; fails the test on an error.
inline lmnx::RenderResult Render(const Builder& builder, lmnx::RenderSettings settings) {
  lmnx::Renderer renderer;
  lmnx::Result<void> loaded = renderer.load(builder.Contents(), 0, settings);
  if (loaded.failed()) {
    // ADD_FAILURE comes from gtest, which the including file must include before this header. It
    // does not end the test, so the caller goes on with an empty result.
    ADD_FAILURE() << "load: " << loaded.errorText();
    return {};
  }
  lmnx::Result<lmnx::RenderResult> rendered = renderer.render();
  if (rendered.failed()) {
    ADD_FAILURE() << "render: " << rendered.errorText();
    return {};
  }
  return std::move(rendered).value();
}

inline lmnx::RenderSettings Settings(uint32_t samples, uint32_t threads = 2, uint64_t seed = 1) {
  lmnx::RenderSettings s;
  s.samples = samples;
  s.threads = threads;
  s.seed = seed;
  // Drops warnings; a test that checks them puts its own callback here.
  s.onWarning = [](const std::string&) {};
  return s;
}

}  // namespace rendertest
