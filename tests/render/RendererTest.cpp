// lmnx::Renderer on scenes made in memory: the physics (white furnace, convergence), the
// cameras (depth of field through a polygonal aperture), determinism, the passes and the
// control of a render (progress, preview, stop, errors).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <array>
#include <complex>
#include <fstream>
#include <thread>

#include "RenderTestScenes.h"
#include "rdgtest/ScratchDir.h"

// Embree builds its acceleration structures on the threads of Intel TBB; neither library is
// built for ThreadSanitizer, so the sanitizer cannot see their synchronisation and reports the
// memory they hand between their threads as raced. Reports whose stack runs through them are
// left out; the renderer's own threads stay checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libtbb.so\nrace:libembree3.so\n"; }

namespace {

using namespace rendertest;

// Writes a flat (not run-length encoded) Radiance image of one colour.
void WriteFlatHdr(const std::string& path, int width, int height, float value) {
  std::ofstream out(path, std::ios::binary);
  out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << height << " +X " << width << "\n";
  int exponent;
  const float mantissa = std::frexp(value, &exponent);
  const unsigned char m = static_cast<unsigned char>(mantissa * 256.0f);
  const unsigned char e = static_cast<unsigned char>(exponent + 128);
  for (int i = 0; i < width * height; ++i) out << m << m << m << e;
}

struct FurnaceCase {
  const char* name;
  int kind;        // environment kind
  float radiance;  // of the environment
  float ambient;
  int technique = 0;
  int maxBounces = 8;
};

class WhiteFurnace : public ::testing::TestWithParam<FurnaceCase> {};

// A convex diffuse object of albedo ρ inside a uniform surrounding of radiance L reflects
// ρ × L everywhere: whichever way the light is sampled, the estimate must come out at that.
TEST_P(WhiteFurnace, AConvexDiffuseObjectReflectsAlbedoTimesRadiance) {
  const FurnaceCase& c = GetParam();
  rdgtest::ScratchDir scratch;
  Builder b;
  b.Add(Sphere(1.0f), Identity(), 0.6f, 0.6f, 0.6f);
  b.environment = UniformEnvironment(c.kind == 1 ? c.radiance : 1.0f);
  b.environment["kind"] = c.kind;
  b.environment["ambientIntensity"] = c.ambient;
  lmnx::RenderSettings settings = Settings(256);
  if (c.kind == 2) {
    WriteFlatHdr(scratch.Join("flat.hdr"), 64, 32, c.radiance);
    b.environment["name"] = "flat.hdr";
    settings.searchPaths = {scratch.path()};
  }
  b.config["rayTermination"]["maxBounces"] = c.maxBounces;
  b.Sink(b.LightPath(c.technique));
  const lmnx::RenderResult r = Render(b, settings);
  ASSERT_EQ(r.sinks.size(), 1u);
  const lmnx::SinkImage& image = r.sinks[0];
  const float expected = 0.6f * (c.radiance * (c.kind == 0 ? 0.0f : 1.0f) + c.ambient);
  double sum = 0.0;
  int covered = 0;
  float worst = 0.0f;
  for (size_t p = 0; p < image.pixels.size() / 4; ++p) {
    if (image.pixels[p * 4 + 3] < 1.0f) continue;  // the silhouette's pixels are partly background
    ++covered;
    for (int ch = 0; ch < 3; ++ch) {
      sum += image.pixels[p * 4 + ch];
      worst = std::max(worst, std::fabs(image.pixels[p * 4 + ch] - expected));
    }
  }
  ASSERT_GT(covered, 100);
  EXPECT_NEAR(sum / (3.0 * covered), expected, 0.01 * expected);
  EXPECT_LT(worst, 0.1f * expected);
}

INSTANTIATE_TEST_SUITE_P(Lights, WhiteFurnace,
                         ::testing::Values(FurnaceCase{"UniformLight", 1, 2.0f, 0.0f},
                                           FurnaceCase{"AmbientLight", 0, 0.0f, 0.5f},
                                           FurnaceCase{"FlatImage", 2, 1.5f, 0.0f},
                                           FurnaceCase{"ImageAndAmbient", 2, 1.0f, 0.25f},
                                           // All light on a convex object is direct: one surface
                                           // (next-event estimation alone) gives all of it.
                                           FurnaceCase{"OneBounce", 1, 2.0f, 0.0f, 0, 1},
                                           FurnaceCase{"DirectLighting", 1, 1.0f, 0.25f, 3, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A floor and a ball under the sun and the sky: direct and indirect light.
Builder SunAndSky(int size) {
  Builder b;
  b.width = b.height = size;
  b.Add(Sphere(0.8f, 12, 24), Identity(0, 0, 0.8f), 0.7f, 0.3f, 0.2f);
  b.Add(Square(8.0f), Identity(), 0.7f, 0.7f, 0.7f);
  b.environment = UniformEnvironment(0.3f);
  b.environment["background"] = {0.2, 0.3, 0.4};
  b.environment["sun"] = {{"enabled", true}, {"direction", {0.3, 0.6, 0.7}}, {"color", {1, 0.9, 0.8}}, {"intensity", 1.0f}};
  b.camera["transformation"] = LookAlongY(0, 5, 0.8f);
  b.camera["params"]["focalLength"] = 0.03f;
  b.config = Config(0x1, 3, 6);
  return b;
}

double Rmse(const lmnx::SinkImage& a, const lmnx::SinkImage& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += (a.pixels[i] - b.pixels[i]) * (a.pixels[i] - b.pixels[i]);
  }
  return std::sqrt(sum / (a.pixels.size() * 3 / 4));
}

// Unbiased Monte Carlo: the error against a converged render falls as 1/√samples, so four
// times the samples halve it.
TEST(RendererConvergence, TheErrorFallsAsOneOverTheRootOfTheSamples) {
  Builder b = SunAndSky(16);
  b.Sink(b.LightPath());
  const lmnx::RenderResult reference = Render(b, Settings(2048, 0, 99));
  double previous = 0.0;
  for (uint32_t samples : {4u, 16u, 64u}) {
    double error = 0.0;
    for (uint64_t seed = 1; seed <= 2; ++seed) error += Rmse(Render(b, Settings(samples, 0, seed)).sinks[0], reference.sinks[0]) / 2;
    if (previous > 0.0) {
      EXPECT_GT(previous / error, 1.6) << samples << " samples";
      EXPECT_LT(previous / error, 2.5) << samples << " samples";
    }
    previous = error;
  }
}

// The same seed gives the same bytes, for one thread or several; another seed other noise.
TEST(RendererDeterminism, TheSameSeedGivesTheSameImageWhateverTheThreads) {
  Builder b = SunAndSky(20);
  b.config["options"] = 0x1 | 0x2 | 0x2000 | 0x200000;  // adaptive, firefly filter, Gaussian filter
  b.Sink(b.LightPath());
  b.Sink(b.LightPath(3));
  b.Sink(b.Property(1));
  const lmnx::RenderResult one = Render(b, Settings(24, 1, 7));
  const lmnx::RenderResult again = Render(b, Settings(24, 1, 7));
  const lmnx::RenderResult four = Render(b, Settings(24, 4, 7));
  const lmnx::RenderResult other = Render(b, Settings(24, 4, 8));
  ASSERT_EQ(one.sinks.size(), 3u);
  for (size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(one.sinks[s].pixels, again.sinks[s].pixels) << "sink " << s;
    EXPECT_EQ(one.sinks[s].pixels, four.sinks[s].pixels) << "sink " << s;
  }
  EXPECT_NE(one.sinks[0].pixels, other.sinks[0].pixels);
}

// Several threads render one image at once: the suite that runs under ThreadSanitizer.
TEST(RendererThreads, ManyThreadsShareOneRender) {
  Builder b = SunAndSky(16);
  b.Sink(b.LightPath());
  b.Sink(b.Property(3));
  std::atomic<int> progress{0};
  lmnx::RenderSettings settings = Settings(4, 8);
  settings.onProgress = [&](const lmnx::RenderProgress&) { ++progress; };
  const lmnx::RenderResult r = Render(b, settings);
  EXPECT_EQ(r.samplesDone, 4u);
  EXPECT_EQ(progress.load(), 4);
  EXPECT_GT(r.raysTraced, 16u * 16u * 4u);
}

struct BokehCase {
  int blades;
  float rotation;
};

class DepthOfField : public ::testing::TestWithParam<BokehCase> {};

// A small bright ball far behind the plane in focus shows the aperture's shape: a polygon of
// `blades` corners turned by the rotation. The ball's outline is read as its radius by angle
// round its centre; the strongest of the harmonics 3 to 9 is the blade count and its phase the
// rotation.
TEST_P(DepthOfField, AnOutOfFocusPointShowsTheAperturePolygon) {
  const BokehCase& c = GetParam();
  Builder b;
  b.width = b.height = 96;
  b.Add(Sphere(0.3f, 12, 24), Identity(0, -15, 0), 1, 1, 1);
  b.environment = UniformEnvironment(0.0f);
  b.environment["kind"] = 0;
  b.environment["ambientIntensity"] = 20.0f;
  b.camera["params"]["focalLength"] = 0.05f;
  b.camera["params"]["sensorHeight"] = 0.012f;
  b.camera["params"]["sensorWidth"] = 0.012f;
  b.camera["params"]["focusDistance"] = 0.25f;
  b.camera["params"]["apertureRadius"] = 0.02f;
  b.camera["params"]["apertureBlades"] = c.blades;
  b.camera["params"]["apertureRotation"] = c.rotation;
  b.config = Config(0x1, 3, 1);
  b.Sink(b.LightPath());
  const lmnx::RenderResult r = Render(b, Settings(256, 0));
  const lmnx::SinkImage& image = r.sinks[0];
  // Coverage: the alpha of each pixel is the share of its samples that met the ball.
  double cx = 0, cy = 0, total = 0;
  constexpr int kSize = 96;
  std::vector<float> alpha(static_cast<size_t>(kSize * kSize));
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const float a = image.pixels[static_cast<size_t>(y * kSize + x) * 4 + 3];
      alpha[static_cast<size_t>(y * kSize + x)] = a;
      cx += a * (x + 0.5);
      cy += a * (y + 0.5);
      total += a;
    }
  }
  ASSERT_GT(total, 0.0);
  cx /= total;
  cy /= total;
  EXPECT_NEAR(cx, kSize / 2.0, 1.0);
  EXPECT_NEAR(cy, kSize / 2.0, 1.0);
  // The outline: for each of 180 angles (counter-clockwise with y up, as the aperture's), the
  // farthest pixel covered at least half as much as the inside.
  float inside = 0.0f;
  for (int y = kSize / 2 - 3; y < kSize / 2 + 3; ++y) {
    for (int x = kSize / 2 - 3; x < kSize / 2 + 3; ++x) inside += alpha[static_cast<size_t>(y * kSize + x)] / 36.0f;
  }
  ASSERT_GT(inside, 0.0f);
  std::vector<double> radius(180, 0.0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (alpha[static_cast<size_t>(y * kSize + x)] < 0.5f * inside) continue;
      const double dx = x + 0.5 - cx, dy = cy - (y + 0.5);
      const double angle = std::atan2(dy, dx);
      const int bin = static_cast<int>((angle + M_PI) / (2 * M_PI) * 180) % 180;
      radius[static_cast<size_t>(bin)] = std::max(radius[static_cast<size_t>(bin)], std::hypot(dx, dy));
    }
  }
  int strongest = 0;
  double strongestMagnitude = 0.0, phase = 0.0;
  for (int n = 3; n <= 9; ++n) {
    std::complex<double> sum;
    for (int bin = 0; bin < 180; ++bin) {
      const double angle = -M_PI + (bin + 0.5) * 2 * M_PI / 180;
      sum += radius[static_cast<size_t>(bin)] * std::exp(std::complex<double>(0, -n * angle));
    }
    if (std::abs(sum) > strongestMagnitude) {
      strongestMagnitude = std::abs(sum);
      strongest = n;
      phase = std::arg(sum);
    }
  }
  EXPECT_EQ(strongest, c.blades);
  // The corners (radius maxima) stand at the rotation plus multiples of 2π / blades: a profile
  // cos(n (θ − θ0)) has the phase −n θ0.
  const double period = 2 * M_PI / c.blades;
  const double corner = -phase / c.blades;
  double difference = std::fmod(corner - c.rotation, period);
  if (difference < -period / 2) difference += period;
  if (difference > period / 2) difference -= period;
  EXPECT_NEAR(difference, 0.0, 0.1) << "corners at " << corner;
}

INSTANTIATE_TEST_SUITE_P(Apertures, DepthOfField,
                         ::testing::Values(BokehCase{5, 0.0f}, BokehCase{6, 0.3f}, BokehCase{3, 1.0f}));

}  // namespace

namespace {

using namespace rendertest;

// Every technique and light path of the format renders finite values where a diffuse scene
// gives them, and black where it cannot (specular, glossy, refraction).
TEST(RendererTechniques, EachTechniqueAndLightPathGivesWhatADiffuseSceneHas) {
  Builder b = SunAndSky(12);
  struct Pass {
    const char* what;
    int step;
    bool black;
  };
  std::vector<Pass> passes;
  for (int technique = 0; technique <= 6; ++technique) {
    passes.push_back({"technique", b.Sink(b.LightPath(technique)), false});
  }
  static const char* const kPaths[] = {"all", "diffuse", "specular", "glossy", "emission", "reflection", "refraction",
                                       "indirect", "direct", "albedo"};
  for (int path = 0; path <= 9; ++path) {
    passes.push_back({kPaths[path], b.Sink(b.LightPath(0, path)), path == 2 || path == 3 || path == 6});
  }
  std::vector<std::string> warnings;
  lmnx::RenderSettings settings = Settings(8);
  settings.onWarning = [&](const std::string& line) { warnings.push_back(line); };
  const lmnx::RenderResult r = Render(b, settings);
  ASSERT_EQ(r.sinks.size(), passes.size());
  for (size_t k = 0; k < passes.size(); ++k) {
    SCOPED_TRACE(std::string(passes[k].what) + " " + std::to_string(k));
    const lmnx::SinkImage* image = r.sink(passes[k].step);
    ASSERT_NE(image, nullptr);
    double sum = 0.0;
    for (size_t i = 0; i < image->pixels.size(); ++i) {
      ASSERT_TRUE(std::isfinite(image->pixels[i]));
      if (image->channels < 4 || i % 4 != 3) sum += image->pixels[i];
    }
    if (passes[k].black) {
      EXPECT_EQ(sum, 0.0);
    } else {
      EXPECT_GT(sum, 0.0);
    }
  }
  // Direct and indirect light add up to the diffuse light; the emission is the background.
  const lmnx::SinkImage& diffuse = *r.sink(passes[7 + 1].step);
  const lmnx::SinkImage& indirect = *r.sink(passes[7 + 7].step);
  const lmnx::SinkImage& direct = *r.sink(passes[7 + 8].step);
  for (size_t i = 0; i < diffuse.pixels.size(); ++i) {
    if (i % 4 != 3) {
      EXPECT_NEAR(diffuse.pixels[i], direct.pixels[i] + indirect.pixels[i], 1e-4f);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"bidirectional path tracing is rendered by path tracing",
                                                "light tracing is rendered by path tracing"}));
}

// The distance, depth and property passes of the first hit, through the pixel's centre.
TEST(RendererPasses, DistanceDepthAndPropertiesOfTheFirstHit) {
  Builder b;
  b.width = b.height = 9;
  b.Add(Square(20.0f), json::array({1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, -1, 0, 1}), 0.5f, 0.5f, 0.5f);  // the plane y = -1, facing +y
  b.camera["params"]["focalLength"] = 0.012f;  // a wide view: the corners are far off the axis
  const int distance = b.Sink(b.Distance(0, false));
  const int depth = b.Sink(b.Distance(1, false));
  const int normalized = b.Sink(b.Distance(0, true));
  const int id = b.Sink(b.Property(1));
  const int position = b.Sink(b.Property(2));
  const int normal = b.Sink(b.Property(3));
  const lmnx::RenderResult r = Render(b, Settings(1));
  const size_t centre = 4 * 9 + 4, corner = 0;
  EXPECT_NEAR(r.sink(distance)->pixels[centre], 6.0f, 1e-4f);  // camera at y = 5
  EXPECT_NEAR(r.sink(depth)->pixels[centre], 6.0f, 1e-4f);
  EXPECT_GT(r.sink(distance)->pixels[corner], 6.5f);
  EXPECT_NEAR(r.sink(depth)->pixels[corner], 6.0f, 1e-4f);  // depth is along the axis
  EXPECT_NEAR(r.sink(normalized)->pixels[corner], 1.0f, 1e-6f);
  EXPECT_EQ(r.sink(id)->pixels[centre], 1.0f);
  EXPECT_NEAR(r.sink(position)->pixels[centre * 3 + 1], -1.0f, 1e-4f);
  EXPECT_NEAR(r.sink(normal)->pixels[centre * 3 + 1], 1.0f, 1e-5f);  // facing the camera
}

// Progress after every pass, a preview every interval, and a stop asked for from the progress
// callback ends the render after the pass under way.
TEST(RendererControl, ProgressPreviewAndStop) {
  Builder b = SunAndSky(8);
  const int sink = b.Sink(b.LightPath());
  b.preview = {{"step", sink}, {"interval", 1e-6f}, {"quality", 90}};
  lmnx::Renderer renderer;
  std::vector<uint32_t> progress;
  int previews = 0;
  lmnx::RenderSettings settings = Settings(50);
  settings.onProgress = [&](const lmnx::RenderProgress& p) {
    progress.push_back(p.samplesDone);
    EXPECT_EQ(p.samplesTotal, 50u);
    if (p.samplesDone == 3) renderer.requestStop();
  };
  settings.onPreview = [&](const lmnx::SinkImage& image) {
    ++previews;
    EXPECT_EQ(image.step, sink);
    EXPECT_EQ(image.width, 8);
  };
  ASSERT_TRUE(renderer.load(b.Contents(), 0, settings).success());
  lmnx::Result<lmnx::RenderResult> r = renderer.render();
  ASSERT_TRUE(r.success());
  EXPECT_TRUE(r.value().stopped);
  EXPECT_EQ(r.value().samplesDone, 3u);
  EXPECT_EQ(progress, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(previews, 3);  // after passes 1 and 2, and the final image
}

// What cannot be rendered is refused with the reason; a missing environment image lights the
// scene with the uniform light instead, with a warning.
TEST(RendererErrors, BadStepsAreRefusedAndAMissingImageFallsBack) {
  {
    Builder b;
    b.Sink(b.LightPath());
    lmnx::Renderer renderer;
    lmnx::Result<void> r = renderer.load(b.Contents(), 1, Settings(1));
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().errorCode(), lmnx::ErrorCode::InvalidArguments);
    lmnx::Result<lmnx::RenderResult> none = renderer.render();
    EXPECT_EQ(none.error().errorCode(), lmnx::ErrorCode::InvalidOperation);
  }
  const struct {
    const char* what;
    void (*damage)(lmnx::BatchContents&);
    lmnx::ErrorCode code;
  } cases[] = {
      {"size 0", [](lmnx::BatchContents& c) { c.steps[0]["bindings"]["width"] = 0; }, lmnx::ErrorCode::InvalidArguments},
      {"no camera", [](lmnx::BatchContents& c) { c.steps[0].erase("camera"); }, lmnx::ErrorCode::ParseFailed},
      {"unknown scene", [](lmnx::BatchContents& c) { c.steps[0]["scene"] = 7; }, lmnx::ErrorCode::ParseFailed},
      {"vertex out of range",
       [](lmnx::BatchContents& c) {
         const uint32_t bad[3] = {0, 1, 99};
         c.meshes[0]["indices"] = lmnx::batch::encodeBase64(bad, sizeof bad);
         c.meshes[0]["triangleCount"] = 1;
         c.scenes[0]["triangleCount"] = 1;
       },
       lmnx::ErrorCode::ParseFailed},
      {"unknown step type", [](lmnx::BatchContents& c) { c.steps[0]["graph"]["steps"][0]["typeId"] = 42; }, lmnx::ErrorCode::NotSupported},
      {"later input", [](lmnx::BatchContents& c) { c.steps[0]["graph"]["steps"][1]["inputs"] = {1}; }, lmnx::ErrorCode::ParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b;
    b.Add(Square(1.0f), Identity(), 1, 1, 1);
    b.Sink(b.LightPath());
    lmnx::BatchContents contents = b.Contents();
    c.damage(contents);
    lmnx::Renderer renderer;
    lmnx::Result<void> r = renderer.load(contents, 0, Settings(1));
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().errorCode(), c.code) << r.errorText();
  }
  Builder b;
  b.Add(Sphere(1.0f), Identity(), 0.5f, 0.5f, 0.5f);
  b.environment["kind"] = 2;
  b.environment["name"] = "nowhere/missing.hdr";
  b.Sink(b.LightPath());
  std::vector<std::string> warnings;
  lmnx::RenderSettings settings = Settings(16);
  settings.onWarning = [&](const std::string& line) { warnings.push_back(line); };
  const lmnx::RenderResult r = Render(b, settings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\"nowhere/missing.hdr\" was not found"), std::string::npos) << warnings[0];
  const size_t centre = (16 * 32 + 16) * 4;
  EXPECT_NEAR(r.sinks[0].pixels[centre], 0.5f, 0.05f);  // the uniform light of colour 1 × intensity 1
}

// The image steps after rendering: tone mapping and gamma give display values in 8-bit steps,
// a swizzle moves channels, and the outputs' buffer formats encode them.
TEST(RendererImageSteps, ToneMappingGammaSwizzleAndEncoding) {
  Builder b = SunAndSky(8);
  const int render = b.LightPath();
  const int tone = b.Step(4, "simple_tonemapping", "rgba8", json::array({render}), json::object());
  const int gamma = b.Step(6, "gamma_correction", "rgba8", json::array({tone}), {{"gamma", 2.2f}});
  const int toneSink = b.Sink(gamma);
  const int alpha = b.Step(3, "swizzle", "rgba32f", json::array({render}), {{"mask", "aaa1"}});
  const int alphaSink = b.Sink(alpha);
  const int denoised = b.Step(7, "denoising", "rgba32f", json::array({render, b.LightPath(0, 9), b.Property(5)}),
                              {{"mode", 4}, {"prefilter", {1, 1}}});
  const int denoisedSink = b.Sink(denoised);
  const lmnx::RenderResult r = Render(b, Settings(4));
  const lmnx::SinkImage& shown = *r.sink(toneSink);
  for (size_t i = 0; i < shown.pixels.size(); ++i) {
    const float v = shown.pixels[i];
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
    EXPECT_FLOAT_EQ(v * 255.0f, std::round(v * 255.0f));
  }
  const lmnx::SinkImage& a = *r.sink(alphaSink);
  for (size_t p = 0; p < a.pixels.size() / 4; ++p) {
    EXPECT_EQ(a.pixels[p * 4], a.pixels[p * 4 + 1]);
    EXPECT_EQ(a.pixels[p * 4 + 3], 1.0f);
  }
  EXPECT_EQ(r.sink(denoisedSink)->channels, 4);
  std::vector<uint8_t> bytes;
  lmnx::SinkImage one;
  one.width = 2;
  one.height = 1;
  one.channels = 1;
  one.pixels = {0.5f, 2.0f};
  ASSERT_TRUE(lmnx::encodeSinkImage(one, lmnx::BufferFormat::UInt8, 3, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{128, 128, 128, 255, 255, 255}));
  ASSERT_TRUE(lmnx::encodeSinkImage(one, lmnx::BufferFormat::Float16, 2, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x38, 0x00, 0x3C, 0x00, 0x40, 0x00, 0x3C}));  // (0.5, 1), (2, 1)
  EXPECT_FALSE(lmnx::encodeSinkImage(one, lmnx::BufferFormat::UInt8, 5, bytes));
}

}  // namespace

namespace {

using namespace rendertest;

// Each camera kind looks where its parameters say: small balls placed in known directions from
// the camera are found, by their object ids, at the pixels the mapping gives.
TEST(RendererCameras, EachKindSeesWhereItsParametersSay) {
  struct Ball {
    float x, y, z;
  };
  struct Case {
    const char* what;
    json camera;
    int width, height;
    std::vector<Ball> balls;                   // ids 1, 2, ...
    std::vector<std::array<int, 3>> expected;  // pixel x, y and the id seen there
    float radius = 0.3f;
  };
  // The camera stands at the origin looking along −y, up +z (so its sideways direction is −x).
  json thinLens = ThinLens(0.05f, 0.024f, 1.5f);
  thinLens["transformation"] = LookAlongY(0, 0, 0);
  json anamorphic = thinLens;
  anamorphic["params"]["anamorphicRatio"] = 2.0f;
  json telecentric = {{"kind", "telecentric"},
                      {"type", 1},
                      {"params",
                       {{"size", 2000.0f}, {"focusDistance", 1.0f}, {"apertureRadius", 0.0f}, {"apertureBlades", 0},
                        {"apertureRotation", 0.0f}, {"anamorphicRatio", 1.0f}, {"sensorWidth", 0.036f},
                        {"sensorHeight", 0.024f}}},
                      {"transformation", LookAlongY(0, 10, 0)}};
  json latlong = {{"kind", "latlong"},
                  {"type", 2},
                  {"params", {{"horizontalOffset", 0.5f}, {"horizontalAngle", 6.2831853f}, {"verticalAngle", 3.1415927f}}},
                  {"transformation", LookAlongY(0, 0, 0)}};
  // A ball a quarter of the distance to the side: at film x = 0.25 f, that is 0.694 of the
  // half width, or half that through a lens of anamorphic ratio 2.
  const std::vector<Ball> side = {{-1.25f, -5.0f, 0.0f}};
  const std::vector<Case> cases = {
      {"thin lens", thinLens, 48, 32, side, {{{40, 16, 1}}}},
      {"anamorphic", anamorphic, 48, 32, side, {{{32, 16, 1}}}},
      // Half height 2 m (2000 mm), half width 3 m: the ball at 1 m right and 1 m up.
      {"telecentric", telecentric, 48, 32, {{-1.0f, -5.0f, 1.0f}}, {{{32, 8, 1}, {24, 16, 0}}}},
      // Forward in the middle, the sideways direction a quarter further, up at the top row,
      // behind at the edges.
      {"latlong", latlong, 64, 32, {{0, -5, 0}, {-5, 0, 0}, {0, 0, 5}, {0, 5, 0}},
       {{{32, 16, 1}, {48, 16, 2}, {5, 0, 3}, {40, 0, 3}, {0, 16, 4}, {63, 16, 4}, {16, 16, 0}}},
       1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b;
    b.width = c.width;
    b.height = c.height;
    b.camera = c.camera;
    for (const Ball& ball : c.balls) b.Add(Sphere(c.radius, 8, 16), Identity(ball.x, ball.y, ball.z), 1, 1, 1);
    const int ids = b.Sink(b.Property(1));
    const lmnx::RenderResult r = Render(b, Settings(1));
    const lmnx::SinkImage* image = r.sink(ids);
    ASSERT_NE(image, nullptr);
    for (const auto& e : c.expected) {
      EXPECT_EQ(image->pixels[static_cast<size_t>(e[1] * c.width + e[0])], static_cast<float>(e[2]))
          << "pixel " << e[0] << ", " << e[1];
    }
  }
}

}  // namespace
