/*
 * Turns finished float images into new ones: channel conversion, tone curves, denoising, glow,
 * lens fall-off, table lookup and 8-bit rounding, the last done in place. Heavier steps hand their
 * rows to forEachRow, directly or through forEachPixel, which shares them among short-lived
 * threads and returns when all are done; the others loop on the calling thread. The thread limit
 * is per-thread state, so an ImageOpsThreads object acts only on steps called from the thread that
 * made it. Filters read one image and write another, so the order in which rows finish cannot
 * change the result.
 */
#include "ImageOps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "lmnx/BatchReader.h"

namespace lmnx {
namespace render {
namespace {

// A params that is no object, a missing key, an unreadable value and a NaN or infinite one all
// give the fallback, so callers need only clamp the range.
float number(const nlohmann::json& params, const char* key, float fallback) {
  float v = fallback;
  if (params.is_object() && params.contains(key) && batch::readFloat(params.at(key), v) && std::isfinite(v)) return v;
  return fallback;
}

// Keeps colour loops off a fourth channel, which then passes through unchanged.
int colorChannels(const Image& image) { return std::min(image.channels, 3); }

// The calling thread's limit of threads for image steps (ImageOpsThreads); 0: one per core.
thread_local unsigned tOpsThreads = 0;

// Runs row(y) for every row of an image on the cores the render may use; each row is written by
// one thread only.
void forEachRow(int height, const std::function<void(int)>& row) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The limit
  // is read on the calling thread; the workers' own copies start at 0, so a row function that
  // called forEachRow itself would escape the limit.
  const unsigned cores = tOpsThreads ? tOpsThreads : std::max(1u, std::thread::hardware_concurrency());
  // Asks for about eight rows a thread, so that small images do not pay for starting threads: 100
  // rows on 16 cores use 12 threads, and fewer than 16 rows use only the caller.
  const unsigned threads = std::min<unsigned>(cores, static_cast<unsigned>(std::max(1, height / 8)));
  // The shared counter gives each row out once, and a thread that finishes early simply takes the
  // next, which evens out rows of unequal cost.
  std::atomic<int> next{0};
  auto work = [&] {
    for (int y = next.fetch_add(1); y < height; y = next.fetch_add(1)) row(y);
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread does a share of the work too.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers hold references to the counter and to `row`, so they must end before this function
  // returns.
  for (std::thread& t : pool) t.join();
}

// Runs pixel(i) for every pixel index of a `width` x `height` image, a row at a time as forEachRow
// does: for steps whose pixels do not depend on each other.
void forEachPixel(int width, int height, const std::function<void(size_t)>& pixel) {
  // The index passed on counts pixels, not floats: callers multiply it by their channel count.
  forEachRow(height, [&](int y) {
    const size_t begin = static_cast<size_t>(y) * static_cast<size_t>(width);
    for (size_t i = begin; i < begin + static_cast<size_t>(width); ++i) pixel(i);
  });
}

// A separable Gaussian blur of standard deviation `sigma` pixels, clamped at the borders.
Image gaussianBlur(const Image& in, float sigma) {
  // Three standard deviations hold nearly all of the curve's weight; sigma 1 gives radius 3 and 7
  // weights.
  const int radius = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
  std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
  float total = 0.0f;
  for (int i = -radius; i <= radius; ++i) total += kernel[static_cast<size_t>(i + radius)] = std::exp(-0.5f * i * i / (sigma * sigma));
  // Makes the cut-off kernel sum to 1, so that an even area keeps its brightness.
  for (float& k : kernel) k /= total;
  Image tmp(in.width, in.height, in.channels), out(in.width, in.height, in.channels);
  // Each row of either pass is one thread's, summed in the same order whatever the threads.
  forEachRow(in.height, [&](int y) {
    for (int x = 0; x < in.width; ++x) {
      // The sums build up directly in the image, which relies on Image filling new data with 0.
      float* o = tmp.at(x, y);
      for (int i = -radius; i <= radius; ++i) {
        // Beyond the border the edge pixel is repeated, so the weights still sum to 1 there and
        // the edges do not darken.
        const float* p = in.at(std::min(in.width - 1, std::max(0, x + i)), y);
        for (int c = 0; c < in.channels; ++c) o[c] += kernel[static_cast<size_t>(i + radius)] * p[c];
      }
    }
  });
  // The vertical pass reads rows of `tmp` that other threads wrote, so it may start only after the
  // first forEachRow has returned.
  forEachRow(in.height, [&](int y) {
    for (int x = 0; x < in.width; ++x) {
      float* o = out.at(x, y);
      for (int i = -radius; i <= radius; ++i) {
        const float* p = tmp.at(x, std::min(in.height - 1, std::max(0, y + i)));
        for (int c = 0; c < in.channels; ++c) o[c] += kernel[static_cast<size_t>(i + radius)] * p[c];
      }
    }
  });
  return out;
}

// Averages each pixel with its direct neighbours. Those outside the image are left out of sum and
// count: n is 9 inside, 6 on an edge and 4 in a corner, and never 0 because the pixel itself
// counts.
Image box3(const Image& in) {
  Image out(in.width, in.height, in.channels);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      float* o = out.at(x, y);
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= in.width || sy >= in.height) continue;
          const float* p = in.at(sx, sy);
          for (int c = 0; c < in.channels; ++c) o[c] += p[c];
          ++n;
        }
      }
      for (int c = 0; c < in.channels; ++c) o[c] /= static_cast<float>(n);
    }
  }
  return out;
}

}  // namespace

// The old limit is saved before it is overwritten, so nested objects restore each other's limits
// when destroyed in reverse order. Destruction must happen on the constructing thread, since the
// destructor writes the limit of whichever thread runs it.
ImageOpsThreads::ImageOpsThreads(unsigned threads) : previous_(tOpsThreads) { tOpsThreads = threads; }
ImageOpsThreads::~ImageOpsThreads() { tOpsThreads = previous_; }

Image withChannels(const Image& in, int channels) {
  if (in.channels == channels) return in;
  Image out(in.width, in.height, channels);
  const bool grey = in.channels <= 2;  // one value, and an alpha when there are two
  for (size_t i = 0; i < in.pixelCount(); ++i) {
    const float* p = &in.data[i * static_cast<size_t>(in.channels)];
    float* o = &out.data[i * static_cast<size_t>(channels)];
    const float alpha = in.channels == 4 ? p[3] : in.channels == 2 ? p[1] : 1.0f;
    auto colour = [&](int k) { return grey ? p[0] : (k < in.channels ? p[k] : 0.0f); };
    if (channels == 2) {
      // The value is the first channel, not a luminance: (0.2, 0.5, 0.7) becomes (0.2, 1).
      o[0] = colour(0);
      o[1] = alpha;
      continue;
    }
    for (int c = 0; c < channels; ++c) o[c] = c == 3 ? alpha : colour(c);
  }
  return out;
}

// Each of the mask's first four characters picks the source of one output channel: "bgra" swaps
// red and blue, and "rrr1" makes an opaque grey of red. Channels past the end of a shorter mask
// stay 0, alpha included.
Image swizzle(const Image& in, const std::string& mask) {
  // With four channels guaranteed, every letter of the mask has a value to read, whatever the
  // input's layout.
  const Image src = withChannels(in, 4);
  Image out(in.width, in.height, 4);
  for (size_t i = 0; i < in.pixelCount(); ++i) {
    const float* p = &src.data[i * 4];
    float* o = &out.data[i * 4];
    for (size_t c = 0; c < 4 && c < mask.size(); ++c) {
      switch (mask[c]) {
        case 'r': o[c] = p[0]; break;
        case 'g': o[c] = p[1]; break;
        case 'b': o[c] = p[2]; break;
        case 'a': o[c] = p[3]; break;
        case '1': o[c] = 1.0f; break;
        default: o[c] = 0.0f; break;
      }
    }
  }
  return out;
}

Image simpleTonemap(const Image& in) {
  Image out = withChannels(in, 4);
  forEachPixel(out.width, out.height, [&](size_t i) {
    for (int c = 0; c < 3; ++c) {
      float& v = out.data[i * 4 + static_cast<size_t>(c)];
      // Maps 1 to 0.5 and 3 to 0.75. The comparison also turns negative values and NaN into 0.
      v = v > 0.0f ? v / (1.0f + v) : 0.0f;
    }
  });
  return out;
}

// A photographic curve: the colour is white-balanced by `white` (a surface of that colour
// becomes grey), then compressed by x / (1 + (1 − burnHighlights) × x): burnHighlights 1 keeps
// the values linear (highlights burn out at 1), 0 compresses them like Reinhard's operator so
// that none burns out. `saturation` scales the colours' distance from their luminance and
// `crushBlacks` (0..1) darkens the shadows by raising the curve to the power 1 + crushBlacks.
Image photographicTonemap(const Image& in, const nlohmann::json& params) {
  Vec3 white{1.0f, 1.0f, 1.0f};
  if (params.is_object() && params.contains("white") && params.at("white").is_array() && params.at("white").size() == 3) {
    float w[3];
    bool ok = true;
    // One bad component rejects the whole colour, because the pixels are divided by each of them;
    // the neutral white then stays.
    for (int i = 0; i < 3; ++i) ok = ok && batch::readFloat(params.at("white")[i], w[i]) && std::isfinite(w[i]) && w[i] > 0.0f;
    if (ok) white = {w[0], w[1], w[2]};
  }
  // Scaled to luminance 1, the white changes only the tint and not the exposure: (2, 2, 2) acts
  // like (1, 1, 1).
  white = white / std::max(1e-6f, luminance(white));
  const float saturation = std::max(0.0f, number(params, "saturation", 1.0f));
  const float burn = std::min(1.0f, std::max(0.0f, number(params, "burnHighlights", 0.0f)));
  const float crush = std::min(1.0f, std::max(0.0f, number(params, "crushBlacks", 0.0f)));
  // The curve needs three colour values, so smaller images are widened to four channels; larger
  // ones keep their count.
  Image out = withChannels(in, in.channels < 4 ? 4 : in.channels);
  forEachPixel(out.width, out.height, [&](size_t i) {
    float* p = &out.data[i * static_cast<size_t>(out.channels)];
    Vec3 c{std::max(p[0], 0.0f) / white.x, std::max(p[1], 0.0f) / white.y, std::max(p[2], 0.0f) / white.z};
    const float l = luminance(c);
    // 0 gives pure grey and 1 leaves the colour alone; above 1 a component can fall below 0, which
    // the clamp in the loop catches before the power.
    c = Vec3{l, l, l} + (c - Vec3{l, l, l}) * saturation;
    for (int k = 0; k < 3; ++k) {
      const float v = std::max(0.0f, c[k]);
      float m = v / (1.0f + (1.0f - burn) * v);
      // With burn 0 and crush 1, a value of 1 is compressed to 0.5 and then darkened to 0.25.
      m = std::pow(std::min(m, 1.0f), 1.0f + crush);
      p[k] = m;
    }
  });
  return out;
}

Image gammaCorrect(const Image& in, float gamma) {
  Image out = in;
  // Written as a negation so that NaN is refused too; the image then comes back unchanged.
  if (!(gamma > 0.0f) || !std::isfinite(gamma)) return out;
  const int cc = colorChannels(in);
  forEachPixel(out.width, out.height, [&](size_t i) {
    for (int c = 0; c < cc; ++c) {
      float& v = out.data[i * static_cast<size_t>(in.channels) + static_cast<size_t>(c)];
      // A negative base with a fractional exponent would give NaN, so such values become 0. Gamma
      // 2 turns 0.25 into 0.5.
      v = v > 0.0f ? std::pow(v, 1.0f / gamma) : 0.0f;
    }
  });
  return out;
}

// Repeats a 5 × 5 weighted average whose taps move twice as far apart on each pass, giving a wide
// reach at a constant cost per pass. Three passes reach 2 × (1 + 2 + 4) = 14 pixels to each side,
// four reach 30 and five 62.
Image denoise(const Image& in, const Image* albedoIn, const Image* normalIn, int mode, bool prefilterAlbedo,
              bool prefilterNormal) {
  const int iterations = mode <= 1 ? 3 : mode == 2 ? 4 : 5;
  // The guides are used only as a pair and at the image's own size; otherwise colour alone steers
  // the filter.
  const bool guided = albedoIn && normalIn && albedoIn->width == in.width && albedoIn->height == in.height &&
                      normalIn->width == in.width && normalIn->height == in.height;
  Image albedo, normal;
  if (guided) {
    albedo = withChannels(*albedoIn, 3);
    normal = withChannels(*normalIn, 3);
    if (prefilterAlbedo) albedo = box3(albedo);
    if (prefilterNormal) normal = box3(normal);
  }
  static const float kKernel[5] = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};
  const int cc = colorChannels(in);
  // The colour weight's scale follows the image's own spread, so that noise is smoothed and
  // edges between areas of clearly different brightness are kept.
  double mean = 0.0;
  for (size_t i = 0; i < in.pixelCount(); ++i) mean += in.data[i * static_cast<size_t>(in.channels)];
  mean /= std::max<size_t>(1, in.pixelCount());
  // Half the mean of the first channel: 0.4 gives 0.2. The floor keeps the later division by its
  // square valid for a black image.
  float sigmaColor = static_cast<float>(std::max(0.05, mean * 0.5));
  const float sigmaAlbedo = 0.1f, sigmaNormal = 0.3f;
  Image current = in;
  for (int it = 0; it < iterations; ++it) {
    const int step = 1 << it;
    // Starting from a copy carries over the channels the filter does not write.
    Image next = current;
    forEachRow(in.height, [&](int y) {
      for (int x = 0; x < in.width; ++x) {
        const float* c0 = current.at(x, y);
        float sum[3] = {0, 0, 0};
        float weights = 0.0f;
        for (int j = -2; j <= 2; ++j) {
          for (int i = -2; i <= 2; ++i) {
            const int sx = x + i * step, sy = y + j * step;
            if (sx < 0 || sy < 0 || sx >= in.width || sy >= in.height) continue;
            const float* c1 = current.at(sx, sy);
            float d2 = 0.0f;
            for (int c = 0; c < cc; ++c) d2 += (c1[c] - c0[c]) * (c1[c] - c0[c]);
            // A difference equal to sigmaColor in one channel cuts the weight to exp(-1), about
            // 0.37.
            float w = kKernel[i + 2] * kKernel[j + 2] * std::exp(-d2 / (sigmaColor * sigmaColor));
            if (guided) {
              const float* a0 = albedo.at(x, y);
              const float* a1 = albedo.at(sx, sy);
              const float* n0 = normal.at(x, y);
              const float* n1 = normal.at(sx, sy);
              float da = 0.0f, dn = 0.0f;
              for (int c = 0; c < 3; ++c) {
                da += (a1[c] - a0[c]) * (a1[c] - a0[c]);
                dn += (n1[c] - n0[c]) * (n1[c] - n0[c]);
              }
              // Unit normals at right angles give dn = 2, hence exp(-2 / 0.09), practically 0:
              // nothing is averaged across such an edge.
              w *= std::exp(-da / (sigmaAlbedo * sigmaAlbedo)) * std::exp(-dn / (sigmaNormal * sigmaNormal));
            }
            for (int c = 0; c < cc; ++c) sum[c] += w * c1[c];
            weights += w;
          }
        }
        float* o = next.at(x, y);
        // A NaN within reach makes `weights` NaN, the test fails and the pixel keeps its value
        // from the previous pass.
        if (weights > 0.0f) {
          for (int c = 0; c < cc; ++c) o[c] = sum[c] / weights;
        }
      }
    });
    current = std::move(next);
    sigmaColor *= 0.5f;  // finer detail survives the wider steps
  }
  return current;
}

Image bloom(const Image& in, float amount) {
  if (!(amount > 0.0f)) return in;
  // The light above 1 spreads over about 2 % of the image's diagonal.
  Image bright(in.width, in.height, in.channels);
  const int cc = colorChannels(in);
  for (size_t i = 0; i < in.pixelCount(); ++i) {
    for (int c = 0; c < cc; ++c) {
      const size_t k = i * static_cast<size_t>(in.channels) + static_cast<size_t>(c);
      // Only the excess glows: 3.5 contributes 2.5, and a value up to 1 nothing.
      bright.data[k] = std::max(0.0f, in.data[k] - 1.0f);
    }
  }
  // 1920 × 1080 has a diagonal of about 2203 pixels, so sigma is about 44 and the blur's radius
  // 133.
  const float sigma = std::max(1.0f, 0.02f * std::sqrt(static_cast<float>(in.width) * in.width + static_cast<float>(in.height) * in.height));
  const Image blurred = gaussianBlur(bright, sigma);
  Image out = in;
  for (size_t i = 0; i < in.pixelCount(); ++i) {
    for (int c = 0; c < cc; ++c) {
      const size_t k = i * static_cast<size_t>(in.channels) + static_cast<size_t>(c);
      // The glow is added on top of the full original without clamping, so results may lie well
      // above 1.
      out.data[k] += amount * blurred.data[k];
    }
  }
  return out;
}

Image vignette(const Image& in, float amount, float focalLength, float filmHeight) {
  Image out = in;
  if (!(amount > 0.0f) || !(focalLength > 0.0f) || !(filmHeight > 0.0f)) return out;
  amount = std::min(amount, 1.0f);
  // Follows from the image's aspect ratio. Focal length and film height must share a unit, since
  // only their ratio matters.
  const float filmWidth = filmHeight * static_cast<float>(in.width) / static_cast<float>(in.height);
  const int cc = colorChannels(in);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      // The natural fall-off of a lens: cos⁴ of the angle off the axis.
      const float fx = ((x + 0.5f) / in.width - 0.5f) * filmWidth;
      const float fy = ((y + 0.5f) / in.height - 0.5f) * filmHeight;
      const float cos2 = focalLength * focalLength / (focalLength * focalLength + fx * fx + fy * fy);
      // Where the distance from the axis equals the focal length, cos2 is 0.5 and cos⁴ 0.25:
      // amount 1 keeps a quarter of the light, amount 0.5 keeps 0.625.
      const float factor = 1.0f - amount * (1.0f - cos2 * cos2);
      float* p = out.at(x, y);
      for (int c = 0; c < cc; ++c) p[c] *= factor;
    }
  }
  return out;
}

Image colorLookup(const Image& in, const Image& table) {
  const int n = table.height;
  // The height alone sets N, so a 256 × 16 table has N = 16. Any other layout returns the image
  // unchanged; N must be at least 2 to have neighbours to blend.
  if (n < 2 || table.width != n * n || table.channels < 3) return in;
  Image out = in;
  auto fetch = [&](int r, int g, int b) {
    const float* p = table.at(b * n + r, g);
    return Vec3{p[0], p[1], p[2]};
  };
  forEachPixel(in.width, in.height, [&](size_t i) {
    float* p = &out.data[i * static_cast<size_t>(in.channels)];
    float f[3];
    int i0[3];
    for (int c = 0; c < 3; ++c) {
      const float v = std::min(1.0f, std::max(0.0f, in.channels > c ? p[c] : p[0])) * static_cast<float>(n - 1);
      // Capped at n - 2 so that the upper neighbour exists: with N = 16 a full value gives v = 15,
      // cell 14 and fraction 1, which reads entry 15 exactly.
      i0[c] = std::min(n - 2, static_cast<int>(v));
      f[c] = v - static_cast<float>(i0[c]);
    }
    Vec3 result;
    // Trilinear blend: the three bits of `corner` choose the lower or upper neighbour in red,
    // green and blue, and the eight weights sum to 1. Blue mixes two separate slices, so
    // neighbouring slices never bleed into each other along red.
    for (int corner = 0; corner < 8; ++corner) {
      const int dr = corner & 1, dg = (corner >> 1) & 1, db = (corner >> 2) & 1;
      const float w = (dr ? f[0] : 1 - f[0]) * (dg ? f[1] : 1 - f[1]) * (db ? f[2] : 1 - f[2]);
      result += fetch(i0[0] + dr, i0[1] + dg, i0[2] + db) * w;
    }
    for (int c = 0; c < colorChannels(in); ++c) p[c] = result[c];
  });
  return out;
}

void quantize8(Image& image, bool dither) {
  static const float kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  forEachRow(image.height, [&](int y) {
    for (int x = 0; x < image.width; ++x) {
      // The offsets run from -0.46875 to 0.46875, just under half a step, so exact 8-bit levels,
      // black and white included, are not disturbed. A level of 100.25 rounds up to 101 at the 4
      // of 16 cells whose offset is at least 0.25, which preserves the average over the tile.
      const float offset = dither ? (kBayer[y & 3][x & 3] + 0.5f) / 16.0f - 0.5f : 0.0f;
      float* p = image.at(x, y);
      // Alpha is rounded as well, and all channels of a pixel share one offset, so a grey stays
      // grey.
      for (int c = 0; c < image.channels; ++c) {
        const float v = std::min(1.0f, std::max(0.0f, p[c]));
        p[c] = std::min(255.0f, std::max(0.0f, std::round(v * 255.0f + offset))) / 255.0f;
      }
    }
  });
}

}  // namespace render
}  // namespace lmnx
