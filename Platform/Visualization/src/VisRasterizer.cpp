/*
 * Turns a viewpoint's scene into RGB bytes with a depth-buffered triangle fill, and encodes such
 * bytes as a JPEG through libjpeg. RasterizeView paints the background, builds an eye frame, then
 * takes each triangle through world and eye space, flat lighting, near-plane clipping and
 * projection before Rasterizer fills its pixels. ToneCurve converts background and lit colours
 * alike to display bytes. WriteJpeg owns the output file and removes it when encoding or writing
 * fails; the two functions share nothing but the pixel buffer that the caller passes between them.
 */
#include "VisRasterizer.h"

#include <Visualization/VEL3DRep.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisMath.h>
#include <Visualization/VELVisPostEffects.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include <jpeglib.h>

namespace velvis {
namespace detail {
namespace {

using Vec3 = std::array<double, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Returns false and leaves the vector unchanged when its length is zero, infinite or NaN, so
// callers can choose a fallback. The negated comparison is what catches NaN.
bool Normalize(Vec3& a) {
  const double length = std::sqrt(Dot(a, a));
  if (!(length > 0.0) || !std::isfinite(length)) return false;
  for (double& c : a) c /= length;
  return true;
}

// Maps linear colour to display bytes: exposure, then gamma encoding.
class ToneCurve {
 public:
  // Exposure counts in powers of two: 1 doubles the light and -1 halves it. Without photographic
  // tone mapping the scale stays 1 and gamma 2.2.
  explicit ToneCurve(const VELVisPostEffects& postEffects) {
    VELVisPostEffects::ToneMapping::Photographic photographic;
    postEffects.GetToneMapping(photographic);
    if (postEffects.GetToneMappingType() == VELVisPostEffects::ToneMapping::kPhotographic) {
      scale_ = std::exp2(static_cast<double>(photographic.exposure));
      if (photographic.gamma > 0.0f && std::isfinite(photographic.gamma)) {
        gamma_ = photographic.gamma;
      }
    }
    if (!std::isfinite(scale_)) scale_ = 1.0;
  }
  // With scale 1 and gamma 2.2, linear 0.5 becomes 0.5^(1/2.2) = 0.73, hence byte 186. Values
  // above 1 saturate at 255; negative values and NaN give 0.
  unsigned char operator()(double linear) const {
    double v = linear * scale_;
    if (!(v > 0.0)) return 0;
    v = std::pow(std::min(v, 1.0), 1.0 / gamma_);
    return static_cast<unsigned char>(std::lround(v * 255.0));
  }

 private:
  double scale_ = 1.0;
  double gamma_ = 2.2;
};

struct CameraVertex {
  double x, y, d;  // eye coordinates: right, up, distance along the sight
};

struct ScreenVertex {
  double x, y, key;  // pixel coordinates; key grows towards the eye, linear on screen
};

// Keeps a reference to the caller's pixel vector, which must already hold width × height × 3 bytes
// and must not be resized meanwhile. Depth starts at minus infinity, so the first finite key at a
// pixel wins.
class Rasterizer {
 public:
  Rasterizer(unsigned width, unsigned height, std::vector<unsigned char>& rgb)
      : width_(width), height_(height), rgb_(rgb),
        depth_(static_cast<std::size_t>(width) * height, -std::numeric_limits<float>::infinity()) {}

  void Fill(const std::array<unsigned char, 3>& color) {
    for (std::size_t i = 0; i < rgb_.size(); i += 3) {
      rgb_[i] = color[0];
      rgb_[i + 1] = color[1];
      rgb_[i + 2] = color[2];
    }
  }

  void Triangle(const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c,
                const std::array<unsigned char, 3>& color) {
    // Twice the signed area. Its sign depends on the winding and is multiplied out below, so both
    // faces of a triangle are drawn.
    const double area = Edge(a, b, c.x, c.y);
    if (!(std::fabs(area) > 1e-12)) return;
    const double minX = std::min({a.x, b.x, c.x}), maxX = std::max({a.x, b.x, c.x});
    const double minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
    if (!(maxX >= 0.0 && maxY >= 0.0 && minX < width_ && minY < height_)) return;
    const long x0 = std::max(0L, static_cast<long>(std::floor(minX)));
    const long x1 = std::min(static_cast<long>(width_) - 1, static_cast<long>(std::ceil(maxX)));
    const long y0 = std::max(0L, static_cast<long>(std::floor(minY)));
    const long y1 = std::min(static_cast<long>(height_) - 1, static_cast<long>(std::ceil(maxY)));
    const double sign = area > 0.0 ? 1.0 : -1.0;
    const double inverseArea = 1.0 / std::fabs(area);
    for (long y = y0; y <= y1; ++y) {
      const double py = y + 0.5;
      for (long x = x0; x <= x1; ++x) {
        const double px = x + 0.5;
        // Each weight belongs to the vertex opposite its edge, and inside the triangle the three
        // add up to the doubled area. For (0,0), (4,0), (0,4) and the pixel centre (0.5,0.5) they
        // are 12, 2 and 2 of 16, so the first vertex contributes 0.75 of the key.
        const double w0 = sign * Edge(b, c, px, py);
        const double w1 = sign * Edge(c, a, px, py);
        const double w2 = sign * Edge(a, b, px, py);
        if (w0 < 0.0 || w1 < 0.0 || w2 < 0.0) continue;
        const float key = static_cast<float>((w0 * a.key + w1 * b.key + w2 * c.key) * inverseArea);
        const std::size_t index = static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x);
        // On equal keys the triangle drawn first stays, which also settles pixels lying exactly on
        // an edge shared by two triangles.
        if (key <= depth_[index]) continue;
        depth_[index] = key;
        unsigned char* pixel = &rgb_[index * 3];
        pixel[0] = color[0];
        pixel[1] = color[1];
        pixel[2] = color[2];
      }
    }
  }

 private:
  static double Edge(const ScreenVertex& a, const ScreenVertex& b, double px, double py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
  }

  unsigned width_, height_;
  std::vector<unsigned char>& rgb_;
  std::vector<float> depth_;
};

}  // namespace

void RasterizeView(const VELViewpoint& viewpoint, const VELVisAmbiance& ambiance,
                   const VELVisPostEffects& postEffects, unsigned width, unsigned height,
                   std::vector<unsigned char>& rgb) {
  // The buffer must have its full size before the rasterizer fills it.
  rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  Rasterizer raster(width, height, rgb);
  const ToneCurve tone(postEffects);

  const std::array<float, 3>& background = ambiance.GetBackgroundColor();
  raster.Fill({tone(background[0]), tone(background[1]), tone(background[2])});

  const VEL3DRep* scene = viewpoint.GetSceneRepresentation();
  // Without a scene the picture is still valid: plain background.
  if (!scene) return;

  // Eye frame from the viewpoint's matrix, made orthonormal.
  const VEL4x4Matrix& m = viewpoint.GetMatrix();
  Vec3 back = {m[8], m[9], m[10]};
  Vec3 up = {m[4], m[5], m[6]};
  if (!Normalize(back)) back = {0.0, 0.0, 1.0};
  // Two cross products remove scale and skew from the matrix axes. If up is zero or parallel to
  // back, the product vanishes and the matrix's own first axis is tried instead.
  Vec3 right = Cross(up, back);
  if (!Normalize(right)) {
    right = {m[0], m[1], m[2]};
    if (!Normalize(right)) right = {1.0, 0.0, 0.0};
  }
  up = Cross(back, right);
  Vec3 eye = {m[12], m[13], m[14]};

  const double extent = scene->GetExtent();
  const bool perspective = viewpoint.perspective != 0;
  const double aspect = static_cast<double>(width) / height;
  double tanAngle = 0.0, halfHeight = 0.0, nearDistance = 0.0;
  if (perspective) {
    double angle = viewpoint.GetFieldAngle();
    // Tested before the clamp because NaN would pass through min and max unchanged. The angle is
    // half the vertical field: at 20 degrees, a point 10 ahead reaches the top edge at a height of
    // about 3.64.
    if (!std::isfinite(angle)) angle = 20.0;
    angle = std::min(std::max(angle, 0.5), 89.5);
    tanAngle = std::tan(angle * VELDegreeToRadian);
    // Must stay above zero, since the projection divides by the distance; an extent of 1000 gives
    // 0.01.
    nearDistance = std::max(extent * 1e-5, 1e-3);
  } else {
    // A parallel view is seen from behind the scene, as the renderer's telecentric camera is.
    for (int i = 0; i < 3; ++i) eye[i] += extent * back[i];
    halfHeight = static_cast<double>(viewpoint.GetParallelScale()) * viewpoint.GetFilmHeight() * 0.5;
    if (!(halfHeight > 0.0) || !std::isfinite(halfHeight)) halfHeight = extent * 0.5;
    nearDistance = 0.0;  // everything in front of the moved-back eye
  }

  auto project = [&](const CameraVertex& v) {
    ScreenVertex s;
    if (perspective) {
      // Maps -1..1 across the picture to 0..width. With width 800, aspect 2, tangent 0.5, x 5 and
      // distance 10, the ratio is 0.5 and the pixel coordinate 600. The vertical formula is
      // flipped because row 0 is the top.
      s.x = (v.x / (v.d * tanAngle * aspect) + 1.0) * 0.5 * width;
      s.y = (1.0 - v.y / (v.d * tanAngle)) * 0.5 * height;
      // The reciprocal of the distance, unlike the distance itself, varies linearly over the
      // screen in perspective, so the weights in Triangle can interpolate it directly.
      s.key = 1.0 / v.d;
    } else {
      s.x = (v.x / (halfHeight * aspect) + 1.0) * 0.5 * width;
      s.y = (1.0 - v.y / halfHeight) * 0.5 * height;
      s.key = -v.d;
    }
    return s;
  };

  // Lighting: ambient share plus a two-sided sun term, flat per triangle.
  const VELVisAmbiance::SunLight& sun = ambiance.GetSunLight();
  Vec3 sunDirection = {sun.direction[0], sun.direction[1], sun.direction[2]};
  // A direction that cannot be normalized switches the sun off instead of spreading NaN into the
  // colours.
  const bool sunOn = sun.enabled && Normalize(sunDirection);
  double ambient = std::min(std::max(static_cast<double>(ambiance.GetAmbientIntensity()), 0.0), 1.0);
  // Only NaN gets here; infinities were already clamped to 0 or 1.
  if (!std::isfinite(ambient)) ambient = 0.3;
  VELVisAmbiance::EnvironmentLight environment;
  ambiance.GetEnvironmentLight(environment);
  Vec3 ambientColor = {1.0, 1.0, 1.0};
  if (environment.kind == VELVisAmbiance::kEnvironmentColor) {
    for (int i = 0; i < 3; ++i) ambientColor[i] = environment.color[i] * environment.intensity;
  }

  // Declared outside the loop so that their storage is reused from object to object.
  std::vector<Vec3> world;
  std::vector<CameraVertex> camera;
  for (const VEL3DRepObject& object : scene->GetObjects()) {
    const VEL3DMesh& mesh = *object.mesh;
    const VEL3DTransform& t = object.transform;
    const std::size_t count = mesh.GetVertexCount();
    world.resize(count);
    camera.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double x = mesh.positions[i * 3], y = mesh.positions[i * 3 + 1],
                   z = mesh.positions[i * 3 + 2];
      // The object transform holds three rows of four with the translation at 3, 7 and 11, unlike
      // the viewpoint matrix, which has its position at 12 to 14.
      world[i] = {t[0] * x + t[1] * y + t[2] * z + t[3], t[4] * x + t[5] * y + t[6] * z + t[7],
                  t[8] * x + t[9] * y + t[10] * z + t[11]};
      const Vec3 relative = Sub(world[i], eye);
      // Back points away from the sight, so the minus makes distances in front of the eye
      // positive.
      camera[i] = {Dot(relative, right), Dot(relative, up), -Dot(relative, back)};
    }
    const VEL3DColor& albedo = object.color;
    // Adding 2 on the left avoids unsigned wrap-around for an empty index list, and leftover
    // indices that form no whole triangle are ignored.
    for (std::size_t tri = 0; tri + 2 < mesh.indices.size(); tri += 3) {
      const std::uint32_t i0 = mesh.indices[tri], i1 = mesh.indices[tri + 1],
                          i2 = mesh.indices[tri + 2];
      Vec3 normal = Cross(Sub(world[i1], world[i0]), Sub(world[i2], world[i0]));
      if (!Normalize(normal)) continue;
      const double direct = sunOn ? std::fabs(Dot(normal, sunDirection)) * sun.intensity : 0.0;
      std::array<unsigned char, 3> color;
      const double albedoRgb[3] = {albedo.r, albedo.g, albedo.b};
      const double sunRgb[3] = {sun.color[0], sun.color[1], sun.color[2]};
      for (int i = 0; i < 3; ++i) {
        // The sun gets the share that ambient leaves. With ambient 0.3, white lights of intensity
        // 1 and a normal 60 degrees off the sun, the light is 0.3 + 0.7 × 0.5 = 0.65.
        const double light = ambient * ambientColor[i] + (1.0 - ambient) * direct * sunRgb[i];
        color[static_cast<std::size_t>(i)] = tone(albedoRgb[i] * light);
      }

      // Clip against the near plane; a triangle becomes at most a quadrilateral.
      const CameraVertex in[3] = {camera[i0], camera[i1], camera[i2]};
      CameraVertex out[4];
      int outCount = 0;
      // Walks the edges, keeping inside corners and adding a point at each crossing. With near
      // distance 1 and corner distances 5, 5 and -5, it emits two corners, a crossing at s = 0.4
      // and another at s = 0.6: four points.
      for (int k = 0; k < 3; ++k) {
        const CameraVertex& p = in[k];
        const CameraVertex& q = in[(k + 1) % 3];
        const bool pIn = p.d >= nearDistance;
        const bool qIn = q.d >= nearDistance;
        if (pIn) out[outCount++] = p;
        if (pIn != qIn) {
          const double s = (nearDistance - p.d) / (q.d - p.d);
          out[outCount++] = {p.x + s * (q.x - p.x), p.y + s * (q.y - p.y), nearDistance};
        }
      }
      // The count is 0, 3 or 4 here; 0 means that the triangle lies wholly before the near plane.
      if (outCount < 3) continue;
      ScreenVertex screen[4];
      bool finite = true;
      for (int k = 0; k < outCount; ++k) {
        screen[k] = project(out[k]);
        finite = finite && std::isfinite(screen[k].x) && std::isfinite(screen[k].y) &&
                 std::isfinite(screen[k].key);
      }
      // Keeps infinite and NaN coordinates away from the integer conversions in Triangle.
      if (!finite) continue;
      // The clipped outline is convex, so a fan from its first point covers it: 0-1-2, then 0-2-3.
      for (int k = 1; k + 1 < outCount; ++k) raster.Triangle(screen[0], screen[k], screen[k + 1], color);
    }
  }
}

namespace {

// The manager must stay the first member, because OnJpegError casts the library's pointer to it
// back to this struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. It must not return, so it saves the
// text and jumps back into Compress.
void OnJpegError(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Runs the compression; kept free of objects with destructors because of the longjmp.
bool Compress(std::FILE* file, unsigned width, unsigned height, const unsigned char* rgb,
              int quality, char* message) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  error.message[0] = '\0';
  // Set before the first call that can report an error. After a jump, the text is copied out
  // because the error record lives on this stack frame.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::strcpy(message, error.message);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs the input colour space set above, and must precede the quality call, whose tables it
  // would otherwise replace.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  // The library advances next_scanline itself as rows are written.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool WriteJpeg(const std::string& path, unsigned width, unsigned height,
               const std::vector<unsigned char>& rgb, int quality, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = "cannot open \"" + path + "\" for writing: " + std::strerror(errno);
    return false;
  }
  char message[JMSG_LENGTH_MAX] = {0};
  // Quality is clamped to 1..100, so 0 encodes as 1 and 150 as 100.
  bool ok = Compress(file, width, height, rgb.data(), std::min(std::max(quality, 1), 100), message);
  if (!ok) error = "cannot encode \"" + path + "\": " + message;
  // Buffered bytes may fail to reach the disk only here or at the close, so both are checked. The
  // tests of ok keep the first error's message.
  if (std::fflush(file) != 0 || std::ferror(file)) {
    if (ok) error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ok = false;
  }
  if (std::fclose(file) != 0 && ok) {
    error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ok = false;
  }
  // Removed only after the close, since some platforms refuse to delete an open file.
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace detail
}  // namespace velvis
