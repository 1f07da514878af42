/*
 * Builds a render graph as a growing list of step nodes, and supplies the ids, light path checks
 * and swizzle masks it needs. A factory method validates its arguments, fills a StepNode and
 * passes it to add, which returns a Step made of the shared graph data and an index. A refused
 * call returns an empty Step and leaves the graph unchanged, so a failed step also makes later
 * steps that use it fail. Inputs must already exist in the same graph, so they always have lower
 * indexes than the step that reads them.
 */
#include "lmnx/RenderGraph.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "Internal.h"

namespace lmnx {

using detail::GraphData;
using detail::StepNode;
using nlohmann::json;

// ---- UniqueId

UniqueId UniqueId::generate() {
  // The engine is seeded once, on first use, and shared by all callers, so the mutex guards each
  // draw from it.
  static std::mutex mutex;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  UniqueId id;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t a = engine();
    const uint64_t b = engine();
    std::memcpy(id.bytes_.data(), &a, 8);
    std::memcpy(id.bytes_.data() + 8, &b, 8);
  }
  // These two lines set the version 4 and variant bits of a random UUID and keep the other bits:
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf. They also ensure that a
  // generated id is not null.
  id.bytes_[6] = static_cast<uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::string UniqueId::toString() const {
  // Holds 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes_[0],
                bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7], bytes_[8], bytes_[9],
                bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return text;
}

bool UniqueId::parse(const std::string& text) {
  if (text.size() != 36) return false;
  // Digits are collected in a local array so that a malformed text leaves the current id
  // unchanged.
  std::array<uint8_t, 16> bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    // Hyphens are required at exactly these positions, which splits the digits into groups of 8,
    // 4, 4, 4 and 12. The digit pairs land on these indexes exactly: after 0, 2, 4 and 6 comes 8.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(text[i]);
    const int low = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    if (high < 0 || low < 0 || out >= bytes.size()) return false;
    // Each pair of digits makes one byte, high digit first: "7f" gives 7 * 16 + 15 = 127. Upper
    // case is accepted too, though toString writes lower case.
    bytes[out++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  if (out != bytes.size()) return false;
  bytes_ = bytes;
  return true;
}

bool UniqueId::isNull() const noexcept {
  for (uint8_t b : bytes_) {
    if (b) return false;
  }
  return true;
}

// ---- names

const char* stepTypeName(StepType type) noexcept {
  switch (type) {
    case StepType::Render: return "render";
    case StepType::BufferSource: return "buffer_source";
    case StepType::BufferSink: return "buffer_sink";
    case StepType::Swizzle: return "swizzle";
    case StepType::SimpleTonemapping: return "simple_tonemapping";
    case StepType::PhotographicTonemapping: return "photographic_tonemapping";
    case StepType::GammaCorrection: return "gamma_correction";
    case StepType::Denoising: return "denoising";
    case StepType::Bloom: return "bloom";
    case StepType::Vignetting: return "vignetting";
    case StepType::ColorLUT: return "color_lut";
    default: return "null";
  }
}

namespace {
// The position is the numeric value of CommonLightPath, used in both directions:
// commonLightPathName indexes by it and the LightPath constructor casts the index back. Reordering
// the names would change what stored numbers mean.
const char* const kCommonPathNames[] = {"all",        "diffuse",    "specular", "glossy", "emission",
                                        "reflection", "refraction", "indirect", "direct", "albedo"};
constexpr int kCommonPathCount = sizeof kCommonPathNames / sizeof kCommonPathNames[0];
}  // namespace

const char* commonLightPathName(CommonLightPath path) noexcept {
  const int n = static_cast<int>(path);
  return n >= 0 && n < kCommonPathCount ? kCommonPathNames[n] : "";
}

// ---- LightPath

namespace {

// Recursive descent over the grammar documented in RenderGraph.h.
class ExpressionParser {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit ExpressionParser(const std::string& text) : text_(text) {}

  bool parse() {
    if (text_.empty()) return false;
    if (!expression(0)) return false;
    // The whole text has to be consumed. In "a)" the expression ends at the parenthesis with
    // position 1 of 2, so the text is rejected.
    return pos_ == text_.size();
  }

 private:
  static bool isSymbol(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  }
  bool more() const { return pos_ < text_.size(); }
  char peek() const { return text_[pos_]; }

  bool expression(int depth) {
    // Depth counts open parentheses, so 64 nested groups pass and a 65th fails.
    if (depth > 64) return false;  // bounds the recursion on hostile input
    if (!sequence(depth)) return false;
    while (more() && peek() == '|') {
      ++pos_;
      if (!sequence(depth)) return false;
    }
    return true;
  }
  // Reads items up to a bar, a closing parenthesis or the end. At least one is required, so "a|",
  // "a||b" and "()" all fail here.
  bool sequence(int depth) {
    bool any = false;
    while (more() && peek() != '|' && peek() != ')') {
      if (!item(depth)) return false;
      any = true;
    }
    return any;
  }
  // Any number of repeat marks may follow an atom, so "a*?" is accepted, while a leading "*" fails
  // because no atom starts with it.
  bool item(int depth) {
    if (!atom(depth)) return false;
    while (more() && (peek() == '*' || peek() == '+' || peek() == '?')) ++pos_;
    return true;
  }
  // Reads the current character without a bounds check; sequence calls item only when one is left.
  bool atom(int depth) {
    const char c = peek();
    if (isSymbol(c)) {
      ++pos_;
      return true;
    }
    if (c == '(') {
      ++pos_;
      // The inner expression stops at the closing parenthesis without consuming it, so the check
      // below tells a closed group from one cut off by the end of the text.
      if (!expression(depth + 1)) return false;
      if (!more() || peek() != ')') return false;
      ++pos_;
      return true;
    }
    if (c == '[' || c == '<') {
      const char close = c == '[' ? ']' : '>';
      ++pos_;
      // Only square brackets may begin with a caret: "[^ab]" passes and "<^ab>" fails.
      if (c == '[' && more() && peek() == '^') ++pos_;
      size_t symbols = 0;
      while (more() && isSymbol(peek())) {
        ++pos_;
        ++symbols;
      }
      // An empty set such as "[]" or "[^]" is refused, and so is one holding anything but symbols,
      // because the loop stops before the closing character.
      if (symbols == 0 || !more() || peek() != close) return false;
      ++pos_;
      return true;
    }
    return false;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

// The flag decides how the text is read: as an expression to be parsed, or as one exact,
// case-sensitive common name. "diffuse" matches index 1, while "Diffuse" leaves the path invalid.
// The text is kept either way.
LightPath::LightPath(std::string text, bool expression) : text_(std::move(text)), expression_(expression) {
  if (expression_) {
    valid_ = ExpressionParser(text_).parse();
    return;
  }
  valid_ = false;
  for (int i = 0; i < kCommonPathCount; ++i) {
    if (text_ == kCommonPathNames[i]) {
      common_ = static_cast<CommonLightPath>(i);
      valid_ = true;
    }
  }
}

bool LightPath::validate(const std::string& expression) {
  {
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The hook affects this function only; constructing a LightPath from an expression does not
    // consult it.
    if (c.refuseExpressions) return false;
  }
  return ExpressionParser(expression).parse();
}

// ---- SwizzleMask

SwizzleMask::SwizzleMask(const std::string& text) : text_(text) {
  // Needs exactly four characters from the set, and repeats are allowed: "bgr1" and "rrrr" are
  // valid, "rgb" is not.
  valid_ = text.size() == 4 && text.find_first_not_of("rgba01") == std::string::npos;
}

// ---- Step

Step::Step(std::shared_ptr<GraphData> graph, int32_t index) noexcept : graph_(std::move(graph)), index_(index) {}

// The null test must come first, since an empty step has no graph to index.
StepType Step::type() const noexcept { return isNull() ? StepType::Null : graph_->steps[index_].type; }

const char* Step::name() const noexcept { return stepTypeName(type()); }

BufferType Step::outputType() const noexcept { return isNull() ? BufferType::Dynamic : graph_->steps[index_].output; }

BufferSink::BufferSink(const Step& step) noexcept {
  // Assigns through the base class, and only for a matching step type. Any other step leaves this
  // object empty, so a non-empty BufferSink always names a sink node and isAccumulationOutput can
  // read its flag.
  if (step.type() == StepType::BufferSink) static_cast<Step&>(*this) = step;
}

bool BufferSink::isAccumulationOutput() const noexcept { return !isNull() && graph_->steps[index_].accumulation; }

BufferSource::BufferSource(const Step& step) noexcept {
  if (step.type() == StepType::BufferSource) static_cast<Step&>(*this) = step;
}

BufferType BufferSource::bufferType() const noexcept { return outputType(); }

Step StepIteratorTraits::deref(const RenderGraph& graph, size_t index) {
  // An index past the end gives an empty Step instead of one that points outside the list.
  if (index >= graph.stepCount()) return Step();
  return Step(graph.data_, static_cast<int32_t>(index));
}

// ---- RenderGraph

RenderGraph::RenderGraph(const UniqueId& id) : data_(std::make_shared<GraphData>()) { data_->id = id; }
RenderGraph::~RenderGraph() = default;
// A copy shares the same graph data, so steps added through one copy appear in the other.
RenderGraph::RenderGraph(const RenderGraph&) noexcept = default;
RenderGraph& RenderGraph::operator=(const RenderGraph&) noexcept = default;

const UniqueId& RenderGraph::id() const noexcept { return data_->id; }
size_t RenderGraph::stepCount() const noexcept { return data_->steps.size(); }

bool RenderGraph::supportsDenoising(DenoiserMode mode) {
  {
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.denoisingSupported) return false;
  }
  const int n = static_cast<int>(mode);
  // Accepts mode values 1 to 4, so 0 counts as unsupported and denoising() refuses it.
  return n >= 1 && n <= 4;
}

namespace {

template <typename E>
bool inRange(E value, int low, int high) {
  // Enums are compared as integers because a cast can give them values that have no enumerator.
  // Both bounds are included.
  const int n = static_cast<int>(value);
  return n >= low && n <= high;
}

// The four-channel type of the same channel format.
BufferType withAlpha(BufferType type) {
  switch (bufferFormat(type)) {
    case BufferFormat::UInt8: return BufferType::Rgba8;
    case BufferFormat::Float16: return BufferType::Rgba16F;
    case BufferFormat::Float32: return BufferType::Rgba32F;
    // Reached for UInt32, which has no four-channel type, and swizzle treats Dynamic as a refusal.
    // A Dynamic input does not end up here: its format is Float32, so it becomes Rgba32F.
    default: return BufferType::Dynamic;
  }
}

// Goes through jsonFloat because JSON numbers cannot express infinity or NaN.
json jf(float value) { return detail::jsonFloat(value); }

}  // namespace

// Appends a step when every input is usable: a step of this graph that is not a sink.
#define LMNX_REQUIRE_INPUT(step)                                                                      \
  do {                                                                                                \
    if ((step).isNull() || (step).graph_ != data_ || (step).type() == StepType::BufferSink) return {}; \
  } while (false)

// Does no checking of its own, so callers must validate first. The new step's index is the last
// position: the third step added gets 2.
Step RenderGraph::add(StepNode&& node) {
  data_->steps.push_back(std::move(node));
  return Step(data_, static_cast<int32_t>(data_->steps.size() - 1));
}

Step RenderGraph::render(RenderTechnique technique, const LightPath& lightPath) {
  if (!inRange(technique, 0, 6) || !lightPath.isValid()) return {};
  if (!lightPath.isExpression() && !inRange(lightPath.common(), 0, kCommonPathCount - 1)) return {};
  StepNode node;
  node.type = StepType::Render;
  // Only the common albedo path gives three channels; an expression always gives Rgba32F, whatever
  // it selects.
  node.output = !lightPath.isExpression() && lightPath.common() == CommonLightPath::Albedo ? BufferType::Rgb32F
                                                                                          : BufferType::Rgba32F;
  json path = json::object();
  // Exactly one key is written, and its name tells a reader which kind of path this is.
  if (lightPath.isExpression()) {
    path["expression"] = lightPath.text();
  } else {
    path["common"] = static_cast<int>(lightPath.common());
  }
  node.params = {{"source", "light_path"}, {"technique", static_cast<int>(technique)}, {"lightPath", path}};
  return add(std::move(node));
}

Step RenderGraph::render(DistanceMode mode, RenderTechnique technique, bool normalize) {
  if (!inRange(mode, 0, 1) || !inRange(technique, 0, 6)) return {};
  StepNode node;
  node.type = StepType::Render;
  node.output = BufferType::R32F;
  node.params = {{"source", "distance"},
                 {"mode", static_cast<int>(mode)},
                 {"technique", static_cast<int>(technique)},
                 {"normalize", normalize}};
  return add(std::move(node));
}

Step RenderGraph::render(FragmentProperty property, RenderTechnique technique, int32_t set) {
  if (!inRange(property, 0, 5) || !inRange(technique, 0, 6) || set < 0) return {};
  StepNode node;
  node.type = StepType::Render;
  // Ids are whole numbers and go to an integer buffer, so steps that refuse UInt32 input, such as
  // swizzle and simpleTonemapping, cannot follow them.
  node.output = (property == FragmentProperty::MaterialId || property == FragmentProperty::ObjectId)
                    ? BufferType::R32U
                    : BufferType::Rgb32F;
  node.params = {{"source", "property"},
                 {"property", static_cast<int>(property)},
                 {"technique", static_cast<int>(technique)},
                 {"set", set}};
  return add(std::move(node));
}

Step RenderGraph::swizzle(const Step& input, const SwizzleMask& mask) {
  LMNX_REQUIRE_INPUT(input);
  // The result always has four channels in the input's format: Rgb8 becomes Rgba8 and R32F becomes
  // Rgba32F, but R32U is refused.
  const BufferType output = withAlpha(input.outputType());
  if (!mask.isValid() || output == BufferType::Dynamic) return {};
  StepNode node;
  node.type = StepType::Swizzle;
  node.output = output;
  node.inputs = {input.index()};
  node.params = {{"mask", mask.text()}};
  return add(std::move(node));
}

Step RenderGraph::simpleTonemapping(const Step& input) {
  LMNX_REQUIRE_INPUT(input);
  // The output is Rgba8 for any accepted input, unlike the other tonemapper, which keeps the input
  // type.
  if (bufferFormat(input.outputType()) == BufferFormat::UInt32) return {};
  StepNode node;
  node.type = StepType::SimpleTonemapping;
  node.output = BufferType::Rgba8;
  node.inputs = {input.index()};
  return add(std::move(node));
}

Step RenderGraph::photographicTonemapping(const Step& input, const SRGB& white, float saturation,
                                          float burnHighlights, float crushBlacks) {
  LMNX_REQUIRE_INPUT(input);
  StepNode node;
  node.type = StepType::PhotographicTonemapping;
  node.output = input.outputType();
  node.inputs = {input.index()};
  // The three colour values form a JSON array, while the outer list becomes an object because each
  // of its entries is a pair that starts with a string.
  node.params = {{"white", {jf(white.r), jf(white.g), jf(white.b)}},
                 {"saturation", jf(saturation)},
                 {"burnHighlights", jf(burnHighlights)},
                 {"crushBlacks", jf(crushBlacks)}};
  return add(std::move(node));
}

Step RenderGraph::gammaCorrection(const Step& input, float gamma) {
  LMNX_REQUIRE_INPUT(input);
  StepNode node;
  node.type = StepType::GammaCorrection;
  node.output = input.outputType();
  node.inputs = {input.index()};
  node.params = {{"gamma", jf(gamma)}};
  return add(std::move(node));
}

Step RenderGraph::denoising(const Step& input, const Step& albedo, const Step& normal, DenoiserMode mode,
                            std::pair<int32_t, int32_t> prefilter) {
  LMNX_REQUIRE_INPUT(input);
  LMNX_REQUIRE_INPUT(albedo);
  LMNX_REQUIRE_INPUT(normal);
  // This also fails when the test hook turns denoising off, so callers must expect an empty step
  // even with good inputs.
  if (!supportsDenoising(mode)) return {};
  StepNode node;
  node.type = StepType::Denoising;
  node.output = input.outputType();
  // Inputs are told apart by position alone: the image, then albedo, then normal.
  node.inputs = {input.index(), albedo.index(), normal.index()};
  node.params = {{"mode", static_cast<int>(mode)}, {"prefilter", {prefilter.first, prefilter.second}}};
  return add(std::move(node));
}

Step RenderGraph::bloom(const Step& input, float amount) {
  LMNX_REQUIRE_INPUT(input);
  StepNode node;
  node.type = StepType::Bloom;
  node.output = input.outputType();
  node.inputs = {input.index()};
  node.params = {{"amount", jf(amount)}};
  return add(std::move(node));
}

Step RenderGraph::vignetting(const Step& input, float amount, float focalLength, float filmHeight) {
  LMNX_REQUIRE_INPUT(input);
  StepNode node;
  node.type = StepType::Vignetting;
  node.output = input.outputType();
  node.inputs = {input.index()};
  node.params = {{"amount", jf(amount)}, {"focalLength", jf(focalLength)}, {"filmHeight", jf(filmHeight)}};
  return add(std::move(node));
}

BufferSource RenderGraph::bufferSource(BufferType type) {
  if (!inRange(type, 0, 8)) return {};
  StepNode node;
  node.type = StepType::BufferSource;
  node.output = type;
  node.params = {{"bufferType", static_cast<int>(type)}};
  // The conversion checks the new step's type, which was set to BufferSource above, so the result
  // is not empty.
  return BufferSource(add(std::move(node)));
}

Step RenderGraph::colorLUT(const Step& input, const Step& table) {
  LMNX_REQUIRE_INPUT(input);
  LMNX_REQUIRE_INPUT(table);
  // The table must come straight from a buffer source; the output of a processing step is refused.
  if (table.type() != StepType::BufferSource) return {};
  StepNode node;
  node.type = StepType::ColorLUT;
  node.output = input.outputType();
  node.inputs = {input.index(), table.index()};
  return add(std::move(node));
}

// Ends a chain: the input check refuses sinks, so no later step can read from the one made here.
BufferSink RenderGraph::bufferSink(const Step& input, BandingReduction mode, bool accumulation) {
  LMNX_REQUIRE_INPUT(input);
  if (!inRange(mode, 0, 1)) return {};
  StepNode node;
  node.type = StepType::BufferSink;
  node.output = input.outputType();
  node.inputs = {input.index()};
  // The flag is kept twice, here for isAccumulationOutput and in params below, and the two must
  // agree.
  node.accumulation = accumulation;
  node.params = {{"banding", static_cast<int>(mode)}, {"accumulation", accumulation}};
  return BufferSink(add(std::move(node)));
}

}  // namespace lmnx
