// Bad input that fuzzing found mishandled, kept as plain tests: each case's input is also in the
// fuzz corpus.
#include <gtest/gtest.h>

#include <string>

#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELVisSceneFile.h"

namespace {

TEST(BadInput, ASceneFileWithANumberBeyondADoubleIsRefusedWithAMessage) {
  // The JSON library reads such a number as an error of its own kind, not a syntax error.
  const std::string scene = R"({"objects": [{"color": [0.1, 0.2, 0.81e3085], "mesh": {"type": "box"}}],
                                "viewpoints": [{"position": [0, -10, 0], "target": [0, 0, 0]}]})";
  std::string error;
  const VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneText(scene, "overflow", error));
  EXPECT_FALSE(support);
  EXPECT_EQ(error.rfind("overflow: not valid JSON: ", 0), 0u) << error;
}

}  // namespace
