/*
 * Holds one reference to each viewpoint in its list and to its ambiance and post effects, and
 * decides which viewpoint is shown. Copying a support copies these parts too, while ReleaseAll
 * gives the references back, both for the destructor and for a copy that fails halfway. Allocation
 * goes through class operators that a test hook can make fail.
 */
#include <Visualization/VELSupport.h>

#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>

#include <algorithm>
#include <cstdlib>

#include "VisTestHooks.h"

VELSupport* VELSupport::Create() { return new (std::nothrow) VELSupport(); }

VELSupport* VELSupport::Clone() const { return new (std::nothrow) VELSupport(*this); }

VELSupport::VELSupport(const VELSupport& other)
    : VELBaseUnknown(other), width_(other.width_), height_(other.height_) {
  // A constructor that throws runs no destructor: release what was made before rethrowing.
  try {
    // With the room reserved, push_back cannot throw and lose a viewpoint just made.
    viewpoints_.reserve(other.viewpoints_.size());
    for (VELViewpoint* viewpoint : other.viewpoints_) {
      viewpoints_.push_back(new VELViewpoint(*viewpoint));
    }
    // A missing ambiance stays missing in the copy, so the quality manager still supplies defaults
    // for it.
    if (other.ambiance_) ambiance_ = new VELVisAmbiance(*other.ambiance_);
    if (other.postEffects_) postEffects_ = new VELVisPostEffects(*other.postEffects_);
  } catch (...) {
    ReleaseAll();
    throw;
  }
}

void VELSupport::ReleaseAll() {
  for (VELViewpoint* viewpoint : viewpoints_) viewpoint->Release();
  viewpoints_.clear();
  if (ambiance_) ambiance_->Release();
  if (postEffects_) postEffects_->Release();
  // Cleared pointers make a second call harmless.
  ambiance_ = nullptr;
  postEffects_ = nullptr;
}

VELSupport::~VELSupport() { ReleaseAll(); }

VELViewpoint* VELSupport::GetViewpoint(int index) const {
  if (index < 0 || index >= GetViewpointCount()) return nullptr;
  return viewpoints_[static_cast<std::size_t>(index)];
}

long VELSupport::AddViewpoint(VELViewpoint* viewpoint, int show) {
  if (!viewpoint) return -1;
  // One entry per viewpoint, because RemoveViewpoint takes out a single entry and its reference.
  if (std::find(viewpoints_.begin(), viewpoints_.end(), viewpoint) != viewpoints_.end()) return -1;
  viewpoints_.push_back(viewpoint);
  viewpoint->AddRef();
  if (show != 0) {
    // Moves the mark to the new viewpoint and clears it on the others. With show 0 the marks stay
    // as they are.
    for (VELViewpoint* other : viewpoints_) other->currentView = other == viewpoint ? 1 : 0;
  }
  return 0;
}

long VELSupport::RemoveViewpoint(VELViewpoint* viewpoint) {
  auto it = std::find(viewpoints_.begin(), viewpoints_.end(), viewpoint);
  if (it == viewpoints_.end()) return -1;
  viewpoints_.erase(it);
  // Erased first, since this may have been the last reference.
  viewpoint->Release();
  return 0;
}

// The first marked 3D viewpoint wins, then the first 3D one, else null. A marked 2D viewpoint is
// passed over. The result carries no added reference.
VELViewpoint* VELSupport::GetShownViewpoint() const {
  VELViewpoint* first3D = nullptr;
  for (VELViewpoint* viewpoint : viewpoints_) {
    if (!viewpoint->Is3DViewpoint()) continue;
    if (viewpoint->currentView != 0) return viewpoint;
    if (!first3D) first3D = viewpoint;
  }
  return first3D;
}

void* VELSupport::operator new(std::size_t size) {
  if (velvis::detail::Hooks().failSupportAllocation) throw std::bad_alloc();
  return ::operator new(size);
}

void* VELSupport::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (velvis::detail::Hooks().failSupportAllocation) return nullptr;
  return ::operator new(size, std::nothrow);
}

void VELSupport::operator delete(void* block) noexcept { ::operator delete(block); }
void VELSupport::operator delete(void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}
