// The parameters of one capture: defaults, and reading them from a settings repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "HostFramework/VELSettingRepository.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/ScratchDir.h"

namespace {

using lre::VELRdgBatchOverload;
using Layers = std::vector<std::pair<std::string, std::string>>;

// Turns JSON settings into VELRdgBatchOverload objects and compares their fields with expected
// values. Read registers the text under this one name and constructs an overload from it; TearDown
// removes the registration again. Most tests walk a table whose rows pair a settings text with the
// values it must give, and ExpectDefaultsBesidesNameAndLayers covers the fields that stay the same
// without settings. The last test needs no repository and checks copying and assignment.
const char* const kRepository = "OverloadTestSettings";

// Copies the list into plain standard strings, so that whole lists can be compared at once, order
// included.
Layers LayersOf(const VELRdgBatchOverload& overload) {
  Layers layers;
  for (const auto& layer : overload.layers) layers.emplace_back(layer.first, layer.second.str());
  return layers;
}

class OverloadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file of the machine takes part.
    ::setenv("VELSettingsPath", settingsFolder_.path().c_str(), 1);
  }
  void TearDown() override {
    // Also runs after a test that registered nothing, so it must tolerate an unknown name.
    VELSettingRepository::UnregisterRepository(kRepository);
    ::unsetenv("VELSettingsPath");
  }
  // Tables call this repeatedly without unregistering in between, so they rely on a later
  // registration replacing the earlier one. EXPECT is used because the fatal ASSERT macros work
  // only in functions returning void.
  VELRdgBatchOverload Read(const std::string& json) {
    EXPECT_TRUE(VELSettingRepository::RegisterRepository(kRepository, json)) << json;
    return VELRdgBatchOverload(kRepository);
  }

 private:
  // Lives as long as the fixture object, so the folder is there from SetUp until after TearDown.
  rdgtest::ScratchDir settingsFolder_;
};

// Name and layers are left out because they differ between a missing repository and an empty one;
// the callers check them.
void ExpectDefaultsBesidesNameAndLayers(const VELRdgBatchOverload& o) {
  EXPECT_EQ(o.width, 0u);
  EXPECT_EQ(o.height, 0u);
  EXPECT_EQ(o.viewpoint, nullptr);
  EXPECT_EQ(o.postEffects, nullptr);
  EXPECT_EQ(o.ambiance, nullptr);
  EXPECT_EQ(o.iterations, 100u);
  EXPECT_EQ(o.time, 0u);
  EXPECT_EQ(o.quality, 0.0f);
  EXPECT_FALSE(o.denoiser);
  EXPECT_FALSE(o.spherical);
  EXPECT_EQ(o.stereoViews, 0);
  EXPECT_EQ(o.interocularDistance, 65.0f);
  EXPECT_EQ(o.stereoDistance, 2800.0f);
  EXPECT_EQ(o.depthScaleFactor, 1.0f);
  EXPECT_EQ(o.screenViewHeight, 0.0f);
  EXPECT_EQ(o.format, 11);
  EXPECT_TRUE(o.profile.IsEmpty());
}

TEST_F(OverloadSettings, NullNameAndMissingRepositoryGiveTheDefaults) {
  // The cast gives both list elements the type const char*; a bare nullptr would leave the loop
  // without a common type.
  for (const char* name : {static_cast<const char*>(nullptr), "OverloadTestNoSuchRepository"}) {
    SCOPED_TRACE(name ? name : "null");
    const VELRdgBatchOverload overload(name);
    ExpectDefaultsBesidesNameAndLayers(overload);
    // Without a repository the name ends in .png and there is one layer; an empty repository gives
    // neither.
    EXPECT_EQ(overload.name.str(), "$job\\$layer.png");
    EXPECT_EQ(LayersOf(overload), (Layers{{"beauty", "result"}}));
  }
}

// A repository's name converts to the objects that read their settings from it, as a host may
// write them: `VELRdgBatchOverload overload = "Studio";`.
TEST_F(OverloadSettings, ARepositoryNameConvertsToTheObjectsThatReadIt) {
  static_assert(std::is_convertible<const char*, VELRdgBatchOverload>::value, "");
  static_assert(std::is_convertible<const char*, lre::VELRdgBatchUploader>::value, "");
  const VELRdgBatchOverload overload = "OverloadTestNoSuchRepository";
  ExpectDefaultsBesidesNameAndLayers(overload);
  const lre::VELRdgBatchUploader uploader = "OverloadTestNoSuchRepository";
  (void)uploader;
}

TEST_F(OverloadSettings, AnEmptyRepositoryChangesOnlyTheNameAndTheLayers) {
  const VELRdgBatchOverload overload = Read("{}");
  ExpectDefaultsBesidesNameAndLayers(overload);
  EXPECT_EQ(overload.name.str(), "$job\\$layer");
  EXPECT_TRUE(overload.layers.empty());  // one layer asked for, and "CanvasArray" not read
}

TEST_F(OverloadSettings, SizeInUnits) {
  struct Case {
    const char* settings;
    uint32_t width;
    uint32_t height;
  };
  // Sizes in units become pixels through the DPI, 150 if none is given, and the fraction is cut
  // off: 297 mm / 25.4 * 150 = 1753.9 gives 1753. Unit names are matched exactly, so "MM" and
  // "inch" are taken as pixels and the DPI is ignored. A DPI of 0 gives size 0.
  const std::vector<Case> cases = {
      {R"({"ProductionWidth": 210, "ProductionHeight": 297, "Units": "mm"})", 1240, 1753},
      {R"({"ProductionWidth": 21, "ProductionHeight": 29.7, "Units": "cm", "DPI": 150})", 1240, 1753},
      {R"({"ProductionWidth": 8.5, "ProductionHeight": 11, "Units": "in", "DPI": 300})", 2550, 3300},
      {R"({"ProductionWidth": 8.5, "ProductionHeight": 11, "Units": "in", "DPI": 1})", 8, 11},  // factor 1
      {R"({"ProductionWidth": 1920.9, "ProductionHeight": 1080.2})", 1920, 1080},              // pixels
      {R"({"ProductionWidth": 100, "ProductionHeight": 50, "Units": "MM", "DPI": 300})", 100, 50},
      {R"({"ProductionWidth": 100, "ProductionHeight": 50, "Units": "inch"})", 100, 50},
      {R"({"ProductionWidth": 10, "ProductionHeight": 10, "Units": "mm", "DPI": 0})", 0, 0},
      // Not representable: below zero is no size, beyond the field its largest value.
      {R"({"ProductionWidth": -20, "ProductionHeight": 1e20})", 0, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const VELRdgBatchOverload overload = Read(c.settings);
    EXPECT_EQ(overload.width, c.width);
    EXPECT_EQ(overload.height, c.height);
  }
}

TEST_F(OverloadSettings, LayersFromTheCanvasArray) {
  struct Case {
    const char* settings;
    Layers layers;
  };
  // RenderPassCount, 1 if missing, caps how many names are taken, and the array's length caps it
  // too: a count of 2000000000 with one name gives one layer. Only the exact name "result" becomes
  // beauty/result; others keep their name with an empty second part. A count of zero or less gives
  // the default layer without using the array, while a positive count without a usable array gives
  // no layers.
  const std::vector<Case> cases = {
      {R"({"RenderPassCount": 2, "CanvasArray": ["result", "alpha"]})", {{"beauty", "result"}, {"alpha", ""}}},
      {R"({"RenderPassCount": 1, "CanvasArray": ["depth", "alpha"]})", {{"depth", ""}}},
      {R"({"RenderPassCount": 3, "CanvasArray": ["normal", "result"]})", {{"normal", ""}, {"beauty", "result"}}},
      {R"({"CanvasArray": ["Result"]})", {{"Result", ""}}},
      {R"({"RenderPassCount": 0, "CanvasArray": ["depth"]})", {{"beauty", "result"}}},
      {R"({"RenderPassCount": -4})", {{"beauty", "result"}}},
      {R"({"RenderPassCount": 2})", {}},
      {R"({"RenderPassCount": 2, "CanvasArray": "depth"})", {}},
      {R"({"RenderPassCount": 2000000000, "CanvasArray": ["depth"]})", {{"depth", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(LayersOf(Read(c.settings)), c.layers);
  }
}

TEST_F(OverloadSettings, LimitsBySaveLimit) {
  struct Case {
    const char* settings;
    uint32_t iterations;
    uint32_t time;
    float quality;
  };
  // SaveLimit selects which limits apply: 0 frames, 1 time, 2 quality, 3 frames and time, 4 frames
  // and quality, 5 time and quality, 6 all three; the other values tried give none. A limit not
  // selected is 0 even if its setting is present. Time comes out in seconds: 5 with unit 1 is 300,
  // 2 with unit 2 is 7200, and with unit 7 the number stays as it is. Quality is (1 - threshold) *
  // 100, so 0.25 gives 75.
  const std::vector<Case> cases = {
      {R"({"SaveFrameLimit": 7})", 7, 0, 0.0f},
      {R"({"SaveLimit": 1, "SaveFrameLimit": 7})", 0, 60, 0.0f},
      {R"({"SaveLimit": 2})", 0, 0, 50.0f},
      {R"({"SaveLimit": 3, "SaveTimeLimit": 5, "SaveTimeUnit": 1})", 100, 300, 0.0f},
      {R"({"SaveLimit": 4, "SaveErrorThreshold": 0.1})", 100, 0, 90.0f},
      {R"({"SaveLimit": 5, "SaveTimeLimit": 2, "SaveTimeUnit": 2, "SaveErrorThreshold": 0.25})", 0, 7200, 75.0f},
      {R"({"SaveLimit": 6, "SaveFrameLimit": 9, "SaveTimeLimit": 3, "SaveTimeUnit": 7})", 9, 3, 50.0f},
      {R"({"SaveLimit": 7, "SaveFrameLimit": 9, "SaveTimeLimit": 3})", 0, 0, 0.0f},
      {R"({"SaveLimit": -1})", 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const VELRdgBatchOverload overload = Read(c.settings);
    EXPECT_EQ(overload.iterations, c.iterations);
    EXPECT_EQ(overload.time, c.time);
    // Quality is calculated from a fraction such as 0.1 that binary floats cannot hold exactly,
    // hence the comparison with tolerance.
    EXPECT_FLOAT_EQ(overload.quality, c.quality);
  }
}

TEST_F(OverloadSettings, OutputSettings) {
  // A Denoiser of 2 counts as on, like a plain flag, and "spherical" is matched with its case.
  const VELRdgBatchOverload overload = Read(R"({"SaveType": 3, "Denoiser": 2, "Distortion": "spherical"})");
  EXPECT_EQ(overload.format, 3);
  EXPECT_TRUE(overload.denoiser);
  EXPECT_TRUE(overload.spherical);
  EXPECT_FALSE(Read(R"({"Distortion": "Spherical"})").spherical);
  EXPECT_FALSE(Read(R"({"Denoiser": 0})").denoiser);
}

TEST_F(OverloadSettings, StereoIsReadOnlyInStereoMode) {
  struct Stereo {
    int32_t views;
    float interocular;
    float distance;
    float depthScale;
    float screenHeight;
  };
  // A fragment without braces, so that rows can put the same settings behind different modes and
  // show that the mode alone decides whether they are read.
  const std::string all = R"("StereoViewNumber": 8, "StereoInterocularDist": 7, "StereoDist": 3.5,
                             "StereoDepthScaleFactor": 0.5, "StereoScreenViewHeight": 0.4)";
  const Stereo defaults = {0, 65.0f, 2800.0f, 1.0f, 0.0f};
  // In stereo mode given values are scaled: an interocular distance of 7 becomes 70, a distance of
  // 3.5 becomes 3500 and a screen height of 0.4 becomes 400. Missing ones keep the defaults
  // unscaled. Mode -1 counts as stereo too. In mode 1 a missing view number gives 2, 8 stays 8 and
  // 4 gives 0; in mode 2 the 60 is kept.
  const std::vector<std::pair<std::string, Stereo>> table = {
      {"{\"StereoMode\": 0, " + all + "}", defaults},
      {"{" + all + "}", defaults},
      {"{\"StereoMode\": 1, " + all + "}", {8, 70.0f, 3500.0f, 0.5f, 400.0f}},
      {R"({"StereoMode": 1})", {2, 65.0f, 2800.0f, 1.0f, 0.0f}},
      {R"({"StereoMode": 1, "StereoViewNumber": 4, "StereoDist": 2})", {0, 65.0f, 2000.0f, 1.0f, 0.0f}},
      {R"({"StereoMode": 2, "StereoViewNumber": 60})", {60, 65.0f, 2800.0f, 1.0f, 0.0f}},
      {R"({"StereoMode": -1, "StereoViewNumber": 5})", {5, 65.0f, 2800.0f, 1.0f, 0.0f}},
  };
  for (const auto& [settings, c] : table) {
    SCOPED_TRACE(settings);
    const VELRdgBatchOverload overload = Read(settings);
    EXPECT_EQ(overload.stereoViews, c.views);
    EXPECT_FLOAT_EQ(overload.interocularDistance, c.interocular);
    EXPECT_FLOAT_EQ(overload.stereoDistance, c.distance);
    EXPECT_FLOAT_EQ(overload.depthScaleFactor, c.depthScale);
    EXPECT_FLOAT_EQ(overload.screenViewHeight, c.screenHeight);
  }
}

TEST(Overload, CopiesAndAssignmentsTakeEveryField) {
  VELRdgBatchOverload source(nullptr);
  // Lends its address as a distinct pointer value. The pointer is only compared here, so nothing
  // may read through it as a viewpoint.
  int viewpointStandIn = 0;
  source.width = 640;
  source.height = 480;
  source.viewpoint = reinterpret_cast<VELViewpoint*>(&viewpointStandIn);
  source.layers = {{"depth", ""}, {"beauty", "main"}};
  source.profile = "sRGB";
  source.name = "n";
  source.stereoViews = 5;

  const VELRdgBatchOverload copy(source);
  VELRdgBatchOverload assigned(nullptr);
  assigned = source;
  // The cast adds const so that both pointers have one type, which the braced list needs.
  for (const VELRdgBatchOverload* o : {&copy, static_cast<const VELRdgBatchOverload*>(&assigned)}) {
    EXPECT_EQ(o->width, 640u);
    EXPECT_EQ(o->height, 480u);
    EXPECT_EQ(o->viewpoint, source.viewpoint);
    EXPECT_EQ(LayersOf(*o), (Layers{{"depth", ""}, {"beauty", "main"}}));
    EXPECT_EQ(o->profile.str(), "sRGB");
    EXPECT_EQ(o->name.str(), "n");
    EXPECT_EQ(o->stereoViews, 5);
  }
  source.layers.clear();
  EXPECT_EQ(copy.layers.size(), 2u);  // the list is a value

  // The reference makes the next line a self-assignment. An assignment that freed its own list or
  // strings before copying would lose them, which the two checks below would show.
  VELRdgBatchOverload& self = assigned;
  assigned = self;
  EXPECT_EQ(LayersOf(assigned), (Layers{{"depth", ""}, {"beauty", "main"}}));
  EXPECT_EQ(assigned.profile.str(), "sRGB");
}

}  // namespace
