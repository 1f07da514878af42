// Writing a rendered image in the file format that an output of a step's bindings declares.
//
// The declared output gives a file format (PNG, JPEG, TIFF, OpenEXR), a buffer format (the
// sample type) and a channel count (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA). The image's values
// are taken as lmnx::encodeSinkImage takes them: 0..1 is the full range of the integer sample
// types, a one- or two-channel image gives its value to every colour channel, a missing alpha is
// 1. What each file format stores:
//   PNG      8-bit samples for UInt8, 16-bit for every other buffer format.
//   JPEG     8-bit grey (1 or 2 channels) or RGB (3 or 4): JPEG has no alpha, which is dropped.
//   TIFF     8-bit for UInt8, 16-bit for UInt16, 32-bit float for Float16 and Float32, 32-bit
//            unsigned integers for UInt32 (the ids); Deflate-compressed, alpha marked unassociated.
//   OpenEXR  half for UInt8, UInt16 and Float16, float for Float32, uint for UInt32; channels Y,
//            YA, RGB or RGBA; ZIP-compressed.
// A file is written through a FileSink: it appears under its name only when complete, and a
// failure (a full disk among them) leaves no file behind and says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lmnx/Bindings.h"
#include "lmnx/Buffers.h"
#include "lmnx/Renderer.h"
#include "outputs/Status.h"

namespace qelworker {

struct OutputFormat {
  lmnx::FileFormat fileFormat = lmnx::FileFormat::Png;
  lmnx::BufferFormat bufferFormat = lmnx::BufferFormat::UInt8;
  int32_t channels = 4;
};

// The usual extension of a file format, with its dot (".png", ".jpg", ".tif", ".exr"), or empty
// for a number that is no file format.
const char* fileExtension(lmnx::FileFormat format);

// Why `format` cannot be written, or success. A file format or buffer format outside the
// numbered ones and a channel count outside 1..4 are refused.
Status checkOutputFormat(const OutputFormat& format);

// Writes `image` to `path` as `format` says. Refuses an image of no pixels or whose pixel count
// does not match its size, and every format that checkOutputFormat refuses.
Status writeImage(const std::string& path, const lmnx::SinkImage& image, const OutputFormat& format);

// The JPEG encoding of `image` in memory (8-bit grey or RGB as above), at `quality` 1..100.
Status encodeJpeg(const lmnx::SinkImage& image, int quality, std::vector<uint8_t>& out);

}  // namespace qelworker
