// Cameras and stereo views as recorded: kind, parameter record and transformation of every
// view.
#include "CaptureTestSupport.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;
using capturetest::Num;

constexpr double kPi = 3.14159265358979323846;

// Elements 12, 13 and 14 of a recorded camera transformation (metres).
std::array<double, 3> Position(const json& step) {
  const json& m = step.at("camera").at("transformation");
  return {Num(m[12]), Num(m[13]), Num(m[14])};
}

// Replaces the base scene's viewpoints with a single parallel one, 6000 mm above the origin and
// looking straight down.
json ParallelScene() {
  json scene = capturetest::BaseScene();
  // The extent is the distance a telecentric camera is moved back along its sight direction: 10000
  // mm puts the recorded camera at 6 + 10 = 16 m.
  scene["extent"] = 10000;
  // The sight direction is -z, so the up vector has to lie in the horizontal plane; an up vector
  // along z would be parallel to it and leave the roll undefined.
  scene["viewpoints"] = json::parse(R"([{"name": "plan", "current": true, "projection": "parallel",
    "position": [0, 0, 6000], "target": [0, 0, 0], "up": [0, 1, 0], "parallelScale": 250,
    "cameraIntegerValue": 5, "cameraAngle": 30}])");
  return scene;
}

// Records the same perspective viewpoint with and without an f-number and compares the parameter
// record. Values the library computes in single precision are compared exactly, so the expected
// expressions repeat its types and rounding; the rounded literals beside them guard the formulas
// themselves.
TEST_F(CaptureTest, APerspectiveViewpointGivesAThinLensCamera) {
  json scene = capturetest::BaseScene();
  scene["viewpoints"][0]["cameraIntegerValue"] = 6;
  scene["viewpoints"][0]["cameraAngle"] = 15;
  // The aperture radius is half the focal length over the f-number: 0.020785 / 2 / 2.8 = 0.003711
  // m. An f-number of 0 stands for no aperture and must give radius 0, not a division by zero.
  const struct {
    float fNumber;
    double aperture;
  } cases[] = {{2.8f, 0.003711}, {0.0f, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fNumber);
    scene["viewpoints"][0]["fNumber"] = c.fNumber;
    auto viewer = capturetest::LoadViewer(scene);
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
    ASSERT_EQ(recorded.steps.size(), 1u);
    const json& camera = recorded.steps[0].at("camera");
    EXPECT_EQ(camera.at("kind"), "thin_lens");
    const json& p = camera.at("params");

    // 0.024 / (2 × tan 30°), in double precision and rounded to a float.
    const float focalLength = static_cast<float>(0.024 / (2.0 * std::tan(30.0 * kPi / 180.0)));
    EXPECT_EQ(Num(p.at("focalLength")), focalLength);
    EXPECT_NEAR(Num(p.at("focalLength")), 0.02078, 1e-5);
    EXPECT_NEAR(Num(p.at("apertureRadius")), c.aperture, 1e-6);
    // The exact formula divides by the f-number, so it is checked only where that is not zero.
    if (c.fNumber > 0) {
      EXPECT_EQ(Num(p.at("apertureRadius")), focalLength * 0.5f / c.fNumber);
    }
    EXPECT_EQ(Num(p.at("focusDistance")), 5000.0f * 0.001f);  // the distance to the target
    EXPECT_EQ(p.at("apertureBlades"), 6);
    EXPECT_EQ(Num(p.at("apertureRotation")), static_cast<float>(15.0f * VELDegreeToRadian));
    EXPECT_EQ(Num(p.at("anamorphicRatio")), 1.0f);
    // Film 24 mm high, as wide as the aspect ratio 640 / 480 makes it.
    double filmWidth = 0, filmHeight = 0;
    // 24 mm × 640 / 480 = 32 mm, recorded as 0.032 m. The aspect ratio must match the image size
    // of the recorded capture.
    viewer->GetViewpoint(0)->GetFilmSize(640.0f / 480.0f, filmWidth, filmHeight);
    EXPECT_EQ(Num(p.at("sensorWidth")), static_cast<float>(filmWidth * 0.001));
    EXPECT_NEAR(Num(p.at("sensorWidth")), 0.032, 1e-6);
    EXPECT_EQ(Num(p.at("sensorHeight")), 0.024f);
    EXPECT_EQ(Num(p.at("stereoShift")), 0.0f);

    // The viewpoint's matrix, its position in metres.
    float matrix[16];
    viewer->GetViewpoint(0)->GetMatrix().GetMatrixInFloat(matrix);
    const json& m = camera.at("transformation");
    // Only elements 12 to 14, the translation, carry a length and are scaled to metres; the rest
    // of the matrix must come through unchanged.
    for (int i = 0; i < 16; ++i) {
      const float expected = i >= 12 && i <= 14 ? matrix[i] * 0.001f : matrix[i];
      EXPECT_EQ(Num(m[i]), expected) << "element " << i;
    }
    EXPECT_EQ(Position(recorded.steps[0]), (std::array<double, 3>{0.0, -5.0, 1.0}));
  }
}

TEST_F(CaptureTest, AParallelViewpointGivesATelecentricCameraMovedBackByTheExtent) {
  auto viewer = capturetest::LoadViewer(ParallelScene());
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
  ASSERT_EQ(recorded.steps.size(), 1u);
  const json& camera = recorded.steps[0].at("camera");
  EXPECT_EQ(camera.at("kind"), "telecentric");
  const json& p = camera.at("params");
  EXPECT_EQ(Num(p.at("size")), 3000.0f);  // 250 × 24 mm / 2, not converted
  // The product has to stay in float: 6000.0f * 0.001f rounds to slightly more than 6, so a plain
  // 6.0f would not compare equal.
  EXPECT_EQ(Num(p.at("focusDistance")), 6000.0f * 0.001f);  // single precision
  EXPECT_EQ(Num(p.at("apertureRadius")), 0.0f);
  EXPECT_EQ(p.at("apertureBlades"), 5);
  EXPECT_EQ(Num(p.at("apertureRotation")), static_cast<float>(30.0f * VELDegreeToRadian));
  EXPECT_EQ(Num(p.at("anamorphicRatio")), 1.0f);
  EXPECT_NEAR(Num(p.at("sensorWidth")), 0.032, 1e-6);
  EXPECT_EQ(Num(p.at("sensorHeight")), 0.024f);
  // Looking down from 6 m, moved back 10 m along the sight direction: 16 m up.
  EXPECT_EQ(Position(recorded.steps[0]), (std::array<double, 3>{0.0, 0.0, 16.0}));
}

// A spherical capture takes its position from the viewpoint but ignores the requested five stereo
// views: one step is recorded and the log has no line about them.
TEST_F(CaptureTest, ASphericalCaptureGivesALatlongCameraAtTheViewpoint) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.spherical = true;
  overload.stereoViews = 5;
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  ASSERT_EQ(recorded.steps.size(), 1u);  // no stereo views
  const json& camera = recorded.steps[0].at("camera");
  EXPECT_EQ(camera.at("kind"), "latlong");
  EXPECT_EQ(Num(camera.at("params").at("horizontalOffset")), 0.0f);
  // Both angles are compared with a default-constructed parameter record, so the test follows the
  // renderer's defaults instead of repeating their values.
  EXPECT_EQ(Num(camera.at("params").at("horizontalAngle")), lmnx::LatlongCameraParam().horizontalAngle);
  EXPECT_EQ(Num(camera.at("params").at("verticalAngle")), lmnx::LatlongCameraParam().verticalAngle);
  EXPECT_EQ(Position(recorded.steps[0]), (std::array<double, 3>{0.0, -5.0, 1.0}));
  EXPECT_EQ(recorded.log.find("stereo views"), std::string::npos);
}

// Checks position and sensor shift of every stereo view. Spacing grows with the subject distance:
// 65 mm × 5600 / 2800 = 130 mm in the second case. The sensor shift does not, which is why the
// table holds the spacing while the shift is computed from the unscaled distance below.
TEST_F(CaptureTest, StereoViewsAreSpreadAlongTheHorizontalAxisWithTheirSensorShifts) {
  const struct {
    const char* what;
    int views;
    float subjectDistance;
    double spacing;  // metres between neighbouring views
  } cases[] = {
      {"two views, subject at the stereo distance", 2, 2800.0f, 0.065},
      {"two views, subject twice as far", 2, 5600.0f, 0.130},
      {"five views", 5, 2800.0f, 0.065},
      // Sixty views spread over 18 degrees: 2 × 2800 × tan 9° / 60, whatever the overload says.
      {"sixty views", 60, 2800.0f, 2.0 * 2800.0 * std::tan(9.0 * kPi / 180.0) / 60.0 * 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scene = capturetest::BaseScene();
    scene["viewpoints"][0]["subjectDistance"] = c.subjectDistance;
    auto viewer = capturetest::LoadViewer(scene);
    lre::VELRdgBatchOverload overload = capturetest::Defaults();
    overload.stereoViews = c.views;
    overload.screenViewHeight = 300.0f;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    ASSERT_EQ(recorded.results, std::vector<long>{S_OK});
    // Must be a fatal assertion, since the loop below indexes one step for each view.
    ASSERT_EQ(recorded.steps.size(), static_cast<size_t>(c.views));

    // The focal length in millimetres, as the shift uses it.
    const float focalMm = static_cast<float>(24.0 / (2.0 * std::tan(30.0 * kPi / 180.0)));
    for (int v = 0; v < c.views; ++v) {
      SCOPED_TRACE(v);
      const json& step = recorded.steps[static_cast<size_t>(v)];
      // Centred on the viewpoint; view 0 farthest against the horizontal axis (+x).
      const double lateral = (v - (c.views - 1) / 2.0) * c.spacing;
      const std::array<double, 3> position = Position(step);
      EXPECT_NEAR(position[0], lateral, 1e-6);
      EXPECT_NEAR(position[1], -5.0, 1e-6);
      EXPECT_NEAR(position[2], 1.0, 1e-6);
      // Shift D × f / stereo distance × 0.001, D in millimetres against the axis.
      const double d = c.views == 60 ? 2.0 * 2800.0 * std::tan(9.0 * kPi / 180.0) / 60.0 : 65.0;
      // The shift has the opposite sign to the lateral offset. Two views get +32.5 and -32.5 mm;
      // five get 130, 65, 0, -65 and -130 mm. For view 0 of two this makes 32.5 × 20.785 / 2800 ×
      // 0.001, about 0.000241.
      const double dPerView = d * 0.5 * (c.views - 1 - 2 * v);
      const json& p = step.at("camera").at("params");
      EXPECT_NEAR(Num(p.at("stereoShift")), dPerView * focalMm / 2800.0 * 0.001, 1e-9);
      EXPECT_EQ(Num(p.at("screenHeight")), 0.3f);
    }
    // Symmetric about the viewpoint, the first and the last view.
    EXPECT_NEAR(Position(recorded.steps.front())[0], -Position(recorded.steps.back())[0], 1e-7);
    const json& frames = recorded.overloads.at("frames");
    EXPECT_EQ(frames.size(), static_cast<size_t>(c.views));
    const std::string line = "info : Adding " + std::to_string(c.views) + " stereo views";
    size_t count = 0;
    // Restarting one character after each hit counts every occurrence of the line in the log.
    for (size_t at = recorded.log.find(line); at != std::string::npos; at = recorded.log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, static_cast<size_t>(c.views));  // once for every view
  }
}

// With sixty views the spacing comes from the 18 degree spread alone, about 14.78 mm, so the 65 mm
// set in the overload must have no effect.
TEST_F(CaptureTest, StereoSixtyTakesTheExactInterocularDistance) {
  json scene = capturetest::BaseScene();
  scene["viewpoints"][0]["subjectDistance"] = 2800;
  auto viewer = capturetest::LoadViewer(scene);
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.stereoViews = 60;
  overload.interocularDistance = 65.0f;  // not used with sixty views
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  ASSERT_EQ(recorded.steps.size(), 60u);
  // View 0 stands 59 half distances against the axis: offset D / k, rounded to a float, then
  // the position in millimetres, then metres.
  const double i = std::tan(9 * VELDegreeToRadian) * 2 * 2800.0 / 60;
  EXPECT_NEAR(i, 14.78, 0.005);
  // The sum reduces to 59 × i / 2, about 436.1 mm, which puts view 0 near x = -0.436 m. It is
  // written out in this form and rounded to float once, at the end, to follow the arithmetic being
  // tested.
  const float offset = static_cast<float>((2.0 * 59) * (i * 0.5) + (1.0 - 60) * (i * 0.5));
  const float x = (0.0f - offset * 1.0f) * 0.001f;
  EXPECT_FLOAT_EQ(static_cast<float>(Position(recorded.steps[0])[0]), x);
}

// Stereo placement applies to perspective views only. A parallel viewpoint still yields one step
// for each requested view, but all at the same position; a spherical capture yields a single step.
TEST_F(CaptureTest, ViewsWithoutStereoPlacementKeepTheViewpointsPosition) {
  const struct {
    const char* what;
    json scene;
    bool spherical;
    int stereo;
    size_t steps;
    std::array<double, 3> position;
  } cases[] = {
      {"no stereo", capturetest::BaseScene(), false, 0, 1, {0.0, -5.0, 1.0}},
      {"parallel with two stereo views", ParallelScene(), false, 2, 2, {0.0, 0.0, 16.0}},
      {"spherical with five stereo views", capturetest::BaseScene(), true, 5, 1, {0.0, -5.0, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto viewer = capturetest::LoadViewer(c.scene);
    lre::VELRdgBatchOverload overload = capturetest::Defaults();
    overload.spherical = c.spherical;
    overload.stereoViews = c.stereo;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    ASSERT_EQ(recorded.steps.size(), c.steps);
    for (const json& step : recorded.steps) {
      EXPECT_EQ(Position(step), c.position);
      const json& p = step.at("camera").at("params");
      // Not every camera kind need have this parameter, and at() throws on a missing key.
      if (p.contains("stereoShift")) {
        EXPECT_EQ(Num(p.at("stereoShift")), 0.0f);
      }
    }
    EXPECT_EQ(recorded.log.find("stereo views"), std::string::npos);
  }
}

// Calls PlaceView directly with a camera and a viewpoint that disagree, a combination set up by
// hand here.
TEST_F(CaptureTest, ThinLensRecordsNeedAThinLensCameraForTheStereoShift) {
  // A telecentric camera placed as a perspective stereo view fails the renderer's check.
  json scene = ParallelScene();
  auto viewer = capturetest::LoadViewer(scene);
  lmnx::Scene lumenix = lmnx::Scene::create();
  const lmnx::Camera camera = lumenix.createTelecentricCamera();
  VELViewpoint* viewpoint = viewer->GetViewpoint(0);
  // Makes the placement treat the viewpoint as perspective, and so set a stereo shift, while the
  // camera created above stays telecentric.
  viewpoint->perspective = 1;
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.stereoViews = 2;
  rdgtest::LogCapture log;
  try {
    lre::capture::PlaceView(camera, *viewpoint, 640, 480, 1000.0f, overload, 0);
    // Reached only when PlaceView returns without throwing.
    ADD_FAILURE() << "no assertion failure";
  } catch (const lmnx::detail::AssertionFailure& failure) {
    // File, position and expression together identify which check fired, so another assertion
    // failing earlier does not pass for this one. They have to be updated when that check moves or
    // is reworded in the renderer's header.
    EXPECT_STREQ(failure.info.file, "lmnx/Camera.h");
    EXPECT_EQ(failure.info.line, 231);
    EXPECT_STREQ(failure.info.expression, "c.type() == CameraType::ThinLens");
  }
}

}  // namespace
