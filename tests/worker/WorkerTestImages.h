// Images made in memory for the worker's output tests, and a file size limit that makes the
// disk look full.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "lmnx/Renderer.h"

namespace workertest {

// width × height × channels values from `value(x, y, c)`.
inline lmnx::SinkImage MakeImage(int width, int height, int channels, const std::function<float(int, int, int)>& value) {
  lmnx::SinkImage image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.resize(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) image.pixels[(static_cast<size_t>(y) * width + x) * channels + c] = value(x, y, c);
    }
  }
  return image;
}

// A smooth gradient of 0..1 (times `scale`) that differs per channel.
inline lmnx::SinkImage Gradient(int width, int height, int channels, float scale = 1.0f) {
  return MakeImage(width, height, channels, [=](int x, int y, int c) {
    const float u = static_cast<float>(x) / (width - 1), v = static_cast<float>(y) / (height - 1);
    const float values[4] = {u, v, 0.5f * (u + v), 1.0f - 0.5f * u};
    return values[c] * scale;
  });
}

inline lmnx::SinkImage Solid(int width, int height, float r, float g, float b, float a = 1.0f) {
  return MakeImage(width, height, 4, [=](int, int, int c) { return c == 0 ? r : c == 1 ? g : c == 2 ? b : a; });
}

inline float At(const lmnx::SinkImage& image, int x, int y, int c) {
  return image.pixels[(static_cast<size_t>(y) * image.width + x) * image.channels + c];
}

// While alive, no file of this process may grow past `bytes`: a write beyond fails with EFBIG,
// as on a full disk (SIGXFSZ is ignored so that the write returns the error instead).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace workertest
