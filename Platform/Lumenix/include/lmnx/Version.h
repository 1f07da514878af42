// Version of the renderer SDK.
#pragma once

#include <cstdint>

#include "lmnx/Api.h"

extern "C" {

typedef struct lmnxVersionNumber {
  int32_t major;
  int32_t minor;
  int32_t patch;
  const char* text;  // "major.minor.patch"
} lmnxVersionNumber;

// The SDK's version, in storage that lives as long as the SDK is loaded, or null when the SDK
// cannot tell it (see lmnx::testing::setVersionAvailable).
LMNX_API const lmnxVersionNumber* lmnxGetVersionNumber(void);
}
