// Rendering a recorded step of a batch file.
//
// lmnx::Renderer renders one step of a batch file (lmnx::BatchContents): the scene revision the
// step names, its camera, its render configuration and its render graph. Rays are traced with
// Intel Embree; every surface is a diffuse (Lambertian) surface of its object's base colour.
// The samples of a step are taken in passes of one sample per pixel, spread over the threads;
// after each pass the progress callback is called, and every `preview.interval` seconds the
// graph is evaluated for the preview sink and given to the preview callback. What is rendered
// depends only on the step, the sample count and the seed: the same inputs give the same
// images whatever the number of threads. docs/batch-format.md ("Rendering") says how each
// technique, light, camera and graph step is rendered and what falls back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lmnx/Api.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Buffers.h"
#include "lmnx/Error.h"

namespace lmnx {

// The image that reached one buffer sink of the graph: width × height pixels of `channels`
// floats, row by row from the top. Colour buffers hold linear values (0..1 steps of 1/255 for
// 8-bit buffer types); the id buffers (R32U) hold whole numbers.
struct SinkImage {
  int32_t step = -1;  // index of the buffer sink in the graph
  BufferType type = BufferType::Dynamic;  // the sink's input type
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  bool accumulation = false;  // an accumulation sink: the raw sum of the samples
  std::vector<float> pixels;
};

struct RenderProgress {
  uint32_t samplesDone = 0;   // samples per pixel taken so far (passes done)
  uint32_t samplesTotal = 0;  // samples per pixel the render takes unless stopped
  double seconds = 0.0;       // since render() began
  double fraction() const { return samplesTotal ? static_cast<double>(samplesDone) / samplesTotal : 1.0; }
};

struct RenderSettings {
  uint32_t samples = 64;  // samples per pixel (at least 1)
  uint32_t threads = 0;   // 0: one per processor core
  uint64_t seed = 0;      // changes the random numbers, not their use
  // Folders searched for an environment image whose name is a relative path, in order; the
  // working directory is searched last.
  std::vector<std::string> searchPaths;
  // Relative error under which adaptive sampling (option 0x2) stops sampling a pixel.
  float adaptiveThreshold = 0.02f;
  // Called after each pass on the thread that called render().
  std::function<void(const RenderProgress&)> onProgress;
  // Called with the preview sink's image every `preview.interval` seconds, and once at the end
  // when the interval is 0, on the thread that called render(); not called when the step has no
  // preview sink.
  std::function<void(const SinkImage&)> onPreview;
  // Warning lines (a missing environment image, a technique that falls back); null writes them
  // to standard error as "lmnx: warning: ...".
  std::function<void(const std::string&)> onWarning;
};

struct RenderResult {
  std::vector<SinkImage> sinks;  // every buffer sink of the graph, in graph order
  uint32_t samplesDone = 0;      // passes done: fewer than asked when stopped
  bool stopped = false;          // requestStop() ended the render early
  double seconds = 0.0;
  uint64_t raysTraced = 0;       // intersection and occlusion queries
  // The sink of graph step `step`, or null.
  const SinkImage* sink(int32_t step) const {
    for (const SinkImage& s : sinks) {
      if (s.step == step) return &s;
    }
    return nullptr;
  }
};

class LMNX_API Renderer {
 public:
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Prepares step `stepIndex` of `contents` (its position in contents.steps): decodes the
  // scene's geometry into an Embree scene, reads the environment image and checks the graph.
  // Errors: InvalidArguments (no such step, a size of 0 or above 16384, a sample count of 0),
  // ParseFailed (a step, scene or mesh member missing or of the wrong kind), NotSupported (a
  // graph step this renderer cannot evaluate), MissingBufferBinding (a buffer source without
  // its buffer), AllocationFailure, InternalError (Embree refused the scene).
  Result<void> load(const BatchContents& contents, size_t stepIndex, const RenderSettings& settings);

  // Renders the loaded step to the end or until requestStop(). Errors: InvalidOperation when
  // nothing is loaded, AllocationFailure when the step's images do not fit in memory.
  Result<RenderResult> render();

  // Asks a running render() to stop after the pass under way; safe from any thread once load()
  // has returned, also before render() begins (which then takes one pass).
  void requestStop() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The pixels of a sink as the raw little-endian bytes of an output of the bindings: `channels`
// (1 to 4, where 2 is a value and an alpha) of `format` per pixel. Values of 0 to 1 are scaled
// to the integer formats' full range and clamped (UInt32 keeps whole numbers, for the ids); a
// one- or two-channel image gives its value to every colour channel, a missing alpha is 1 and a
// missing colour channel 0. False for a channel count or format out of range.
LMNX_API bool encodeSinkImage(const SinkImage& image, BufferFormat format, int32_t channels, std::vector<uint8_t>& out);

}  // namespace lmnx
