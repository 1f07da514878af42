// Render graphs: the recipe of one render step.
//
// A graph is a list of steps, each made by one of the graph's step makers from earlier steps of
// the same graph: render sources, buffer sources, image operations and buffer sinks. A step is
// a handle into its graph (the graph and the step's index). A maker that cannot make its step
// (a null or foreign input, a sink used as input, an invalid mask or light path, an unsupported
// denoiser mode, an unknown enumeration value) gives a null step and adds nothing.
//
// RenderGraph is a handle: copies share one graph.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "lmnx/Api.h"
#include "lmnx/Buffers.h"
#include "lmnx/Math.h"

namespace lmnx {

namespace detail {
struct GraphData;
struct StepNode;
}

// A 128-bit identifier.
class LMNX_API UniqueId {
 public:
  UniqueId() noexcept = default;  // all zero: no identifier
  static UniqueId generate();     // random (version 4 layout)
  // Parses the form of toString(); false (and unchanged) for another text.
  bool parse(const std::string& text);
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case hexadecimal.
  std::string toString() const;
  bool isNull() const noexcept;
  const std::array<uint8_t, 16>& bytes() const noexcept { return bytes_; }
  bool operator==(const UniqueId& o) const noexcept { return bytes_ == o.bytes_; }
  bool operator!=(const UniqueId& o) const noexcept { return bytes_ != o.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Kinds of steps. The number of each is fixed.
enum class StepType : int32_t {
  Null = -1,
  Render = 0,
  BufferSource = 1,
  BufferSink = 2,
  Swizzle = 3,
  SimpleTonemapping = 4,
  PhotographicTonemapping = 5,
  GammaCorrection = 6,
  Denoising = 7,
  Bloom = 8,
  Vignetting = 9,
  ColorLUT = 10,
};
// The renderer's name of a step type: "render", "buffer_source", "buffer_sink", "swizzle",
// "simple_tonemapping", "photographic_tonemapping", "gamma_correction", "denoising", "bloom",
// "vignetting", "color_lut"; "null" for Null and unknown types.
LMNX_API const char* stepTypeName(StepType type) noexcept;

enum class RenderTechnique : int32_t {
  PathTracing = 0,
  BidirectionalPathTracing = 1,
  LightTracing = 2,
  DirectLighting = 3,
  AmbientOcclusion = 4,
  Wireframe = 5,
  Irradiance = 6,
};

enum class DistanceMode : int32_t {
  Distance = 0,  // distance from the camera's centre
  Depth = 1,     // distance from the camera's plane
};

enum class FragmentProperty : int32_t {
  MaterialId = 0,
  ObjectId = 1,
  Position = 2,
  Normal = 3,
  TextureCoordinates = 4,
  ShadingNormal = 5,
};

enum class CommonLightPath : int32_t {
  All = 0,
  Diffuse = 1,
  Specular = 2,
  Glossy = 3,
  Emission = 4,
  Reflection = 5,
  Refraction = 6,
  Indirect = 7,
  Direct = 8,
  Albedo = 9,
};
// "all", "diffuse", "specular", "glossy", "emission", "reflection", "refraction", "indirect",
// "direct", "albedo"; "" for an unknown number.
LMNX_API const char* commonLightPathName(CommonLightPath path) noexcept;

enum class DenoiserMode : int32_t {
  None = 0,
  Fast = 1,
  Balanced = 2,
  Quality = 3,
  Guided = 4,  // uses an albedo and a normal guide
};

enum class BandingReduction : int32_t {
  None = 0,
  Dither = 1,
};

// Which light paths a render source collects: one of the common paths, or a light path
// expression.
//
// Expressions follow this grammar (whitespace is not allowed):
//   expression  := sequence ('|' sequence)*
//   sequence    := item+
//   item        := atom ('*' | '+' | '?')*
//   atom        := letter | digit | '_' | '.' | '(' expression ')' | '[' '^'? symbol+ ']'
//                | '<' symbol+ '>'
//   symbol      := letter | digit | '_' | '.'
class LMNX_API LightPath {
 public:
  LightPath() noexcept = default;  // CommonLightPath::All
  explicit LightPath(CommonLightPath path) noexcept : common_(path) {}
  // With `expression` true, `text` is a light path expression; otherwise it is the name of a
  // common light path ("diffuse", ...). Makers refuse a light path that is not valid.
  LightPath(std::string text, bool expression);

  // True when `expression` is a light path expression the renderer accepts.
  static bool validate(const std::string& expression);

  bool isValid() const noexcept { return valid_; }
  bool isExpression() const noexcept { return expression_; }
  CommonLightPath common() const noexcept { return common_; }
  const std::string& text() const noexcept { return text_; }

 private:
  CommonLightPath common_ = CommonLightPath::All;
  std::string text_;
  bool expression_ = false;
  bool valid_ = true;
};

// Which input channel goes to each output channel: four characters, each 'r', 'g', 'b', 'a'
// (an input channel), '0' or '1' (a constant). "aaa0" puts alpha into the colour channels.
class LMNX_API SwizzleMask {
 public:
  explicit SwizzleMask(const std::string& text);
  bool isValid() const noexcept { return valid_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool valid_ = false;
};

class LMNX_API Step {
 public:
  Step() noexcept = default;  // a null step
  bool isNull() const noexcept { return index_ < 0 || !graph_; }
  StepType type() const noexcept;
  // The renderer's name of the step's type (stepTypeName).
  const char* name() const noexcept;
  // Position in the graph (0 for the first step made); -1 for a null step.
  int32_t index() const noexcept { return isNull() ? -1 : index_; }
  BufferType outputType() const noexcept;  // Dynamic for a null step
  bool sameGraph(const Step& other) const noexcept { return graph_ && graph_ == other.graph_; }

 protected:
  friend class RenderGraph;
  friend struct StepIteratorTraits;
  friend class FileBindings;
  friend class BatchRecorder;
  Step(std::shared_ptr<detail::GraphData> graph, int32_t index) noexcept;

  std::shared_ptr<detail::GraphData> graph_;
  int32_t index_ = -1;
};

// A buffer sink step: the end of a branch, whose buffer a file binding can save.
class LMNX_API BufferSink : public Step {
 public:
  BufferSink() noexcept = default;  // empty
  // The sink that `step` is; an empty sink when the step is not a buffer sink.
  explicit BufferSink(const Step& step) noexcept;
  // True for a sink that receives the raw accumulation of the renderer's samples rather than a
  // finished image. Such sinks cannot be saved as files.
  bool isAccumulationOutput() const noexcept;
};

// A buffer source step: a buffer that a file binding provides as input.
class LMNX_API BufferSource : public Step {
 public:
  BufferSource() noexcept = default;  // empty
  explicit BufferSource(const Step& step) noexcept;
  BufferType bufferType() const noexcept;
};

class RenderGraph;

struct LMNX_API StepIteratorTraits {
  static Step deref(const RenderGraph& graph, size_t index);
};

class StepIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Step;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Step;

  StepIterator(const RenderGraph* graph, size_t index) noexcept : graph_(graph), index_(index) {}
  Step operator*() const { return StepIteratorTraits::deref(*graph_, index_); }
  StepIterator& operator++() noexcept {
    ++index_;
    return *this;
  }
  StepIterator operator++(int) noexcept {
    StepIterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const StepIterator& o) const noexcept { return graph_ == o.graph_ && index_ == o.index_; }
  bool operator!=(const StepIterator& o) const noexcept { return !(*this == o); }

 private:
  const RenderGraph* graph_;
  size_t index_;
};

class StepRange {
 public:
  StepRange(const RenderGraph* graph, size_t count) noexcept : graph_(graph), count_(count) {}
  StepIterator begin() const noexcept { return StepIterator(graph_, 0); }
  StepIterator end() const noexcept { return StepIterator(graph_, count_); }
  size_t size() const noexcept { return count_; }

 private:
  const RenderGraph* graph_;
  size_t count_;
};

class LMNX_API RenderGraph {
 public:
  explicit RenderGraph(const UniqueId& id);
  ~RenderGraph();
  RenderGraph(const RenderGraph&) noexcept;
  RenderGraph& operator=(const RenderGraph&) noexcept;

  const UniqueId& id() const noexcept;

  // Whether this system can run the denoiser in `mode`.
  static bool supportsDenoising(DenoiserMode mode);

  // Render sources: the image of a technique through a light path (output Rgba32F, or Rgb32F
  // for the albedo path); the distance of the first hit (R32F; `normalize` scales it to 0..1);
  // a property of the first hit (Normal, ShadingNormal and Position: Rgb32F, MaterialId and
  // ObjectId: R32U, TextureCoordinates: Rgb32F of set `set`).
  Step render(RenderTechnique technique, const LightPath& lightPath);
  Step render(DistanceMode mode, RenderTechnique technique, bool normalize);
  Step render(FragmentProperty property, RenderTechnique technique, int32_t set);

  // Image operations; each outputs its input's type unless told otherwise.
  Step swizzle(const Step& input, const SwizzleMask& mask);
  Step simpleTonemapping(const Step& input);  // output Rgba8
  // Photographic tone mapping towards the white point `white`.
  Step photographicTonemapping(const Step& input, const SRGB& white, float saturation, float burnHighlights,
                               float crushBlacks);
  Step gammaCorrection(const Step& input, float gamma);
  // Denoising of `input` guided by an albedo and a normal render; `prefilter` says whether each
  // guide is filtered first (1) or not (0).
  Step denoising(const Step& input, const Step& albedo, const Step& normal, DenoiserMode mode,
                 std::pair<int32_t, int32_t> prefilter);
  Step bloom(const Step& input, float amount);
  // Darkening towards the corners of a lens of focal length `focalLength` on a film of height
  // `filmHeight` (both in metres).
  Step vignetting(const Step& input, float amount, float focalLength, float filmHeight);
  // A buffer provided by the file bindings (lmnx::FileBindings::input).
  BufferSource bufferSource(BufferType type);
  // Colour lookup of `input` through the three-dimensional table held by `table` (a step whose
  // buffer is N × N pixels wide and N high).
  Step colorLUT(const Step& input, const Step& table);
  // The end of a branch. An accumulation sink receives the raw sum of the samples; it can
  // serve as a preview but not be saved as a file.
  BufferSink bufferSink(const Step& input, BandingReduction mode, bool accumulation = false);

  // The steps in the order they were made.
  StepRange steps() const noexcept { return StepRange(this, stepCount()); }
  size_t stepCount() const noexcept;

 private:
  friend struct StepIteratorTraits;
  friend class BatchRecorder;
  Step add(detail::StepNode&& node);
  std::shared_ptr<detail::GraphData> data_;
};

}  // namespace lmnx
