// Helpers of the capture tests: viewers described as scene-file JSON, the log of an action,
// recordings read back through the renderer SDK's reader, and walks through recorded graphs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchCapture.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRecordingImpl.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELViewpoint.h"
#include "Visualization/VELVisSceneFile.h"
#include "Visualization/VELVisTesting.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Testing.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/ScratchDir.h"

namespace capturetest {

using json = nlohmann::json;

// A small viewer: one box, one current perspective viewpoint 5 m in front of it looking along
// +y (horizontal axis +x), 30 degrees field angle on a 24 mm film, f-number 2.8, 640 × 480
// pixels, default ambiance, post effects and quality.
inline json BaseScene() {
  return json::parse(R"({
    "size": [640, 480],
    "objects": [{"name": "box", "mesh": {"type": "box", "size": [1000, 1000, 1000]},
                 "transform": {"translate": [0, 0, 500]}}],
    "viewpoints": [{"name": "front", "current": true, "position": [0, -5000, 1000],
                    "target": [0, 0, 1000], "fieldAngle": 30, "filmHeight": 24, "fNumber": 2.8}]
  })");
}

// The viewer of a scene file's JSON; fails the test when the scene does not load.
inline VELRefPtr<VELSupport> LoadViewer(const json& scene) {
  std::string error;
  VELSupport* support = VELVisLoadSceneText(scene.dump(), "test scene", error);
  EXPECT_NE(support, nullptr) << error;
  return VELRefPtr<VELSupport>::Adopt(support);
}

// A scene file with five objects and four viewpoints (tests/data/README.md).
inline std::string StudioScenePath() { return RDG_TEST_DATA_DIR "/scenes/studio.json"; }

// What a recording left: the captures' results, the log, the batch file and the overloads
// document written by Stop.
struct Recorded {
  std::vector<long> results;
  std::string log;
  std::vector<std::string> errors;
  std::vector<json> steps;
  std::vector<json> scenes;
  bool complete = false;
  json overloads;
  std::string overloadsText;
  std::string thumbnail;
};

inline lre::VELRdgBatchRecording::Impl& State(const lre::VELRdgBatchRecording& recording) {
  return lre::VELRdgBatchRecordingAccess::State(recording);
}

inline void ReadBack(const lre::VELRdgBatchRecording& recording, Recorded& recorded) {
  auto& state = State(recording);
  lmnx::Result<lmnx::BatchContents> contents = lmnx::readBatchFile(state.recordingFile.str());
  if (contents.failed()) {
    ADD_FAILURE() << "batch file: " << contents.errorText();
    return;
  }
  recorded.steps = contents.value().steps;
  recorded.scenes = contents.value().scenes;
  recorded.complete = contents.value().complete;
  recorded.overloadsText = rdgtest::ReadFile(state.overloadsFile.str());
  recorded.overloads = json::parse(recorded.overloadsText);
  recorded.thumbnail = state.thumbnailFile.str();
}

// Starts a recording on the viewer, captures each overload in turn, stops it and reads back
// what it wrote.
inline Recorded Record(const VELSupport& viewer, const std::vector<lre::VELRdgBatchOverload>& captures) {
  Recorded recorded;
  lre::VELRdgBatchRecording recording(viewer);
  {
    rdgtest::LogCapture log;
    EXPECT_EQ(recording.Start(), S_OK);
    for (const lre::VELRdgBatchOverload& overload : captures) recorded.results.push_back(recording.Capture(overload));
    EXPECT_EQ(recording.Stop(), S_OK);
    recorded.log = log.Text();
    recorded.errors = log.Messages("error");
  }
  ReadBack(recording, recorded);
  return recorded;
}

inline Recorded RecordOne(const VELSupport& viewer, const lre::VELRdgBatchOverload& overload) {
  return Record(viewer, {overload});
}

// An overload with the defaults alone (no settings read).
inline lre::VELRdgBatchOverload Defaults() { return lre::VELRdgBatchOverload(nullptr); }

inline lre::VELRdgBatchOverload WithLayers(std::vector<std::string> names) {
  lre::VELRdgBatchOverload overload(nullptr);
  overload.layers.clear();
  for (const std::string& name : names) overload.layers.emplace_back(name, VELUnicodeString());
  return overload;
}

// A number of the batch file, where the infinities are written as text.
inline double Num(const json& value) {
  float f = 0.0f;
  if (!lmnx::batch::readFloat(value, f)) {
    ADD_FAILURE() << "not a float: " << value.dump();
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(f);
}

inline const json& GraphStep(const json& step, int index) { return step.at("graph").at("steps").at(index); }

inline std::vector<std::string> OutputNames(const json& step) {
  std::vector<std::string> names;
  for (const json& output : step.at("bindings").at("outputs")) names.push_back(output.at("name"));
  return names;
}

inline const json* Output(const json& step, const std::string& name) {
  for (const json& output : step.at("bindings").at("outputs")) {
    if (output.at("name") == name) return &output;
  }
  return nullptr;
}

// The steps from the first input of each step back to the source, source first, ending with
// the step at `index`.
inline std::vector<json> Chain(const json& step, int index) {
  std::vector<json> chain;
  for (int at = index;;) {
    const json& node = GraphStep(step, at);
    chain.insert(chain.begin(), node);
    if (node.at("inputs").empty()) break;
    at = node.at("inputs").at(0);
  }
  return chain;
}

inline std::vector<std::string> ChainTypes(const json& step, int index) {
  std::vector<std::string> types;
  for (const json& node : Chain(step, index)) types.push_back(node.at("type"));
  return types;
}

// The chain that ends in the output file `name`, as step type names.
inline std::vector<std::string> OutputChain(const json& step, const std::string& name) {
  const json* output = Output(step, name);
  if (output == nullptr) return {};
  return ChainTypes(step, output->at("step"));
}

inline int CountSteps(const json& step, const std::string& type) {
  int n = 0;
  for (const json& node : step.at("graph").at("steps")) n += node.at("type") == type ? 1 : 0;
  return n;
}

// Every test starts and ends with the stand-ins' test controls off.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lmnx::testing::reset();
    velvis::testing::Reset();
  }
  void TearDown() override {
    lmnx::testing::reset();
    velvis::testing::Reset();
  }
};

}  // namespace capturetest
