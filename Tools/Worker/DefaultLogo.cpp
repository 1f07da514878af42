// rdg-default-logo FILE: makes the logo that a logo task names by default ("Orwen"), a PNG with
// alpha, into FILE. The build puts it in share/VELRdgBatchClient/logos, where the worker looks
// for logos beside its bin folder; a studio puts its own logos in a folder of its own (-logos).
#include <cmath>
#include <cstdio>

#include "outputs/ImageWriter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: rdg-default-logo FILE\n");
    return 2;
  }
  // A ring and a bar in white with a soft edge, on nothing: 256 x 96, premultiplied nowhere.
  lmnx::SinkImage logo;
  logo.width = 256;
  logo.height = 96;
  logo.channels = 4;
  logo.pixels.assign(static_cast<size_t>(logo.width) * logo.height * 4, 0.0f);
  const auto edge = [](float distance) { return std::fmax(0.0f, std::fmin(1.0f, 0.5f - distance)); };
  for (int y = 0; y < logo.height; ++y) {
    for (int x = 0; x < logo.width; ++x) {
      const float dx = static_cast<float>(x) - 48.0f, dy = static_cast<float>(y) - 48.0f;
      const float ring = std::fabs(std::sqrt(dx * dx + dy * dy) - 34.0f) - 8.0f;  // a ring 16 px wide
      const float barX = std::fmax(88.0f - static_cast<float>(x), static_cast<float>(x) - 240.0f);
      const float barY = std::fabs(static_cast<float>(y) - 48.0f) - 10.0f;
      const float bar = std::fmax(barX, barY);
      const float alpha = std::fmax(edge(ring), edge(bar)) * 0.9f;
      float* pixel = &logo.pixels[(static_cast<size_t>(y) * logo.width + x) * 4];
      pixel[0] = pixel[1] = pixel[2] = 1.0f;
      pixel[3] = alpha;
    }
  }
  const qelworker::Status written =
      qelworker::writeImage(argv[1], logo, qelworker::OutputFormat{lmnx::FileFormat::Png, lmnx::BufferFormat::UInt8, 4});
  if (!written) {
    std::fprintf(stderr, "rdg-default-logo: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
