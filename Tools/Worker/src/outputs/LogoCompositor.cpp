/*
 * Lays a logo over a frame in place with the premultiplied "over" operation. compositeLogo checks
 * both images, takes the target rectangle from placeLogo, turns the logo into premultiplied RGBA
 * floats, scales those to the rectangle and blends them pixel by pixel. Every refusal comes back
 * as a Status before the first frame pixel changes, so a failed call leaves the frame as it was.
 * Nothing is kept between calls. logoFilePath stands apart from this path: it only builds a file
 * name and does not look at the disk.
 */
#include "outputs/LogoCompositor.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qelworker {
namespace {

// The cast on the width makes the whole product a size_t, so a large image does not overflow int.
// The loops below index the pixels without further bounds checks and rely on this test.
bool validImage(const lmnx::SinkImage& image) {
  return image.width > 0 && image.height > 0 && image.channels >= 1 && image.channels <= 4 &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * image.channels;
}

// The logo as premultiplied RGBA floats, four per pixel.
std::vector<float> premultiplied(const lmnx::SinkImage& logo) {
  const size_t count = static_cast<size_t>(logo.width) * logo.height;
  std::vector<float> out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const float* p = &logo.pixels[i * logo.channels];
    float r, g, b, a = 1.0f;
    if (logo.channels >= 3) {
      r = p[0], g = p[1], b = p[2];
      if (logo.channels == 4) a = p[3];
    } else {
      r = g = b = p[0];
      if (logo.channels == 2) a = p[1];
    }
    // Alpha is clamped before the colours are multiplied by it, so every stored colour lies
    // between 0 and its alpha: red 0.8 at alpha 0.5 becomes 0.4. A NaN becomes 0, because std::max
    // keeps its first argument when the comparison is false.
    a = std::min(1.0f, std::max(0.0f, a));
    out[i * 4 + 0] = std::min(1.0f, std::max(0.0f, r)) * a;
    out[i * 4 + 1] = std::min(1.0f, std::max(0.0f, g)) * a;
    out[i * 4 + 2] = std::min(1.0f, std::max(0.0f, b)) * a;
    out[i * 4 + 3] = a;
  }
  return out;
}

// Scales premultiplied RGBA through 16-bit samples, enough for 8- and 16-bit frames alike.
bool scaleRgba(const std::vector<float>& in, int width, int height, int outWidth, int outHeight, std::vector<float>& out) {
  out.assign(static_cast<size_t>(outWidth) * outHeight * 4, 0.0f);
  // An unscaled logo skips the round trip through 16-bit samples and keeps its exact floats.
  if (outWidth == width && outHeight == height) {
    out = in;
    return true;
  }
  std::vector<uint16_t> source(in.size());
  // The input must already lie in 0..1, as premultiplied() leaves it; anything outside would not
  // fit the 16-bit sample.
  for (size_t i = 0; i < in.size(); ++i) source[i] = static_cast<uint16_t>(std::lround(in[i] * 65535.0f));
  std::vector<uint16_t> target(out.size());
  // Shrinking on either side selects area averaging, even if the other side grows; bicubic is left
  // for pure enlargement.
  const int flags = (outWidth < width || outHeight < height) ? SWS_AREA : SWS_BICUBIC;
  SwsContext* scaler =
      sws_getContext(width, height, AV_PIX_FMT_RGBA64, outWidth, outHeight, AV_PIX_FMT_RGBA64, flags, nullptr, nullptr, nullptr);
  if (!scaler) return false;
  const uint8_t* const sourcePlanes[1] = {reinterpret_cast<const uint8_t*>(source.data())};
  // Strides are in bytes: four samples of two bytes make 8 per pixel, so a logo 100 pixels wide
  // has rows of 800 bytes.
  const int sourceStrides[1] = {width * 8};
  uint8_t* const targetPlanes[1] = {reinterpret_cast<uint8_t*>(target.data())};
  const int targetStrides[1] = {outWidth * 8};
  sws_scale(scaler, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
  sws_freeContext(scaler);
  for (size_t i = 0; i < target.size(); ++i) out[i] = target[i] / 65535.0f;
  // Filters may ring: keep colours within their alpha, as premultiplied colours must be.
  for (size_t i = 0; i < out.size(); i += 4) {
    const float a = std::min(1.0f, std::max(0.0f, out[i + 3]));
    out[i + 3] = a;
    for (int c = 0; c < 3; ++c) out[i + c] = std::min(a, std::max(0.0f, out[i + c]));
  }
  return true;
}

}  // namespace

Status checkLogoPlacement(const LogoPlacement& placement) {
  if (placement.position < 0 || placement.position > 4) {
    return Status::failure("the logo position " + std::to_string(placement.position) +
                           " is not 0 (top left), 1 (top right), 2 (bottom left), 3 (bottom right) or 4 (centre)");
  }
  // The range is tested in the positive and then negated so that a NaN, which fails every
  // comparison, is refused too. The margin test below works the same way.
  if (!(placement.size > 0.0 && placement.size <= 1.0)) {
    return Status::failure("the logo size " + std::to_string(placement.size) + " is not above 0 and at most 1 of the frame's width");
  }
  if (!(placement.margin >= 0.0 && placement.margin <= 0.25)) {
    return Status::failure("the logo margin " + std::to_string(placement.margin) + " is not 0 to 0.25 of the frame's width");
  }
  return Status();
}

// `path` is written only on success. The length limit counts bytes, not characters, and bytes
// above 0x7f are accepted, so UTF-8 names pass.
Status logoFilePath(const std::string& folder, const std::string& name, std::string& path) {
  if (name.empty()) return Status::failure("the logo has no name");
  if (name.size() > 200) return Status::failure("the logo name is longer than 200 bytes");
  if (name[0] == '.') return Status::failure("the logo name \"" + name + "\" starts with a dot");
  for (const char c : name) {
    if (c == '/' || c == '\\') return Status::failure("the logo name \"" + name + "\" is not a plain name: it holds a folder separator");
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative numbers and
    // refuse them as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Status::failure("the logo name holds a control character");
  }
  path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name + ".png";
  return Status();
}

// For a 1920x1080 frame, a 400x200 logo, size 0.2, margin 0.02 and position 3, the margin rounds
// to 38, the logo becomes 384x192, and its corner lands at x = 1920 - 38 - 384 = 1498, y = 1080 -
// 38 - 192 = 850.
Status placeLogo(int frameWidth, int frameHeight, int logoWidth, int logoHeight, const LogoPlacement& placement,
                 LogoRect& rect) {
  Status checked = checkLogoPlacement(placement);
  if (!checked) return checked;
  if (frameWidth <= 0 || frameHeight <= 0) return Status::failure("the frame has no pixels");
  if (logoWidth <= 0 || logoHeight <= 0) return Status::failure("the logo has no pixels");
  const bool centre = placement.position == 4;
  const int margin = centre ? 0 : static_cast<int>(std::lround(placement.margin * frameWidth));
  const double aspect = static_cast<double>(logoHeight) / logoWidth;
  double width = placement.size * frameWidth;
  const int roomX = frameWidth - 2 * margin;
  const int roomY = frameHeight - 2 * margin;
  // The margin comes from the width but is taken off the height as well, so a wide frame can run
  // out of room: 1000x400 with margin 0.25 leaves 400 - 500 = -100 rows.
  if (roomX < 1 || roomY < 1) return Status::failure("the frame is too small for the logo's margin");
  width = std::min(width, static_cast<double>(roomX));
  // A logo too tall for the room gets its width from the height instead: 100x400 at size 0.5,
  // centred in 1000x500, would be 2000 high, so the width drops from 500 to 125 and the height to
  // 500.
  if (width * aspect > roomY) width = roomY / aspect;
  // The limits keep a very thin logo at one pixel or more and stop rounding from passing the room.
  // compositeLogo depends on the rectangle lying wholly inside the frame.
  rect.width = std::max(1, std::min(roomX, static_cast<int>(std::lround(width))));
  rect.height = std::max(1, std::min(roomY, static_cast<int>(std::lround(width * aspect))));
  const bool right = placement.position == 1 || placement.position == 3;
  const bool bottom = placement.position == 2 || placement.position == 3;
  if (centre) {
    rect.x = (frameWidth - rect.width) / 2;
    rect.y = (frameHeight - rect.height) / 2;
  } else {
    rect.x = right ? frameWidth - margin - rect.width : margin;
    rect.y = bottom ? frameHeight - margin - rect.height : margin;
  }
  return Status();
}

Status compositeLogo(lmnx::SinkImage& frame, const lmnx::SinkImage& logo, const LogoPlacement& placement) {
  if (!validImage(frame)) return Status::failure("the frame has no pixels or does not match its size");
  if (!validImage(logo)) return Status::failure("the logo image has no pixels or does not match its size");
  LogoRect rect;
  Status placed = placeLogo(frame.width, frame.height, logo.width, logo.height, placement, rect);
  if (!placed) return placed;
  std::vector<float> scaled;
  if (!scaleRgba(premultiplied(logo), logo.width, logo.height, rect.width, rect.height, scaled)) {
    return Status::failure("the logo scaler refused the sizes");
  }
  const int channels = frame.channels;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const float* l = &scaled[(static_cast<size_t>(y) * rect.width + x) * 4];
      const float a = l[3];
      float* p = &frame.pixels[(static_cast<size_t>(rect.y + y) * frame.width + rect.x + x) * channels];
      if (channels >= 3) {
        // The logo colour already carries its alpha, so only the frame is weighted: 0.4 at alpha
        // 0.5 over 0.6 gives 0.4 + 0.3 = 0.7.
        for (int c = 0; c < 3; ++c) p[c] = l[c] + p[c] * (1.0f - a);
      } else {
        // Luma is a linear sum, so taken from premultiplied colours it is itself premultiplied and
        // blends by the same formula.
        const float luma = 0.2126f * l[0] + 0.7152f * l[1] + 0.0722f * l[2];
        p[0] = luma + p[0] * (1.0f - a);
      }
      if (channels == 2 || channels == 4) p[channels - 1] = a + p[channels - 1] * (1.0f - a);
    }
  }
  return Status();
}

}  // namespace qelworker
