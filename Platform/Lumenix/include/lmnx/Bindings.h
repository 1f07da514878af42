// File bindings: the files a render step writes and the buffers it reads.
//
// Output files are declared on buffer sinks; input buffers are bound to buffer sources. The
// bindings travel with the render step into the batch file. File names are bare names; the
// queue that renders the batch turns them into paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lmnx/Api.h"
#include "lmnx/Buffers.h"
#include "lmnx/RenderGraph.h"

namespace lmnx {

// The number of each is fixed.
enum class FileFormat : int32_t {
  Png = 0,
  Jpeg = 1,
  Tiff = 2,
  OpenExr = 3,
};

struct FileDesc {
  FileDesc(std::string fileName, FileFormat fileFormat, BufferFormat format, int32_t channels)
      : name(std::move(fileName)), fileFormat(fileFormat), bufferFormat(format), channelCount(channels) {}

  std::string name;
  FileFormat fileFormat;
  BufferFormat bufferFormat;
  int32_t channelCount;
};

struct OutputBinding {
  BufferSink sink;
  FileDesc file;
};

struct InputBinding {
  BufferSource source;
  SharedBuffer buffer;
};

class LMNX_API FileBindings {
 public:
  // Bindings for images of width × height pixels.
  FileBindings(uint32_t width, uint32_t height);

  uint32_t width() const noexcept { return width_; }
  uint32_t height() const noexcept { return height_; }

  // Declares that the sink's buffer is saved as `file`. Outputs keep the order of declaration.
  void output(const BufferSink& sink, const FileDesc& file);
  // Provides `buffer` to the buffer source; a later binding of the same source replaces it.
  void input(const BufferSource& source, const SharedBuffer& buffer);

  const std::vector<OutputBinding>& outputs() const noexcept { return outputs_; }
  const std::vector<InputBinding>& inputs() const noexcept { return inputs_; }

 private:
  uint32_t width_;
  uint32_t height_;
  std::vector<OutputBinding> outputs_;
  std::vector<InputBinding> inputs_;
};

}  // namespace lmnx
