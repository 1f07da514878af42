/*
 * Creates post effects, copies their values and reads out the three records, filling each whatever
 * its current type. A test hook can make Create return null.
 */
#include <Visualization/VELVisPostEffects.h>

#include <new>

#include "VisTestHooks.h"

VELVisPostEffects* VELVisPostEffects::Create() {
  if (velvis::detail::Hooks().failPostEffectsCreate) return nullptr;
  return new (std::nothrow) VELVisPostEffects();
}

// Types and records are copied alike, so values of an effect that is switched off survive. A new
// member must be added here by hand.
VELVisPostEffects& VELVisPostEffects::operator=(const VELVisPostEffects& other) {
  bloomType_ = other.bloomType_;
  bloom_ = other.bloom_;
  toneMappingType_ = other.toneMappingType_;
  toneMapping_ = other.toneMapping_;
  colorGradingType_ = other.colorGradingType_;
  lut_ = other.lut_;
  return *this;
}

long VELVisPostEffects::GetBloom(Bloom::Basic& bloom) const {
  bloom = bloom_;
  return 0;
}

long VELVisPostEffects::GetToneMapping(ToneMapping::Photographic& toneMapping) const {
  toneMapping = toneMapping_;
  return toneMappingType_ == ToneMapping::kPhotographic ? 0 : 1;
}

long VELVisPostEffects::GetColorGrading(ColorGrading::LUT& lut) const {
  lut = lut_;
  return 0;
}
