// Reads and sets the ambiance and post effects a drawing support renders with.
#pragma once

class VELSupport;
class VELVisAmbiance;
class VELVisPostEffects;

class VELVisRenderingQualityManager {
 public:
  enum AmbianceFallback : int {
    NoFallback = 0,        // fail when the support has no ambiance of its own
    FallbackAmbiance = 1,  // a support without an ambiance gives the default ambiance
  };

  // Fills `ambiance` with the support's ambiance. Returns 0, or a negative value (the
  // ambiance unchanged) for a null argument, for a support without an ambiance under
  // NoFallback, or when velvis::testing::FailGetAmbiance is on.
  static long GetAmbiance(const VELSupport* support, VELVisAmbiance* ambiance,
                          int fallback = FallbackAmbiance);

  // Fills `postEffects` with the support's post effects (the defaults when it has none).
  // Returns 0, or a negative value (unchanged) for a null argument or when
  // velvis::testing::FailGetPostEffects is on.
  static long GetPostEffects(const VELSupport* support, VELVisPostEffects* postEffects);

  // The support renders from now on with copies of these values; a null ambiance or null
  // post effects leaves that part unchanged. Returns 0, or a negative value for a null
  // support or when a copy cannot be made.
  static long SetAmbiance(VELSupport* support, const VELVisAmbiance* ambiance,
                          const VELVisPostEffects* postEffects);
};
