// Writes the studio environment that the example scene names (environments/studio.hdr): a
// latitude-longitude Radiance image of a photographic studio, made at build time so that the
// tree holds its recipe instead of the image.
//
//   rdg-studio-environment FILE
//
// The sky is a soft grey-blue dome over a warm grey floor, lit by two large soft boxes (a key
// light front left, a fill light right) and a narrow rim light behind. Its mean radiance is
// about 0.2, so that with the scene's sun and ambient light the example renders about as
// bright as the viewer shows it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 256;
constexpr double kPi = 3.14159265358979323846;

struct Box {
  double azimuth, elevation;  // centre, radians (azimuth from +x towards +y, elevation from the horizon)
  double halfWidth, halfHeight;
  double r, g, b;
};

// A soft-edged rectangle in (azimuth, elevation).
double BoxWeight(const Box& box, double azimuth, double elevation) {
  double da = std::remainder(azimuth - box.azimuth, 2 * kPi);
  const double de = elevation - box.elevation;
  auto edge = [](double d, double half) {
    const double t = (std::fabs(d) - half) / (0.35 * half);
    return t <= 0 ? 1.0 : std::exp(-t * t * 4.0);
  };
  return edge(da, box.halfWidth) * edge(de, box.halfHeight);
}

void WriteRgbe(std::FILE* file, double r, double g, double b) {
  const double v = std::max({r, g, b});
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (v >= 1e-32) {
    int exponent;
    const double scale = std::frexp(v, &exponent) * 256.0 / v;
    bytes[0] = static_cast<unsigned char>(r * scale);
    bytes[1] = static_cast<unsigned char>(g * scale);
    bytes[2] = static_cast<unsigned char>(b * scale);
    bytes[3] = static_cast<unsigned char>(exponent + 128);
  }
  std::fwrite(bytes, 1, 4, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rdg-studio-environment FILE\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  const Box boxes[] = {
      {-2.2, 0.55, 0.45, 0.30, 2.6, 2.5, 2.3},   // key: large, warm, front left
      {0.6, 0.35, 0.35, 0.25, 0.9, 0.95, 1.05},  // fill: cooler, right
      {1.9, 0.9, 0.12, 0.35, 2.0, 2.0, 2.0},     // rim: narrow, behind
  };
  std::fprintf(file, "#?RADIANCE\n# studio environment of the example scene\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n",
               kHeight, kWidth);
  for (int y = 0; y < kHeight; ++y) {
    const double elevation = kPi / 2 - kPi * (y + 0.5) / kHeight;
    for (int x = 0; x < kWidth; ++x) {
      const double azimuth = 2 * kPi * (x + 0.5) / kWidth;
      double r, g, b;
      if (elevation >= 0) {
        const double t = elevation / (kPi / 2);
        r = 0.10 + 0.04 * t;
        g = 0.11 + 0.05 * t;
        b = 0.13 + 0.07 * t;
      } else {
        const double t = std::min(1.0, -elevation / 0.3);
        r = 0.10 - 0.04 * t;
        g = 0.095 - 0.04 * t;
        b = 0.09 - 0.04 * t;
      }
      for (const Box& box : boxes) {
        const double w = BoxWeight(box, azimuth, elevation);
        r += w * box.r;
        g += w * box.g;
        b += w * box.b;
      }
      WriteRgbe(file, r, g, b);
    }
  }
  if (std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
