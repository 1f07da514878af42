/*
 * Turns a step's environment record into light that can be looked up and sampled by direction: an
 * ambient term, a uniform colour or a latitude-longitude image, plus a sun. load() must run first:
 * it reads the JSON members, decodes a Radiance or OpenEXR file and builds cumulative tables of
 * the image's brightness. sample() draws directions from those tables or around the surface
 * normal, and radianceAndPdf() gives light and density for a given direction, so both must
 * describe the same mixture. The sun stays out of that mixture and has its own sampleSun().
 */
#include "Environment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include "lmnx/BatchReader.h"

namespace lmnx {
namespace render {
namespace {

// The sun's angular radius: about that of the real sun (0.27 degrees).
constexpr float kSunAngularRadius = 0.00465f;

// A missing key, a non-object, an unreadable value and a non-finite number all end in the
// fallback, so callers can pass any JSON value.
float readNumber(const nlohmann::json& object, const char* key, float fallback) {
  float value = fallback;
  if (object.is_object() && object.contains(key) && batch::readFloat(object.at(key), value) && std::isfinite(value)) {
    return value;
  }
  return fallback;
}

// All or nothing: one bad component rejects the whole triple, so a colour is never half file and
// half fallback. load() also reads the sun's direction with it.
Vec3 readColor(const nlohmann::json& object, const char* key, Vec3 fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const nlohmann::json& c = object.at(key);
  if (!c.is_array() || c.size() != 3) return fallback;
  float v[3];
  for (int i = 0; i < 3; ++i) {
    if (!batch::readFloat(c[i], v[i]) || !std::isfinite(v[i])) return fallback;
  }
  return {v[0], v[1], v[2]};
}

// `extension` must be lower case and include the dot: "SKY.HDR" matches ".hdr".
bool hasExtension(const std::string& path, const char* extension) {
  std::string e = std::filesystem::path(path).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e == extension;
}

// Decodes to three linear floats per pixel. The image is allocated before the scanlines are read,
// so a failure further down leaves it partly filled.
bool readHdr(const std::string& path, Image& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  if (line.rfind("#?", 0) != 0) {
    error = path + " is not a Radiance image";
    return false;
  }
  bool rgbe = false;
  while (std::getline(in, line) && !line.empty()) {
    if (line == "FORMAT=32-bit_rle_rgbe") rgbe = true;
    // Tested after the line above has had its chance to set `rgbe`, so the accepted format does
    // not trip it. A header without a FORMAT line also passes.
    if (line.rfind("FORMAT=", 0) == 0 && !rgbe) {
      error = path + ": unsupported " + line;
      return false;
    }
  }
  if (!std::getline(in, line)) {
    error = path + " has no size line";
    return false;
  }
  int width = 0, height = 0;
  char ySign = 0, xSign = 0;
  char yAxis = 0, xAxis = 0;
  // Only the orientation "-Y height +X width" is taken, rows from the top and pixels from the
  // left, which is the order the loop below stores them in. "-Y 512 +X 1024" gives height 512 and
  // width 1024.
  if (std::sscanf(line.c_str(), "%c%c %d %c%c %d", &ySign, &yAxis, &height, &xSign, &xAxis, &width) != 6 ||
      ySign != '-' || yAxis != 'Y' || xSign != '+' || xAxis != 'X' || width <= 0 || height <= 0 ||
      width > 32768 || height > 32768) {
    error = path + ": unsupported size line \"" + line + "\"";
    return false;
  }
  image = Image(width, height, 3);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    unsigned char head[4];
    if (!in.read(reinterpret_cast<char*>(head), 4)) {
      error = path + " is cut short";
      return false;
    }
    // The four bytes are either a run-length marker or the first pixel of a flat row. The marker
    // is 2, 2 and the width in two bytes: for width 1024 they are 2 2 4 0, as (4 << 8) | 0 = 1024.
    if (width >= 8 && width < 32768 && head[0] == 2 && head[1] == 2 && ((head[2] << 8) | head[3]) == width) {
      // Run-length encoded scanline: the four components one after the other.
      for (int c = 0; c < 4; ++c) {
        int x = 0;
        while (x < width) {
          int count = in.get();
          if (count == EOF) {
            error = path + " is cut short";
            return false;
          }
          // Above 128 the byte announces a run: 131 means the next byte three times. Otherwise it
          // is the number of literal bytes that follow.
          if (count > 128) {
            count -= 128;
            const int value = in.get();
            // Checking the count before writing keeps a damaged file from running past the end of
            // `row`.
            if (value == EOF || x + count > width) {
              error = path + " has a damaged scanline";
              return false;
            }
            for (int i = 0; i < count; ++i) row[static_cast<size_t>(x++) * 4 + c] = static_cast<unsigned char>(value);
          } else {
            if (count == 0 || x + count > width) {
              error = path + " has a damaged scanline";
              return false;
            }
            for (int i = 0; i < count; ++i) {
              const int value = in.get();
              if (value == EOF) {
                error = path + " is cut short";
                return false;
              }
              row[static_cast<size_t>(x++) * 4 + c] = static_cast<unsigned char>(value);
            }
          }
        }
      }
    } else {
      // Flat scanline.
      std::memcpy(row.data(), head, 4);
      // The first pixel is already in `head`, so only the remaining width × 4 - 4 bytes are read.
      if (!in.read(reinterpret_cast<char*>(row.data() + 4), static_cast<std::streamsize>(row.size() - 4))) {
        error = path + " is cut short";
        return false;
      }
    }
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &row[static_cast<size_t>(x) * 4];
      float* out = image.at(x, y);
      if (p[3] == 0) {
        out[0] = out[1] = out[2] = 0.0f;
      } else {
        // The fourth byte is a shared exponent, biased by 128, and 8 more turns the byte mantissas
        // into fractions. Bytes 128, 64, 0 with exponent 129 give f = 2^-7, so red is 128.5 / 128,
        // about 1.004. Exponent 0 is reserved for black and handled above.
        const float f = std::ldexp(1.0f, p[3] - (128 + 8));
        out[0] = (p[0] + 0.5f) * f;
        out[1] = (p[1] + 0.5f) * f;
        out[2] = (p[2] + 0.5f) * f;
      }
    }
  }
  return true;
}

bool readExr(const std::string& path, Image& image, std::string& error) {
  try {
    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i window = file.dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768) {
      error = path + ": unsupported image size";
      return false;
    }
    Imf::Array2D<Imf::Rgba> pixels(height, width);
    // OpenEXR addresses pixels by their data window coordinates, so the base is moved back by the
    // window's origin. With origin (10, 20) and width 100 it moves back 2010 pixels, and pixel
    // (10, 20) lands on pixels[0][0].
    file.setFrameBuffer(&pixels[0][0] - window.min.x - static_cast<ptrdiff_t>(window.min.y) * width, 1,
                        static_cast<size_t>(width));
    file.readPixels(window.min.y, window.max.y);
    image = Image(width, height, 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float* out = image.at(x, y);
        out[0] = pixels[y][x].r;
        out[1] = pixels[y][x].g;
        out[2] = pixels[y][x].b;
      }
    }
  } catch (const std::exception& e) {
    error = path + ": " + e.what();
    return false;
  }
  return true;
}

// The first index whose cumulative value exceeds u × total.
size_t findInterval(const float* cdf, size_t count, float value) {
  size_t lo = 0, hi = count;  // cdf has count + 1 entries, cdf[0] = 0
  // Keeps cdf[lo] <= value while narrowing. For cdf {0, 1, 1, 4} and value 1 the result is 2: the
  // empty interval 1 is skipped. A value at or above the total gives the last interval, so the
  // result stays below `count`.
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cdf[mid] <= value) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// The extension alone chooses the decoder. When this returns false, `error` is set and `image` may
// hold partial data.
bool readRadianceImage(const std::string& path, Image& image, std::string& error) {
  if (hasExtension(path, ".exr")) return readExr(path, image, error);
  if (hasExtension(path, ".hdr") || hasExtension(path, ".pic")) return readHdr(path, image, error);
  error = path + ": not a Radiance (.hdr) or OpenEXR (.exr) image";
  return false;
}

void EnvironmentLight::load(const nlohmann::json& environment, const std::vector<std::string>& searchPaths,
                            const std::function<void(const std::string&)>& warn) {
  const nlohmann::json& env = environment;
  kind_ = env.is_object() && env.contains("kind") && env.at("kind").is_number_integer() ? env.at("kind").get<int>() : 0;
  intensity_ = readNumber(env, "intensity", 1.0f);
  rotation_ = readNumber(env, "rotation", 0.0f);
  // The intensity is already multiplied into the uniform colour, while image pixels are scaled at
  // each lookup. The ambient term is not scaled by it.
  uniform_ = readColor(env, "color", {1.0f, 1.0f, 1.0f}) * intensity_;
  ambient_ = std::max(0.0f, readNumber(env, "ambientIntensity", 0.0f));
  background_ = readColor(env, "background", {});
  if (kind_ == 2) {
    const std::string name = env.is_object() && env.contains("name") && env.at("name").is_string()
                                 ? env.at("name").get<std::string>()
                                 : std::string();
    std::string found;
    std::error_code ec;
    if (!name.empty() && std::filesystem::path(name).is_absolute()) {
      if (std::filesystem::is_regular_file(name, ec)) found = name;
    } else if (!name.empty()) {
      // Folders are tried in order and the first regular file wins; the working directory is
      // appended last.
      std::vector<std::string> folders = searchPaths;
      folders.emplace_back(".");
      for (const std::string& folder : folders) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (std::filesystem::is_regular_file(candidate, ec)) {
          found = candidate.string();
          break;
        }
      }
    }
    std::string error;
    if (found.empty()) {
      error = "the environment image \"" + name + "\" was not found";
    } else if (readRadianceImage(found, image_, error)) {
      imagePath_ = found;
    }
    // The path is stored only after a successful read, so it tells success from both a missing and
    // an undecodable file. `uniform_` was computed above and is ready for the switch to kind 1.
    if (imagePath_.empty()) {
      if (warn) warn(error + "; the uniform light of the environment's colour lights the scene instead");
      kind_ = 1;
    }
  }
  // Has to come before `emits_`, which depends on the total that the tables yield.
  if (kind_ == 2) buildDistribution();
  if (kind_ != 1 && kind_ != 2) uniform_ = {};
  // Covers the ambient, uniform and image light only; the sun is reported by `sunOn_`.
  emits_ = ambient_ > 0.0f || (kind_ == 1 && maxComponent(uniform_) > 0.0f) || (kind_ == 2 && imageTotal_ > 0.0f);
  if (kind_ == 2 && imageTotal_ <= 0.0f) imageShare_ = 0.0f;

  const nlohmann::json sun = env.is_object() && env.contains("sun") ? env.at("sun") : nlohmann::json();
  const bool enabled = sun.is_object() && sun.contains("enabled") && sun.at("enabled").is_boolean() && sun.at("enabled").get<bool>();
  const Vec3 direction = readColor(sun, "direction", {0.0f, 0.0f, 1.0f});
  // A sun of intensity I lights a white surface facing it to a radiance of I (its irradiance is
  // π × I), as the viewer shades it.
  const Vec3 irradiance = readColor(sun, "color", {1.0f, 1.0f, 1.0f}) * readNumber(sun, "intensity", 1.0f) * kPi;
  // A zero direction cannot be normalized and a black sun adds nothing, so both leave the sun off.
  sunOn_ = enabled && length(direction) > 0.0f && maxComponent(irradiance) > 0.0f;
  if (sunOn_) {
    sunDirection_ = normalize(direction);
    sunCosine_ = std::cos(kSunAngularRadius);
    // Solid angle of the cone around the sun, about 6.8e-5 steradians. Dividing the irradiance by
    // it gives a white sun of intensity 1 a radiance near 46,000, and radiance divided by pdf
    // returns exactly the irradiance sought.
    const float solidAngle = 2.0f * kPi * (1.0f - sunCosine_);
    sunPdf_ = 1.0f / solidAngle;
    sunRadiance_ = irradiance / solidAngle;
    frame(sunDirection_, sunT_, sunB_);
  }
}

// Builds one running sum per row (w + 1 entries) and one over the row totals (h + 1 entries). They
// are not normalized: cell weights 1, 0, 3 give 0, 1, 1, 4, and sample() multiplies its random
// number by the total instead.
void EnvironmentLight::buildDistribution() {
  const int w = image_.width, h = image_.height;
  conditional_.assign(static_cast<size_t>(h) * (w + 1), 0.0f);
  marginal_.assign(static_cast<size_t>(h) + 1, 0.0f);
  rowWeight_.assign(static_cast<size_t>(h), 0.0f);
  for (int y = 0; y < h; ++y) {
    // Rows near the poles cover less of the sphere, so each weight is scaled by the sine at the
    // row's centre.
    const float sinTheta = std::sin(kPi * (y + 0.5f) / h);
    float* cdf = &conditional_[static_cast<size_t>(y) * (w + 1)];
    for (int x = 0; x < w; ++x) {
      const float* p = image_.at(x, y);
      const float v = std::max(0.0f, luminance({p[0], p[1], p[2]})) * sinTheta;
      // One infinite pixel would make every later sum infinite, so it gets weight 0.
      cdf[x + 1] = cdf[x] + (std::isfinite(v) ? v : 0.0f);
    }
    rowWeight_[static_cast<size_t>(y)] = cdf[w];
    marginal_[static_cast<size_t>(y) + 1] = marginal_[static_cast<size_t>(y)] + cdf[w];
  }
  imageTotal_ = marginal_[static_cast<size_t>(h)];
  // A tenth of the samples stays with the cosine strategy, which still reaches black cells that
  // receive only ambient light.
  imageShare_ = imageTotal_ > 0.0f ? 0.9f : 0.0f;
}

Vec3 EnvironmentLight::radiance(Vec3 d) const {
  // Latitude-longitude: the top row looks up (+Z); u grows with the azimuth from +X towards +Y,
  // turned by the environment's rotation.
  float pdf;
  // The normal affects only the density, which is dropped here, so any vector will do.
  return radianceAndPdf(d, Vec3{0.0f, 0.0f, 1.0f}, pdf);
}

// Expects a unit direction. With rotation 0, +Y has azimuth π/2 and u = 0.25, which is column 2 of
// an 8-pixel row.
void EnvironmentLight::cellOf(Vec3 d, int& x, int& y, float& sinTheta) const {
  float u = (std::atan2(d.y, d.x) - rotation_) / (2.0f * kPi);
  // Wraps negative turns into range: -0.25 becomes 0.75.
  u -= std::floor(u);
  const float cosTheta = std::min(1.0f, std::max(-1.0f, d.z));
  const float theta = std::acos(cosTheta);
  sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
  x = std::min(image_.width - 1, std::max(0, static_cast<int>(u * image_.width)));
  // Straight down gives theta = π and would index one row past the end without the clamp.
  y = std::min(image_.height - 1, std::max(0, static_cast<int>(theta / kPi * image_.height)));
}

// Density per solid angle: the cell's probability divided by its solid angle, (2π / w) × (π / h) ×
// sin θ. In a 4 × 2 image of equal weights each cell has 1/8, which gives 1 / (2π²), about 0.051,
// at sin θ = 1. Needs a positive `imageTotal_`; the poles return 0 to avoid dividing by zero.
float EnvironmentLight::imagePdf(int x, int y, float sinTheta) const {
  if (!(sinTheta > 1e-6f)) return 0.0f;
  const int w = image_.width, h = image_.height;
  const float* cdf = &conditional_[static_cast<size_t>(y) * (w + 1)];
  const float cell = cdf[x + 1] - cdf[x];  // luminance × sin θ of the cell
  return cell / imageTotal_ * static_cast<float>(w) * static_cast<float>(h) / (2.0f * kPi * kPi * sinTheta);
}

float EnvironmentLight::pdf(Vec3 d, Vec3 n) const {
  float p = 0.0f;
  radianceAndPdf(d, n, p);
  return p;
}

Vec3 EnvironmentLight::radianceAndPdf(Vec3 d, Vec3 n, float& pdfOut) const {
  const float cosinePdf = std::max(0.0f, dot(d, n)) / kPi;
  Vec3 result{ambient_, ambient_, ambient_};
  // Zero when nothing emits, matching sample(), which then proposes no direction.
  pdfOut = emits_ ? cosinePdf : 0.0f;
  if (kind_ == 1) {
    result += uniform_;
  } else if (kind_ == 2) {
    int x, y;
    float sinTheta;
    cellOf(d, x, y, sinTheta);
    const float* p = image_.at(x, y);
    result += Vec3{p[0], p[1], p[2]} * intensity_;
    // Either strategy could have produced `d`, so their densities are blended by share: an image
    // density of 0.05 and a cosine density of 0.3 give 0.9 × 0.05 + 0.1 × 0.3 = 0.075.
    if (emits_ && imageShare_ > 0.0f) pdfOut = imageShare_ * imagePdf(x, y, sinTheta) + (1.0f - imageShare_) * cosinePdf;
  }
  return result;
}

Vec3 EnvironmentLight::sample(float u1, float u2, Vec3 n, Vec3& d, float& pdfOut) const {
  pdfOut = 0.0f;
  if (!emits_) return {};
  if (kind_ == 2 && imageShare_ > 0.0f && u1 < imageShare_) {
    // Stretches the part of u1 that chose this branch back to 0..1, so it can also pick the row:
    // 0.45 becomes 0.5.
    u1 /= imageShare_;
    const int w = image_.width, h = image_.height;
    const size_t y = findInterval(marginal_.data(), static_cast<size_t>(h), u1 * imageTotal_);
    const float* cdf = &conditional_[y * (w + 1)];
    const float rowTotal = rowWeight_[y];
    const size_t x = findInterval(cdf, static_cast<size_t>(w), u2 * rowTotal);
    // Place the direction uniformly inside the chosen cell, reusing the remainder of u2.
    const float cellLow = cdf[x], cellHigh = cdf[x + 1];
    float fx = cellHigh > cellLow ? (u2 * rowTotal - cellLow) / (cellHigh - cellLow) : 0.5f;
    // An offset of 1 would belong to the next cell, so it is held just below.
    fx = std::min(std::max(fx, 0.0f), 0.999999f);
    const float rowLow = marginal_[y], rowHigh = marginal_[y + 1];
    float fy = rowHigh > rowLow ? (u1 * imageTotal_ - rowLow) / (rowHigh - rowLow) : 0.5f;
    fy = std::min(std::max(fy, 0.0f), 0.999999f);
    const float u = (static_cast<float>(x) + fx) / w;
    const float theta = (static_cast<float>(y) + fy) / h * kPi;
    // Adds the rotation that cellOf() subtracts; the two must stay opposite.
    const float phi = u * 2.0f * kPi + rotation_;
    const float sinTheta = std::sin(theta);
    // The tables know nothing of the normal, so `d` can point below the surface; only the cosine
    // part of the density is then 0.
    d = {sinTheta * std::cos(phi), sinTheta * std::sin(phi), std::cos(theta)};
    // The cell is known: no need to find it again from the direction.
    pdfOut = imageShare_ * imagePdf(static_cast<int>(x), static_cast<int>(y), sinTheta) +
             (1.0f - imageShare_) * std::max(0.0f, dot(d, n)) / kPi;
    const float* p = image_.at(static_cast<int>(x), static_cast<int>(y));
    return Vec3{p[0], p[1], p[2]} * intensity_ + Vec3{ambient_, ambient_, ambient_};
  } else {
    // The upper tenth is stretched in the same way: 0.95 becomes 0.5.
    if (kind_ == 2 && imageShare_ > 0.0f) u1 = (u1 - imageShare_) / (1.0f - imageShare_);
    Vec3 t, b;
    frame(n, t, b);
    // Picks a point on the unit disc and lifts it to the hemisphere, which makes the density cos θ
    // / π. For u1 = 0.25 the radius is 0.5 and the cosine about 0.866.
    const float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    d = normalize(t * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * std::sqrt(std::max(0.0f, 1.0f - u1)));
  }
  // The full mixture is evaluated here too, since the image strategy could also have chosen this
  // direction.
  return radianceAndPdf(d, n, pdfOut);
}

// Valid only when load() has turned the sun on, as the frame, cosine and density are set there.
// The cosine runs linearly from 1 at the centre (u1 = 0) to `sunCosine_` at the rim, which spreads
// samples evenly and makes the density constant.
Vec3 EnvironmentLight::sampleSun(float u1, float u2, Vec3& d, float& pdfOut) const {
  // Uniform in the cone of the disc.
  const float cosTheta = 1.0f - u1 * (1.0f - sunCosine_);
  const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
  const float phi = 2.0f * kPi * u2;
  d = normalize(sunT_ * (sinTheta * std::cos(phi)) + sunB_ * (sinTheta * std::sin(phi)) + sunDirection_ * cosTheta);
  pdfOut = sunPdf_;
  return sunRadiance_;
}

}  // namespace render
}  // namespace lmnx
