// The beauty layer's denoiser and post-effect chain: order and values as recorded, and the
// colour lookup table's buffer.
#include <algorithm>
#include <cstring>

#include "CaptureTestSupport.h"
#include "Visualization/IVisTexture.h"
#include "Visualization/VELVisPostEffects.h"
#include "Visualization/VELVisRenderingQualityManager.h"

namespace {

using capturetest::CaptureTest;
using capturetest::Chain;
using capturetest::json;
using capturetest::Num;
using capturetest::Output;
using capturetest::OutputChain;

// Replaces the scene's whole "postEffects" object, so entries a test leaves out take their
// defaults and not values from the base scene.
json SceneWithPostEffects(const json& postEffects) {
  json scene = capturetest::BaseScene();
  scene["postEffects"] = postEffects;
  return scene;
}

// Turns on all effects at once. The tone-mapping numbers all differ, so a value written to the
// wrong parameter shows up.
const json kFullPostEffects = json::parse(R"({
  "bloom": {"type": 1, "amount": 0.25},
  "toneMapping": {"type": 1, "exposure": 0.5, "vignetting": 0.2, "gamma": 2.4, "crushBlacks": 0.1,
                  "burnHighlights": 0.8, "saturation": 1.1, "whitePoint": [1.0, 0.98, 0.95]},
  "colorGrading": {"type": 1, "size": 16}
})");

// The focal length (metres) the vignetting uses: the film height rounded to a float first.
float VignettingFocalLength(double filmHeightMm, float fieldAngle) {
  // This rounds twice, here and on return, whereas the focal length in the image metadata rounds
  // once. The results may differ in the last bit, and the test compares for equality, so the two
  // formulas cannot be merged.
  const float h = static_cast<float>(filmHeightMm * 0.001);
  return static_cast<float>(h / (2.0 * std::tan(fieldAngle * VELDegreeToRadian)));
}

// Follows the beauty output back to its render with all effects and the denoiser on, then checks
// the parameters of each effect step, the denoiser's additional inputs and the buffer behind the
// lookup table.
TEST_F(CaptureTest, TheBeautyChainRunsInItsFixedOrderWithTheViewersValues) {
  auto viewer = capturetest::LoadViewer(SceneWithPostEffects(kFullPostEffects));
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.denoiser = true;
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  ASSERT_EQ(recorded.steps.size(), 1u);
  const json& step = recorded.steps[0];

  const std::vector<json> chain = Chain(step, Output(step, "beauty")->at("step"));
  std::vector<std::string> types;
  for (const json& node : chain) types.push_back(node.at("type"));
  EXPECT_EQ(types, (std::vector<std::string>{"render", "denoising", "bloom", "vignetting", "photographic_tonemapping",
                                             "gamma_correction", "color_lut", "buffer_sink"}));
  // The type comparison above does not stop the test, so this assertion guards the fixed indices
  // up to chain[6] used from here on.
  ASSERT_EQ(chain.size(), 8u);

  // The quality output comes from the raw beauty render, not from the denoised or graded one.
  const std::vector<json> quality = Chain(step, Output(step, "quality")->at("step"));
  // Equal indices mean the very same step, so one render feeds both outputs; equal parameters
  // alone would not show that.
  EXPECT_EQ(quality.front().at("index"), chain[0].at("index"));

  const json& denoising = chain[1].at("params");
  EXPECT_EQ(denoising.at("mode"), 4);
  EXPECT_EQ(denoising.at("prefilter"), json::array({1, 1}));
  const json& inputs = chain[1].at("inputs");
  // Inputs 1 and 2 are renders made for the denoiser in addition to the image: the light path of
  // the albedo layer (common 9) and property 5, which is not the property 3 that the normal layer
  // renders.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(capturetest::GraphStep(step, inputs[1]).at("params"),
            json({{"source", "light_path"}, {"technique", 0}, {"lightPath", {{"common", 9}}}}));
  EXPECT_EQ(capturetest::GraphStep(step, inputs[2]).at("params"),
            json({{"source", "property"}, {"property", 5}, {"technique", 0}, {"set", 0}}));

  EXPECT_FLOAT_EQ(Num(chain[2].at("params").at("amount")), 0.25f);
  const json& vignetting = chain[3].at("params");
  EXPECT_FLOAT_EQ(Num(vignetting.at("amount")), 0.2f);
  // The base scene's film height of 24 mm and field angle of 30 degrees give 0.024 / (2 * tan
  // 30°), about 0.02078 metres.
  EXPECT_EQ(Num(vignetting.at("focalLength")), VignettingFocalLength(24.0, 30.0f));
  EXPECT_NEAR(Num(vignetting.at("focalLength")), 0.02078, 1e-5);
  EXPECT_EQ(Num(vignetting.at("filmHeight")), 0.024f);
  const json& toneMapping = chain[4].at("params");
  // The step receives the reciprocal of each white point component: 1.0 stays 1.0, 0.98 becomes
  // about 1.0204 and 0.95 about 1.0526.
  EXPECT_EQ(Num(toneMapping.at("white")[0]), 1.0f);
  EXPECT_EQ(Num(toneMapping.at("white")[1]), 1.0f / 0.98f);
  EXPECT_EQ(Num(toneMapping.at("white")[2]), 1.0f / 0.95f);
  EXPECT_EQ(Num(toneMapping.at("saturation")), 1.1f);
  EXPECT_EQ(Num(toneMapping.at("burnHighlights")), 0.8f);
  EXPECT_EQ(Num(toneMapping.at("crushBlacks")), 0.1f);
  // Gamma belongs to the tone-mapping settings but is carried out by a step of its own, after the
  // tone mapping.
  EXPECT_EQ(Num(chain[5].at("params").at("gamma")), 2.4f);

  // The lookup table travels as an input buffer holding the texture's pixels.
  const json& lut = chain[6];
  // The table is the second input of the lookup step, a source step without pixels of its own.
  const json& table = capturetest::GraphStep(step, lut.at("inputs")[1]);
  EXPECT_EQ(table.at("type"), "buffer_source");
  EXPECT_EQ(table.at("params").at("bufferType"), 0);
  ASSERT_EQ(step.at("bindings").at("inputs").size(), 1u);
  const json& input = step.at("bindings").at("inputs")[0];
  // The step index is what ties the bound buffer to its source step in the graph.
  EXPECT_EQ(input.at("step"), table.at("index"));
  const json& buffer = input.at("buffer");
  // A table of size n lies on a texture n * n wide and n high, so 16 gives 256 x 16. With three
  // one-byte channels that makes 12288 bytes.
  EXPECT_EQ(buffer.at("width"), 256);
  EXPECT_EQ(buffer.at("height"), 16);
  EXPECT_EQ(buffer.at("channels"), 3);
  EXPECT_EQ(buffer.at("format"), 0);
  EXPECT_EQ(buffer.at("device"), 0);
  EXPECT_EQ(buffer.at("deviceLocal"), false);
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(lmnx::batch::decodeBase64(buffer.at("data"), pixels));
  // The effects are read back from the viewer, so the recorded pixels are compared with the
  // texture the viewer really holds. Release below gives back the reference that Create returned.
  VELVisPostEffects* effects = VELVisPostEffects::Create();
  ASSERT_EQ(VELVisRenderingQualityManager::GetPostEffects(viewer.get(), effects), 0);
  VELVisPostEffects::ColorGrading::LUT viewerLut;
  effects->GetColorGrading(viewerLut);
  ASSERT_TRUE(viewerLut.texture);
  // memcmp reads as many bytes as were decoded, so the sizes must agree before it runs.
  ASSERT_EQ(pixels.size(), viewerLut.texture->GetDataSize());
  EXPECT_EQ(std::memcmp(pixels.data(), viewerLut.texture->GetData(), pixels.size()), 0);
  effects->Release();

  for (const char* line : {"Adding denoiser steps", "Adding bloom steps", "Adding tone mapping steps",
                           "Adding LUT steps"}) {
    EXPECT_NE(recorded.log.find(std::string("info : ") + line), std::string::npos) << line;
  }
  EXPECT_TRUE(recorded.errors.empty()) << recorded.log;
}

// Tone mapping of a type other than 1 takes vignetting, gamma correction and the lookup table with
// it, but leaves bloom in place. Bloom or grading of another type drops only its own step.
TEST_F(CaptureTest, PostEffectsDecideWhichStepsTheChainGets) {
  const struct {
    const char* what;
    json postEffects;
    float fieldAngle;
    std::vector<std::string> chain;  // from the beauty render to its sink
    // A missing texture is passed over silently, while one that does not fit is reported. Size 32
    // needs 1024 x 32 and size 16 needs 256 x 16, so a 1024 x 32 texture suits the first and not
    // the second. An unsupported format is reported with the same size message, even where the
    // size fits.
    std::vector<std::string> errors;
  } cases[] = {
      {"defaults: photographic, vignetting 0, no bloom, no grading", json::object(), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {}},
      {"tone mapping of another type: bloom only, although a table is set",
       json::parse(R"({"bloom": {"amount": 0.5}, "toneMapping": {"type": 2, "vignetting": 0.3},
                       "colorGrading": {"size": 16}})"),
       30.0f, {"render", "bloom", "buffer_sink"}, {}},
      {"bloom of another type", json::parse(R"({"bloom": {"type": 2, "amount": 0.5}, "toneMapping": {"type": 0}})"),
       30.0f, {"render", "buffer_sink"}, {}},
      {"vignetting with a field angle of 0", json::parse(R"({"toneMapping": {"vignetting": 0.3}})"), 0.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {}},
      {"grading of another type", json::parse(R"({"colorGrading": {"type": 2, "size": 16}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {}},
      {"table without a texture", json::parse(R"({"colorGrading": {"size": 16, "texture": null}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {}},
      {"table of 32 on a texture 1024 x 32",
       json::parse(R"({"colorGrading": {"size": 32, "texture": {"width": 1024, "height": 32, "format": 3}}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "color_lut", "buffer_sink"}, {}},
      {"table of 16 on a texture 1024 x 32",
       json::parse(R"({"colorGrading": {"size": 16, "texture": {"width": 1024, "height": 32, "format": 3}}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {"Bad texture size: 1024x32."}},
      {"texture format 5",
       json::parse(R"({"colorGrading": {"size": 32, "texture": {"width": 1024, "height": 32, "format": 5}}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {"Bad texture size: 1024x32."}},
      {"table of 32 on a texture 1024 x 16: the width fits, the height does not",
       json::parse(R"({"colorGrading": {"size": 32, "texture": {"width": 1024, "height": 16, "format": 3}}})"), 30.0f,
       {"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}, {"Bad texture size: 1024x16."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scene = SceneWithPostEffects(c.postEffects);
    // With an angle of 0 the focal length would be infinite, since tan 0 is 0; the chain is then
    // expected without vignetting and without an error.
    scene["viewpoints"][0]["fieldAngle"] = c.fieldAngle;
    // The effects are part of the scene, so each row needs a viewer of its own.
    auto viewer = capturetest::LoadViewer(scene);
    const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
    ASSERT_EQ(recorded.steps.size(), 1u);
    EXPECT_EQ(OutputChain(recorded.steps[0], "beauty"), c.chain);
    EXPECT_EQ(recorded.errors, c.errors);
    const bool photographic = std::find(c.chain.begin(), c.chain.end(), "photographic_tonemapping") != c.chain.end();
    // The log line must appear exactly when the step is in the chain, so rows without tone mapping
    // also check that it is absent.
    EXPECT_EQ(recorded.log.find("info : Adding tone mapping steps") != std::string::npos, photographic);
  }
}

// The white point is passed on as reciprocals, and 1 / 0 would be infinity, which JSON cannot
// hold. The largest finite float takes its place, while 1 and 2 give 1.0 and 0.5 as usual.
TEST_F(CaptureTest, AZeroWhitePointComponentGivesTheLargestFloat) {
  auto viewer = capturetest::LoadViewer(SceneWithPostEffects({{"toneMapping", {{"whitePoint", {1, 2, 0}}}}}));
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
  ASSERT_EQ(recorded.steps.size(), 1u);
  const json& step = recorded.steps[0];
  const std::vector<json> chain = Chain(step, Output(step, "beauty")->at("step"));
  // The four steps are render, tone mapping, gamma correction and sink, which puts the tone
  // mapping at index 1.
  ASSERT_EQ(chain.size(), 4u);
  const json& white = chain[1].at("params").at("white");
  EXPECT_EQ(Num(white[0]), 1.0f);
  EXPECT_EQ(Num(white[1]), 0.5f);
  EXPECT_EQ(Num(white[2]), 3.4028235e38f);
}

// The denoiser is requested but unavailable. That is logged as an error without failing the
// capture, and the tone mapping then takes the render directly.
TEST_F(CaptureTest, WithoutDenoisingTheBeautyIsStillPostProcessed) {
  lmnx::testing::setDenoisingSupported(false);
  auto viewer = capturetest::LoadViewer(capturetest::BaseScene());
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.denoiser = true;
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, overload);
  EXPECT_EQ(recorded.results, std::vector<long>{S_OK});
  ASSERT_EQ(recorded.steps.size(), 1u);
  EXPECT_EQ(OutputChain(recorded.steps[0], "beauty"),
            (std::vector<std::string>{"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}));
  EXPECT_EQ(recorded.errors, std::vector<std::string>{"Denoising mode (4) not supported by current system"});
  // The message announces steps that are really added, so it must be missing when the denoiser is
  // left out.
  EXPECT_EQ(recorded.log.find("Adding denoiser steps"), std::string::npos);
}

// Calls AddLutSteps directly with a texture made for each format, so the buffer's layout is
// checked without a scene or a batch file.
TEST_F(CaptureTest, LookupTableBufferLayoutFollowsTheTextureFormat) {
  const struct {
    int32_t format;
    int channels;
    lmnx::BufferFormat bufferFormat;
  } cases[] = {
      {0, 1, lmnx::BufferFormat::UInt8},   {1, 1, lmnx::BufferFormat::UInt8},   {2, 2, lmnx::BufferFormat::UInt8},
      {3, 3, lmnx::BufferFormat::UInt8},   {4, 4, lmnx::BufferFormat::UInt8},   {8, 4, lmnx::BufferFormat::UInt8},
      {12, 1, lmnx::BufferFormat::Float16}, {13, 4, lmnx::BufferFormat::Float16}, {18, 1, lmnx::BufferFormat::Float32},
      {19, 3, lmnx::BufferFormat::Float32}, {20, 4, lmnx::BufferFormat::Float32},
  };
  // A small table is enough: the texture is 16 x 4, that is 4 * 4 * 4 = 64 pixels.
  constexpr int kSize = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // For format 3, with three one-byte channels, this is 64 * 3 = 192 bytes.
    const size_t bytes = static_cast<size_t>(kSize * kSize * kSize * IVisTexture::BytesPerPixel(c.format));
    std::vector<unsigned char> data(bytes);
    // Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the pattern repeats only after 256 bytes,
    // so shifted or swapped rows would not compare equal.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    const IVisTexturePtr texture =
        IVisTexturePtr::Adopt(IVisTexture::Create(kSize * kSize, kSize, c.format, data.data(), data.size()));
    ASSERT_TRUE(texture);
    lmnx::RenderGraph graph(lmnx::UniqueId::generate());
    lmnx::FileBindings bindings(8, 8);
    // Serves only as the image input the lookup step needs.
    const lmnx::Step render = graph.render(lmnx::RenderTechnique::PathTracing, lmnx::LightPath());
    const lmnx::Step lookup = lre::capture::AddLutSteps(graph, render, bindings, texture, kSize);
    EXPECT_EQ(lookup.type(), lmnx::StepType::ColorLUT);
    // The call returns the lookup step alone; the table's buffer is found through the bindings it
    // was given.
    ASSERT_EQ(bindings.inputs().size(), 1u);
    const lmnx::SharedBuffer& buffer = bindings.inputs()[0].buffer;
    EXPECT_EQ(buffer.width(), kSize * kSize);
    EXPECT_EQ(buffer.height(), kSize);
    EXPECT_EQ(buffer.channels(), c.channels);
    EXPECT_EQ(buffer.format(), c.bufferFormat);
    ASSERT_EQ(buffer.byteSize(), bytes);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data(), bytes), 0);
  }
}

TEST_F(CaptureTest, ARefusedLookupTableBufferEndsOrSkipsTheTable) {
  auto viewer = capturetest::LoadViewer(SceneWithPostEffects({{"colorGrading", {{"size", 8}}}}));

  // Not valid: logged, and the beauty is saved without the table.
  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::InvalidBuffer);
  const capturetest::Recorded recorded = capturetest::RecordOne(*viewer, capturetest::Defaults());
  EXPECT_EQ(recorded.results, std::vector<long>{S_OK});
  ASSERT_EQ(recorded.steps.size(), 1u);
  EXPECT_EQ(OutputChain(recorded.steps[0], "beauty"),
            (std::vector<std::string>{"render", "photographic_tonemapping", "gamma_correction", "buffer_sink"}));
  EXPECT_EQ(recorded.errors, std::vector<std::string>{"Could not create buffer for LUT texture"});

  // Refused with an error, or granted without a buffer: the capture ends with the renderer's
  // exception, respectively its assertion failure, and records nothing.
  lmnx::testing::reset();
  // The test holds this recording itself instead of using RecordOne, because the two failed
  // captures and the successful one must all go through the same recording.
  lre::VELRdgBatchRecording recording(*viewer);
  rdgtest::LogCapture log;
  ASSERT_EQ(recording.Start(), S_OK);
  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::Error,
                                          lmnx::ErrorCode::OutOfGraphicsMemory);
  try {
    recording.Capture(capturetest::Defaults());
    ADD_FAILURE() << "no exception";
  } catch (const lmnx::Exception& e) {
    // The code is the one injected above, so the renderer's error reaches the caller unchanged.
    EXPECT_EQ(e.code(), static_cast<int32_t>(lmnx::ErrorCode::OutOfGraphicsMemory));
  }
  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::NoBuffer);
  try {
    recording.Capture(capturetest::Defaults());
    ADD_FAILURE() << "no assertion failure";
  } catch (const lmnx::detail::AssertionFailure& failure) {
    EXPECT_STREQ(failure.info.file, "lmnx/Optional.h");
    // The assertion is identified by its place in the header, so moving that line in
    // lmnx/Optional.h requires a change here.
    EXPECT_EQ(failure.info.line, 34);
    EXPECT_STREQ(failure.info.expression, "hasValue()");
  }
  // The count starts at the reset above; the capture before it did record a step.
  EXPECT_EQ(lmnx::testing::recordCalls(), 0);
  // Neither failed capture may leave an entry for its overload in the recording.
  EXPECT_TRUE(capturetest::State(recording).overloads.is_null());
  // The recording goes on: the next capture records.
  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::None);
  // Only the injected failure is lifted and the recording is not restarted, so this shows that the
  // exceptions left it usable.
  EXPECT_EQ(recording.Capture(capturetest::Defaults()), S_OK);
  EXPECT_EQ(lmnx::testing::recordCalls(), 1);
}

}  // namespace
