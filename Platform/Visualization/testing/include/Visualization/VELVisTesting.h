// Test controls of the viewer stand-in, in the test-support library VELVisualizationTesting
// (never installed, not part of the viewer). Each control is process-wide and off until
// switched on; Reset switches every control off and clears the record of shots. They let tests
// make the viewer refuse what a real viewer may refuse.
#pragma once

#include <string>
#include <vector>

namespace velvis {
namespace testing {

// VELVisAmbiance::Create and VELVisPostEffects::Create give null.
void FailAmbianceCreate(bool on);
void FailPostEffectsCreate(bool on);
// VELVisRenderingQualityManager::GetAmbiance and GetPostEffects return a negative value.
void FailGetAmbiance(bool on);
void FailGetPostEffects(bool on);
// Allocating a VELSupport (its copies included) fails: new (std::nothrow) gives null.
void FailSupportAllocation(bool on);
// VELViewpoint::CreateViewpointForSameView gives null.
void FailSameViewpoint(bool on);
// Allocating a VisImageShooter fails: new (std::nothrow) gives null.
void FailImageShooterAllocation(bool on);
// VisImageShooter::ShootImage writes nothing and returns a negative value.
void FailImageShooting(bool on);

// One VisImageShooter::ShootImage call, recorded whether or not it succeeded.
struct Shot {
  unsigned int width = 0;
  unsigned int height = 0;
  bool spherical = false;
  std::string fileName;
  bool succeeded = false;
};
// Every shot since the program started or since the last Reset, in order.
std::vector<Shot> Shots();

void Reset();

}  // namespace testing
}  // namespace velvis
