/*
 * Implements the test controls by setting the process-wide hooks that the viewer's objects read,
 * and collects the shots reported to it. An initialiser installs RecordShot as the observer; it
 * copies each report into a list guarded by one mutex, which Shots copies out and Reset clears.
 */
#include <Visualization/VELVisTesting.h>

#include <mutex>

#include "VisTestHooks.h"

namespace velvis {
namespace testing {

namespace {

// Local statics are built on first use, so a shot taken during another file's static
// initialisation still finds the mutex and the list ready.
std::mutex& ShotsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Shot>& ShotList() {
  static std::vector<Shot> shots;
  return shots;
}

void RecordShot(const detail::ShotRecord& record) {
  Shot shot;
  shot.width = record.width;
  shot.height = record.height;
  shot.spherical = record.spherical;
  shot.fileName = record.fileName;
  shot.succeeded = record.succeeded;
  // Locked only once the copy is complete, to keep the critical section short.
  std::lock_guard<std::mutex> lock(ShotsMutex());
  ShotList().push_back(shot);
}

// Shots are recorded from the start of every program that uses these controls, as Shots()
// promises: a program that calls any of them links this file and so this initialiser.
const bool gRecordingShots = (detail::Hooks().shotObserver.store(&RecordShot), true);

}  // namespace

void FailAmbianceCreate(bool on) { detail::Hooks().failAmbianceCreate = on; }
void FailPostEffectsCreate(bool on) { detail::Hooks().failPostEffectsCreate = on; }
void FailGetAmbiance(bool on) { detail::Hooks().failGetAmbiance = on; }
void FailGetPostEffects(bool on) { detail::Hooks().failGetPostEffects = on; }
void FailSupportAllocation(bool on) { detail::Hooks().failSupportAllocation = on; }
void FailSameViewpoint(bool on) { detail::Hooks().failSameViewpoint = on; }
void FailImageShooterAllocation(bool on) { detail::Hooks().failImageShooterAllocation = on; }
void FailImageShooting(bool on) { detail::Hooks().failImageShooting = on; }

std::vector<Shot> Shots() {
  std::lock_guard<std::mutex> lock(ShotsMutex());
  return ShotList();
}

// Leaves the observer installed, so recording goes on afterwards. The switches are cleared one by
// one, not as a single step.
void Reset() {
  FailAmbianceCreate(false);
  FailPostEffectsCreate(false);
  FailGetAmbiance(false);
  FailGetPostEffects(false);
  FailSupportAllocation(false);
  FailSameViewpoint(false);
  FailImageShooterAllocation(false);
  FailImageShooting(false);
  std::lock_guard<std::mutex> lock(ShotsMutex());
  ShotList().clear();
}

}  // namespace testing
}  // namespace velvis
