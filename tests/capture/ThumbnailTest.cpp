// The thumbnail of a recording: shot once, at the first capture that gets one, at the capture's
// full size, on a copy of the viewer.
#include <filesystem>

#include "CaptureTestSupport.h"
#include "Visualization/VELVisRenderingQualityManager.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;
using rdgtest::LogCapture;

// Looks only at the two bytes that open a JPEG file and does not decode the image. The size is
// tested first, so an empty or very short file gives false without being indexed. The casts are
// needed because a signed char holding 0xFF would compare as -1.
bool IsJpeg(const std::string& path) {
  const std::string bytes = rdgtest::ReadFile(path);
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// The two captures differ in size and projection, so the single shot can be traced to the first
// one. A thumbnail taken from the second would be 320 by 200 and not spherical.
TEST_F(CaptureTest, TheFirstCaptureShootsTheThumbnailAtItsFullSize) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchOverload first = capturetest::Defaults();
  first.width = 4000;
  first.height = 3000;
  first.spherical = true;
  lre::VELRdgBatchOverload second = capturetest::Defaults();
  second.width = 320;
  second.height = 200;

  lre::VELRdgBatchRecording recording(*viewer);
  LogCapture log;
  ASSERT_EQ(recording.Start(), S_OK);
  ASSERT_EQ(recording.Capture(first), S_OK);
  ASSERT_EQ(recording.Capture(second), S_OK);
  ASSERT_EQ(recording.Stop(), S_OK);
  // A later recording of the same object keeps the thumbnail and shoots none.
  ASSERT_EQ(recording.Start(), S_OK);
  ASSERT_EQ(recording.Capture(second), S_OK);
  ASSERT_EQ(recording.Stop(), S_OK);

  // Covers both recordings, three captures in all, and must still hold one shot.
  const std::vector<velvis::testing::Shot> shots = velvis::testing::Shots();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].width, 4000u);
  EXPECT_EQ(shots[0].height, 3000u);
  EXPECT_TRUE(shots[0].spherical);
  EXPECT_TRUE(shots[0].succeeded);
  const std::string thumbnail = capturetest::State(recording).thumbnailFile.str();
  EXPECT_EQ(shots[0].fileName, thumbnail);
  EXPECT_EQ(std::filesystem::path(thumbnail).extension(), ".jpg");
  EXPECT_EQ(std::filesystem::path(thumbnail).parent_path().filename(), "BatchRendering");
  // The file has to be there after Stop, while the recording object is still alive.
  EXPECT_TRUE(IsJpeg(thumbnail));
}

// The thumbnail shows the capture's view: a capture from a viewpoint the viewer does not show
// gives the very image of a viewer that shows that viewpoint.
TEST_F(CaptureTest, TheThumbnailShowsTheCapturesViewpoint) {
  // Exactly one of the two viewpoints is current. Index 1 is the added one only as long as the
  // base scene brings a single viewpoint; another one there would shift it.
  auto sceneShowing = [](bool oblique) {
    json scene = capturetest::BaseScene();
    scene["viewpoints"][0]["current"] = !oblique;
    scene["viewpoints"].push_back(json::parse(R"({"name": "oblique", "position": [3000, -4000, 3000],
        "target": [0, 0, 500], "fieldAngle": 30, "filmHeight": 24, "fNumber": 2.8})"));
    scene["viewpoints"][1]["current"] = oblique;
    return capturetest::LoadViewer(scene);
  };
  // A null viewpoint leaves the choice to the viewer, which shows its current one. The size is the
  // same for each call, since the results are compared byte for byte.
  auto thumbnailOf = [](const VELSupport& viewer, VELViewpoint* viewpoint) {
    lre::VELRdgBatchOverload overload = capturetest::Defaults();
    overload.width = 160;
    overload.height = 120;
    overload.viewpoint = viewpoint;
    lre::VELRdgBatchRecording recording(viewer);
    LogCapture log;
    EXPECT_EQ(recording.Start(), S_OK);
    EXPECT_EQ(recording.Capture(overload), S_OK);
    EXPECT_EQ(recording.Stop(), S_OK);
    const std::string thumbnail = capturetest::State(recording).thumbnailFile.str();
    EXPECT_TRUE(IsJpeg(thumbnail));
    return rdgtest::ReadFile(thumbnail);  // before the recording's files go with it
  };
  // Three images are needed. The second and third reach the oblique view by different ways,
  // through the overload and through the current viewpoint, and must match. The first shows the
  // front and must differ, or a picture that ignores the viewpoint would pass.
  auto front = sceneShowing(false);
  auto oblique = sceneShowing(true);
  const std::string fromTheFront = thumbnailOf(*front, nullptr);
  const std::string chosen = thumbnailOf(*front, front->GetViewpoint(1));
  const std::string shown = thumbnailOf(*oblique, nullptr);
  // Compared as booleans: a failure would print two JPEG files.
  EXPECT_TRUE(chosen == shown) << "the thumbnail is not the chosen viewpoint's view";
  EXPECT_TRUE(chosen != fromTheFront) << "the two views give the same image";
}

TEST_F(CaptureTest, AFailedThumbnailIsShotAgainAtTheNextCapture) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchRecording recording(*viewer);
  LogCapture log;
  ASSERT_EQ(recording.Start(), S_OK);
  // Switched on after Start, so the failure meets the first capture and is taken back before the
  // second.
  velvis::testing::FailImageShooting(true);
  EXPECT_EQ(recording.Capture(capturetest::Defaults()), S_OK);  // the capture goes on
  EXPECT_EQ(log.Messages("error"), std::vector<std::string>{"Failed to create thumbnail"});
  // No name is kept for a failed shot, and the next capture shoots again.
  EXPECT_TRUE(capturetest::State(recording).thumbnailFile.IsEmpty());
  velvis::testing::FailImageShooting(false);
  EXPECT_EQ(recording.Capture(capturetest::Defaults()), S_OK);
  ASSERT_EQ(recording.Stop(), S_OK);

  const std::vector<velvis::testing::Shot> shots = velvis::testing::Shots();
  // The list holds attempts, not files: the failed shot counts as well.
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].succeeded);
  EXPECT_TRUE(shots[1].succeeded);
  // The failed shot left no file, so its name may be taken again within the same millisecond.
  EXPECT_EQ(capturetest::State(recording).thumbnailFile.str(), shots[1].fileName);
  EXPECT_TRUE(IsJpeg(shots[1].fileName));
  // Both captures reach the renderer, including the one without a thumbnail.
  EXPECT_EQ(lmnx::testing::recordCalls(), 2);
}

// The cases follow the steps of making a thumbnail: size, copy of the viewer, viewpoint, shooter,
// shot. Failures before the shooter is needed return an empty path without a log message; from the
// shooter on, one error is logged. A shot counts only once the shooter has been asked, so a
// missing shooter gives 0 and a refused shot or size gives 1.
TEST_F(CaptureTest, AThumbnailThatCannotBeMadeGivesNoPath) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  VELViewpoint& viewpoint = *viewer->GetViewpoint(0);
  const struct {
    const char* what;
    // Null where the arguments alone cause the failure.
    void (*control)(bool);
    uint32_t width, height;
    std::vector<std::string> errors;
    size_t shots;
  } cases[] = {
      {"width 0", nullptr, 0, 480, {}, 0},
      {"height 0", nullptr, 640, 0, {}, 0},
      {"support copy not allocated", velvis::testing::FailSupportAllocation, 640, 480, {}, 0},
      {"no viewpoint for the same view", velvis::testing::FailSameViewpoint, 640, 480, {}, 0},
      {"no image shooter", velvis::testing::FailImageShooterAllocation, 640, 480, {"Failed to create thumbnail"}, 0},
      {"shot refused", velvis::testing::FailImageShooting, 640, 480, {"Failed to create thumbnail"}, 1},
      {"size the shooter refuses", nullptr, 70000, 480, {"Failed to create thumbnail"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the failure switched on by the case before and its shots. It has to run before this
    // case's control, which it would otherwise undo.
    velvis::testing::Reset();
    if (c.control != nullptr) c.control(true);
    LogCapture log;
    const VELUnicodeString path =
        lre::capture::MakeThumbnail(*viewer, viewpoint, nullptr, nullptr, c.width, c.height, false);
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_EQ(log.Messages("error"), c.errors);
    EXPECT_EQ(velvis::testing::Shots().size(), c.shots);
  }
}

// Compares the viewer's objects and reference counts before and after a thumbnail of a viewpoint
// it does not show, with other post effects. The 2D viewpoint is there so that one of another kind
// is covered as well.
TEST_F(CaptureTest, ShootingTheThumbnailLeavesTheViewerAsItWas) {
  json scene = capturetest::BaseScene();
  scene["viewpoints"].push_back(json::parse(R"({"name": "side", "position": [5000, 0, 1000], "target": [0, 0, 0]})"));
  scene["viewpoints"].push_back(json::parse(R"({"kind": "2d", "position": [0, -10, 0], "target": [0, 0, 0]})"));
  auto viewer = capturetest::LoadViewer(scene);
  // Plain pointers, so holding them adds nothing to the counts taken below.
  const std::vector<VELViewpoint*> before = viewer->GetViewpoints();
  std::vector<int32_t> flags;
  std::vector<unsigned long> references;
  for (VELViewpoint* viewpoint : before) {
    flags.push_back(viewpoint->currentView);
    references.push_back(viewpoint->GetRefCount());
  }
  VELVisAmbiance* ambiance = viewer->GetAmbiance();
  VELVisPostEffects* effects = viewer->GetPostEffects();
  const unsigned long supportReferences = viewer->GetRefCount();

  // The side viewpoint, which the viewer does not show, with other post effects.
  const VELRefPtr<VELVisPostEffects> dark = VELRefPtr<VELVisPostEffects>::Adopt(VELVisPostEffects::Create());
  LogCapture log;
  const VELUnicodeString path =
      lre::capture::MakeThumbnail(*viewer, *before[1], dark.get(), nullptr, 160, 90, false);
  // Fatal, because the lines below open and delete the file under this path.
  ASSERT_FALSE(path.IsEmpty());
  EXPECT_TRUE(IsJpeg(path.str()));
  // MakeThumbnail is called without a recording here, so the test deletes the file itself.
  std::filesystem::remove(path.str());

  // Compares pointers: the same objects in the same order, with none added, replaced or removed.
  EXPECT_EQ(viewer->GetViewpoints(), before);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i]->currentView, flags[i]);
    // A higher count would mean that the copy kept a reference to the viewpoint, a lower one that
    // it released a reference it did not own.
    EXPECT_EQ(before[i]->GetRefCount(), references[i]);
  }
  EXPECT_EQ(viewer->GetAmbiance(), ambiance);
  EXPECT_EQ(viewer->GetPostEffects(), effects);
  EXPECT_EQ(viewer->GetRefCount(), supportReferences);
}

}  // namespace
