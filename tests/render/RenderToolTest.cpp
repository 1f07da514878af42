// lmnx-render on a batch file: every declared output becomes an image file of its format,
// one step or all of them, and what cannot be done is said.
#include <gtest/gtest.h>

#include <fstream>

#include "RenderTestScenes.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

using namespace rendertest;

// Writes the builder's contents as a batch file with `steps` copies of its step, which
// declares `outputs`.
std::string WriteBatchFile(const rdgtest::ScratchDir& scratch, const Builder& b, int steps, const json& outputs) {
  lmnx::BatchContents c = b.Contents();
  c.steps[0]["bindings"]["outputs"] = outputs;
  std::string text = c.header.dump() + "\n";
  for (const json& mesh : c.meshes) text += mesh.dump() + "\n";
  text += c.scenes[0].dump() + "\n";
  for (int i = 0; i < steps; ++i) {
    json step = c.steps[0];
    step["index"] = i;
    text += step.dump() + "\n";
  }
  text += json{{"type", "end"}, {"steps", steps}, {"scenes", 1}, {"meshes", c.meshes.size()}}.dump() + "\n";
  return scratch.Write("scene.lmnx", text);
}

rdgtest::ChildResult RunTool(const std::vector<std::string>& args) {
  return rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/lmnx-render", args);
}


TEST(RenderTool, WritesEveryDeclaredOutputInItsFormat) {
  rdgtest::ScratchDir scratch;
  Builder b;
  b.width = 16;
  b.height = 12;
  b.Add(Sphere(1.0f, 8, 16), Identity(), 0.8f, 0.4f, 0.2f);
  b.Sink(b.LightPath());   // step 1
  b.Sink(b.Property(1));   // step 3
  // The bindings' outputs: a PNG of 16-bit RGBA, a JPEG, and the ids as an OpenEXR of uint32.
  json outputs = json::array({{{"step", 1}, {"name", "beauty"}, {"fileFormat", 0}, {"bufferFormat", 1}, {"channels", 4}},
                              {{"step", 1}, {"name", "preview"}, {"fileFormat", 1}, {"bufferFormat", 0}, {"channels", 3}},
                              {{"step", 3}, {"name", "ids"}, {"fileFormat", 3}, {"bufferFormat", 4}, {"channels", 1}}});
  const std::string file = WriteBatchFile(scratch, b, 2, outputs);
  const std::string out = scratch.Join("frames");
  const rdgtest::ChildResult one = RunTool({"--samples=2", "--threads", "2", "--step", "1", "--output", out, file});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(rdgtest::List(out), (std::vector<std::string>{"beauty.png", "ids.exr", "preview.jpg"}));
  EXPECT_EQ(rdgtest::ReadFile(out + "/beauty.png").substr(1, 3), "PNG");
  EXPECT_EQ(rdgtest::ReadFile(out + "/preview.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(rdgtest::ReadFile(out + "/ids.exr").substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
  EXPECT_NE(one.err.find("step 1 (1 of 1): 2 samples"), std::string::npos) << one.err;

  // Every step, in one format, named by step.
  const std::string all = scratch.Join("all");
  const rdgtest::ChildResult both = RunTool({"--samples=1", "--format=png", "--quiet", "--output=" + all, file});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(rdgtest::List(all), (std::vector<std::string>{"beauty-step0.png", "beauty-step1.png", "ids-step0.png",
                                                          "ids-step1.png", "preview-step0.png", "preview-step1.png"}));

  // A step the file does not have, a file that is not a batch file.
  const rdgtest::ChildResult missing = RunTool({"--step", "5", file});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("has no step 5 (it has 2)"), std::string::npos) << missing.err;
  const rdgtest::ChildResult bad = RunTool({scratch.Write("not.lmnx", "hello\n")});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("not a batch file"), std::string::npos) << bad.err;
}

TEST(RenderTool, WritesHalfFloatOpenExrForEveryOutputThatIsNotFloatOrIds) {
  rdgtest::ScratchDir scratch;
  Builder b;
  b.width = 8;
  b.height = 6;
  b.Add(Sphere(1.0f, 8, 16), Identity(), 0.8f, 0.4f, 0.2f);
  b.Sink(b.LightPath());
  // An 8-bit and a 16-bit output: OpenEXR holds both as half floats, with --format exr or as
  // declared.
  json outputs = json::array({{{"step", 1}, {"name", "beauty"}, {"fileFormat", 0}, {"bufferFormat", 0}, {"channels", 4}},
                              {{"step", 1}, {"name", "deep"}, {"fileFormat", 3}, {"bufferFormat", 1}, {"channels", 3}}});
  const std::string file = WriteBatchFile(scratch, b, 1, outputs);
  const std::string out = scratch.Join("frames");
  const rdgtest::ChildResult run = RunTool({"--samples=1", "--quiet", "--format=exr", "--output", out, file});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(rdgtest::List(out), (std::vector<std::string>{"beauty.exr", "deep.exr"}));
  EXPECT_EQ(rdgtest::ReadFile(out + "/deep.exr").substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
}

}  // namespace
