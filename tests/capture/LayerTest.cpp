// The render graph of a capture's layers, read back from the batch file: which outputs are
// bound, in which order, and what each is rendered from.
#include "CaptureTestSupport.h"

namespace {

using capturetest::CaptureTest;
using capturetest::Chain;
using capturetest::json;
using capturetest::Output;
using capturetest::OutputChain;
using capturetest::OutputNames;
using capturetest::WithLayers;

// The parameters of the render source an output file is made from.
json SourceOf(const json& step, const std::string& output) {
  // A missing output gives a JSON null, which equals none of the expected source objects, so the
  // comparison fails there and no null pointer is read.
  const json* binding = Output(step, output);
  if (binding == nullptr) return nullptr;
  // Chain runs from the source to the given step, so its front is the render step whatever lies in
  // between. For "alpha" that means looking past the sink and the swizzle.
  return Chain(step, binding->at("step")).front().at("params");
}

// Builds the parameters expected of a light-path render: LightPathSource(0, 9) is what the albedo
// layer must record. A path given by expression carries "expression" in place of "common", which
// is why the "lpexpr" row spells out its source.
json LightPathSource(int technique, int common) {
  return {{"source", "light_path"}, {"technique", technique}, {"lightPath", {{"common", common}}}};
}

// Each row is one capture, compared on three points: the outputs in binding order, the render they
// start from, and the step types in between. "Beauty" is there because layer names are
// case-sensitive: it renders the same source as "beauty" but gets neither a quality output nor
// tone mapping.
TEST_F(CaptureTest, EveryLayerBindsItsOutputsInOrderFromItsOwnSource) {
  // Also the source of the alpha output, which is a swizzle of a beauty render rather than a
  // render of its own kind.
  const json beautySource = LightPathSource(0, 0);
  const struct {
    std::vector<std::string> layers;
    bool denoise;
    std::vector<std::string> outputs;  // in the order bound
    std::string layer;                 // the output whose source is checked
    json source;
    std::vector<std::string> chain;    // step types from the source to that output
  } cases[] = {
      {{"beauty"}, false, {"quality", "beauty"}, "quality", beautySource,
       {"render", "simple_tonemapping", "gamma_correction", "buffer_sink"}},
      {{"beauty", "alpha"}, false, {"alpha", "quality", "beauty"}, "alpha", beautySource,
       {"render", "swizzle", "buffer_sink"}},
      {{"alpha", "beauty"}, false, {"alpha", "quality", "beauty"}, "alpha", beautySource,
       {"render", "swizzle", "buffer_sink"}},
      {{"alpha"}, false, {"alpha"}, "alpha", beautySource, {"render", "swizzle", "buffer_sink"}},
      // Light-path layers get no quality output, no denoiser and no post effects.
      {{"diffuse"}, true, {"diffuse"}, "diffuse", LightPathSource(0, 1), {"render", "buffer_sink"}},
      {{"albedo"}, false, {"albedo"}, "albedo", LightPathSource(0, 9), {"render", "buffer_sink"}},
      {{"Beauty"}, false, {"Beauty"}, "Beauty", beautySource, {"render", "buffer_sink"}},
      {{"depth"}, false, {"depth"}, "depth",
       {{"source", "distance"}, {"mode", 1}, {"technique", 0}, {"normalize", false}}, {"render", "buffer_sink"}},
      {{"distance"}, false, {"distance"}, "distance",
       {{"source", "distance"}, {"mode", 0}, {"technique", 0}, {"normalize", false}}, {"render", "buffer_sink"}},
      {{"normal"}, false, {"normal"}, "normal",
       {{"source", "property"}, {"property", 3}, {"technique", 0}, {"set", 0}}, {"render", "buffer_sink"}},
      {{"material_id"}, false, {"material_id"}, "material_id",
       {{"source", "property"}, {"property", 0}, {"technique", 0}, {"set", 0}}, {"render", "buffer_sink"}},
      {{"ambient_occlusion"}, false, {"ambient_occlusion"}, "ambient_occlusion", LightPathSource(4, 0),
       {"render", "buffer_sink"}},
      {{"irradiance"}, false, {"irradiance"}, "irradiance", LightPathSource(6, 0), {"render", "buffer_sink"}},
      {{"lpexpr"}, false, {"lpexpr"}, "lpexpr",
       {{"source", "light_path"}, {"technique", 0}, {"lightPath", {{"expression", "lpexpr"}}}},
       {"render", "buffer_sink"}},
  };
  // The scene is loaded once and only the overload changes from row to row, so a difference
  // between two graphs comes from the layers or the denoiser flag.
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.layers));
    lre::VELRdgBatchOverload overload = WithLayers(c.layers);
    overload.denoiser = c.denoise;
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
    // The two assertions must hold before steps[0] is read. A failure here ends the whole test,
    // not just the current row.
    ASSERT_EQ(recorded.results, std::vector<long>{S_OK});
    ASSERT_EQ(recorded.steps.size(), 1u);
    const json& step = recorded.steps[0];
    // The comparison is on order, not only on names: for {"beauty", "alpha"} the alpha output must
    // be bound first although it was requested second.
    EXPECT_EQ(OutputNames(step), c.outputs);
    EXPECT_EQ(SourceOf(step, c.layer), c.source);
    EXPECT_EQ(OutputChain(step, c.layer), c.chain);
    // A binding names its step by index, and that step is the buffer sink at the end of the chain,
    // so the banding setting is read from the sink's parameters and not from the render's.
    EXPECT_EQ(capturetest::GraphStep(step, Output(step, c.layer)->at("step").get<int>()).at("params").at("banding"), 0);
    EXPECT_TRUE(recorded.errors.empty()) << recorded.log;
  }
}

// Both layer orders give the same list of outputs, so the test tells them apart by the number of
// render steps and by the log, which shows under which layer an output was bound.
TEST_F(CaptureTest, AlphaIsRenderedOnceWhicheverLayerComesFirst) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  for (const auto& layers : {std::vector<std::string>{"beauty", "alpha"}, std::vector<std::string>{"alpha", "beauty"}}) {
    SCOPED_TRACE(::testing::PrintToString(layers));
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, WithLayers(layers));
    ASSERT_EQ(recorded.steps.size(), 1u);
    const json& step = recorded.steps[0];
    // "alpha" first: its own beauty render; "beauty" first: the beauty render serves both.
    const int renders = layers.front() == "alpha" ? 2 : 1;
    EXPECT_EQ(capturetest::CountSteps(step, "render"), renders);
    // One swizzle in either order: whichever layer comes second finds the alpha output already
    // made and does not add it again.
    EXPECT_EQ(capturetest::CountSteps(step, "swizzle"), 1);
    // The alpha output is the raw render swizzled, before quality, denoiser and post chain.
    const std::vector<json> alpha = Chain(step, Output(step, "alpha")->at("step"));
    // Index 1 is the step right after the render. The mask repeats alpha in the first three
    // channels and puts zero in the fourth.
    EXPECT_EQ(alpha[1].at("params").at("mask"), "aaa0");

    // Only the layer lines; the later "alpha" layer logs nothing else.
    std::vector<std::string> layerLines;
    std::istringstream lines(recorded.log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Creating render graph steps for layer ") != std::string::npos ||
          line.find("Binding step ") != std::string::npos) {
        // Drops the level in front of the message: "info : Binding step 5 to alpha" is cut after
        // its first ": " and leaves "Binding step 5 to alpha".
        layerLines.push_back(line.substr(line.find(": ") + 2));
      }
    }
    const json& steps = step.at("graph").at("steps");
    // The step number is taken from the recorded graph, so the expected lines stay right when
    // steps are renumbered, and the log is checked against the batch file at the same time.
    auto bound = [&](const std::string& name) {
      return "Binding step " + std::to_string(Output(step, name)->at("step").get<int>()) + " to " + name;
    };
    std::vector<std::string> expected;
    if (layers.front() == "beauty") {
      // The beauty layer binds alpha as well, because alpha is among the requested layers. The
      // alpha layer then writes its opening line and binds nothing.
      expected = {"Creating render graph steps for layer beauty", bound("alpha"), bound("quality"), bound("beauty"),
                  "Creating render graph steps for layer alpha"};
    } else {
      // Here alpha is already bound when the beauty layer runs, so that layer binds only quality
      // and beauty.
      expected = {"Creating render graph steps for layer alpha", bound("alpha"),
                  "Creating render graph steps for layer beauty", bound("quality"), bound("beauty")};
    }
    EXPECT_EQ(layerLines, expected);
    EXPECT_FALSE(steps.empty());
  }
}

TEST_F(CaptureTest, OutputFilesAreOpenExrInTheirStepsLayout) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  // Five layers give the six outputs of the table, since the beauty layer also binds "quality".
  const capturetest::Recorded recorded =
      capturetest::RecordOne(*viewer, WithLayers({"beauty", "alpha", "depth", "material_id", "albedo"}));
  ASSERT_EQ(recorded.steps.size(), 1u);
  const json& step = recorded.steps[0];
  const struct {
    const char* name;
    int bufferFormat;  // lmnx::BufferFormat
    int channels;
  } cases[] = {
      {"quality", 0, 4},      // rgba8
      {"beauty", 3, 4},       // rgba32f
      {"alpha", 3, 4},        // rgba32f
      {"depth", 3, 1},        // r32f
      {"material_id", 4, 1},  // r32u
      {"albedo", 3, 3},       // rgb32f
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json* output = Output(step, c.name);
    // The checks below read through this pointer, so a missing output has to stop the test here.
    ASSERT_NE(output, nullptr);
    // The file format is the same for all six outputs, the eight-bit quality output included; only
    // the buffer format and the channel count differ.
    EXPECT_EQ(output->at("fileFormat"), 3);
    EXPECT_EQ(output->at("bufferFormat"), c.bufferFormat);
    EXPECT_EQ(output->at("channels"), c.channels);
  }
}

// The two rows end differently. An empty name produces an error and no output, while the depth
// layer after it is still bound and the capture returns S_OK. A refused expression still produces
// an output under the layer's own name.
TEST_F(CaptureTest, ALayerWithoutAStepIsLoggedAndSkipped) {
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  const struct {
    const char* what;
    std::vector<std::string> layers;
    bool refuseExpressions;
    std::vector<std::string> outputs;
  } cases[] = {
      {"empty name", {"", "depth"}, false, {"depth"}},
      // A refused expression falls back to the path of every light.
      {"lpexpr refused", {"lpexpr"}, true, {"lpexpr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row before recording, so that no row depends on the setting the previous
    // one left behind.
    lmnx::testing::refuseLightPathExpressions(c.refuseExpressions);
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, WithLayers(c.layers));
    EXPECT_EQ(recorded.results, std::vector<long>{S_OK});
    ASSERT_EQ(recorded.steps.size(), 1u);
    EXPECT_EQ(OutputNames(recorded.steps[0]), c.outputs);
    if (c.layers.front().empty()) {
      // The message ends in a blank because the layer name that would follow it is empty.
      EXPECT_EQ(recorded.errors, std::vector<std::string>{"No render step was created for layer "});
    } else {
      // The fallback is common path 0, the same source the beauty layer renders.
      EXPECT_EQ(SourceOf(recorded.steps[0], "lpexpr"), LightPathSource(0, 0));
    }
  }
}

// Calls the name lookup directly, without a capture. A name that is neither known nor taken as an
// expression gives 0, the value of "beauty". Matching is case-sensitive: "diffuse" gives 1,
// "Diffuse" gives 0.
TEST_F(CaptureTest, LightPathsOfTheLayerNames) {
  const std::pair<const char*, int> commons[] = {
      {"beauty", 0},     {"diffuse", 1},    {"specular", 2},   {"glossy", 3},  {"emission", 4}, {"reflection", 5},
      {"refraction", 6}, {"indirect", 7},   {"direct", 8},     {"albedo", 9},  {"Diffuse", 0},  {"shadow", 0},
      {"", 0},
  };
  for (const auto& c : commons) {
    SCOPED_TRACE(c.first);
    const lmnx::LightPath path = lre::capture::LightPathForLayer(c.first);
    EXPECT_FALSE(path.isExpression());
    EXPECT_EQ(static_cast<int>(path.common()), c.second);
  }
  // Here the layer name itself becomes the text of the expression.
  const lmnx::LightPath expression = lre::capture::LightPathForLayer("lpexpr");
  EXPECT_TRUE(expression.isExpression());
  EXPECT_EQ(expression.text(), "lpexpr");
}

TEST_F(CaptureTest, OnlyASaveableSinkIsBoundToAFile) {
  lmnx::RenderGraph graph(lmnx::UniqueId::generate());
  lmnx::FileBindings bindings(8, 8);
  const lmnx::Step render = graph.render(lmnx::RenderTechnique::PathTracing, lmnx::LightPath());
  // The last argument is all that sets this sink apart from the next one, and it is enough to make
  // BindStepToFile refuse it.
  const lmnx::BufferSink accumulation = graph.bufferSink(render, lmnx::BandingReduction::None, true);
  const lmnx::BufferSink sink = graph.bufferSink(render, lmnx::BandingReduction::None);
  rdgtest::LogCapture log;
  EXPECT_FALSE(lre::capture::BindStepToFile(render, bindings, "render"));
  EXPECT_FALSE(lre::capture::BindStepToFile(lmnx::Step(), bindings, "null"));
  EXPECT_FALSE(lre::capture::BindStepToFile(accumulation, bindings, "accumulation"));
  EXPECT_TRUE(lre::capture::BindStepToFile(sink, bindings, "beauty"));
  // A single output shows that the three refused calls added nothing to the bindings.
  ASSERT_EQ(bindings.outputs().size(), 1u);
  EXPECT_EQ(bindings.outputs()[0].file.name, "beauty");
  // Steps are numbered from 0 in the order they were added: render 0, accumulation sink 1, sink 2.
  // The refused calls must leave no info line either.
  EXPECT_EQ(log.Messages("info "), std::vector<std::string>{"Binding step 2 to beauty"});
}

}  // namespace
