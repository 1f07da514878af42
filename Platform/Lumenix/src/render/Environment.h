// The light from the surroundings of a rendered scene: the environment (none, a uniform colour
// or a latitude-longitude image, importance-sampled), the ambient term and the sun.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RenderMath.h"

namespace lmnx {
namespace render {

// Reads a Radiance RGBE (.hdr) or OpenEXR (.exr) file into linear RGB (3 channels). False with
// `error` set when the file cannot be read or is not such an image.
bool readRadianceImage(const std::string& path, Image& image, std::string& error);

class EnvironmentLight {
 public:
  // Reads the scene record's "environment" member. An image that cannot be found or read
  // falls back to the uniform light of `color` × `intensity`, with a warning.
  void load(const nlohmann::json& environment, const std::vector<std::string>& searchPaths,
            const std::function<void(const std::string&)>& warn);

  // Radiance arriving from direction `d` (world, unit, Z up) for a ray that left a surface,
  // without the sun: the environment plus the ambient term.
  Vec3 radiance(Vec3 d) const;
  // Chooses a direction of light for a surface of normal `n`: by the image's brightness, and
  // by the cosine about n (all of a uniform light, a tenth of an image's samples, so that the
  // ambient term and the image's dark parts are reached too). Returns its radiance (as
  // radiance()) and pdf (solid angle); pdf 0 means no light.
  Vec3 sample(float u1, float u2, Vec3 n, Vec3& d, float& pdf) const;
  float pdf(Vec3 d, Vec3 n) const;
  // radiance(d) and pdf(d, n) at once.
  Vec3 radianceAndPdf(Vec3 d, Vec3 n, float& pdf) const;
  bool emits() const { return emits_; }

  // The sun: a small disc of the sky.
  bool sunOn() const { return sunOn_; }
  Vec3 sampleSun(float u1, float u2, Vec3& d, float& pdf) const;
  float sunPdf() const { return sunPdf_; }
  // Radiance of the sun when `d` lies inside its disc, else 0.
  Vec3 sunRadiance(Vec3 d) const { return dot(d, sunDirection_) >= sunCosine_ ? sunRadiance_ : Vec3{}; }

  Vec3 background() const { return background_; }
  const std::string& imagePath() const { return imagePath_; }

 private:
  // The image's cell of a direction and sin θ there.
  void cellOf(Vec3 d, int& x, int& y, float& sinTheta) const;
  float imagePdf(int x, int y, float sinTheta) const;
  void buildDistribution();

  int kind_ = 0;  // 0 none, 1 uniform, 2 image
  Vec3 uniform_;  // kind 1: color × intensity
  float intensity_ = 1.0f;
  float rotation_ = 0.0f;
  float ambient_ = 0.0f;
  Vec3 background_;
  bool emits_ = false;
  Image image_;
  std::string imagePath_;
  std::vector<float> marginal_;     // cumulative over rows, height + 1 entries
  std::vector<float> conditional_;  // cumulative per row, (width + 1) entries a row
  std::vector<float> rowWeight_;
  float imageTotal_ = 0.0f;
  float imageShare_ = 0.0f;  // of the samples taken by the image's brightness

  bool sunOn_ = false;
  Vec3 sunDirection_{0.0f, 0.0f, 1.0f};
  Vec3 sunRadiance_;
  float sunCosine_ = 1.0f;
  float sunPdf_ = 0.0f;
  Vec3 sunT_, sunB_;
};

}  // namespace render
}  // namespace lmnx
