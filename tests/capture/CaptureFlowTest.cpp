// Capture as a whole: the frame entries of the overloads document, the failures that end a
// capture before or while it records, the translated scene shared by the captures of a
// recording, and the capture from settings.
#include "CaptureTestSupport.h"
#include "HostFramework/VELSettingRepository.h"
#include "VELRdgBatchJson.h"
#include "Visualization/VEL3DRep.h"
#include "Visualization/VELVisAmbiance.h"
#include "Visualization/VELVisPostEffects.h"
#include "Visualization/VELVisRenderingQualityManager.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;
using rdgtest::LogCapture;

// Gives the form in which the overloads document holds text, an array of code units, so "result"
// becomes [114,101,115,117,108,116].
json Units(const char* text) { return lre::utilities::client::CodeUnitArray(text); }

// Replaces only the size of the base scene. The sides are floats, so a test can pass 1280.7 and
// see how a capture turns it into whole pixels.
json ViewerScene(float width, float height) {
  json scene = capturetest::BaseScene();
  scene["size"] = {width, height};
  return scene;
}

// Compares the entry as one whole document, so a key too many fails the test just as a wrong value
// does.
TEST_F(CaptureTest, AFrameEntryDescribesTheCaptureInKeyOrder) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.iterations = 0;
  overload.time = 7200;
  // 75.5 has an exact float form, so it still equals the double 75.5 in the expected JSON.
  overload.quality = 75.5f;
  overload.format = 3;
  overload.profile = "sRGB";
  // The expected "beauty" layer is not added here; it comes with the defaults. Layers are written
  // as an object keyed by name, so only one of the two "depth" entries can stay, and "distance" is
  // expected.
  overload.layers.emplace_back("depth", "z");
  overload.layers.emplace_back("depth", "distance");  // a later equal layer name wins
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  ASSERT_EQ(recorded.results, std::vector<long>{S_OK});

  // The metadata of the viewer's own ambiance and post effects.
  const VELRefPtr<VELVisAmbiance> ambiance = VELRefPtr<VELVisAmbiance>::Adopt(VELVisAmbiance::Create());
  const VELRefPtr<VELVisPostEffects> effects = VELRefPtr<VELVisPostEffects>::Adopt(VELVisPostEffects::Create());
  ASSERT_EQ(VELVisRenderingQualityManager::GetAmbiance(viewer.get(), ambiance.get()), 0);
  ASSERT_EQ(VELVisRenderingQualityManager::GetPostEffects(viewer.get(), effects.get()), 0);
  // The overload sets no size, so the aspect ratio is that of the 640 × 480 viewer. The
  // expectation calls the metadata function itself and thus checks which viewpoint, ratio,
  // ambiance and effects go in, not the resulting text.
  const json exif = lre::capture::MakeImageMetadata(*viewer->GetViewpoint(0), 640.0f / 480.0f, *ambiance, *effects);
  // Without this check, metadata that came out empty on both sides would still compare equal
  // below.
  EXPECT_TRUE(exif.contains("DeviceSettingDescription"));
  // The braces matter: a list of pairs that each start with a string becomes a JSON object, and
  // the extra pair of braces around the entry makes "frames" an array with one object.
  json expected = {{"frames",
                    {{{"layers", {{"beauty", Units("result")}, {"depth", Units("distance")}}},
                      {"output", {{"exif", exif}, {"format", 3}, {"name", Units("$job\\$layer.png")}, {"profile", Units("sRGB")}}},
                      {"resolution", {640, 480}},
                      {"stereo", 0},
                      {"termination", {{"iterations", 0}, {"quality", 75.5}, {"time", 7200}}},
                      {"view", 0}}}}};
  EXPECT_EQ(recorded.overloads, expected);
  // Comparing JSON values says nothing about the order of keys in the text, so the beginning of
  // the dump is checked too. Calling rfind with position 0 matches only at the very start.
  EXPECT_EQ(recorded.overloads.dump().rfind("{\"frames\":[{\"layers\":{\"beauty\":[114,101,115,117,108,116],", 0), 0u);
  // The overloads document is written with two-space indentation.
  EXPECT_EQ(recorded.overloadsText.rfind("{\n  \"frames\": [\n    {\n      \"layers\"", 0), 0u);
}

// The number of entries follows the views, not the stereo count alone: 5 gives views 0 to 4, 5
// with spherical gives only view 0, and 0 still gives one view.
TEST_F(CaptureTest, FrameEntriesPerViewAndTheirVariants) {
  const struct {
    const char* what;
    int stereo;
    bool spherical;
    std::vector<std::string> layers;
    const char* profile;
    std::vector<int> views;
  } cases[] = {
      {"five stereo views", 5, false, {"beauty"}, "", {0, 1, 2, 3, 4}},
      {"spherical with five stereo views", 5, true, {"beauty"}, "", {0}},
      {"empty layer list", 0, false, {}, "", {0}},
      {"empty profile", 0, false, {"beauty"}, "", {0}},
  };
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lre::VELRdgBatchOverload overload = capturetest::WithLayers(c.layers);
    overload.stereoViews = c.stereo;
    overload.spherical = c.spherical;
    overload.profile = c.profile;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    ASSERT_EQ(recorded.results, std::vector<long>{S_OK});
    // Each view leaves one step in the batch file and one entry in the overloads document. The
    // entry count is asserted next because the loop uses it to index the expected views.
    EXPECT_EQ(recorded.steps.size(), c.views.size());
    const json& frames = recorded.overloads.at("frames");
    ASSERT_EQ(frames.size(), c.views.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].at("view"), c.views[i]);
      EXPECT_EQ(frames[i].at("stereo"), c.stereo);  // unchanged, also for a single view
      json withoutView = frames[i];
      json firstWithoutView = frames[0];
      withoutView.erase("view");
      firstWithoutView.erase("view");
      EXPECT_EQ(withoutView, firstWithoutView);  // equal but for "view"
    }
    // An empty layer list leaves the "layers" key out altogether, and the recorded step then has
    // no outputs.
    EXPECT_EQ(frames[0].contains("layers"), !c.layers.empty());
    // An empty profile, by contrast, keeps its key and is written as an array without code units.
    EXPECT_EQ(frames[0].at("output").at("profile"), json::array());
    if (c.layers.empty()) {
      EXPECT_TRUE(recorded.steps[0].at("bindings").at("outputs").empty());
    }
  }
}

// Each side is filled in on its own, so a given width of 1920 goes with the viewer's height.
// Fractions are cut, not rounded: 1280.7 becomes 1280.
TEST_F(CaptureTest, TheViewersSizeTakesThePlaceOfAZeroSize) {
  const struct {
    float viewerWidth, viewerHeight;
    uint32_t width, height;
    std::vector<unsigned> resolution;
  } cases[] = {
      {1280.7f, 720.2f, 0, 0, {1280, 720}},
      {1280.7f, 720.2f, 1920, 0, {1920, 720}},
      {1280.7f, 720.2f, 0, 1080, {1280, 1080}},
      {64.0f, 48.0f, 333, 222, {333, 222}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.resolution));
    auto viewer = capturetest::LoadViewer(ViewerScene(c.viewerWidth, c.viewerHeight));
    lre::VELRdgBatchOverload overload = capturetest::Defaults();
    overload.width = c.width;
    overload.height = c.height;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    ASSERT_EQ(recorded.steps.size(), 1u);
    EXPECT_EQ(recorded.overloads.at("frames")[0].at("resolution"), json(c.resolution));
    // The size bound to the recorded step has to agree with the one in the overloads document.
    const json& bindings = recorded.steps[0].at("bindings");
    EXPECT_EQ(bindings.at("width"), c.resolution[0]);
    EXPECT_EQ(bindings.at("height"), c.resolution[1]);
  }
}

// Each row takes away one thing a capture needs and expects a single error and no output. A height
// of 0.5 is cut to 0, hence the message with 1280x0.
TEST_F(CaptureTest, ACaptureThatCannotStartRecordsNothing) {
  const struct {
    const char* what;
    json scene;
    void (*control)(bool);
    int stereo;
    bool noCurrentViewpoint;
    const char* error;
  } cases[] = {
      {"viewer less than a pixel high", ViewerScene(1280.0f, 0.5f), nullptr, 0, false, "Invalid resolution (1280x0)"},
      {"viewer of no size", ViewerScene(0.0f, 0.0f), nullptr, 0, false, "Invalid resolution (0x0)"},
      {"no ambiance object", capturetest::BaseScene(), velvis::testing::FailAmbianceCreate, 0, false,
       "Failed to create ambiance"},
      {"viewer's ambiance unreadable", capturetest::BaseScene(), velvis::testing::FailGetAmbiance, 0, false,
       "Failed to get ambiance"},
      {"no post-effects object", capturetest::BaseScene(), velvis::testing::FailPostEffectsCreate, 0, false,
       "Failed to create effects"},
      {"viewer's post effects unreadable", capturetest::BaseScene(), velvis::testing::FailGetPostEffects, 0, false,
       "Failed to get effects"},
      {"no current viewpoint", capturetest::BaseScene(), nullptr, 0, true, "No current viewpoint"},
      {"negative stereo view count", capturetest::BaseScene(), nullptr, -2, false, "Invalid stereo view count (-2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture resets only once per test. Without a reset for each row, the failure switched on
    // by one row would still act in the next.
    velvis::testing::Reset();
    lmnx::testing::reset();
    auto viewer = capturetest::LoadViewer(c.scene);
    // The scene has one viewpoint, so clearing its flag leaves the viewer with none that is
    // current.
    if (c.noCurrentViewpoint) viewer->GetViewpoint(0)->currentView = 0;
    // Switched on after the viewer has loaded, so that the failure meets the capture and not the
    // loading.
    if (c.control != nullptr) c.control(true);
    lre::VELRdgBatchOverload overload = capturetest::Defaults();
    overload.stereoViews = c.stereo;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    EXPECT_EQ(recorded.results, std::vector<long>{E_FAIL});
    EXPECT_EQ(recorded.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(recorded.steps.empty());
    // The counter includes refused calls, so zero means that recording was not even tried.
    EXPECT_EQ(lmnx::testing::recordCalls(), 0);
    // The document is still written by Stop and can be parsed, but it holds null rather than an
    // empty "frames" array.
    EXPECT_TRUE(recorded.overloads.is_null());
    EXPECT_TRUE(velvis::testing::Shots().empty());  // no thumbnail either
    EXPECT_EQ(recorded.log.find("Render step recorded"), std::string::npos);
  }
}

// Covers both sides of a recording's life, before Start and after Stop, and also the capture from
// settings, which is refused with the same message.
TEST_F(CaptureTest, ACaptureOutsideARecordingChangesNothing) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchRecording recording(*viewer);
  LogCapture log;
  EXPECT_EQ(recording.Capture(capturetest::Defaults()), E_FAIL);  // not started
  ASSERT_EQ(recording.Start(), S_OK);
  ASSERT_EQ(recording.Stop(), S_OK);
  EXPECT_EQ(recording.Capture(capturetest::Defaults()), E_FAIL);  // stopped
  EXPECT_EQ(recording.Capture(nullptr), E_FAIL);
  EXPECT_EQ(log.Messages("error"), std::vector<std::string>(3, "Recorder was not started"));
  EXPECT_EQ(log.Text().find("Recording render step..."), std::string::npos);
  // Read after a Start and a Stop, so these checks also show that the two calls alone create no
  // ambiance, post effects, translation or thumbnail.
  const auto& state = capturetest::State(recording);
  EXPECT_FALSE(state.ambiance);
  EXPECT_FALSE(state.postEffects);
  EXPECT_FALSE(state.translator);
  EXPECT_TRUE(state.thumbnailFile.IsEmpty());
  EXPECT_TRUE(state.overloads.is_null());
}

TEST_F(CaptureTest, ARefusedViewEndsTheCaptureAndKeepsTheViewsBeforeIt) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.stereoViews = 5;
  // Calls are counted from 1, so the third call is view 2, and views 0 and 1 are already recorded
  // by then.
  lmnx::testing::refuseRecord(3, lmnx::ErrorCode::IOError);
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  EXPECT_EQ(recorded.results, std::vector<long>{E_FAIL});
  EXPECT_EQ(recorded.errors, std::vector<std::string>{"Failed to record render step: IO error"});
  // Three calls for five views: after the refusal, views 3 and 4 are not tried.
  EXPECT_EQ(lmnx::testing::recordCalls(), 3);
  EXPECT_EQ(recorded.steps.size(), 2u);
  const json& frames = recorded.overloads.at("frames");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("view"), 0);
  EXPECT_EQ(frames[1].at("view"), 1);
  EXPECT_EQ(recorded.log.find("Render step recorded"), std::string::npos);
  // The failed capture does not spoil the batch file; Stop still finishes it, with the two steps
  // recorded earlier.
  EXPECT_TRUE(recorded.complete);
}

TEST_F(CaptureTest, ASuccessfulCaptureLogsItsStepsAndItsTime) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::WithLayers({"depth"}));
  ASSERT_EQ(recorded.results, std::vector<long>{S_OK});
  std::vector<std::string> lines;
  std::istringstream text(recorded.log);
  for (std::string line; std::getline(text, line);) {
    // The first ": " ends the line's prefix. Messages may hold another one, as "(elapsed: " does,
    // and that one stays in the text.
    const size_t at = line.find(": ");
    if (line.find("RZ4") != std::string::npos && at != std::string::npos) lines.push_back(line.substr(at + 2));
  }
  // Gives the index of the first message with this beginning, or -1 if there is none.
  const auto position = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int started = position("Recording render step...");
  const int layer = position("Creating render graph steps for layer depth");
  const int step0 = position("step 0 type=render");
  const int step1 = position("step 1 type=buffer_sink");
  const int done = position("Render step recorded (elapsed: ");
  // These comparisons also catch missing lines. With the first position at least 0 and each one
  // greater than the last, a later -1 fails: if step 0 were not logged, layer < -1 would be false.
  EXPECT_GE(started, 0);
  EXPECT_LT(started, layer);
  EXPECT_LT(layer, step0);
  EXPECT_LT(step0, step1);
  EXPECT_LT(step1, done);
  EXPECT_TRUE(recorded.errors.empty());
}

TEST_F(CaptureTest, AnOverloadsAmbianceTakesThePlaceOfTheViewers) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  const VELRefPtr<VELVisAmbiance> ambiance = VELRefPtr<VELVisAmbiance>::Adopt(VELVisAmbiance::Create());
  VELVisAmbiance::EnvironmentLight light;
  light.kind = VELVisAmbiance::kEnvironmentImage;
  light.name = "/maps/custom.hdr";
  ambiance->SetEnvironmentLight(light);
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.ambiance = ambiance.get();
  // With this switch on, reading the viewer's ambiance would end the capture with E_FAIL, so S_OK
  // proves that it was left alone.
  velvis::testing::FailGetAmbiance(true);  // the viewer's ambiance is not read
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  ASSERT_EQ(recorded.results, std::vector<long>{S_OK});
  // The metadata carries only the file name of the environment image, while the translated scene
  // below keeps the full path.
  EXPECT_EQ(recorded.overloads.at("frames")[0].at("output").at("exif").at("MakerNote"), "Ambiance: custom.hdr");
  ASSERT_EQ(recorded.scenes.size(), 1u);
  EXPECT_EQ(recorded.scenes[0].at("environment").at("kind"), 2);
  EXPECT_EQ(recorded.scenes[0].at("environment").at("name"), "/maps/custom.hdr");
}

// Drives the recording by hand instead of through Record, because the translator has to be looked
// at, and an object moved, between captures.
TEST_F(CaptureTest, CapturesShareOneTranslationAndWorkOnClones) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  VEL3DRep* representation = viewer->GetViewpoint(0)->GetSceneRepresentation();
  lre::VELRdgBatchRecording recording(*viewer);
  LogCapture log;
  ASSERT_EQ(recording.Start(), S_OK);
  ASSERT_EQ(recording.Capture(capturetest::Defaults()), S_OK);
  const auto& state = capturetest::State(recording);
  const lmnx::Scene* translated = &state.translator.scene();
  // The id is kept as a value, to be compared after later captures have updated the scene.
  const uint64_t sceneId = translated->id();
  ASSERT_EQ(recording.Capture(capturetest::Defaults()), S_OK);
  // Updated, not made again: nothing changed, every object taken over.
  EXPECT_EQ(state.translator.scene().id(), sceneId);
  // The statistics describe the latest update only. The scene has a single box, so one reused
  // object and no translated mesh mean that nothing was done anew.
  EXPECT_EQ(state.translator.lastStatistics().reusedObjects, 1u);
  EXPECT_EQ(state.translator.lastStatistics().translatedMeshes, 0u);

  // One object moved between captures: only it is placed again.
  const VEL3DRepObject& box = representation->GetObjects().at(0);
  // The move is made on a copy and handed back through SetObjectTransform, since the object can
  // only be read through this reference.
  VEL3DTransform moved = box.transform;
  moved[3] += 250.0f;
  ASSERT_TRUE(representation->SetObjectTransform(box.id, moved));
  ASSERT_EQ(recording.Capture(capturetest::Defaults()), S_OK);
  EXPECT_EQ(state.translator.lastStatistics().retransformedObjects, 1u);
  // Cameras and configurations never land in the translator's own scene.
  EXPECT_EQ(state.translator.scene().cameraCount(), 0u);
  // Each capture adds its camera and configuration to a clone. If they went into the shared scene,
  // they would pile up from one capture to the next.
  EXPECT_EQ(state.translator.scene().renderConfigCount(), 0u);
  ASSERT_EQ(recording.Stop(), S_OK);

  capturetest::Recorded recorded;
  // Must follow Stop, which writes the overloads document that is parsed here.
  capturetest::ReadBack(recording, recorded);
  ASSERT_EQ(recorded.steps.size(), 3u);
  // Every capture gets a graph of its own, even the second one, whose scene has not changed.
  EXPECT_NE(recorded.steps[0].at("graph").at("id"), recorded.steps[1].at("graph").at("id"));
  EXPECT_NE(recorded.steps[1].at("graph").at("id"), recorded.steps[2].at("graph").at("id"));
  // The scene is written once per revision: before the first and before the third step.
  ASSERT_EQ(recorded.scenes.size(), 2u);
  EXPECT_EQ(recorded.steps[0].at("scene"), recorded.steps[1].at("scene"));
  EXPECT_NE(recorded.steps[1].at("scene"), recorded.steps[2].at("scene"));
  const json& before = recorded.scenes[0].at("objects")[0].at("transformation");
  const json& after = recorded.scenes[1].at("objects")[0].at("transformation");
  // The 250 added to element 3 of the viewer's transform returns as 0.25 in element 12 of the
  // written matrix: the translation sits elsewhere there, and lengths are divided by 1000.
  EXPECT_NEAR(capturetest::Num(after[12]) - capturetest::Num(before[12]), 0.25, 1e-6);
}

class SettingsCaptureTest : public CaptureTest {
 protected:
  void TearDown() override {
    // Repositories are registered by name outside the fixture, so one left behind could be read by
    // a later test. Both names are removed after every test, whichever of them it registered.
    for (const char* name : {"CaptureSizes", "RenderingBatchSettings"}) VELSettingRepository::UnregisterRepository(name);
    CaptureTest::TearDown();
  }

  // Captures once from the named settings on a 1000 × 600 viewer and returns the only frame entry.
  // It uses EXPECT because ASSERT needs a void function; if the entry is missing, at() throws and
  // the test fails.
  json Frame(const char* repository) {
    auto viewer = capturetest::LoadViewer(ViewerScene(1000.0f, 600.0f));
    lre::VELRdgBatchRecording recording(*viewer);
    capturetest::Recorded recorded;
    {
      LogCapture log;
      EXPECT_EQ(recording.Start(), S_OK);
      EXPECT_EQ(recording.Capture(repository), S_OK);
      EXPECT_EQ(recording.Stop(), S_OK);
    }
    capturetest::ReadBack(recording, recorded);
    EXPECT_EQ(recorded.steps.size(), 1u);
    return recorded.overloads.at("frames").at(0);
  }
};

// The viewer's side is put in before the conversion and so counts in the settings' unit: 1000 mm
// at 150 DPI is 1000 / 25.4 * 150 = 5905.5, cut to 5905, and a missing height becomes 600 in * 30
// = 18000.
TEST_F(SettingsCaptureTest, TheViewersSizeFillsInAndIsConverted) {
  const struct {
    const char* settings;
    std::vector<unsigned> resolution;
  } cases[] = {
      {R"({"ProductionWidth": 0, "ProductionHeight": 0, "Units": "pixels"})", {1000, 600}},
      {R"({"ProductionWidth": 0, "ProductionHeight": 100, "Units": "mm", "DPI": 150})", {5905, 590}},
      {R"({"ProductionWidth": 2, "Units": "in", "DPI": 30})", {60, 18000}},
      {R"({"ProductionWidth": 800, "ProductionHeight": 450})", {800, 450}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    json settings = json::parse(c.settings);
    settings["CanvasArray"] = {"result"};
    // Every row registers under the same name, so its settings have to take the place of the
    // previous row's.
    ASSERT_TRUE(VELSettingRepository::RegisterRepository("CaptureSizes", settings.dump()));
    const json frame = Frame("CaptureSizes");
    EXPECT_EQ(frame.at("resolution"), json(c.resolution));
    // The default name ends in ".png", so its absence shows that the defaults were not used.
    EXPECT_EQ(frame.at("output").at("name"), Units("$job\\$layer"));  // read from settings
  }
}

TEST_F(SettingsCaptureTest, WithoutANameTheDefaultRepositoryIsReadButTheSizeIsNotConverted) {
  ASSERT_TRUE(VELSettingRepository::RegisterRepository(
      "RenderingBatchSettings", R"({"ProductionWidth": 0, "ProductionHeight": 300, "Units": "mm", "DPI": 150,
                                    "CanvasArray": ["result"], "SaveType": 7})"));
  // A null name leads to "RenderingBatchSettings". Had the width been converted as in the test
  // above, it would be 5905 and not 1000.
  const json frame = Frame(nullptr);
  // 300 mm at 150 DPI is 1771 pixels; the viewer's width stands in unconverted.
  EXPECT_EQ(frame.at("resolution"), json({1000, 1771}));
  // The format comes from "SaveType", which confirms that the default repository was really read.
  EXPECT_EQ(frame.at("output").at("format"), 7);
}

// An unknown name is not an error: Frame expects the capture to succeed, and the entry shows the
// default name and layer.
TEST_F(SettingsCaptureTest, ARepositoryThatDoesNotOpenGivesTheDefaultsAndTheViewersSize) {
  const json frame = Frame("NoSuchCaptureRepository");
  EXPECT_EQ(frame.at("resolution"), json({1000, 600}));
  EXPECT_EQ(frame.at("output").at("name"), Units("$job\\$layer.png"));
  EXPECT_EQ(frame.at("layers"), json({{"beauty", Units("result")}}));
}

}  // namespace
