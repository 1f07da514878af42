// The library reports the renderer SDK's failed checks itself: its handler is in place as soon as
// the library is loaded, not the SDK's default.
#include <gtest/gtest.h>

#include "lmnx/Assertion.h"

namespace {

TEST(AssertionHandler, TheLibrarysOwnIsInstalledAtLoad) {
  using lmnx::detail::SetAssertionHandler;
  // A null handler restores the SDK's default; setting the library's back returns that default.
  const lmnx::detail::AssertionHandler installed = SetAssertionHandler(nullptr);
  const lmnx::detail::AssertionHandler sdkDefault = SetAssertionHandler(installed);
  ASSERT_NE(installed, nullptr);
  EXPECT_NE(installed, sdkDefault);
}

}  // namespace
