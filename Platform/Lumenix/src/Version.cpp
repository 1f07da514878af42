/*
 * Returns one static version record, or null while the versionAvailable switch is off.
 */
#include "lmnx/Version.h"

#include "Internal.h"

extern "C" const lmnxVersionNumber* lmnxGetVersionNumber(void) {
  static const lmnxVersionNumber kVersion = {1, 0, 0, "1.0.0"};
  auto& c = lmnx::detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.versionAvailable ? &kVersion : nullptr;
}
