/*
 * Turns an image into a small JPEG, in memory or on disk. makePreview checks the options and the
 * image, gets the target size from previewSize, scales 8-bit samples down with libswscale and
 * hands the result to encodeJpeg. writePreview runs makePreview first and touches the file only
 * once the whole JPEG exists.
 */
#include "outputs/Preview.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "outputs/FileSink.h"
#include "outputs/ImageWriter.h"

namespace qelworker {

void previewSize(int width, int height, int maxSide, int& outWidth, int& outHeight) {
  const int longest = std::max(width, height);
  if (longest <= maxSide) {
    outWidth = width;
    outHeight = height;
    return;
  }
  // One factor serves both sides: 1920x1080 with maxSide 256 gives 256x144. The lower limit
  // matters for extreme shapes, as 4000x5 would round to a height of 0 and is raised to 1.
  const double scale = static_cast<double>(maxSide) / longest;
  outWidth = std::max(1, std::min(maxSide, static_cast<int>(std::lround(width * scale))));
  outHeight = std::max(1, std::min(maxSide, static_cast<int>(std::lround(height * scale))));
}

Status makePreview(const lmnx::SinkImage& image, const PreviewOptions& options, std::vector<uint8_t>& jpeg) {
  if (options.maxSide < 16 || options.maxSide > 4096) {
    return Status::failure("the preview's longest side " + std::to_string(options.maxSide) + " is not 16 to 4096");
  }
  if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
    return Status::failure("the preview's image has no pixels or does not match its size");
  }
  int width = 0, height = 0;
  previewSize(image.width, image.height, options.maxSide, width, height);
  // An image that is already small enough goes to the encoder directly, without being reduced to 8
  // bits and scaled here first.
  if (width == image.width && height == image.height) return encodeJpeg(image, options.quality, jpeg);

  // One and two channels count as grey, three and four as RGB. Asking for 1 or 3 components drops
  // any alpha before scaling.
  const bool grey = image.channels < 3;
  const int components = grey ? 1 : 3;
  std::vector<uint8_t> source;
  lmnx::encodeSinkImage(image, lmnx::BufferFormat::UInt8, components, source);
  const AVPixelFormat pixelFormat = grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
  // Area averaging: every source pixel counts, as a downscaled render should look.
  SwsContext* scaler = sws_getContext(image.width, image.height, pixelFormat, width, height, pixelFormat, SWS_AREA,
                                      nullptr, nullptr, nullptr);
  if (!scaler) return Status::failure("the preview scaler refused the sizes");
  std::vector<uint8_t> scaled(static_cast<size_t>(width) * height * components);
  const uint8_t* const sourcePlanes[1] = {source.data()};
  const int sourceStrides[1] = {image.width * components};
  uint8_t* const targetPlanes[1] = {scaled.data()};
  const int targetStrides[1] = {width * components};
  sws_scale(scaler, sourcePlanes, sourceStrides, 0, image.height, targetPlanes, targetStrides);
  sws_freeContext(scaler);

  lmnx::SinkImage small;
  small.width = width;
  small.height = height;
  small.channels = components;
  small.type = image.type;
  small.pixels.resize(scaled.size());
  // encodeJpeg takes a SinkImage, so the 8-bit samples go back to floats in 0..1, with 255
  // becoming 1.
  for (size_t i = 0; i < scaled.size(); ++i) small.pixels[i] = scaled[i] / 255.0f;
  return encodeJpeg(small, options.quality, jpeg);
}

Status writePreview(const std::string& path, const lmnx::SinkImage& image, const PreviewOptions& options) {
  std::vector<uint8_t> jpeg;
  Status made = makePreview(image, options, jpeg);
  if (!made) return Status::failure("cannot write the preview " + path + ": " + made.error());
  return writeFileAtomically(path, jpeg.data(), jpeg.size());
}

}  // namespace qelworker
