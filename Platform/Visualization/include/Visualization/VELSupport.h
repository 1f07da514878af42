// The viewer's drawing support: the viewpoints it shows, its current size in pixels, and the
// ambiance and post effects it renders with.
//
// A support holds one reference on each viewpoint in its list and owns its ambiance and post
// effects (none until set; readers then see the defaults, see
// VELVisRenderingQualityManager).
#pragma once

#include <HostFramework/VELBaseUnknown.h>

#include <cstddef>
#include <new>
#include <vector>

class VELViewpoint;
class VELVisAmbiance;
class VELVisPostEffects;

class VELSupport : public VELBaseUnknown {
 public:
  // A new empty support with one reference and a size of 1280 × 720 pixels.
  static VELSupport* Create();

  // An independent support with one reference (when made with new) showing what `other`
  // shows: copies of its viewpoints (same flags, scene and viewer) in the same order, the same
  // size, and copies of the ambiance and post effects. Changing the copy or its viewpoints
  // leaves `other` unchanged.
  VELSupport(const VELSupport& other);
  VELSupport& operator=(const VELSupport&) = delete;
  // A copy of this support (as the copy constructor makes it) with one reference, from the
  // no-throw operator new: null when it cannot be allocated. Out of line, so that the
  // allocation stays inside this library like the deletion by the last Release.
  VELSupport* Clone() const;

  // The viewpoint list. GetViewpoint gives null outside 0 .. count - 1. Borrowed pointers.
  int GetViewpointCount() const { return static_cast<int>(viewpoints_.size()); }
  VELViewpoint* GetViewpoint(int index) const;
  const std::vector<VELViewpoint*>& GetViewpoints() const { return viewpoints_; }

  // Appends the viewpoint and takes one reference on it. `show` not 0 also makes it the one
  // the support shows: its current-view flag is set and every other viewpoint's is cleared.
  // Returns 0, or -1 (nothing done) for a null viewpoint or one the list holds already.
  long AddViewpoint(VELViewpoint* viewpoint, int show);
  // Removes the viewpoint and releases the support's reference. Returns 0, or -1 when the
  // list does not hold it.
  long RemoveViewpoint(VELViewpoint* viewpoint);

  // The viewpoint the support shows: the first 3D viewpoint with the current-view flag set,
  // else the first 3D viewpoint, else null. Borrowed.
  VELViewpoint* GetShownViewpoint() const;

  // Current size of the drawing area in pixels.
  float GetCurrentWidth() const { return width_; }
  float GetCurrentHeight() const { return height_; }
  void GetCurrentSize(float& width, float& height) const {
    width = width_;
    height = height_;
  }
  void SetCurrentSize(float width, float height) {
    width_ = width;
    height_ = height;
  }

  // The support's own ambiance and post effects, or null when none was set. Borrowed.
  VELVisAmbiance* GetAmbiance() const { return ambiance_; }
  VELVisPostEffects* GetPostEffects() const { return postEffects_; }

  // Allocation of a support. The no-throw form gives null, and the plain form throws
  // std::bad_alloc, when velvis::testing::FailSupportAllocation is on.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

 protected:
  VELSupport() = default;
  ~VELSupport() override;

 private:
  friend class VELVisRenderingQualityManager;
  void ReleaseAll();

  std::vector<VELViewpoint*> viewpoints_;  // one reference each
  float width_ = 1280.0f;
  float height_ = 720.0f;
  VELVisAmbiance* ambiance_ = nullptr;        // owned, one reference
  VELVisPostEffects* postEffects_ = nullptr;  // owned, one reference
};
