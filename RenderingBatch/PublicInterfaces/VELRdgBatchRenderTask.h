// A task that asks the render queue to render a recording on a chosen backend.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "VELRdgBatchRecording.h"
#include "VELRdgBatchTask.h"

namespace lre {

// The task holds a handle to the recording, so its document shows the recording as it is when
// the task is written (after later captures and Stop), not as it was when the task was made.
class VELRDG_API VELRdgBatchRenderTask : public VELRdgBatchTask {
 public:
  // The render backend, written as a number. The settings give only these two; a value given
  // by the caller is kept as it is.
  enum Backend : int32_t {
    Cpu = 0,   // lumenix device mode "cpu" or "mixed"
    Cuda = 1,  // lumenix device mode "cuda"
  };

  // A null host or tokens is kept as empty text.
  VELRdgBatchRenderTask(const VELRdgBatchRecording& recording, const Backend& backend, const char* host,
                        unsigned short port, const char* tokens);
  // Backend, host and port from settings. From `repository` (null reads nothing): "RenderMode"
  // (default "iray:cpu; irt:cuda; lumenix:cpu"), whose lumenix device mode gives the backend
  // (Cuda for "cuda", Cpu otherwise), and "RenderEngine" (default 1). From
  // "LumenixPreciseRepository", always: "DistributedRendering" (default 0) and, only when the
  // engine is 6 ("lumenix_cloud") and distributed rendering is on, "HostName" and "Port"
  // (default 9000, low 16 bits kept). Otherwise the host is empty and the port 9000.
  VELRdgBatchRenderTask(const VELRdgBatchRecording& recording, const char* repository, const char* tokens);
  // The copy shares the recording state of `other`.
  VELRdgBatchRenderTask(const VELRdgBatchRenderTask& other);
  VELRdgBatchRenderTask& operator=(const VELRdgBatchRenderTask& other);
  // Releases this task's share of the recording state.
  ~VELRdgBatchRenderTask() override;

  std::unique_ptr<VELRdgBatchTask> Clone() const override;

 protected:
  // {"backend", "host", "port", "recording" (the recording's manifest), "tokens",
  // "type": "render"}. The JSON library's errors propagate: tokens or host that are not valid
  // UTF-8 raise its type error.
  std::ostream& Serialize(std::ostream& stream) const override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
