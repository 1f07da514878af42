// Reading an image file back into the renderer's image form (lmnx::SinkImage): PNG, JPEG, TIFF
// and OpenEXR, the formats that writeImage writes. Integer samples become 0..1 (UInt32 TIFF
// and EXR samples keep their whole numbers), float samples stay as they are. The video and logo
// tasks take their frames through it; the tests read the written files back with it.
#pragma once

#include <string>

#include "lmnx/Renderer.h"
#include "outputs/Status.h"

namespace qelworker {

// Reads `path`, choosing the decoder from the file's first bytes, not its name. The image's
// `type` is Rgba8-like for 8-bit files, Rgba32F otherwise (as far as SinkImage can say it);
// `step` is -1. Fails with the reason for a missing file, a format that is none of the four, a
// layout that the reader does not take (planar TIFF, tiled TIFF of a sample type libtiff cannot
// give as RGBA) and a damaged file.
Status readImage(const std::string& path, lmnx::SinkImage& out);

}  // namespace qelworker
