/*
 * Creates ambiances, copies their values and reads out the environment light; a test hook can make
 * Create return null.
 */
#include <Visualization/VELVisAmbiance.h>

#include <new>

#include "VisTestHooks.h"

VELVisAmbiance* VELVisAmbiance::Create(const char* name) {
  if (velvis::detail::Hooks().failAmbianceCreate) return nullptr;
  VELVisAmbiance* ambiance = new (std::nothrow) VELVisAmbiance();
  if (ambiance) ambiance->SetName(name);
  return ambiance;
}

// Members are assigned by hand, so a new one must be added here to be copied.
VELVisAmbiance& VELVisAmbiance::operator=(const VELVisAmbiance& other) {
  name_ = other.name_;
  environment_ = other.environment_;
  sun_ = other.sun_;
  background_ = other.background_;
  ambientIntensity_ = other.ambientIntensity_;
  return *this;
}

long VELVisAmbiance::GetEnvironmentLight(EnvironmentLight& light) const {
  light = environment_;
  return 0;
}
