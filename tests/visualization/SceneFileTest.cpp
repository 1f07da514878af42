/*
 * Loads scenes from files and from text, then checks the objects built from them or the message
 * given for a bad scene. A load yields either a support, from which viewpoints, representation,
 * ambiance and post effects are reached, or null with an error text that starts with the name of
 * the source. The tests cover a full scene, a minimal one that relies on defaults, a table of
 * faulty texts and files that can't be used.
 */
#include <Visualization/IVisTexture.h>
#include <Visualization/VEL3DRep.h>
#include <Visualization/VELSupport.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>
#include <Visualization/VELVisRenderingQualityManager.h>
#include <Visualization/VELVisSceneFile.h>
#include <Visualization/VisQualityServices.h>

#include <gtest/gtest.h>

#include <rdgtest/ScratchDir.h>

#include <memory>
#include <string>

namespace {

// Drops the reference through Release, which is how these objects are given up; a null pointer
// never gets here.
struct Releaser {
  void operator()(VELBaseUnknown* object) const { object->Release(); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Releaser>;

TEST(SceneFile, SceneWithEveryMemberLoads) {
  std::string error;
  Ptr<VELSupport> support(VELVisLoadSceneFile(RDG_TEST_DATA_DIR "/scenes/studio.json", error));
  ASSERT_TRUE(support) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(support->GetCurrentWidth(), 1280.0f);
  EXPECT_EQ(support->GetCurrentHeight(), 720.0f);

  // Fatal on purpose: the lines below index viewpoints 0 to 3 and would use missing ones if the
  // count were lower.
  ASSERT_EQ(support->GetViewpointCount(), 4);
  VELViewpoint* front = support->GetViewpoint(0);
  EXPECT_EQ(front->currentView, 1);
  EXPECT_TRUE(front->Is3DViewpoint());
  EXPECT_NE(front->perspective, 0);
  EXPECT_EQ(front->GetFNumber(), 8.0f);
  EXPECT_EQ(front->GetCameraIntegerValue(), 6);
  EXPECT_EQ(support->GetViewpoint(1)->currentView, 0);
  EXPECT_EQ(support->GetViewpoint(2)->perspective, 0);
  EXPECT_FALSE(support->GetViewpoint(3)->Is3DViewpoint());
  // Compares pointers, so the shown viewpoint must be the very object marked as current, not an
  // equal one.
  EXPECT_EQ(support->GetShownViewpoint(), front);

  // All viewpoints share one scene and one viewer.
  VEL3DRep* scene = front->GetSceneRepresentation();
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(support->GetViewpoint(2)->GetSceneRepresentation(), scene);
  EXPECT_EQ(scene->GetObjectCount(), 5u);
  EXPECT_EQ(scene->GetObjects()[1].name, "red box");
  EXPECT_GT(scene->GetExtent(), 8000.0f * 1.41f);  // at least the floor's diagonal

  VisQualityData quality;
  EXPECT_EQ(VisQualityServices::GetCurrentQuality(front->GetVizViewer(), VisQuality::PathTraced, quality), 2);
  EXPECT_EQ(quality.record.maxBounces, 12);
  EXPECT_EQ(quality.record.photonMap, 1);

  // Starts as a separate object that GetAmbiance fills in, so the checks below read the result of
  // that call and not the support directly. The post effects further down work the same way.
  Ptr<VELVisAmbiance> ambiance(VELVisAmbiance::Create(nullptr));
  ASSERT_EQ(VELVisRenderingQualityManager::GetAmbiance(support.get(), ambiance.get(),
                                                       VELVisRenderingQualityManager::NoFallback),
            0);
  VELVisAmbiance::EnvironmentLight light;
  ambiance->GetEnvironmentLight(light);
  EXPECT_EQ(light.kind, 2);
  EXPECT_STREQ(light.name.CastToCharPtr(), "environments/studio.hdr");

  Ptr<VELVisPostEffects> effects(VELVisPostEffects::Create());
  ASSERT_EQ(VELVisRenderingQualityManager::GetPostEffects(support.get(), effects.get()), 0);
  EXPECT_EQ(effects->GetBloomType(), 1);
  EXPECT_EQ(effects->GetToneMappingType(), 1);
  EXPECT_EQ(effects->GetColorGradingType(), 1);
  VELVisPostEffects::ColorGrading::LUT lut;
  effects->GetColorGrading(lut);
  // Stops the test before the texture is dereferenced.
  ASSERT_TRUE(lut.texture);
  // The table is a strip of 16 tiles of 16 x 16 side by side, which gives the width 16 * 16 = 256
  // and the height 16.
  EXPECT_EQ(lut.size, 16);
  EXPECT_EQ(lut.texture->GetWidth(), 256);
  EXPECT_EQ(lut.texture->GetHeight(), 16);
  EXPECT_EQ(lut.texture->GetFormat(), IVisTexture::kFormatRGB8);
  // Identity table: the last entry of the first row is pure red, the last row is green.
  const unsigned char* data = lut.texture->GetData();
  // Three bytes per pixel put the end of the first tile's top row at byte 15 * 3 = 45, where red
  // is full and green is 0. The first pixel of row 15 starts at 15 * 256 * 3 = 11520, and its
  // green byte is the next one.
  EXPECT_EQ(data[15 * 3], 255);
  EXPECT_EQ(data[15 * 3 + 1], 0);
  EXPECT_EQ(data[(15 * 256) * 3 + 1], 255);
}

// An empty object list is accepted, though the member itself must be present. The texture of 1024
// x 32 doesn't fit a table of size 16, which would be 256 x 16, yet the loader keeps it as
// described, so that code using the table can be tested with a bad one.
TEST(SceneFile, MinimalSceneTakesDefaultsAndABadLutCanBeDescribed) {
  std::string error;
  Ptr<VELSupport> support(VELVisLoadSceneText(R"({
    "objects": [],
    "viewpoints": [{"position": [0, -10, 0], "target": [0, 0, 0]}],
    "postEffects": {"colorGrading": {"size": 16, "texture": {"width": 1024, "height": 32, "format": 5}}}
  })", "minimal", error));
  ASSERT_TRUE(support) << error;
  EXPECT_EQ(support->GetViewpoint(0)->currentView, 1);  // the first 3D viewpoint is shown
  EXPECT_EQ(support->GetAmbiance(), nullptr);           // readers fall back to the defaults
  VELVisPostEffects::ColorGrading::LUT lut;
  support->GetPostEffects()->GetColorGrading(lut);
  ASSERT_TRUE(lut.texture);
  EXPECT_EQ(lut.texture->GetWidth(), 1024);
  EXPECT_EQ(lut.texture->GetFormat(), 5);
  // 98304 bytes: the data is sized at three bytes per pixel for format 5 as well.
  EXPECT_EQ(lut.texture->GetDataSize(), 1024u * 32u * 3u);
}

TEST(SceneFile, BadScenesNameTheFileAndTheMember) {
  // A valid viewpoint list shared by the cases, so that the fault under test is the only one in
  // those texts.
  const std::string viewpoint = R"("viewpoints": [{"position": [0, -10, 0], "target": [0, 0, 0]}])";
  // The expected text is only a part of the message. Where a list is involved it includes the
  // position: three vertices allow the indices 0 to 2, so the 3 in [0, 1, 3] is reported as
  // indices[2]. The misspelt member case also lacks "viewpoints", so it fixes an order too:
  // unknown members are reported before missing ones.
  const struct Case {
    const char* what;
    std::string text;
    const char* expected;
  } cases[] = {
      {"not JSON", "{\"objects\": [", "not valid JSON"},
      {"comments are not JSON", "// scene\n{}", "not valid JSON"},
      {"not an object", "[1, 2]", "must be a JSON object"},
      {"no objects", "{" + viewpoint + "}", "member \"objects\" is missing"},
      {"no viewpoints", R"({"objects": []})", "member \"viewpoints\" is missing"},
      {"empty viewpoints", R"({"objects": [], "viewpoints": []})", "member \"viewpoints\" must hold at least one"},
      {"no mesh", R"({"objects": [{"name": "a"}], )" + viewpoint + "}", "member \"objects[0].mesh\" is missing"},
      {"unknown shape", R"({"objects": [{"mesh": {"type": "cone"}}], )" + viewpoint + "}", "member \"objects[0].mesh.type\" must be"},
      {"index out of range",
       R"({"objects": [{"mesh": {"type": "triangles", "positions": [0,0,0, 1,0,0, 0,1,0], "indices": [0, 1, 3]}}], )" + viewpoint + "}",
       "member \"objects[0].mesh.indices[2]\" is out of range"},
      {"colour out of range", R"({"objects": [{"color": [2, 0, 0], "mesh": {"type": "plane", "size": [1, 1]}}], )" + viewpoint + "}",
       "member \"objects[0].color[0]\" is out of range"},
      {"missing position", R"({"objects": [], "viewpoints": [{"target": [0, 0, 0]}]})", "member \"viewpoints[0].position\" is missing"},
      {"position not a vector", R"({"objects": [], "viewpoints": [{"position": "here", "target": [0, 0, 0]}]})",
       "member \"viewpoints[0].position\" must be an array of 3 numbers"},
      {"position equals target", R"({"objects": [], "viewpoints": [{"position": [1, 1, 1], "target": [1, 1, 1]}]})",
       "member \"viewpoints[0].target\" must differ"},
      {"only 2D viewpoints", R"({"objects": [], "viewpoints": [{"kind": "2d", "position": [0, -1, 0], "target": [0, 0, 0]}]})",
       "member \"viewpoints\" must hold a 3D viewpoint"},
      {"two current viewpoints",
       R"({"objects": [], "viewpoints": [{"current": true, "position": [0, -1, 0], "target": [0, 0, 0]}, {"current": true, "position": [0, -2, 0], "target": [0, 0, 0]}]})",
       "member \"viewpoints[1].current\" is set on more than one"},
      {"misspelt member", R"({"objects": [], "viewpoint": []})", "member \"viewpoint\" is not a known member"},
      {"environment without kind", "{\"objects\": [], " + viewpoint + R"(, "ambiance": {"environment": {"name": "x.hdr"}}})",
       "member \"ambiance.environment.kind\" is missing"},
      {"quality mode unknown", "{\"objects\": [], " + viewpoint + R"(, "quality": [{"renderMode": 7}]})",
       "member \"quality[0].renderMode\" is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so a message left from the case before can't satisfy the checks.
    std::string error;
    // Held as a plain pointer because null is expected. If a bad scene loads after all, the test
    // fails but still releases the support and goes on to the next case.
    VELSupport* support = VELVisLoadSceneText(c.text, "bad.json", error);
    EXPECT_EQ(support, nullptr);
    if (support) support->Release();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the name given to the loader must open the message.
    EXPECT_EQ(error.rfind("bad.json: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(SceneFile, UnreadableFileIsReported) {
  rdgtest::ScratchDir dir;
  std::string error;
  // The path is only built, never written, so opening it has to fail. For files, the path takes
  // the place of the name that text scenes are given.
  const std::string missing = dir.Join("missing.json");
  EXPECT_EQ(VELVisLoadSceneFile(missing, error), nullptr);
  EXPECT_NE(error.find(missing + ": cannot be read"), std::string::npos) << error;

  // An empty file can be read, so the failure has to come from the parser and carry its message
  // instead of the one for unreadable files. The error string is reused, and the new path in the
  // expected text tells this message from the first.
  const std::string empty = dir.Write("empty.json", "");
  EXPECT_EQ(VELVisLoadSceneFile(empty, error), nullptr);
  EXPECT_NE(error.find(empty + ": not valid JSON"), std::string::npos) << error;
}

}  // namespace
