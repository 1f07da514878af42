// The image steps of a render graph, evaluated on float images after rendering.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "RenderMath.h"

namespace lmnx {
namespace render {

// While it lives, the image steps evaluated on the calling thread use at most `threads` threads
// (0: one per core), so that a render given a share of the cores keeps to it afterwards too.
class ImageOpsThreads {
 public:
  explicit ImageOpsThreads(unsigned threads);
  ~ImageOpsThreads();
  ImageOpsThreads(const ImageOpsThreads&) = delete;
  ImageOpsThreads& operator=(const ImageOpsThreads&) = delete;

 private:
  unsigned previous_;
};

// Each takes the step's "params" member; channel counts follow the step's output type.
Image swizzle(const Image& in, const std::string& mask);
Image simpleTonemap(const Image& in);
Image photographicTonemap(const Image& in, const nlohmann::json& params);
Image gammaCorrect(const Image& in, float gamma);
// Edge-avoiding à-trous wavelet filter (Dammertz et al. 2010) guided by albedo and normal.
Image denoise(const Image& in, const Image* albedo, const Image* normal, int mode, bool prefilterAlbedo,
              bool prefilterNormal);
Image bloom(const Image& in, float amount);
Image vignette(const Image& in, float amount, float focalLength, float filmHeight);
// `table` is N × N pixels wide and N high: blue picks the N-wide slice, red the column in it,
// green the row.
Image colorLookup(const Image& in, const Image& table);
// Rounds to 1/255 steps after an ordered dither of ±½ step (banding 1) or without.
void quantize8(Image& image, bool dither);
// The image with exactly `channels` channels (2 is a value and an alpha): a one- or
// two-channel image gives its value to every colour channel, a missing alpha is 1 and a
// missing colour channel 0.
Image withChannels(const Image& in, int channels);

}  // namespace render
}  // namespace lmnx
