// The small JPEG preview of a render in progress: the image scaled down (never up) so that its
// longest side is at most `maxSide`, keeping its aspect, grey or RGB as the image is. Only the
// latest preview matters: writePreview replaces the previous file in one step, so a reader sees
// the old preview or the new one, never a part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lmnx/Renderer.h"
#include "outputs/Status.h"

namespace qelworker {

struct PreviewOptions {
  int maxSide = 256;  // 16..4096
  int quality = 80;   // JPEG quality, 1..100
};

// The preview's size for an image of width × height.
void previewSize(int width, int height, int maxSide, int& outWidth, int& outHeight);

Status makePreview(const lmnx::SinkImage& image, const PreviewOptions& options, std::vector<uint8_t>& jpeg);

Status writePreview(const std::string& path, const lmnx::SinkImage& image, const PreviewOptions& options);

}  // namespace qelworker
