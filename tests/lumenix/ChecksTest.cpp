// The inline checks of the renderer SDK: each one's file, line, expression and message, and
// the values at the edges of the checked ranges.
#include <cmath>
#include <functional>
#include <limits>

#include "LumenixTestSupport.h"

namespace {

using lmnx::RenderOption;
using lmnxtest::CatchCheck;

// The handles are public because the actions in the case table reach them through a ChecksTest
// reference. A test class derived from this one could not use protected members through a
// reference to the base.
class ChecksTest : public lmnxtest::SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    scene_ = lmnx::Scene::create();
    thinLens_ = scene_.createThinLensCamera();
    telecentric_ = scene_.createTelecentricCamera();
    // The configuration is bound to the thin-lens camera. The telecentric one lives in the same
    // scene and serves the cases that need a camera of another kind.
    config_ = scene_.createRenderConfig(thinLens_);
  }

 public:
  lmnx::Scene scene_;
  lmnx::ThinLensCamera thinLens_;
  lmnx::TelecentricCamera telecentric_;
  lmnx::RenderConfigInterface config_;
};

// One row of the check table: an action expected to fail one check, and the report that check must
// give. The fixture and configuration are passed in, so the rows need no captures. An empty
// message means that the check reports no text of its own.
struct CheckCase {
  const char* name;
  std::function<void(ChecksTest&, lmnx::RenderConfigInterface&)> action;
  const char* file;
  int line;
  const char* expression;
  const char* message;
};

TEST_F(ChecksTest, EachCheckReportsItsFileLineAndText) {
  namespace d = lmnx::detail;
  using C = lmnx::RenderConfigInterface;
  const char* kConfig = "lmnx/RenderConfig.h";
  const char* kCamera = "lmnx/Camera.h";
  // Several rows sit exactly on an excluded bound: radius 0.5 and alpha 0.1 fail because the
  // comparisons are strict. The null value row is reported from Type.h and not Camera.h, since
  // value.type() is evaluated before the subtype test can run. The two photon rows share one
  // expression, so the line tells them apart: 297 for the photon map, 316 for caustics. The
  // telecentric write ends at byte 36, which would still fit the 40-byte thin-lens record.
  const CheckCase cases[] = {
      {"unchecked error", [](ChecksTest&, C&) { lmnx::Result<int> r(lmnx::Error(lmnx::ErrorCode::IOError)); },
       "lmnx/Error.h", 226, "checked_ || success()", "Error should not be left unchecked."},
      {"empty optional", [](ChecksTest&, C&) { (void)lmnx::Optional<int>().value(); }, "lmnx/Optional.h", 34,
       "hasValue()", ""},
      {"type of a null value", [](ChecksTest&, C&) { (void)lmnx::Value().type(); }, "lmnx/Type.h", 181,
       "typeobj != nullptr", "Type must be constructed with a valid handle."},
      {"null value set as parameters",
       [](ChecksTest& t, C&) { d::setParam(t.thinLens_, lmnx::Value()); }, "lmnx/Type.h", 181,
       "typeobj != nullptr", "Type must be constructed with a valid handle."},
      {"parameters of another camera kind",
       [](ChecksTest& t, C&) { d::setParam(t.thinLens_, lmnx::TelecentricCameraParam().toValue()); }, kCamera, 146,
       "value.type().isSubtypeOf(parameterType(type()))", ""},
      {"thin-lens handle of another kind", [](ChecksTest& t, C&) { lmnx::ThinLensCamera c(t.telecentric_); },
       kCamera, 231, "c.type() == CameraType::ThinLens", ""},
      {"brightness 0", [](ChecksTest&, C& c) { d::setBrightness(c.image, c.bake, 0.0f); }, kConfig, 222,
       "value > 0", ""},
      {"maximum bounces 0", [](ChecksTest&, C& c) { d::setRayTermination(c.image, c.bake, 0, 0); }, kConfig, 248,
       "startDepth >= 0 && maxBounces > 0", ""},
      {"start depth -1", [](ChecksTest&, C& c) { d::setRayTermination(c.image, c.bake, -1, 4); }, kConfig, 248,
       "startDepth >= 0 && maxBounces > 0", ""},
      {"glossy threshold above 1", [](ChecksTest&, C& c) { d::setGlossyThreshold(c.image, c.bake, 1.01f); },
       kConfig, 258, "threshold >= 0 && threshold <= 1", ""},
      {"reconstruction radius 0.5", [](ChecksTest&, C& c) { d::setReconstruction(c.image, c.bake, 0.5f, 1.0f); },
       kConfig, 270, "radius > 0.5f && radius <= 3.0f", ""},
      {"reconstruction alpha 0.1", [](ChecksTest&, C& c) { d::setReconstruction(c.image, c.bake, 1.0f, 0.1f); },
       kConfig, 271, "alpha > 0.1f && alpha <= 3.0f", ""},
      {"both reconstruction values bad: radius first",
       [](ChecksTest&, C& c) { d::setReconstruction(c.image, c.bake, 4.0f, 0.0f); }, kConfig, 270,
       "radius > 0.5f && radius <= 3.0f", ""},
      {"photon map radius 0", [](ChecksTest&, C& c) { d::setPhotons(c.image, c.bake, false, 10, 2, 0.0f); },
       kConfig, 297, "photonPaths > 0 && maxBounces > 0 && radius > 0", ""},
      {"caustic photon paths 0", [](ChecksTest&, C& c) { d::setPhotons(c.image, c.bake, true, 0, 2, 0.01f); },
       kConfig, 316, "photonPaths > 0 && maxBounces > 0 && radius > 0", ""},
      {"mesh light ratio below 0", [](ChecksTest&, C& c) { d::setLightSampling(c.image, c.bake, true, -0.1f); },
       kConfig, 326, "meshlightRatio >= 0", ""},
      {"no accumulation with reconstruction filter",
       [](ChecksTest&, C& c) {
         // The check looks at the combined mask, so both flags are passed in one call.
         d::setFlags(c.image, c.bake, RenderOption::NoAccumulation | RenderOption::ReconstructionFilter);
       },
       kConfig, 536, "!flags.all(RenderOption::NoAccumulation | RenderOption::ReconstructionFilter)", ""},
      {"photon and caustic map shown together",
       [](ChecksTest&, C& c) {
         d::setFlags(c.image, c.bake, RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap);
       },
       kConfig, 537, "!flags.all(RenderOption::VisualizePhotonMap | RenderOption::VisualizeCausticMap)", ""},
      {"write beyond the record",
       [](ChecksTest& t, C&) { d::writeParam(t.telecentric_, 32, 1.0f); }, kCamera, 160,
       "offset + size <= parameterSize(c.type())", ""},
      {"configuration for a camera of another scene",
       [](ChecksTest& t, C&) {
         // The camera itself is valid and alive; what is refused is that it belongs to the
         // fixture's scene and not to this one.
         lmnx::Scene other = lmnx::Scene::create();
         (void)other.createRenderConfig(t.thinLens_);
       },
       "lmnx/Scene.h", 121, "owns(camera)", ""},
      {"operation on a null scene", [](ChecksTest&, C&) { (void)lmnx::Scene().clone(); }, "lmnx/Scene.h", 88,
       "!isNull()", ""},
  };
  // The rows share one fixture and one configuration, so an action must not leave a change behind
  // that would make a later row fail differently.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caught = CatchCheck([&] { c.action(*this, config_); });
    // Without a raised check the other fields mean nothing, so the test stops here and the
    // remaining rows do not run.
    ASSERT_TRUE(caught.raised);
    EXPECT_EQ(caught.file, c.file);
    EXPECT_EQ(caught.line, c.line);
    EXPECT_EQ(caught.expression, c.expression);
    EXPECT_EQ(caught.message, c.message);
  }
}

// The constants are compared with literal numbers, so changing a constant together with the check
// that uses it still fails here. Such a change has to be repeated in this table and in the one
// above.
TEST_F(ChecksTest, TheConstantsOfChecksHeaderAreTheReportedOnes) {
  namespace k = lmnx::checks;
  const std::pair<int, int> lines[] = {
      {k::kUncheckedErrorLine, 226}, {k::kOptionalValueLine, 34},     {k::kTypeHandleLine, 181},
      {k::kCameraParamTypeLine, 146}, {k::kThinLensCameraLine, 231},  {k::kBrightnessLine, 222},
      {k::kRayTerminationLine, 248}, {k::kGlossyThresholdLine, 258},  {k::kReconstructionRadiusLine, 270},
      {k::kReconstructionAlphaLine, 271}, {k::kPhotonMapLine, 297},   {k::kCausticPhotonsLine, 316},
      {k::kLightSamplingLine, 326}, {k::kAccumulationFilterLine, 536}, {k::kPhotonCausticMapLine, 537},
  };
  // A failure prints the two numbers but no constant name; the expected number leads back to the
  // row.
  for (const auto& l : lines) EXPECT_EQ(l.first, l.second);
}

TEST_F(ChecksTest, ValuesAtTheEdgesOfTheRangesAreAccepted) {
  namespace d = lmnx::detail;
  auto& c = config_;
  // These are the accepted neighbours of the refused values: 3 is included for radius and alpha, 0
  // and 1 for the glossy threshold, and one bounce is enough with start depth 0. The tiny photon
  // radius and the smallest positive float show that the tests against zero use no tolerance. The
  // lambdas capture by reference and run in the loop below, while config_ is still alive.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"radius 3, alpha 3", [&] { d::setReconstruction(c.image, c.bake, 3.0f, 3.0f); }},
      {"glossy 0", [&] { d::setGlossyThreshold(c.image, c.bake, 0.0f); }},
      {"glossy 1", [&] { d::setGlossyThreshold(c.image, c.bake, 1.0f); }},
      {"start depth 0", [&] { d::setRayTermination(c.image, c.bake, 0, 1); }},
      {"photon radius 5e-7 m", [&] { d::setPhotons(c.image, c.bake, false, 1, 1, 0.0005f * 0.001f); }},
      {"mesh light ratio 0", [&] { d::setLightSampling(c.image, c.bake, false, 0.0f); }},
      {"smallest brightness", [&] { d::setBrightness(c.image, c.bake, std::numeric_limits<float>::denorm_min()); }},
      {"unlimited clamping",
       [&] { d::setClamping(c.image, c.bake, std::numeric_limits<float>::infinity(), lmnx::ClampingMethod::Luminance); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    EXPECT_FALSE(CatchCheck(k.second).raised);
  }
  // A NaN is outside every range.
  EXPECT_TRUE(CatchCheck([&] { d::setReconstruction(c.image, c.bake, std::nanf(""), 1.0f); }).raised);
  // Comparisons such as value > 0 are false for NaN, so a check stating what must hold refuses it.
  // Turned round into a rejection of value <= 0, the same check would let NaN through.
  EXPECT_TRUE(CatchCheck([&] { d::setBrightness(c.image, c.bake, std::nanf("")); }).raised);
}

TEST_F(ChecksTest, AFailedCheckWritesNothing) {
  namespace d = lmnx::detail;
  auto& c = config_;
  // The flags are read back before the attempt, so the test does not depend on what a new
  // configuration starts with.
  const auto flagsBefore = d::getFlags(c.image, c.bake);
  (void)CatchCheck([&] { d::setFlags(c.image, c.bake, RenderOption::NoAccumulation | RenderOption::ReconstructionFilter); });
  EXPECT_EQ(d::getFlags(c.image, c.bake), flagsBefore);

  d::setReconstruction(c.image, c.bake, 2.0f, 1.0f);
  (void)CatchCheck([&] { d::setReconstruction(c.image, c.bake, 2.5f, 0.05f); });
  // 2.5 is a valid radius and only alpha 0.05 fails. A setter that stored the radius before
  // testing alpha would leave 2.5 here.
  EXPECT_EQ(d::getReconstruction(c.image, c.bake).radius, 2.0f);

  d::setPhotons(c.image, c.bake, true, 5, 6, 0.25f);
  (void)CatchCheck([&] { d::setPhotons(c.image, c.bake, true, 5, 0, 0.25f); });
  // The refused call differs from the accepted one only in its bounce count, so that is the one
  // field that could show a partial write.
  EXPECT_EQ(d::getPhotons(c.image, c.bake, true).maxBounces, 6);
}

TEST_F(ChecksTest, SettersStoreTheirValuesInTheRightTask) {
  namespace d = lmnx::detail;
  auto& c = config_;
  // The raw bits combine to 0x102, which bits() must return. The bit 0x100 lies above the lowest
  // byte, so narrowing the flags to 8 bits would lose it.
  d::setFlags(c.image, c.bake, lmnx::Flags<RenderOption>::fromBits(0x2 | 0x100));
  d::setClamping(c.image, c.bake, 4.5f, lmnx::ClampingMethod::PerChannel);
  d::setRayTermination(c.image, c.bake, 2, 9);
  d::setPhotons(c.image, c.bake, false, 100, 3, 0.02f);
  // The last photon setting uses the caustic record, chosen by the true argument. The earlier call
  // used the other one, and both path counts, 100 and 200, must survive.
  d::setPhotons(c.image, c.bake, true, 200, 4, 0.01f);
  d::setLightSampling(c.image, c.bake, false, 0.75f);
  d::setBrightness(c.image, c.bake, 0.5f);
  // Reading starts after the last setter has run, so a setter that overwrote another one's field
  // would show up here.
  EXPECT_EQ(d::getFlags(c.image, c.bake).bits(), 0x102u);
  EXPECT_EQ(d::getClamping(c.image, c.bake).value, 4.5f);
  EXPECT_EQ(d::getClamping(c.image, c.bake).method, lmnx::ClampingMethod::PerChannel);
  EXPECT_EQ(d::getRayTermination(c.image, c.bake).startDepth, 2);
  EXPECT_EQ(d::getRayTermination(c.image, c.bake).maxBounces, 9);
  EXPECT_EQ(d::getPhotons(c.image, c.bake, false).photonPaths, 100);
  EXPECT_EQ(d::getPhotons(c.image, c.bake, true).photonPaths, 200);
  EXPECT_FALSE(d::getLightSampling(c.image, c.bake).enabled);
  // The ratio is stored and returned even though light sampling was switched off in the same call.
  EXPECT_EQ(d::getLightSampling(c.image, c.bake).meshlightRatio, 0.75f);
  EXPECT_EQ(d::getBrightness(c.image, c.bake), 0.5f);
  // No setter here touches the camera; it comes from createRenderConfig in SetUp. Comparing
  // handles shows that it is the same object and not an equal copy.
  EXPECT_EQ(d::getCamera(c.image, c.bake).handle(), thinLens_.handle());
}

}  // namespace
