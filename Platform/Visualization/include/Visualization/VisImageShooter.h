// Shoots an image of a drawing support into a JPEG file.
//
// The image shows the support's shown viewpoint (VELSupport::GetShownViewpoint) at exactly
// width × height pixels, drawn by a software rasterizer with a depth buffer: objects flat
// shaded by the ambiance's sun and ambient light over its background colour, in perspective
// or parallel projection as the viewpoint says; the photographic tone mapping's exposure and
// gamma apply. A spherical shot shows the same view as a plain one.
#pragma once

#include <HostFramework/VELUnicodeString.h>

#include <cstddef>
#include <new>
#include <string>

class VELSupport;

class VisImageShooter {
 public:
  struct Parameters {
    Parameters() = default;
    // Pixels, each 1 .. 65500, together at most 2^28 (for example 16384 × 16384).
    unsigned int width = 0;
    unsigned int height = 0;
    VELSupport* support = nullptr;  // borrowed
    VELUnicodeString fileName;  // the JPEG file to write (replaced if it exists)
    bool spherical = false;
    int quality = 90;           // JPEG quality, 1 .. 100
  };

  explicit VisImageShooter(const Parameters& parameters);
  VisImageShooter(const VisImageShooter&) = delete;
  VisImageShooter& operator=(const VisImageShooter&) = delete;
  ~VisImageShooter() = default;

  // Writes the image. Returns 0, or a negative value when nothing could be shot: no support,
  // no 3D viewpoint to shoot from, a size out of range, the file not writable, memory
  // exhausted, or velvis::testing::FailImageShooting on. No file is left behind by a failed
  // shot; GetLastError then says why.
  long ShootImage();
  const char* GetLastError() const { return error_.c_str(); }

  // Allocation of a shooter. The no-throw form gives null, and the plain form throws
  // std::bad_alloc, when velvis::testing::FailImageShooterAllocation is on.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

 private:
  long Shoot();

  Parameters parameters_;
  std::string error_;
};
