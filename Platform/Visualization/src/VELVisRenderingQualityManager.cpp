/*
 * Moves ambiance and post effects between a support and objects of the caller, by value in both
 * directions. The getters assign into the caller's object, and SetAmbiance stores new copies, so
 * later changes to the caller's objects do not reach the support. Where a support has none, the
 * getters read from a temporary default object.
 */
#include <Visualization/VELVisRenderingQualityManager.h>

#include <Visualization/VELSupport.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>

#include <new>

#include "VisTestHooks.h"

namespace {
constexpr long kFailed = -1;
}

long VELVisRenderingQualityManager::GetAmbiance(const VELSupport* support,
                                                VELVisAmbiance* ambiance, int fallback) {
  if (!support || !ambiance) return kFailed;
  if (velvis::detail::Hooks().failGetAmbiance) return kFailed;
  if (support->ambiance_) {
    *ambiance = *support->ambiance_;
    return 0;
  }
  // Values other than FallbackAmbiance count as no fallback.
  if (fallback != FallbackAmbiance) return kFailed;
  // Made without Create, so the hook that makes Create fail has no effect here.
  VELVisAmbiance* defaults = new (std::nothrow) VELVisAmbiance();
  if (!defaults) return kFailed;
  *ambiance = *defaults;
  defaults->Release();
  return 0;
}

long VELVisRenderingQualityManager::GetPostEffects(const VELSupport* support,
                                                   VELVisPostEffects* postEffects) {
  if (!support || !postEffects) return kFailed;
  if (velvis::detail::Hooks().failGetPostEffects) return kFailed;
  if (support->postEffects_) {
    *postEffects = *support->postEffects_;
    return 0;
  }
  // The defaults are not stored in the support, which still has no post effects afterwards.
  VELVisPostEffects* defaults = new (std::nothrow) VELVisPostEffects();
  if (!defaults) return kFailed;
  *postEffects = *defaults;
  defaults->Release();
  return 0;
}

long VELVisRenderingQualityManager::SetAmbiance(VELSupport* support,
                                                const VELVisAmbiance* ambiance,
                                                const VELVisPostEffects* postEffects) {
  if (!support) return kFailed;
  // Make both copies first, so that a failure changes nothing.
  VELVisAmbiance* newAmbiance = nullptr;
  VELVisPostEffects* newPostEffects = nullptr;
  if (ambiance) {
    newAmbiance = new (std::nothrow) VELVisAmbiance(*ambiance);
    if (!newAmbiance) return kFailed;
  }
  if (postEffects) {
    newPostEffects = new (std::nothrow) VELVisPostEffects(*postEffects);
    if (!newPostEffects) {
      // The support does not own the first copy yet, so it must be released here.
      if (newAmbiance) newAmbiance->Release();
      return kFailed;
    }
  }
  if (newAmbiance) {
    // The copy already exists, so passing the support's own ambiance works although it may be
    // destroyed here. The support takes over the copy's reference.
    if (support->ambiance_) support->ambiance_->Release();
    support->ambiance_ = newAmbiance;
  }
  if (newPostEffects) {
    if (support->postEffects_) support->postEffects_->Release();
    support->postEffects_ = newPostEffects;
  }
  return 0;
}
