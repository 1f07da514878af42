// Process-wide state behind velvis::testing, read by the stand-in's objects.
#pragma once

#include <Visualization/VELVisTesting.h>

#include <atomic>

namespace velvis {
namespace testing {
namespace detail {

struct Controls {
  std::atomic<bool> failAmbianceCreate{false};
  std::atomic<bool> failPostEffectsCreate{false};
  std::atomic<bool> failGetAmbiance{false};
  std::atomic<bool> failGetPostEffects{false};
  std::atomic<bool> failSupportAllocation{false};
  std::atomic<bool> failSameViewpoint{false};
  std::atomic<bool> failImageShooterAllocation{false};
  std::atomic<bool> failImageShooting{false};
};

Controls& State();
void RecordShot(const Shot& shot);

}  // namespace detail
}  // namespace testing
}  // namespace velvis
