// Render graphs and their steps, light paths, unique ids, shared buffers and file bindings.
#include <cstring>
#include <set>

#include "LumenixTestSupport.h"

namespace {

using lmnx::BufferType;
using lmnx::StepType;
using lmnxtest::CatchCheck;

// The graph is new for each test, so step indexes start at 0 and the counts in a test cover its
// own steps alone.
class GraphTest : public lmnxtest::SdkTest {
 protected:
  lmnx::RenderGraph graph_{lmnx::UniqueId::generate()};
};

TEST_F(GraphTest, StepsAreMadeInOrderWithTypesNamesAndOutputs) {
  using namespace lmnx;
  // The order of these calls fixes the indexes, and in a nested call the inner step is made first.
  // So beauty is 0, alpha 1, the simple tone mapping 2 and quality 3; albedo, normal and denoised
  // take 4 to 6, bloom 7, toned 8, table 9, vignetting 10, graded 11 and sink 12. Adding or moving
  // a call shifts the numbers checked below.
  Step beauty = graph_.render(RenderTechnique::PathTracing, LightPath(CommonLightPath::All));
  Step alpha = graph_.swizzle(beauty, SwizzleMask("aaa0"));
  Step quality = graph_.gammaCorrection(graph_.simpleTonemapping(beauty), 2.2f);
  Step albedo = graph_.render(RenderTechnique::PathTracing, LightPath(CommonLightPath::Albedo));
  Step normal = graph_.render(FragmentProperty::ShadingNormal, RenderTechnique::PathTracing, 0);
  Step denoised = graph_.denoising(beauty, albedo, normal, DenoiserMode::Guided, {1, 1});
  // The third colour component is the largest finite float, so the maker has to accept extreme but
  // finite values.
  Step toned = graph_.photographicTonemapping(graph_.bloom(denoised, 0.3f), SRGB(1, 0.5f, 3.4028235e38f), 1, 1, 0);
  BufferSource table = graph_.bufferSource(BufferType::Dynamic);
  Step graded = graph_.colorLUT(graph_.vignetting(toned, 0.5f, 0.02f, 0.024f), table);
  BufferSink sink = graph_.bufferSink(graded, BandingReduction::None);
  Step depth = graph_.render(DistanceMode::Depth, RenderTechnique::PathTracing, false);
  Step id = graph_.render(FragmentProperty::MaterialId, RenderTechnique::PathTracing, 0);

  // The output type follows from what is rendered: the All path gives four float channels, albedo
  // and normals three, depth a single float and material ids an unsigned integer. Denoising
  // reports four channels like beauty, although its guides have three, and the sink reports the
  // type of its input.
  const struct {
    Step step;
    StepType type;
    const char* name;
    BufferType output;
  } expected[] = {
      {beauty, StepType::Render, "render", BufferType::Rgba32F},
      {alpha, StepType::Swizzle, "swizzle", BufferType::Rgba32F},
      {quality, StepType::GammaCorrection, "gamma_correction", BufferType::Rgba8},
      {albedo, StepType::Render, "render", BufferType::Rgb32F},
      {normal, StepType::Render, "render", BufferType::Rgb32F},
      {denoised, StepType::Denoising, "denoising", BufferType::Rgba32F},
      {toned, StepType::PhotographicTonemapping, "photographic_tonemapping", BufferType::Rgba32F},
      {table, StepType::BufferSource, "buffer_source", BufferType::Dynamic},
      {graded, StepType::ColorLUT, "color_lut", BufferType::Rgba32F},
      {sink, StepType::BufferSink, "buffer_sink", BufferType::Rgba32F},
      {depth, StepType::Render, "render", BufferType::R32F},
      {id, StepType::Render, "render", BufferType::R32U},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_FALSE(e.step.isNull());
    EXPECT_EQ(e.step.type(), e.type);
    EXPECT_STREQ(e.step.name(), e.name);
    EXPECT_EQ(e.step.outputType(), e.output);
  }
  // Pins the numeric value of the enumerator, so inserting a step type ahead of it fails here.
  EXPECT_EQ(static_cast<int>(sink.type()), 2);
  EXPECT_EQ(sink.index(), 12);  // simple tone mapping, bloom and vignetting sit in between

  // The graph lists every step in the order made, each knowing its index.
  int index = 0;
  for (Step step : graph_.steps()) EXPECT_EQ(step.index(), index++);
  // The loop also counts the steps, so the list and stepCount must agree on 15: indexes 0 to 14.
  EXPECT_EQ(index, 15);
  EXPECT_EQ(graph_.stepCount(), 15u);
}

TEST_F(GraphTest, MakersGiveANullStepForWhatTheyCannotMake) {
  using namespace lmnx;
  Step beauty = graph_.render(RenderTechnique::PathTracing, LightPath());
  BufferSink sink = graph_.bufferSink(beauty, BandingReduction::None);
  RenderGraph other(UniqueId::generate());
  Step foreign = other.render(RenderTechnique::PathTracing, LightPath());
  // Counted after beauty and the sink, so the number is 2 here. The foreign step belongs to the
  // other graph and does not count.
  const size_t before = graph_.stepCount();

  // The makers run while this table is being built, before the loop starts. "aab" has three
  // letters where the accepted mask "aaa0" has four, "xyzw" has the right length but other
  // letters, and "(C" leaves its group open. In the last row the inner render succeeds and adds a
  // step; only its tone mapping is refused.
  const std::pair<const char*, Step> cases[] = {
      {"null input", graph_.gammaCorrection(Step(), 2.2f)},
      {"input of another graph", graph_.bloom(foreign, 1.0f)},
      {"sink as input", graph_.simpleTonemapping(sink)},
      {"invalid mask", graph_.swizzle(beauty, SwizzleMask("aab"))},
      {"mask with another letter", graph_.swizzle(beauty, SwizzleMask("xyzw"))},
      {"invalid expression", graph_.render(RenderTechnique::PathTracing, LightPath("(C", true))},
      {"unknown path name", graph_.render(RenderTechnique::PathTracing, LightPath("Beauty", false))},
      {"unknown technique", graph_.render(static_cast<RenderTechnique>(7), LightPath())},
      {"unknown distance mode", graph_.render(static_cast<DistanceMode>(2), RenderTechnique::PathTracing, false)},
      {"table that is no buffer source", graph_.colorLUT(beauty, beauty)},
      {"denoiser mode none", graph_.denoising(beauty, beauty, beauty, DenoiserMode::None, {1, 1})},
      {"material id tone mapped", graph_.simpleTonemapping(
                                      graph_.render(FragmentProperty::MaterialId, RenderTechnique::PathTracing, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A null step still answers questions about itself without raising. Since a null input gives a
    // null step again, a chain of makers can be tested once at its end.
    EXPECT_TRUE(c.second.isNull());
    EXPECT_EQ(c.second.type(), StepType::Null);
    EXPECT_STREQ(c.second.name(), "null");
    EXPECT_EQ(c.second.index(), -1);
  }
  EXPECT_EQ(graph_.stepCount(), before + 1);  // only the material id render was made
}

TEST_F(GraphTest, SinksAndSourcesAreMadeFromStepsOfTheirKind) {
  using namespace lmnx;
  Step beauty = graph_.render(RenderTechnique::PathTracing, LightPath());
  BufferSink saved = graph_.bufferSink(beauty, BandingReduction::None);
  BufferSink raw = graph_.bufferSink(beauty, BandingReduction::Dither, true);
  // The cast picks the constructor taking a Step instead of the copy constructor. The accumulation
  // setting must therefore come from the step itself, not from a member copied between sinks.
  EXPECT_FALSE(BufferSink(static_cast<const Step&>(saved)).isAccumulationOutput());
  EXPECT_TRUE(BufferSink(static_cast<const Step&>(raw)).isAccumulationOutput());
  // A step of the wrong kind gives a null handle here, whereas building a ThinLensCamera from
  // another kind of camera raises a check.
  EXPECT_TRUE(BufferSink(beauty).isNull());
  EXPECT_TRUE(BufferSource(beauty).isNull());
  EXPECT_EQ(BufferSource(graph_.bufferSource(BufferType::Rgb8)).bufferType(), BufferType::Rgb8);
  EXPECT_EQ(lmnx::channelCount(beauty.outputType()), 4);
  EXPECT_EQ(lmnx::bufferFormat(beauty.outputType()), lmnx::BufferFormat::Float32);
  EXPECT_EQ(lmnx::bufferFormat(BufferType::Rgba8), lmnx::BufferFormat::UInt8);
}

TEST_F(GraphTest, LightPathExpressionsAreValidated) {
  // The refused texts each break the syntax in one way: nothing at all, an unclosed or surplus
  // bracket, an empty alternative, a star with nothing to repeat, an empty set or group, or a
  // space.
  const std::pair<const char*, bool> cases[] = {
      {"lpexpr", true},  {"C<RD>*L", true}, {"C.*L", true},   {"(C|L)+E?", true}, {"C[^S]*L", true},
      {"", false},       {"(", false},      {"a||b", false},  {"*a", false},      {"[^]", false},
      {"a b", false},    {"C<>L", false},   {"(a))", false},  {"a|", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(lmnx::LightPath::validate(c.first), c.second);
    // With true the text is taken as an expression. A bad one does not raise; it makes a path
    // whose isValid is false.
    EXPECT_EQ(lmnx::LightPath(c.first, true).isValid(), c.second);
  }
  // With false the text is looked up as the name of a common path instead of being parsed.
  EXPECT_EQ(lmnx::LightPath("albedo", false).common(), lmnx::CommonLightPath::Albedo);
  // Set last because it makes validate refuse even "lpexpr", which the table above needs to be
  // accepted.
  lmnx::testing::refuseLightPathExpressions(true);
  EXPECT_FALSE(lmnx::LightPath::validate("lpexpr"));
}

TEST_F(GraphTest, DenoisingSupportFollowsTheTestControl) {
  EXPECT_TRUE(lmnx::RenderGraph::supportsDenoising(lmnx::DenoiserMode::Guided));
  EXPECT_FALSE(lmnx::RenderGraph::supportsDenoising(lmnx::DenoiserMode::None));
  lmnx::testing::setDenoisingSupported(false);
  EXPECT_FALSE(lmnx::RenderGraph::supportsDenoising(lmnx::DenoiserMode::Guided));
  lmnx::Step beauty = graph_.render(lmnx::RenderTechnique::PathTracing, lmnx::LightPath());
  // The maker follows the same switch as the query and answers with a null step, not a raised
  // check, so callers must test the result or ask supportsDenoising first.
  EXPECT_TRUE(graph_.denoising(beauty, beauty, beauty, lmnx::DenoiserMode::Guided, {1, 1}).isNull());
}

TEST(UniqueIdTest, GeneratedIdsAreDistinctAndReadBack) {
  std::set<std::string> seen;
  // A set keeps one copy of equal strings, so a size of 200 means that no id came up twice.
  for (int i = 0; i < 200; ++i) seen.insert(lmnx::UniqueId::generate().toString());
  EXPECT_EQ(seen.size(), 200u);
  const lmnx::UniqueId id = lmnx::UniqueId::generate();
  const std::string text = id.toString();
  ASSERT_EQ(text.size(), 36u);
  // Skipping 8 digits, a hyphen, 4 digits and a hyphen leads to index 14, the first digit of the
  // third group, where a random UUID carries its version, 4.
  EXPECT_EQ(text[14], '4');
  lmnx::UniqueId parsed;
  ASSERT_TRUE(parsed.parse(text));
  EXPECT_EQ(parsed, id);
  // The third text has the right length of 36 but no hyphens, and the fourth has the right layout
  // but starts with letters that are not hexadecimal. A test of the length alone would let both
  // through.
  for (const char* bad : {"", "not-an-id", "0123456789abcdef0123456789abcdef0123", "zz000000-0000-4000-8000-000000000000"}) {
    EXPECT_FALSE(parsed.parse(bad)) << bad;
  }
  EXPECT_TRUE(lmnx::UniqueId().isNull());
  EXPECT_NE(lmnx::RenderGraph(id).id(), lmnx::RenderGraph(lmnx::UniqueId::generate()).id());
}

class SharedBufferTest : public lmnxtest::SdkTest {};

TEST_F(SharedBufferTest, ABufferIsZeroedAndWrittenThroughALock) {
  auto made = lmnx::SharedBuffer::create(0, 1024, 32, 3, lmnx::BufferFormat::UInt8, false);
  // Asserted before value() is called, because value() throws when the creation failed.
  ASSERT_TRUE(made.success());
  lmnx::SharedBuffer buffer = made.value();
  ASSERT_TRUE(buffer.isValid());
  EXPECT_EQ(buffer.byteSize(), 1024u * 32u * 3u);
  EXPECT_EQ(static_cast<const uint8_t*>(buffer.data())[100], 0);
  {
    // The block limits the life of the lock, so it is released before the buffer is read again
    // below.
    lmnx::BufferWriteLock lock(buffer);
    ASSERT_NE(lock.memory(), nullptr);
    ASSERT_EQ(lock.size(), buffer.byteSize());
    std::memset(lock.memory(), 0x5a, lock.size());
  }
  // The last byte, index 98303 of 1024 * 32 * 3 = 98304, shows that the lock covers the buffer to
  // its end. The pattern 0x5a cannot be mistaken for the zeroes it started with.
  EXPECT_EQ(static_cast<const uint8_t*>(buffer.data())[buffer.byteSize() - 1], 0x5a);
  auto floats = lmnx::SharedBuffer::create(0, 4, 4, 4, lmnx::BufferFormat::Float32, true);
  // 4 by 4 pixels with 4 channels of 4 bytes make 256 bytes.
  EXPECT_EQ(floats.value().byteSize(), 4u * 4u * 4u * 4u);
}

TEST_F(SharedBufferTest, BadRequestsAreRefusedWithTheirCode) {
  using lmnx::BufferFormat;
  using lmnx::ErrorCode;
  // The first five rows each spoil one argument of a small valid request. In the last, each number
  // is valid on its own, but the product is close to 2 to the power 66 and does not fit in 64
  // bits. It has to be caught before the multiplication wraps to a small size, and it counts as a
  // failed allocation, not as bad arguments.
  const struct {
    const char* name;
    int device, width, height, channels;
    BufferFormat format;
    ErrorCode code;
  } cases[] = {
      {"another device", 1, 4, 4, 4, BufferFormat::UInt8, ErrorCode::NotSupported},
      {"no width", 0, 0, 4, 4, BufferFormat::UInt8, ErrorCode::InvalidArguments},
      {"negative height", 0, 4, -1, 4, BufferFormat::UInt8, ErrorCode::InvalidArguments},
      {"five channels", 0, 4, 4, 5, BufferFormat::UInt8, ErrorCode::InvalidArguments},
      {"unknown format", 0, 4, 4, 4, static_cast<BufferFormat>(9), ErrorCode::InvalidArguments},
      {"too large", 0, 0x7fffffff, 0x7fffffff, 4, BufferFormat::Float32, ErrorCode::AllocationFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = lmnx::SharedBuffer::create(c.device, c.width, c.height, c.channels, c.format, false);
    ASSERT_FALSE(made.success());
    EXPECT_EQ(made.error().errorCode(), c.code);
  }
}

TEST_F(SharedBufferTest, TheTestControlMakesCreationFailEachWay) {
  // The control stays in force until it is changed, so each stage sets its own failure. Callers
  // meet three different outcomes: an exception from value(), a raised check, and a buffer that is
  // returned but not valid.
  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::Error);
  try {
    (void)lmnx::SharedBuffer::create(0, 4, 4, 4, lmnx::BufferFormat::UInt8, false).value();
    // Reached only if value() returned normally; without it, a missing exception would go
    // unnoticed.
    FAIL() << "no exception";
  } catch (const lmnx::Exception& e) {
    EXPECT_STREQ(e.what(), "Out of graphics memory");
  }

  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::NoBuffer);
  const auto caught = CatchCheck([] { (void)lmnx::SharedBuffer::create(0, 4, 4, 4, lmnx::BufferFormat::UInt8, false).value(); });
  // The same check as for any empty Optional: the creation reported no error but held no buffer,
  // so value() fails on the missing content instead of throwing the SDK exception.
  EXPECT_EQ(caught.expression, "hasValue()");
  EXPECT_EQ(caught.line, 34);

  lmnx::testing::failSharedBufferCreation(lmnx::testing::SharedBufferFailure::InvalidBuffer);
  // Here value() succeeds, so success alone does not prove that the buffer can be used; isValid
  // has to be asked as well.
  lmnx::SharedBuffer invalid = lmnx::SharedBuffer::create(0, 4, 4, 4, lmnx::BufferFormat::UInt8, false).value();
  EXPECT_FALSE(invalid.isValid());
  // Locking such a buffer does not raise. The null memory pointer is the only sign, so it must be
  // tested before writing.
  EXPECT_EQ(lmnx::BufferWriteLock(invalid).memory(), nullptr);

  lmnx::testing::reset();
  EXPECT_TRUE(lmnx::SharedBuffer::create(0, 4, 4, 4, lmnx::BufferFormat::UInt8, false).value().isValid());
}

TEST_F(GraphTest, BindingsKeepOutputsInOrderAndOneBufferPerSource) {
  using namespace lmnx;
  Step beauty = graph_.render(RenderTechnique::PathTracing, LightPath());
  BufferSink first = graph_.bufferSink(beauty, BandingReduction::None);
  BufferSink second = graph_.bufferSink(graph_.simpleTonemapping(beauty), BandingReduction::None);
  BufferSource source = graph_.bufferSource(BufferType::Dynamic);
  FileBindings bindings(640, 480);
  // The second sink is bound first on purpose. Outputs keep the order of these calls and not of
  // the step indexes, so "quality" (sink index 3) comes before "beauty" (sink index 1).
  bindings.output(second, FileDesc("quality", FileFormat::OpenExr, BufferFormat::UInt8, 4));
  bindings.output(first, FileDesc("beauty", FileFormat::OpenExr, BufferFormat::Float32, 4));
  // Both buffers have the same size and format, so only their identity can tell which one is
  // bound.
  SharedBuffer a = SharedBuffer::create(0, 4, 2, 1, BufferFormat::UInt8, false).value();
  SharedBuffer b = SharedBuffer::create(0, 4, 2, 1, BufferFormat::UInt8, false).value();
  bindings.input(source, a);
  // Binding the same source again replaces its buffer instead of adding an entry, which leaves one
  // input holding b.
  bindings.input(source, b);
  ASSERT_EQ(bindings.outputs().size(), 2u);
  EXPECT_EQ(bindings.outputs()[0].file.name, "quality");
  EXPECT_EQ(bindings.outputs()[1].sink.index(), first.index());
  ASSERT_EQ(bindings.inputs().size(), 1u);
  EXPECT_TRUE(bindings.inputs()[0].buffer.sameBuffer(b));
  EXPECT_EQ(bindings.width(), 640u);
}

}  // namespace
