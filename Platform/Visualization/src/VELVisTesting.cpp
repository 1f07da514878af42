/*
 * Holds process-wide switches that tests set to request failures, plus a mutex-guarded log of
 * recorded shots. Both last until changed, so a test that needs a clean start calls Reset first.
 */
#include "VisTestingState.h"

#include <mutex>

namespace velvis {
namespace testing {
namespace detail {

// Function-local statics here are built on first call, so use from another file's static
// initializer is still well ordered.
Controls& State() {
  static Controls controls;
  return controls;
}

namespace {
std::mutex& ShotsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Shot>& ShotList() {
  static std::vector<Shot> shots;
  return shots;
}
}  // namespace

void RecordShot(const Shot& shot) {
  std::lock_guard<std::mutex> lock(ShotsMutex());
  ShotList().push_back(shot);
}

}  // namespace detail

void FailAmbianceCreate(bool on) { detail::State().failAmbianceCreate = on; }
void FailPostEffectsCreate(bool on) { detail::State().failPostEffectsCreate = on; }
void FailGetAmbiance(bool on) { detail::State().failGetAmbiance = on; }
void FailGetPostEffects(bool on) { detail::State().failGetPostEffects = on; }
void FailSupportAllocation(bool on) { detail::State().failSupportAllocation = on; }
void FailSameViewpoint(bool on) { detail::State().failSameViewpoint = on; }
void FailImageShooterAllocation(bool on) { detail::State().failImageShooterAllocation = on; }
void FailImageShooting(bool on) { detail::State().failImageShooting = on; }

// Returns a copy, made before the lock is released, so callers can iterate it while RecordShot
// appends.
std::vector<Shot> Shots() {
  std::lock_guard<std::mutex> lock(detail::ShotsMutex());
  return detail::ShotList();
}

// A new switch must be cleared here too, or its setting leaks into the next test.
void Reset() {
  FailAmbianceCreate(false);
  FailPostEffectsCreate(false);
  FailGetAmbiance(false);
  FailGetPostEffects(false);
  FailSupportAllocation(false);
  FailSameViewpoint(false);
  FailImageShooterAllocation(false);
  FailImageShooting(false);
  // The mutex is not recursive: calling Shots or RecordShot below this point would deadlock.
  std::lock_guard<std::mutex> lock(detail::ShotsMutex());
  detail::ShotList().clear();
}

}  // namespace testing
}  // namespace velvis
