// The switches behind the viewer's test controls. The viewer's objects read them; the controls
// of the test-support library (Visualization/VELVisTesting.h, never installed) set them. Off,
// they change nothing. Not installed.
#pragma once

#include <atomic>
#include <string>

namespace velvis {
namespace detail {

// One VisImageShooter::ShootImage call, whether or not it succeeded.
struct ShotRecord {
  unsigned int width = 0;
  unsigned int height = 0;
  bool spherical = false;
  std::string fileName;
  bool succeeded = false;
};
// Told of every shot while set; called on the shooting thread.
using ShotObserver = void (*)(const ShotRecord& shot);

struct TestHooks {
  std::atomic<bool> failAmbianceCreate{false};
  std::atomic<bool> failPostEffectsCreate{false};
  std::atomic<bool> failGetAmbiance{false};
  std::atomic<bool> failGetPostEffects{false};
  std::atomic<bool> failSupportAllocation{false};
  std::atomic<bool> failSameViewpoint{false};
  std::atomic<bool> failImageShooterAllocation{false};
  std::atomic<bool> failImageShooting{false};
  std::atomic<ShotObserver> shotObserver{nullptr};
};

// The process's one set of switches.
TestHooks& Hooks();

}  // namespace detail
}  // namespace velvis
