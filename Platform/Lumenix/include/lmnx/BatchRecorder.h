// The batch recorder: writes render steps into a batch file.
//
// A batch file is JSON Lines (docs/batch-format.md): a header line written by create(), the
// translated scene whenever a recorded step uses a scene revision not written yet, one line per
// recorded render step, and a final line written when the recorder is released (destroyed or
// overwritten by move assignment). A file without its final line is incomplete.
//
// Geometry is written once per mesh: a scene line lists its objects with their placement and
// the id of their mesh's line, and a mesh gets its line before the first scene that uses it.
// A later scene revision in which objects moved therefore costs one short line per object.
// A line that cannot be written whole is taken back, so a failed record leaves the file
// readable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lmnx/Api.h"
#include "lmnx/Bindings.h"
#include "lmnx/Error.h"
#include "lmnx/RenderConfig.h"
#include "lmnx/RenderGraph.h"

namespace lmnx {

namespace detail {
struct RecorderData;
}

// Instruction set the batch is to be rendered with. The number of each is fixed.
enum class CpuArchitecture : int32_t {
  Generic = 0,
  SSE42 = 1,
  AVX2 = 2,
  AVX512 = 3,
};

class LMNX_API BatchRecorder {
 public:
  BatchRecorder() noexcept;  // not valid
  BatchRecorder(BatchRecorder&& other) noexcept;
  // Completes this recorder's file first, then takes over the other recorder.
  BatchRecorder& operator=(BatchRecorder&& other) noexcept;
  BatchRecorder(const BatchRecorder&) = delete;
  BatchRecorder& operator=(const BatchRecorder&) = delete;
  // Completes the file (writes its final line) and closes it.
  ~BatchRecorder();

  // Creates (or truncates) the batch file `fileName` and writes its header, which keeps the
  // renderer flags and the architecture for the renderer.
  // Errors: InvalidArguments (null or empty name, unknown architecture), DirectoryNotFound
  // (the folder does not exist), AccessDenied, IOError.
  static Result<BatchRecorder> create(const char* fileName, uint32_t flags, CpuArchitecture architecture);

  bool valid() const noexcept;
  const std::string& fileName() const noexcept;  // "" when not valid
  uint32_t recordedSteps() const noexcept;

  // Records one render step: the configuration (with its camera as it is now), the graph and
  // the bindings, and the scene of the configuration when its revision was not written yet
  // (with those of its meshes that are not in the file yet).
  // `preview` is an optional sink of the graph whose image the renderer shows while it works,
  // refreshed every `previewInterval` seconds (0: only at the end) and compressed with
  // `previewQuality` (0 to 100).
  // Errors: InvalidOperation (recorder not valid, scene of the configuration released),
  // InvalidArguments (null configuration, empty size, a binding or preview of another graph,
  // a sink bound that is not saveable, values out of range), MissingBufferBinding (a buffer
  // source of the graph has no valid buffer bound), IOError (the line could not be written).
  Result<void> record(const RenderConfigInterface& config, const RenderGraph& graph, const FileBindings& bindings,
                      const BufferSink& preview, float previewInterval, int32_t previewQuality);

 private:
  std::unique_ptr<detail::RecorderData> data_;
};

}  // namespace lmnx
