// The render configuration of a capture as recorded: options and sampling values from the
// viewer's render quality, the renderer's ranges and forbidden pairs, and the brightness.
#include <limits>

#include "CaptureTestSupport.h"
#include "Visualization/VELVisPostEffects.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;
using capturetest::Num;

// A key left out of `values` stays out of the scene, so a case names just the settings it changes;
// an empty object still gives a quality entry, one with the mode alone.
json SceneWithQuality(const json& values) {
  json scene = capturetest::BaseScene();
  scene["quality"] = json::array({{{"renderMode", 4}, {"values", values}}});
  return scene;
}

// What a capture that fails an inline check of the renderer reported, and what it recorded.
struct Refusal {
  // Stays false when the capture ends without the renderer's exception. The strings and the line
  // then keep their defaults, so tests assert this before they look at the rest.
  bool raised = false;
  std::string file;
  int line = 0;
  std::string expression;
  std::string message;
  // Calls made during the refused capture alone, not the running total of the process.
  int recordCalls = 0;
  bool framesNull = false;
};

// Runs one whole recording around a capture that is expected to throw. The exception is caught
// here so that the recording can still be stopped, and Stop must succeed after the failure. Checks
// are EXPECT and not ASSERT because a fatal assertion can't be used in a function that returns a
// value. An exception of another type is not caught and fails the test.
Refusal CaptureRefused(const json& scene, const lre::VELRdgBatchOverload& overload) {
  Refusal refusal;
  auto viewer = capturetest::LoadViewer(scene);
  lre::VELRdgBatchRecording recording(*viewer);
  rdgtest::LogCapture log;
  EXPECT_EQ(recording.Start(), S_OK);
  // Read after Start and subtracted after the capture, so earlier calls do not count.
  const int before = lmnx::testing::recordCalls();
  try {
    recording.Capture(overload);
  } catch (const lmnx::detail::AssertionFailure& failure) {
    refusal.raised = true;
    refusal.file = failure.info.file;
    refusal.line = failure.info.line;
    refusal.expression = failure.info.expression;
    refusal.message = failure.info.message;
  }
  refusal.recordCalls = lmnx::testing::recordCalls() - before;
  // Read before Stop, so that it shows what the failed capture left and not what stopping makes of
  // it.
  refusal.framesNull = capturetest::State(recording).overloads.is_null();
  EXPECT_EQ(recording.Stop(), S_OK);
  return refusal;
}

// Each expected value is the initial options with the driven bits switched. With the plain flags
// set, 0x200005 gains 0x1000, 0x200, 0x40, 0x20 and 0x8 and becomes 0x20126d. The inverted flags
// work the other way: a 0 for them sets 0x2 and 0x2000, giving 0x202007. Showing the photon map
// (0x80) takes effect only with the photon map itself (0x10) on. In the last case 0x40401 keeps
// its three bits and gains 0x200000 and 0x4, giving 0x240405.
TEST_F(CaptureTest, TheViewersQualityBecomesTheRenderOptions) {
  const struct {
    const char* what;
    uint32_t initial;  // the options a new configuration starts with
    json values;
    uint32_t options;
  } cases[] = {
      // 0x400000 and 0x2 off, 0x200000 on, caustics (0x4) on for caustic mode 0.
      {"defaults", lmnx::kDefaultRenderOptions, json::object(), 0x200005},
      {"no reconstruction filter", lmnx::kDefaultRenderOptions, {{"reconstructionFilter", 0}}, 0x000005},
      {"inverted flags at 0", lmnx::kDefaultRenderOptions, {{"flag0x2", 0}, {"flag0x2000", 0}}, 0x202007},
      {"plain flags set", lmnx::kDefaultRenderOptions,
       {{"flag0x1000", 1}, {"flag0x8", 1}, {"flag0x20", 1}, {"flag0x40", 1}, {"flag0x200", 1}}, 0x20126d},
      {"photon map", lmnx::kDefaultRenderOptions, {{"photonMap", 1}}, 0x200015},
      {"caustic mode 1: 0x100 and 0x4 off", lmnx::kDefaultRenderOptions, {{"causticMode", 1}}, 0x200001},
      {"caustic mode 2: 0x100 and 0x4 on", lmnx::kDefaultRenderOptions, {{"causticMode", 2}}, 0x200105},
      {"caustic mode 7 counts as 0", lmnx::kDefaultRenderOptions, {{"causticMode", 7}}, 0x200005},
      {"caustic map shown without the photon map", lmnx::kDefaultRenderOptions,
       {{"causticMode", 2}, {"mapVisualization", 2}, {"photonMap", 0}}, 0x200905},
      {"photon map shown", lmnx::kDefaultRenderOptions, {{"photonMap", 1}, {"mapVisualization", 1}}, 0x200095},
      {"caustic map asked for with the photon map on", lmnx::kDefaultRenderOptions,
       {{"photonMap", 1}, {"causticMode", 2}, {"mapVisualization", 2}}, 0x200915},
      {"photon map asked for without it", lmnx::kDefaultRenderOptions, {{"mapVisualization", 1}}, 0x200005},
      // Bits this configuration does not drive keep what the renderer made.
      {"other bits untouched", 0x40000 | 0x400 | 0x1, json::object(), 0x240405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the capture, which makes the configuration that starts with these options.
    lmnx::testing::setInitialRenderOptions(c.initial);
    auto viewer = capturetest::LoadViewer(SceneWithQuality(c.values));
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
    // Fatal because the next line reads the first step; a failure ends the whole test, so the
    // cases after it do not run.
    ASSERT_EQ(recorded.steps.size(), 1u);
    EXPECT_EQ(recorded.steps[0].at("config").at("options").get<uint32_t>(), c.options);
  }
}

// Several values sit on the last allowed point of their range: radius and alpha 3, start depth 0,
// one bounce, glossy threshold 1 and mesh light ratio 0. The test therefore also shows that the
// renderer accepts those ends. Photon and caustic settings differ from each other (7 and 9 paths,
// 3 and 2 bounces), so a mix-up of the two groups would show.
TEST_F(CaptureTest, TheViewersQualityBecomesTheSamplingValues) {
  auto viewer = capturetest::LoadViewer(SceneWithQuality({{"clampingValue", 42.5},
                                                          {"reconstructionRadius", 3.0},
                                                          {"reconstructionAlpha", 3.0},
                                                          {"startDepth", 0},
                                                          {"maxBounces", 1},
                                                          {"glossyThreshold", 1.0},
                                                          {"lightSampling", 0},
                                                          {"meshLightRatio", 0.0},
                                                          {"photonPaths", 7},
                                                          {"photonBounces", 3},
                                                          {"photonRadius", 0.0005},
                                                          {"causticPaths", 9},
                                                          {"causticBounces", 2},
                                                          {"causticRadius", 25.0}}));
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
  ASSERT_EQ(recorded.steps.size(), 1u);
  const json& config = recorded.steps[0].at("config");
  EXPECT_EQ(Num(config.at("clamping").at("value")), 42.5f);
  EXPECT_EQ(config.at("clamping").at("method"), 0);
  EXPECT_EQ(Num(config.at("reconstruction").at("radius")), 3.0f);
  EXPECT_EQ(Num(config.at("reconstruction").at("alpha")), 3.0f);
  // Compares the whole object, so an additional key in it would fail too.
  EXPECT_EQ(config.at("rayTermination"), json({{"startDepth", 0}, {"maxBounces", 1}}));
  EXPECT_EQ(Num(config.at("glossyThreshold")), 1.0f);
  // The quality's number 0 has to be recorded as a JSON boolean; a recorded 0 would not compare
  // equal to false.
  EXPECT_EQ(config.at("lightSampling").at("enabled"), false);
  EXPECT_EQ(Num(config.at("lightSampling").at("meshlightRatio")), 0.0f);
  // Millimetres become metres in single precision: 0.0005 mm is 5e-7 m.
  EXPECT_EQ(config.at("photonMap").at("photonPaths"), 7);
  EXPECT_EQ(config.at("photonMap").at("maxBounces"), 3);
  // The comparison has no tolerance, so the expected value repeats the multiplication in float.
  // The same product taken in double could differ in the last digits.
  EXPECT_EQ(Num(config.at("photonMap").at("radius")), 0.0005f * 0.001f);
  EXPECT_EQ(config.at("causticPhotons").at("photonPaths"), 9);
  EXPECT_EQ(config.at("causticPhotons").at("maxBounces"), 2);
  EXPECT_EQ(Num(config.at("causticPhotons").at("radius")), 25.0f * 0.001f);
}

TEST_F(CaptureTest, QualityValuesOutOfRangeEndTheCaptureWithTheRenderersCheck) {
  const struct {
    const char* what;
    uint32_t initial;
    json values;
    // The line of the check inside the renderer's header, so it has to follow when that header
    // changes. Photon map and caustic photons fail with the same expression text, and only the
    // line, 297 or 316, tells them apart.
    int line;
    const char* expression;
  } cases[] = {
      {"reconstruction radius 0.5", lmnx::kDefaultRenderOptions, {{"reconstructionRadius", 0.5}}, 270,
       "radius > 0.5f && radius <= 3.0f"},
      {"reconstruction radius 3.5", lmnx::kDefaultRenderOptions, {{"reconstructionRadius", 3.5}}, 270,
       "radius > 0.5f && radius <= 3.0f"},
      {"reconstruction alpha 0.1", lmnx::kDefaultRenderOptions, {{"reconstructionAlpha", 0.1}}, 271,
       "alpha > 0.1f && alpha <= 3.0f"},
      {"maximum bounces 0", lmnx::kDefaultRenderOptions, {{"maxBounces", 0}}, 248,
       "startDepth >= 0 && maxBounces > 0"},
      {"start depth -1", lmnx::kDefaultRenderOptions, {{"startDepth", -1}}, 248, "startDepth >= 0 && maxBounces > 0"},
      {"glossy threshold 1.01", lmnx::kDefaultRenderOptions, {{"glossyThreshold", 1.01}}, 258,
       "threshold >= 0 && threshold <= 1"},
      {"glossy threshold -0.1", lmnx::kDefaultRenderOptions, {{"glossyThreshold", -0.1}}, 258,
       "threshold >= 0 && threshold <= 1"},
      {"photon radius 0, photon map off", lmnx::kDefaultRenderOptions, {{"photonRadius", 0.0}, {"photonMap", 0}}, 297,
       "photonPaths > 0 && maxBounces > 0 && radius > 0"},
      {"photon paths 0", lmnx::kDefaultRenderOptions, {{"photonPaths", 0}}, 297,
       "photonPaths > 0 && maxBounces > 0 && radius > 0"},
      {"caustic bounces 0", lmnx::kDefaultRenderOptions, {{"causticBounces", 0}}, 316,
       "photonPaths > 0 && maxBounces > 0 && radius > 0"},
      {"caustic radius 0", lmnx::kDefaultRenderOptions, {{"causticRadius", 0.0}}, 316,
       "photonPaths > 0 && maxBounces > 0 && radius > 0"},
      {"mesh light ratio -0.5", lmnx::kDefaultRenderOptions, {{"meshLightRatio", -0.5}}, 326, "meshlightRatio >= 0"},
      // The order of the steps decides which of two bad values is reported.
      {"radius and bounces both bad", lmnx::kDefaultRenderOptions,
       {{"reconstructionRadius", 0.2}, {"maxBounces", 0}}, 270, "radius > 0.5f && radius <= 3.0f"},
      {"reconstruction filter where accumulation is off", lmnx::kDefaultRenderOptions | 0x80000,
       {{"reconstructionFilter", 1}, {"reconstructionRadius", 0.2}}, 536,
       "!flags.all(RenderOption::NoAccumulation | RenderOption::ReconstructionFilter)"},
      {"photon map shown where the caustic map is", lmnx::kDefaultRenderOptions | 0x800,
       {{"photonMap", 1}, {"mapVisualization", 1}}, 537,
       "!flags.all(RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap)"},
      {"both visualisations on from the start: the first write", 0x800 | 0x80, json::object(), 537,
       "!flags.all(RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lmnx::testing::setInitialRenderOptions(c.initial);
    const Refusal refusal = CaptureRefused(SceneWithQuality(c.values), capturetest::Defaults());
    // Without a raised check the comparisons below would only look at default values.
    ASSERT_TRUE(refusal.raised);
    EXPECT_EQ(refusal.file, "lmnx/RenderConfig.h");
    EXPECT_EQ(refusal.line, c.line);
    EXPECT_EQ(refusal.expression, c.expression);
    EXPECT_EQ(refusal.message, "");
    // Nothing of this capture is recorded.
    EXPECT_EQ(refusal.recordCalls, 0);
    EXPECT_TRUE(refusal.framesNull);
  }
}

// The brightness is 2 to the power of the exposure: 0 gives 1, -1 gives 0.5 and 1.5 gives about
// 2.83. The type of the tone mapping does not matter. Once irradiance is among the layers, the
// exposure of -1 is ignored, the brightness stays 1 and the clamping value becomes infinite
// instead of 100.
TEST_F(CaptureTest, BrightnessFollowsTheExposureUnlessTheCaptureIsIrradiance) {
  const struct {
    const char* what;
    json toneMapping;
    std::vector<std::string> layers;
    float brightness;
    double clamping;  // the value recorded
  } cases[] = {
      {"exposure 0", {{"exposure", 0.0}}, {"beauty"}, 1.0f, 100.0},
      {"exposure -1", {{"exposure", -1.0}}, {"beauty"}, std::exp(std::log(2.0f) * -1.0f), 100.0},
      {"exposure 1.5 of a tone mapping of another type", {{"type", 2}, {"exposure", 1.5}}, {"beauty"},
       std::exp(std::log(2.0f) * 1.5f), 100.0},
      {"irradiance", {{"exposure", -1.0}}, {"beauty", "irradiance"}, 1.0f, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scene = capturetest::BaseScene();
    // Replaces the scene's post effects as a whole, so the tone mapping of the case is the only
    // one in play.
    scene["postEffects"] = {{"toneMapping", c.toneMapping}};
    auto viewer = capturetest::LoadViewer(scene);
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::WithLayers(c.layers));
    ASSERT_EQ(recorded.steps.size(), 1u);
    const json& config = recorded.steps[0].at("config");
    // Exact equality holds because the table computes its values with the same single precision
    // formula.
    EXPECT_EQ(Num(config.at("brightness")), c.brightness);
    EXPECT_EQ(Num(config.at("clamping").at("value")), c.clamping);
    EXPECT_EQ(config.at("clamping").at("method"), 0);
  }
  // The table repeats the formula, so this ties it to a plain number. It allows for rounding,
  // since the exponential of a rounded logarithm need not be exactly 0.5.
  EXPECT_FLOAT_EQ(std::exp(std::log(2.0f) * -1.0f), 0.5f);

  // An exposure so low that the brightness is 0 in single precision fails "value > 0"; the
  // overload's post effects take the place of the viewer's.
  const VELRefPtr<VELVisPostEffects> effects = VELRefPtr<VELVisPostEffects>::Adopt(VELVisPostEffects::Create());
  VELVisPostEffects::ToneMapping::Photographic toneMapping;
  // 2 to the power of -200 is about 6e-61, far below the smallest positive float of about 1.4e-45,
  // so the result rounds to 0.
  toneMapping.exposure = -200.0f;
  effects->SetToneMapping(toneMapping);
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  // The overload is given a raw pointer; `effects` stays in scope until the capture is over.
  overload.postEffects = effects.get();
  const Refusal refusal = CaptureRefused(capturetest::BaseScene(), overload);
  ASSERT_TRUE(refusal.raised);
  EXPECT_EQ(refusal.file, "lmnx/RenderConfig.h");
  // The brightness check has a line of its own, which shows that the capture failed there and not
  // at a quality range.
  EXPECT_EQ(refusal.line, 222);
  EXPECT_EQ(refusal.expression, "value > 0");
  EXPECT_EQ(refusal.recordCalls, 0);
}

}  // namespace
