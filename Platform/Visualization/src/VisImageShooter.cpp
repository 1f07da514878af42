/*
 * Renders the viewpoint that a drawing support shows into a JPEG file and reports 0 or a negative
 * value. ShootImage wraps Shoot, so that a shot observer, when one is set, also hears of shots
 * refused early. Shoot checks the parameters first, then rasterizes into a byte buffer in memory
 * and passes it to WriteJpeg, leaving the reason for a refusal in error_. The allocation operators
 * consult the test hooks, so a test can make creating a shooter fail.
 */
#include <Visualization/VisImageShooter.h>

#include <Visualization/VELSupport.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>
#include <Visualization/VELVisRenderingQualityManager.h>

#include <cstdio>
#include <vector>

#include "VisRasterizer.h"
#include "VisTestHooks.h"

namespace {
constexpr unsigned kMaxSide = 65500;  // largest side a JPEG can have
// Bounds the colour and depth buffers (7 bytes a pixel) to about 1.9 GB, so that an absurd size
// fails cleanly instead of exhausting the machine.
constexpr unsigned long long kMaxPixels = 1ULL << 28;
constexpr long kFailed = -1;

// Calls Release instead of delete when the scope ends, also while an exception unwinds. A copy
// would release the same object a second time.
template <typename T>
struct Released {
  T* object;
  ~Released() {
    if (object) object->Release();
  }
};
}  // namespace

VisImageShooter::VisImageShooter(const Parameters& parameters) : parameters_(parameters) {}

long VisImageShooter::ShootImage() {
  const long result = Shoot();
  // The pointer is loaded once, so the test and the call use the same observer even if another
  // thread changes it.
  if (const velvis::detail::ShotObserver observer = velvis::detail::Hooks().shotObserver.load()) {
    velvis::detail::ShotRecord shot;
    shot.width = parameters_.width;
    shot.height = parameters_.height;
    shot.spherical = parameters_.spherical;
    shot.fileName = parameters_.fileName.str();
    shot.succeeded = result == 0;
    observer(shot);
  }
  return result;
}

long VisImageShooter::Shoot() {
  error_.clear();
  if (velvis::detail::Hooks().failImageShooting) {
    error_ = "image shooting is switched off";
    return kFailed;
  }
  const Parameters& p = parameters_;
  if (!p.support) {
    error_ = "no drawing support";
    return kFailed;
  }
  // Both limits count: 65500 × 4098 is 268,419,000 pixels and passes, while 65500 × 4099 is
  // 268,484,500, above 2^28, and is refused.
  if (p.width == 0 || p.height == 0 || p.width > kMaxSide || p.height > kMaxSide ||
      static_cast<unsigned long long>(p.width) * p.height > kMaxPixels) {
    error_ = "image size out of range";
    return kFailed;
  }
  if (p.fileName.IsEmpty()) {
    error_ = "no file name";
    return kFailed;
  }
  const VELViewpoint* viewpoint = p.support->GetShownViewpoint();
  if (!viewpoint) {
    error_ = "the drawing support has no 3D viewpoint";
    return kFailed;
  }
  // The support renders with its own ambiance and post effects, or the defaults.
  try {
    Released<VELVisAmbiance> ambiance{p.support->GetAmbiance()
                                          ? new VELVisAmbiance(*p.support->GetAmbiance())
                                          : new VELVisAmbiance()};
    // If this allocation throws, the ambiance made above is still released by its holder.
    Released<VELVisPostEffects> postEffects{
        p.support->GetPostEffects() ? new VELVisPostEffects(*p.support->GetPostEffects())
                                    : new VELVisPostEffects()};
    std::vector<unsigned char> rgb;
    velvis::detail::RasterizeView(*viewpoint, *ambiance.object, *postEffects.object, p.width,
                                  p.height, rgb);
    if (!velvis::detail::WriteJpeg(p.fileName.str(), p.width, p.height, rgb, p.quality, error_)) {
      return kFailed;
    }
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return kFailed;
  }
  return 0;
}

void* VisImageShooter::operator new(std::size_t size) {
  if (velvis::detail::Hooks().failImageShooterAllocation) throw std::bad_alloc();
  return ::operator new(size);
}

void* VisImageShooter::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (velvis::detail::Hooks().failImageShooterAllocation) return nullptr;
  return ::operator new(size, std::nothrow);
}

void VisImageShooter::operator delete(void* block) noexcept { ::operator delete(block); }
// The language calls this form only when a constructor throws after the nothrow new.
void VisImageShooter::operator delete(void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}
