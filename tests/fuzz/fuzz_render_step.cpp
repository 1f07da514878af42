// The renderer on a batch file: every step the input holds is loaded and, when its image is
// small, rendered with one sample. A damaged step must be refused with an error, never raise,
// fail a check or crash, and a rendered step must give every sink of its graph.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Renderer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = rdgfuzz::ScratchFolder() + "/input.lmnx";
  rdgfuzz::WriteFile(path, data, size);
  lmnx::Result<lmnx::BatchContents> read = lmnx::readBatchFile(path);
  if (read.failed()) {
    (void)read.errorText();
    return 0;
  }
  const lmnx::BatchContents& contents = read.value();
  lmnx::RenderSettings settings;
  settings.samples = 1;
  settings.threads = 1;
  settings.onWarning = [](const std::string&) {};
  for (size_t i = 0; i < contents.steps.size() && i < 4; ++i) {
    lmnx::Renderer renderer;
    lmnx::Result<void> loaded = renderer.load(contents, i, settings);
    if (loaded.failed()) {
      if (loaded.errorText().empty()) rdgfuzz::Broken("a refused step without a reason");
      continue;
    }
    const nlohmann::json& bindings = contents.steps[i]["bindings"];
    if (bindings["width"].get<int64_t>() * bindings["height"].get<int64_t>() > 64 * 64) continue;
    lmnx::Result<lmnx::RenderResult> rendered = renderer.render();
    if (rendered.failed()) {
      (void)rendered.errorText();
      continue;
    }
    size_t sinks = 0;
    for (const nlohmann::json& step : contents.steps[i]["graph"]["steps"]) sinks += step["typeId"] == 2;
    if (rendered.value().sinks.size() != sinks) rdgfuzz::Broken("a sink of the graph is missing");
    for (const lmnx::SinkImage& sink : rendered.value().sinks) {
      if (sink.pixels.size() != static_cast<size_t>(sink.width) * sink.height * sink.channels) {
        rdgfuzz::Broken("a sink's pixels do not fill its size");
      }
    }
  }
  return 0;
}
